# Vistrel: captures a whole web page into one image file, from a small
# window or from the command line.
use strict;
use warnings;

use Time::HiRes ();
use Win32::Vistrel qw(:DEFAULT SavePage CheckWritable CheckAddress HTTPStatus CaptureNotes);

our $VERSION = '1.30';

# The window's toolkit is loaded only for the window, so that captures from
# the command line need no display.  It sets itself up as it is imported,
# which must happen while the script is compiled.
BEGIN {
    unless (@ARGV) {
        require Gtk3;
        Gtk3->import;
    }
}

# The browser window's outer size for captures.
my ($WIDTH, $HEIGHT) = (1024, 768);

# The window's place on the screen, in pixels.
my ($LEFT, $TOP) = (320, 339);

# Built windows by name, as the handlers find them.
our %Window;

# The controls of the window by name, and which GTK class each must be.
my %control;
my %CONTROL_CLASS = (
    lblUri     => 'Gtk3::Label',
    tfUri      => 'Gtk3::Entry',
    lblSave    => 'Gtk3::Label',
    tfSave     => 'Gtk3::Entry',
    btnCapture => 'Gtk3::Button',
    btnExit    => 'Gtk3::Button',
);
my @CONTROLS = qw(lblUri tfUri lblSave tfSave btnCapture btnExit);

# Events by which a handler is found (main:: + control + "_" + event), and
# the GTK signal each one stands for.
my %EVENTS = (
    'Gtk3::Window' => { Terminate => 'delete-event' },
    'Gtk3::Button' => { Click     => 'clicked' },
);

# The look of a small dialog window: controls no larger than their places,
# and changes of state shown at once (a capture holds up the drawing).
my $CSS = <<'CSS';
#MainWnd { font-size: 8pt; }
#MainWnd * { transition: none; }
#MainWnd entry { min-height: 0; padding: 2px 4px; }
#MainWnd button { min-height: 0; min-width: 0; padding: 2px 6px; }
CSS

my $capturing = 0;        # a capture is under way
my $close_after_capture;  # the window was closed during one

exit(@ARGV ? command_line(@ARGV) : window());

# ---- the window -----------------------------------------------------------

sub window {
    unless (Gtk3::init_check()) {
        print STDERR "vistrel: no display to show the window on (DISPLAY is "
            . (defined $ENV{DISPLAY} ? "\"$ENV{DISPLAY}\"" : 'not set')
            . "); to capture without a window: vistrel --uri URL --save FILE\n";
        return 1;
    }
    unless (eval { main(); 1 }) {
        my $error = $@;
        message_box("Error: $error");
    }
    return 0;
}

sub main {
    my $text = read_file('vistrel.gld');
    my $builder = design($text)
        or die "Could not open window file (vistrel.gld: not a GtkBuilder window design)";
    my $window = build_window($builder, $text);
    $window->move($LEFT, $TOP);
    $window->show;
    $control{tfSave}->set_text('capture.png');
    $control{tfUri}->grab_focus;
    report_ready($window) if $ENV{VISTREL_TEST_REPORT};
    Gtk3::main();
    return 1;
}

# The design text: from the program's archive when it runs packed, from the
# current directory otherwise.
sub read_file {
    my ($name) = @_;
    no warnings 'once';
    if ($INC{'KOZ.pm'} && @KOZ::LibCache) {
        my $text = KOZ::read_file($name);
        die "Could not open window file ($name: not in the program's archive)" unless defined $text;
        return $text;
    }
    open(my $fh, '<:raw', $name) or die "Could not open window file ($name: $!)";
    local $/;
    my $text = <$fh>;
    close $fh;
    return defined $text ? $text : '';
}

# A builder for the design, or nothing when the text is not a GtkBuilder
# description at all.
sub design {
    my ($text) = @_;
    return unless defined $text
        && $text =~ m{\A\s*(?:<\?xml[^>]*\?>\s*)?(?:<!--.*?-->\s*)*<interface[\s>/]}s;
    return Gtk3::Builder->new;
}

