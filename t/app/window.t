# Vistrel's window, driven from outside with xdotool on a virtual display as
# a person would drive it: what it shows at start-up, where GTK put each
# control, the checks of the two fields, the keys, the ways to close it, and
# captures that work or fail with their message.  The packed build/vistrel
# runs with Perl hidden; the design's start-up failures run the plain script.
#
# The window writes what it shows to the file named by VISTREL_TEST_REPORT
# (GTK's own view of the window: sizes, focus, message texts); keys and
# clicks come through the X server.
use strict;
use warnings;
use FindBin;
use lib "$FindBin::Bin/../lib", "$FindBin::Bin/../../app/lib";
use POSIX ();
use Time::HiRes qw(sleep time);
use Test::More;
use Vistrel::Magick;    # loads Image::Magick with the size limits captures need
use KOZTest qw(root scratch run spew slurp);

my $root = root();
my $vistrel = "$root/build/vistrel";
BAIL_OUT('build/vistrel is missing: run make build') unless -x $vistrel;
for my $tool (qw(xvfb-run xdotool cc)) {
    plan skip_all => "$tool is not installed" unless grep { -x "$_/$tool" } split /:/, $ENV{PATH};
}

# A virtual display of our own, whatever display the caller has.
unless ($ENV{VISTREL_TEST_XVFB}) {
    $ENV{VISTREL_TEST_XVFB} = 1;
    exec 'xvfb-run', '-a', '-s', '-screen 0 1280x1024x24', $^X, $0;
    die "cannot run xvfb-run: $!";
}

my $dir = scratch();
my @hidden = $> == 0 ? ("$root/tools/without-perl") : ();

# What a window manager sends when the close box is clicked.
spew("$dir/close-window.c", <<'C');
#include <stdlib.h>
#include <X11/Xlib.h>
int main(int argc, char **argv)
{
    Display *d = XOpenDisplay(NULL);
    if (!d || argc != 2) return 2;
    XEvent e = {0};
    e.xclient.type = ClientMessage;
    e.xclient.window = strtoul(argv[1], NULL, 0);
    e.xclient.message_type = XInternAtom(d, "WM_PROTOCOLS", False);
    e.xclient.format = 32;
    e.xclient.data.l[0] = XInternAtom(d, "WM_DELETE_WINDOW", False);
    e.xclient.data.l[1] = CurrentTime;
    XSendEvent(d, e.xclient.window, False, NoEventMask, &e);
    XCloseDisplay(d);
    return 0;
}
C
is(system('cc', '-o', "$dir/close-window", "$dir/close-window.c", '-lX11'), 0, 'close-box helper built')
    or BAIL_OUT('cannot build the close-box helper');

spew("$dir/wide.html", <<'EOF');
<html><body style="margin:0">
<div style="width:1500px;height:1250px;background:#ff0000"></div>
<div style="width:1500px;height:1250px;background:#0000ff"></div>
</body></html>
EOF

my $sessions = 0;