# Builds the window from the design and ties the handlers to its controls.
sub build_window {
    my ($builder, $text) = @_;
    eval { $builder->add_from_string($text); 1 }
        or die 'Could not build window (vistrel.gld: ' . _gerror($@) . ')';
    my $window = $builder->get_object('MainWnd');
    die "Could not build window (vistrel.gld: it has no window MainWnd)"
        unless $window && $window->isa('Gtk3::Window');
    for my $name (@CONTROLS) {
        my $widget = $builder->get_object($name);
        die "Could not build window (vistrel.gld: it has no $CONTROL_CLASS{$name} $name)"
            unless $widget && $widget->isa($CONTROL_CLASS{$name});
        $widget->set_name($name);
        $control{$name} = $widget;
    }
    $window->set_name('MainWnd');
    my $style = Gtk3::CssProvider->new;
    $style->load_from_data($CSS);
    Gtk3::StyleContext::add_provider_for_screen($window->get_screen, $style,
        Gtk3::STYLE_PROVIDER_PRIORITY_APPLICATION());
    $window->set_default($control{btnCapture});

    for my $object ($builder->get_objects) {
        next unless $object->isa('Gtk3::Buildable');
        my $name = Gtk3::Buildable::get_name($object) // next;
        for my $class (sort keys %EVENTS) {
            next unless $object->isa($class);
            for my $event (sort keys %{ $EVENTS{$class} }) {
                my $handler = main::->can("${name}_$event") or next;
                $object->signal_connect($EVENTS{$class}{$event} => sub { _call($handler, "${name}_$event") });
            }
        }
    }
    $Window{MainWnd} = $window;
    return $window;
}

# Runs a handler; -1 ends the message loop.  A closing window stays until
# its handler says otherwise.
sub _call {
    my ($handler, $name) = @_;
    my $result = $handler->();
    report_handled($name, $result) if $ENV{VISTREL_TEST_REPORT};
    Gtk3::main_quit() if defined $result && $result eq '-1' && Gtk3::main_level() > 0;
    return $name =~ /_Terminate\z/ ? 1 : ();
}

sub _gerror {
    my ($error) = @_;
    return ref $error && eval { $error->can('message') } ? $error->message : "$error";
}

sub MainWnd_Terminate {
    if ($capturing) {
        $close_after_capture = 1;
        return 1;
    }
    return -1;
}

sub btnExit_Click { return -1 }

sub btnCapture_Click {
    my $window = $Window{MainWnd} or return 1;
    return 1 if $capturing;
    my $uri  = $control{tfUri}->get_text;
    my $file = $control{tfSave}->get_text;
    if ($uri eq '') {
        message_box('Error: Input URI.');
        $control{tfUri}->grab_focus;
        return 1;
    }
    if ($file eq '') {
        message_box('Error: Input file name.');
        $control{tfSave}->grab_focus;
        return 1;
    }

    # The window keeps drawing while the browser is waited for, but takes no
    # input: a second capture would take the browser from the first.
    my $focus = $window->get_focus;
    $capturing = 1;
    report("capturing $uri");
    $control{tfUri}->get_parent->set_sensitive(0);
    my $gdk = $window->get_window;
    $gdk->set_cursor(Gtk3::Gdk::Cursor->new('watch')) if $gdk;
    my $dispatch = sub { Gtk3::main_iteration_do(0) while Gtk3::events_pending() };
    # Shown as busy before the browser starts: starting it holds everything
    # up for a moment.
    _paint_now($window, $dispatch);
    my (undef, $error) = do {
        local $Vistrel::Browser::Dispatch = $dispatch;
        capture($uri, $file, $WIDTH, $HEIGHT);
    };
    $gdk->set_cursor(undef) if $gdk;
    $control{tfUri}->get_parent->set_sensitive(1);
    $focus->grab_focus if $focus;
    $capturing = 0;
    report(defined $error ? "capture failed: $error" : "captured $file");

    message_box("Error: $error") if defined $error;
    if ($close_after_capture) {
        Gtk3::main_quit();
    }
    return 1;
}

# Dispatches until the window has drawn its next frame (half a second at
# most).
sub _paint_now {
    my ($window, $dispatch) = @_;
    my $clock = $window->get_frame_clock or return $dispatch->();
    my $painted = 0;
    my $id = $clock->signal_connect('after-paint' => sub { $painted = 1 });
    $window->queue_draw;
    my $deadline = Time::HiRes::time() + 0.5;
    until ($painted || Time::HiRes::time() > $deadline) {
        $dispatch->();
        Time::HiRes::sleep(0.005) unless $painted;
    }
    $clock->signal_handler_disconnect($id);
    return;
}

# A message box titled "Vistrel" with a warning sign and an OK button.
sub message_box {
    my ($text) = @_;
    my $owner = $Window{MainWnd};
    $owner = undef unless $owner && $owner->get_visible;
    my $dialog = Gtk3::MessageDialog->new($owner, ['modal', 'destroy-with-parent'],
        'warning', 'ok', '%s', $text);
    $dialog->set_title('Vistrel');
    $dialog->set_position($owner ? 'center-on-parent' : 'center');
    $dialog->signal_connect(map => sub { report("message Vistrel: $text") });
    $dialog->run;
    $dialog->destroy;
    report('message closed');
    return;
}

# ---- capturing ------------------------------------------------------------

# Captures the page at URI into FILE with a browser window of WIDTH x
# HEIGHT.  Returns what capture_pages gives for it: the image size and the
# page's HTTP status, or nothing and the reason.
sub capture {
    my ($uri, $file, $width, $height) = @_;
    my @outcome;
    capture_pages([[$uri, $file]], $width, $height, sub { @outcome = @_[2, 3] });
    return @outcome;
}

# Captures each page of PAGES ([URI, FILE] each, in order) in one browser
# window of WIDTH x HEIGHT, and calls DONE(URI, FILE, RESULT, ERROR) after
# each: RESULT holds the image size and the page's HTTP status (0 for a page
# that came by no HTTP request), or ERROR the reason it failed.  A page that
# fails does not stop the others.  An address that loads no page and a
# name that cannot be written are refused before the browser starts or
# loads the page.  The browser is closed and
# the pointer is back at the end, however it ends.
sub capture_pages {
    my ($pages, $width, $height, $done) = @_;
    my $running = 0;
    for my $page (@$pages) {
        my ($uri, $file) = @$page;
        my (%result, $browser_used);
        my $ok = eval {
            CheckAddress($uri);
            CheckWritable($file);
            $browser_used = 1;
            unless ($running) {
                StartIE(width => $width, height => $height);
                $running = 1;
            }
            Navigate($uri);
            $result{status} = HTTPStatus();
            $result{size} = join 'x', SavePage($file);
            $result{notes} = [CaptureNotes()];
            1;
        };
        my $error = $ok ? undef : _one_line($@, $uri);
        # A page that failed may have left the browser waiting or broken;
        # the next page gets a fresh one.
        if (!$ok && $browser_used && $running) {
            eval { QuitIE() };
            $running = 0;
        }
        $done->($uri, $file, $ok ? \%result : undef, $error);
    }
    eval { QuitIE() } if $running;
    return;
}

# An error as one line that names the page, or the file it is about.
sub _one_line {
    my ($error, $uri) = @_;
    $error =~ s/ at \S+ line \d+\.?\n?\z//;
    $error =~ s/:?\n.*//s;
    $error = "$uri: $error" unless index($error, $uri) >= 0 || $error =~ /^cannot (?:write|use) /;
    return $error;
}

# ---- the command line -----------------------------------------------------

sub usage {
    return <<"USAGE";
Usage: vistrel                       show the capture window
       vistrel --uri URL --save FILE [--uri URL --save FILE ...] [--width W] [--height H]
       vistrel --list LIST [--width W] [--height H]
Captures the whole page at URL into the image FILE, whose extension names
its format (.png, .jpg, .gif, ...), without a window or a display.  Many
pages are captured one after the other in one browser.
  --uri URL      a page to capture (as often as needed, each with its --save)
  --save FILE    the image file of the --uri before it
  --list LIST    capture the pages listed in the file LIST, a line "URL FILE" each
  --width W      the browser window's width in pixels (default $WIDTH)
  --height H     the browser window's height in pixels (default $HEIGHT)
  --help         print this text and exit
  --version      print the version and exit
USAGE
}