subtest 'start-up state and the places of the controls' => sub {
    my $app = start([ @hidden, $vistrel ]);
    my $wid = $app->{window};
    like(xdo('getwindowname', $wid), qr/\AVistrel\n\z/, 'title');
    like(xdo('getwindowgeometry', $wid), qr/Geometry: 392x197\n/, 'outer size on the screen');
    my $window = $app->expect(qr/^window /);
    like($window, qr/title=Vistrel size=392x197 resizable=0 default=btnCapture\b/,
        'GTK: title, size, not resizable, Capture the default button');
    my %table = (
        lblUri     => [ 28, 20, 80, 15, '_URI' ],
        tfUri      => [ 28, 36, 329, 22, '' ],
        lblSave    => [ 28, 72, 143, 13, '_Save As (*.png)' ],
        tfSave     => [ 28, 87, 328, 22, 'capture.png' ],
        btnCapture => [ 192, 129, 76, 25, '_Capture' ],
        btnExit    => [ 280, 129, 76, 25, '_Exit' ],
    );
    for my $name (qw(lblUri tfUri lblSave tfSave btnCapture btnExit)) {
        my $line = $app->expect(qr/^control $name /);
        my ($x, $y, $w, $h, $text) = @{ $table{$name} };
        is($line, "control $name x=$x y=$y w=$w h=$h text=$text", "$name: place, size and text");
    }
    is($app->expect(qr/^ready /), 'ready focus=tfUri', 'the focus is in the URI field');

    # Tab order: the fields, then the buttons, and round again.
    $app->keys('Tab');
    $app->expect(qr/^focus tfSave$/);
    $app->keys('Tab');
    $app->expect(qr/^focus btnCapture$/);
    $app->keys('Tab');
    $app->expect(qr/^focus btnExit$/);
    $app->keys('Tab');
    $app->expect(qr/^focus tfUri$/);
    $app->keys('shift+Tab');
    $app->expect(qr/^focus btnExit$/);
    pass('Tab goes tfUri, tfSave, btnCapture, btnExit, and Shift+Tab back');

    $app->keys('alt+s');
    $app->expect(qr/^focus tfSave$/);
    $app->keys('alt+u');
    $app->expect(qr/^focus tfUri$/);
    pass('Alt+S and Alt+U move to the fields');

    # Enter in the URI field with no URI.
    $app->keys('Return');
    is($app->message, 'Error: Input URI.', 'Enter in the URI field presses Capture: no URI');
    like($app->expect(qr/^handled btnCapture_Click /), qr/ focus=tfUri /, 'focus back in the URI field');

    # Both fields empty: only the URI message.
    $app->keys('alt+s', 'ctrl+a', 'BackSpace');
    $app->keys('alt+c');
    is($app->message, 'Error: Input URI.', 'both empty: the URI message');
    like($app->expect(qr/^handled btnCapture_Click /), qr/ focus=tfUri uri= save=$/, 'focus back in the URI field');
    is(scalar(grep { /^message Vistrel:/ } @{ $app->{seen} }), 2, 'no second message');

    # A URI and an emptied save field; Enter in the save field.
    $app->type('file:///nowhere.html');
    $app->keys('alt+s', 'Return');
    is($app->message, 'Error: Input file name.', 'Enter in the save field presses Capture: no file name');
    like($app->expect(qr/^handled btnCapture_Click /), qr/ focus=tfSave uri=file:\/\/\/nowhere\.html save=$/,
        'focus in the save field, the URI kept');

    $app->keys('alt+e');
    is($app->finish, 0, 'Alt+E ends the program with status 0');
};

subtest 'ways to close the window' => sub {
    for my $case (
        [ 'Alt+E',         sub { $_[0]->keys('alt+e') } ],
        [ 'Esc',           sub { $_[0]->keys('Escape') } ],
        [ 'Esc in the save field', sub { $_[0]->keys('alt+s', 'Escape') } ],
        [ 'a click on Exit', sub {
            my ($app) = @_;
            xdo('mousemove', '--window', $app->{window}, 280 + 38, 129 + 12);
            xdo('click', 1);
        } ],
        [ 'the close box', sub { system("$dir/close-window", $_[0]{window}) } ],
    ) {
        my ($name, $how) = @$case;
        my $app = start([ $vistrel ]);
        $app->expect(qr/^ready /);
        $how->($app);
        is($app->finish, 0, "$name: the program ends with status 0");
    }
};