sub _usage_error {
    my ($problem) = @_;
    print STDERR "vistrel: $problem\nTry 'vistrel --help' for the options.\n";
    return 2;
}

sub command_line {
    my @args = @_;
    require Getopt::Long;
    my %opt = (uri => [], save => []);
    my @problems;
    {
        local $SIG{__WARN__} = sub { my ($w) = @_; chomp $w; push @problems, lcfirst $w };
        my $parser = Getopt::Long::Parser->new(config => [qw(no_ignore_case no_auto_abbrev)]);
        $parser->getoptionsfromarray(\@args, \%opt,
            'uri=s@', 'save=s@', 'list=s', 'width=s', 'height=s', 'help', 'version');
    }
    push @problems, 'unexpected argument "' . $args[0] . '"' if @args;
    return _usage_error($problems[0]) if @problems;
    if ($opt{help}) {
        print usage();
        return 0;
    }
    if ($opt{version}) {
        print "vistrel $VERSION\n";
        return 0;
    }
    my @uris  = @{ $opt{uri} };
    my @saves = @{ $opt{save} };
    unless (defined $opt{list}) {
        for ([uri => \@uris], [save => \@saves]) {
            my ($needed, $given) = @$_;
            next if grep { length } @$given;
            return _usage_error("--$needed is needed to capture without the window");
        }
    }
    return _usage_error(sprintf '%d --uri but %d --save: each page needs its file', scalar @uris, scalar @saves)
        unless @uris == @saves;
    for my $i (0 .. $#uris) {
        return _usage_error("--uri and --save need a value, not an empty one")
            unless length $uris[$i] && length $saves[$i];
    }
    my @pages = map { [$uris[$_], $saves[$_]] } 0 .. $#uris;
    if (defined $opt{list}) {
        my ($listed, $problem) = read_list($opt{list});
        return _usage_error($problem) if defined $problem;
        push @pages, @$listed;
    }
    my %size = (width => $WIDTH, height => $HEIGHT);
    for my $side (qw(width height)) {
        next unless defined $opt{$side};
        unless ($opt{$side} =~ /\A[0-9]+\z/ && $opt{$side} >= 200 && $opt{$side} <= 10000) {
            print STDERR "vistrel: --$side must be a whole number of pixels from 200 to 10000,"
                . " not \"$opt{$side}\"\n";
            return 2;
        }
        $size{$side} = 0 + $opt{$side};
    }
    return capture_all(\@pages, $size{width}, $size{height});
}

# The pages of a list file: a line "URL FILE" each (the file name is the
# rest of the line and may hold blanks); empty lines and lines that start
# with "#" are left out.  Returns the pages, or nothing and the problem.
sub read_list {
    my ($list) = @_;
    open(my $fh, '<', $list) or return (undef, "cannot read the list $list: $!");
    my @pages;
    while (my $line = <$fh>) {
        $line =~ s/\s+\z//;
        $line =~ s/\A\s+//;
        next if $line eq '' || $line =~ /\A#/;
        my ($uri, $file) = split ' ', $line, 2;
        return (undef, "$list line $.: \"$line\" is not a line \"URL FILE\"") unless defined $file;
        push @pages, [$uri, $file];
    }
    return (undef, "the list $list names no page") unless @pages;
    return \@pages;
}

# Captures PAGES in one browser, one line per page, and with more than one
# page a summary line.  Returns the exit status: 1 when any page failed.
sub capture_all {
    my ($pages, $width, $height) = @_;
    my $start = my $page_start = Time::HiRes::time();
    my ($captured, $failed) = (0, 0);
    local $| = 1;
    capture_pages($pages, $width, $height, sub {
        my ($uri, $file, $result, $error) = @_;
        my $now = Time::HiRes::time();
        if (defined $error) {
            print STDERR "vistrel: $error\n";
            $failed++;
        }
        else {
            printf "captured %s%s: %s pixels into %s in %.1f s%s\n", $uri,
                ($result->{status} >= 400 ? " (HTTP $result->{status})" : ''),
                $result->{size}, $file, $now - $page_start,
                join('', map { "; $_" } @{ $result->{notes} || [] });
            $captured++;
        }
        $page_start = $now;
    });
    printf "%d pages: %d captured, %d failed, in %.1f s\n", scalar @$pages, $captured, $failed,
        Time::HiRes::time() - $start
        if @$pages > 1;
    return $failed ? 1 : 0;
}

# ---- what tests read ------------------------------------------------------

# With VISTREL_TEST_REPORT naming a file, the window writes what it shows
# there, one line per fact, so that tests driving it from outside can read
# back what GTK made of the design.
sub report {
    my ($line) = @_;
    my $file = $ENV{VISTREL_TEST_REPORT} or return;
    open(my $fh, '>>', $file) or return;
    $line =~ s/\n/\\n/g;
    print {$fh} "$line\n";
    close $fh;
}

sub report_handled {
    my ($name, $result) = @_;
    my $window = $Window{MainWnd};
    my $focus = $window && $window->get_focus;
    report(sprintf 'handled %s result=%s focus=%s uri=%s save=%s', $name, $result // '',
        $focus ? $focus->get_name : '-', $control{tfUri}->get_text, $control{tfSave}->get_text);
}

sub report_ready {
    my ($window) = @_;
    $window->signal_connect('set-focus' => sub {
        my (undef, $widget) = @_;
        report('focus ' . ($widget ? $widget->get_name : '-'));
    });
    my $idle;
    $idle = sub {
        Gtk3::main_iteration_do(0) while Gtk3::events_pending();
        my ($w, $h) = $window->get_size;
        report(sprintf 'window title=%s size=%dx%d resizable=%d default=%s',
            $window->get_title, $w, $h, $window->get_resizable ? 1 : 0,
            $window->get_default_widget ? $window->get_default_widget->get_name : '-');
        for my $name (@CONTROLS) {
            my $widget = $control{$name};
            my $a = $widget->get_allocation;
            my $text = $widget->can('get_label') && !$widget->isa('Gtk3::Entry')
                ? $widget->get_label : $widget->get_text;
            report(sprintf 'control %s x=%d y=%d w=%d h=%d text=%s',
                $name, $a->{x}, $a->{y}, $a->{width}, $a->{height}, $text);
        }
        my $focus = $window->get_focus;
        report('ready focus=' . ($focus ? $focus->get_name : '-'));
        return 0;
    };
    Glib::Timeout->add(200, $idle);
}

__END__

=head1 NAME

vistrel - capture a whole web page into one image file

=head1 SYNOPSIS

    vistrel
    vistrel --uri URL --save FILE [--uri URL --save FILE ...] [--width W] [--height H]
    vistrel --list LIST [--width W] [--height H]
    vistrel --help | --version

=head1 DESCRIPTION

B<vistrel> loads a web page in a headless Chromium window, scrolls through
it view by view, and stitches the views into one image of the page's full
scroll size.  The image file's extension names its format: F<.png>,
F<.jpg>, F<.gif> and every other format that ImageMagick can write.  A name
without such an extension is refused.

Started without arguments, B<vistrel> shows its window: a field for the
page's address (URI), a field for the image file (preset F<capture.png>),
and the buttons B<Capture> and B<Exit>.  Enter in either field captures,
Esc exits; Alt+U and Alt+S move to the fields, Alt+C and Alt+E press the
buttons.  Problems are shown in a message box titled "Vistrel"; the window
stays open.  While a capture runs the window keeps drawing but takes no
input.

Started with B<--uri> and B<--save>, it captures without a window and
without a display, and prints one line with the address, the image size,
the file and the time taken.  An error page that a server sent is captured
as it shows, and the line says its status after the address, as in
C<(HTTP 404)>.  Dialogs that the page opens are answered as they open.