SKIP: {
    skip 'chromium is not installed', 1 unless -x '/usr/bin/chromium';

    subtest 'captures' => sub {
        my $app = start([ @hidden, $vistrel ]);
        $app->expect(qr/^ready /);

        # A page that fails to load.
        $app->type("file://$dir/missing.html");
        $app->keys('Return');
        $app->expect(qr/^capturing /);
        is($app->message, "Error: cannot load file://$dir/missing.html: net::ERR_FILE_NOT_FOUND",
            'a page that does not load: its error');
        is(scalar(processes_under($dir)), 0, 'no browser left running');
        like($app->expect(qr/^handled btnCapture_Click /), qr/ focus=tfUri /, 'the window stays, focus kept');

        # A folder that does not exist.
        $app->keys('ctrl+a', 'BackSpace');
        $app->type("file://$dir/wide.html");
        $app->keys('alt+s', 'ctrl+a', 'BackSpace');
        $app->type("$dir/no/such/page.png");
        $app->keys('Return');
        is($app->message, "Error: cannot write $dir/no/such/page.png: the folder $dir/no/such does not exist",
            'a write to a missing folder: its error');
        ok(!-e "$dir/no", 'nothing written');

        # A JPEG of the whole page.  Input during the capture is held back:
        # Alt+C and Alt+E do nothing, and the close box closes the window
        # once the capture is done.
        $app->keys('ctrl+a', 'BackSpace');
        $app->type("$dir/window.jpg");
        $app->keys('Return');
        $app->expect(qr/^capturing /);
        $app->keys('alt+c', 'alt+e');
        system("$dir/close-window", $app->{window});
        is($app->expect(qr/^capture/), "captured $dir/window.jpg", 'captured');
        is($app->finish, 0, 'closed once the capture was done');
        is(scalar(grep { /^capturing / } @{ $app->{seen} }), 3, 'no capture started during one');

        my $image = Image::Magick->new;
        is($image->Read("$dir/window.jpg"), '', 'the image reads back');
        is($image->Get('magick'), 'JPEG', 'a JPEG for a name ending in .jpg');
        is(join('x', $image->Get('width', 'height')), '1500x2500', "the page's full scroll size");

        my $r = run([ $vistrel, '--uri', "file://$dir/wide.html", '--save', "$dir/command.jpg" ]);
        is($r->{status}, 0, 'the same page from the command line') or diag $r->{err};
        my $cli = Image::Magick->new;
        $cli->Read("$dir/command.jpg");
        is($cli->Get('signature'), $image->Get('signature'), 'the same pixels as the window wrote');
    };
}

subtest 'the design, read from the current directory when not packed' => sub {
    my $design = slurp("$root/app/vistrel.gld");
    (my $retitled = $design) =~ s{<property name="title">Vistrel</property>}
                                  {<property name="title">Vistrel here</property>} or die;
    (my $short = $design) =~ s{<child>\s*<object class="GtkButton" id="btnExit">.*?</child>}{}s or die;
    (my $wrong = $design) =~ s{class="GtkButton" id="btnCapture"}{class="GtkLabel" id="btnCapture"} or die;
    my $place = qr/ at \S*script\/vistrel\.pl line \d+\.$/;
    for my $case (
        [ 'a design of its own', $retitled, undef ],
        [ 'no design', undef, qr/^Error: Could not open window file \(vistrel\.gld: No such file or directory\)$place/ ],
        [ 'text that is no design', "just some text\n",
          qr/^Error: Could not open window file \(vistrel\.gld: not a GtkBuilder window design\)$place/ ],
        [ 'an unknown kind of object', '<interface><object class="GtkNoSuchThing" id="MainWnd"/></interface>',
          qr/^Error: Could not build window \(vistrel\.gld: .*GtkNoSuchThing.*\)$place/ ],
        [ 'broken XML', "<interface><object class=\"GtkWindow\" id=\"MainWnd\">\n",
          qr/^Error: Could not build window \(vistrel\.gld: .+\)$place/ ],
        [ 'a control missing', $short, qr/^Error: Could not build window \(vistrel\.gld: it has no Gtk3::Button btnExit\)$place/ ],
        [ 'a control of another kind', $wrong,
          qr/^Error: Could not build window \(vistrel\.gld: it has no Gtk3::Button btnCapture\)$place/ ],
    ) {
        my ($name, $text, $message) = @$case;
        my $here = "$dir/design-" . ++$sessions;
        mkdir $here or die "$here: $!";
        spew("$here/vistrel.gld", $text) if defined $text;
        my $app = start([ $^X, "-I$root/app/lib", "$root/app/script/vistrel.pl" ], dir => $here,
                        window => !$message);
        if ($message) {
            like($app->message, $message, "$name: the start-up message");
        }
        else {
            like($app->expect(qr/^window /), qr/^window title=Vistrel here /, "$name: used");
            $app->keys('Escape');
        }
        is($app->finish, 0, "$name: status 0");
    }
};

done_testing;

# ---- driving the window ---------------------------------------------------

sub xdo {
    my @args = @_;
    open(my $fh, '-|', 'xdotool', @args) or die "xdotool: $!";
    local $/;
    my $out = <$fh> // '';
    close $fh;
    return $out;
}