With several B<--uri> and B<--save> pairs, or with B<--list>, it captures
the pages one after the other in one browser: a line for each page (on
standard error for one that failed), and a summary line at the end.  A
page that fails does not stop the others; a browser that ended meanwhile
is named with how it ended (C<ended by SIGKILL>), and the next page gets
a new one.

=head2 What the image shows

The image shows the page as a person scrolling through it sees it, every
part once and in order:

=over 4

=item *

Bars that stay put (a fixed or sticky header, one that a script makes
fixed once the page is scrolled past it) show once, at the top or at
their own place.  A page that snaps while it is scrolled is captured
with snapping turned off, so that nothing between two snap points is
left out.  A right-to-left page wider than the window is taken from its
left edge.

=item *

A page whose document does not scroll, while its content scrolls in an
element of its own (an application's main pane, a manual whose side bar
and header stay), is captured by scrolling that element: the largest one
in view whose content overflows and scrolls.  The image is the first
view with the pane's whole content in its place; what lies above, below
and beside the pane shows once.  The line names the element, as in
C<the page's content scrolls in the element div#main, which was
scrolled>.

=item *

Where the image cannot show the page so, the line says it after the
time taken: content that the page's scripts kept moving on every frame
(C<the page kept moving: its scripts moved the content at rows A-B ...>);
a page that grows each time its end comes near, which is followed for 10
growths, after which the image stops where the page ended then (C<the
page kept growing each time its end came near: the image stops at row
N, after 10 growths>); a page that went on to another while it was
captured, which is captured where it went (C<the page went on to URL
while it was captured: the image is of that page>).

=back

A page that Chromium's headless shell stops drawing (it leaves a frame
unanswered, as some Sphinx manuals in the Read-the-Docs theme make it do)
is loaded again in a browser that draws on its own clock and captured
there, which takes some seconds more.

=head1 OPTIONS

=over 4

=item B<--uri> I<URL>

The page to capture: any address Chromium can load, F<file://> ones
included, taken as its address bar takes it (characters beyond ASCII,
given in UTF-8, are sent in their UTF-8 form).  A F<javascript:> address
loads no page and is refused.

=item B<--save> I<FILE>

The image file to write.  It is written whole or not at all: a file of that
name is replaced only once the new image is complete.  A folder where no
file can be made, and a name with a line break in it, are found before
the browser starts; a page larger than the format can hold (GIF and JPEG
images have at most 65,535 pixels a side, WebP 16,383) is refused once
it has loaded, before it is captured.

=item B<--list> I<LIST>

Captures the pages that the file I<LIST> names, one line C<URL FILE> each:
the address, blanks, and the image file (the rest of the line; relative
names are taken from the current folder).  Empty lines and lines that
start with C<#> are left out.  The pages of B<--uri> options come first.

=item B<--width> I<W>, B<--height> I<H>

The browser window's outer size in pixels, 200 to 10000 (default 1024 by
768).  The width decides how the page is laid out; the image always holds
the whole page.

=item B<--help>

Prints the usage text and exits.

=item B<--version>

Prints the version and exits.

=back

=head1 EXIT STATUS

0 when the image was written (every image, of many pages) or the window
was closed; 1 when a page or a file failed (one line on standard error
names the page or the file and the reason; no file is written for it and
no browser is left running); 2 for options that make no sense.  The
packed B<vistrel> runs on the machine's own C library, which GTK, cairo
and ImageMagick link to: where that is older than the one it was built
with, it ends with 2 before anything else and one line that says so
(C<vistrel: needs the GNU C library 2.36 or newer; this machine has
2.31>).

=head1 ENVIRONMENT

B<TMPDIR> names the folder where the browser's throw-away profile is
made (else F</tmp>).  B<VISTREL_DEVTOOLS_TRACE>, naming a file, adds to
it every message between Vistrel and the browser, with its time, and the
browser's own log when the browser ends: what to look at, or send, when
a browser stops answering.

=head1 FILES

F<vistrel.gld>, the window's design (a GtkBuilder description), comes from
the program itself; run as a plain Perl script, Vistrel reads it from the
current directory.

=head1 SEE ALSO

L<Win32::Vistrel>, L<kozpack(1)>, L<koz(1)>

=cut