# Starts COMMAND with its report file; waits for its window unless told not
# to (a start-up failure shows only a message box).
sub start {
    my ($command, %opt) = @_;
    my $n = ++$sessions;
    my $report = "$dir/report-$n";
    my $pid = fork // die "fork: $!";
    unless ($pid) {
        setpgrp(0, 0);
        chdir $opt{dir} if $opt{dir};
        open STDIN, '<', '/dev/null';
        open STDOUT, '>', "$dir/out-$n";
        open STDERR, '>', "$dir/err-$n";
        delete $ENV{$_} for grep { /^KOZ_/ } keys %ENV;
        $ENV{TMPDIR} = $dir;
        $ENV{VISTREL_TEST_REPORT} = $report;
        exec @$command or POSIX::_exit(127);
    }
    my $app = bless { pid => $pid, report => $report, seen => [], next => 0, n => $n }, 'App';
    if ($opt{window} // 1) {
        my $ids = xdo('search', '--sync', '--onlyvisible', '--name', '^Vistrel');
        ($app->{window}) = $ids =~ /(\d+)/ or die "no window appeared";
    }
    return $app;
}

sub processes_under {
    my ($dir) = @_;
    my @found;
    for my $file (glob '/proc/[0-9]*/cmdline') {
        open(my $fh, '<', $file) or next;
        local $/;
        my $line = <$fh>;
        push @found, $file if defined $line && index($line, $dir) >= 0 && $line =~ /chrom/;
    }
    return @found;
}

package App;

use Time::HiRes qw(sleep time);
use Test::More;

sub TIMEOUT () { 120 }

# The next report line matching RE (lines before it are passed over).
sub expect {
    my ($self, $re) = @_;
    my $deadline = time + TIMEOUT;
    while (1) {
        my @lines = -e $self->{report} ? do {
            open(my $fh, '<', $self->{report}) or die;
            map { chomp; $_ } <$fh>;
        } : ();
        while ($self->{next} < @lines) {
            my $line = $lines[ $self->{next}++ ];
            push @{ $self->{seen} }, $line;
            return $line if $line =~ $re;
        }
        if (time > $deadline || waitpid($self->{pid}, POSIX::WNOHANG()) > 0) {
            $self->{status} = $? >> 8 if $? >= 0 && !defined $self->{status} && $self->{pid};
            diag "report so far:\n" . join("\n", @lines);
            diag 'errors: ' . ::slurp("$dir/err-$self->{n}") if -e "$dir/err-$self->{n}";
            die "no report line matching $re\n";
        }
        sleep 0.1;
    }
}

# Keys to the main window (it loses the keyboard to every message box).
sub keys {
    my ($self, @keys) = @_;
    ::xdo('windowfocus', '--sync', $self->{window}) if $self->{window};
    ::xdo('key', '--delay', 50, @keys);
}

sub type {
    my ($self, $text) = @_;
    ::xdo('windowfocus', '--sync', $self->{window}) if $self->{window};
    ::xdo('type', '--delay', 20, $text);
}

# The text of the message box that opens next; closes it with Enter.
sub message {
    my ($self) = @_;
    my ($text) = $self->expect(qr/^message /) =~ /^message Vistrel: (.*)$/;
    my @ids = ::xdo('search', '--onlyvisible', '--name', '^Vistrel$') =~ /(\d+)/g;
    my ($box) = grep { !$self->{window} || $_ ne $self->{window} } @ids;
    ::xdo('windowfocus', '--sync', $box) if $box;
    ::xdo('key', 'Return');
    $self->expect(qr/^message closed$/);
    $text =~ s/\\n/\n/g;
    $text =~ s/\n\z//;
    return $text;
}

# Waits for the program to end; its exit status.
sub finish {
    my ($self) = @_;
    my $deadline = time + 60;
    while (time < $deadline) {
        my $done = waitpid($self->{pid}, POSIX::WNOHANG());
        return $? >> 8 if $done > 0;
        sleep 0.1;
    }
    kill 'KILL', -$self->{pid};
    waitpid($self->{pid}, 0);
    return 'still running after 60 s';
}

sub DESTROY {
    my ($self) = @_;
    kill 'TERM', -$self->{pid} if $self->{pid} && kill 0, $self->{pid};
}
