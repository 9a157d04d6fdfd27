#!/usr/bin/perl
# Starting and closing the browser, the pointer, failures, and the browser
# never outliving the program.

use strict;
use warnings;

use FindBin;
use lib "$FindBin::Bin/../../app/lib", "$FindBin::Bin/lib";

use File::Temp ();
use IO::Socket::INET;
use Test::More;
use Time::HiRes qw(time sleep);
use Win32::Vistrel qw(:all);
use Vistrel::Screen qw(GetCursorPos SetCursorPos ListChilds);
use CaptureFixtures;

my $lib = "$FindBin::Bin/../../app/lib";

sub group_alive { my ($pid) = @_; return kill 0, -$pid }

# Waits a little for a process group to be gone, as it may take a moment.
sub group_gone {
    my ($pid) = @_;
    my $until = time + 20;
    sleep 0.1 while group_alive($pid) && time < $until;
    return !group_alive($pid);
}

eval { Navigate('about:blank') };
like($@, qr/no browser is running: call StartIE first/, 'Navigate before StartIE says what is missing');

# ---- start, pointer, close ------------------------------------------------

Vistrel::Screen::SetCursorPos(123, 45);
StartIE(width => 1024, height => 768);
my $pid = Vistrel::Browser->process_id;
ok($pid && group_alive($pid), 'StartIE starts a browser');
ok($HWND_IE && $HWND_Browser, 'and finds its windows');
is_deeply([GetCursorPos()], [0, 0], 'the pointer waits in the corner of the screen');

my @children = ListChilds($HWND_IE);
is(scalar @children, 1, 'the browser window has one child window');
is($children[0]{hwnd}, $HWND_Browser, 'which is the rendering window');
my ($l, $t, $r, $b) = @{ $children[0]{rect} };
is(($r - $l) . 'x' . ($b - $t), join('x', viewport($IE)), 'as large as the view');

# The pointer reaches the page only where the view is.
Navigate(page_url('hover.html', <<'HTML'));
<!DOCTYPE html><html><head><style>
html, body { margin: 0; height: 100%; }
#pad { width: 100%; height: 100%; background: rgb(0, 0, 255); }
#pad:hover { background: rgb(255, 0, 0); }
</style></head><body><div id="pad"></div></body></html>
HTML
sub view_colour { join ',', pixel_at(CaptureArea(300, 300, 4, 4), 1, 1) }
is(view_colour(), '0,0,255', 'with the pointer in the corner nothing on the page is hovered');
SetCursorPos($l + 300, $t + 300);
is(view_colour(), '255,0,0', 'the pointer over the view hovers the page');
SetCursorPos(0, 0);
is(view_colour(), '0,0,255', 'moved away, it leaves the page');

# ---- failures -------------------------------------------------------------

{
    my $missing = 'file://' . fixture_dir() . '/missing.html';
    eval { Navigate($missing) };
    like($@, qr/cannot load \Q$missing\E: net::ERR_FILE_NOT_FOUND/, 'a missing page is an error naming it');
}

{
    # Takes the connection and never answers.
    my $server = IO::Socket::INET->new(LocalAddr => '127.0.0.1', LocalPort => 0, Listen => 5)
        or die "cannot listen: $!";
    my $url = 'http://127.0.0.1:' . $server->sockport . '/never';
    local $Win32::Vistrel::LoadTimeout = 2;
    my $start = time;
    eval { Navigate($url) };
    like($@, qr/the page \Q$url\E did not complete within 2 seconds/, 'a page that never comes is given up');
    close $server;
}

Navigate(coded_page(width => 300, height => 200));
is(join('x', CapturePage()->Get('width', 'height')), join('x', viewport($IE)),
    'the browser works on after failures');

for my $bad ([0, 0, 0, 10], [0, 0, 10, -1], [0, 'x', 10, 10]) {
    eval { Vistrel::Screen::CaptureHwndRect($HWND_Browser, @$bad) };
    like($@, qr/CaptureHwndRect: /, "a screen copy of (@$bad) is refused");
}
eval { Vistrel::Screen::CaptureHwndRect(4711, 0, 0, 10, 10) };
like($@, qr/no such browser window: 4711/, 'a screen copy of an unknown window is refused');
eval { Vistrel::Screen::JoinRawData(2, 1, 2, 'x' x 16, 'y' x 4) };
like($@, qr/the second image is not 1x2 pixels/, 'JoinRawData checks the sizes');
is(Vistrel::Screen::JoinRawData(1, 1, 2, 'AAAACCCC', 'BBBBDDDD'), 'AAAABBBBCCCCDDDD',
    'JoinRawData puts rows side by side');
is(Vistrel::Screen::JoinRawData(0, 1, 2, '', 'BBBBDDDD'), 'BBBBDDDD', 'onto nothing');

QuitIE();
ok(!group_alive($pid), 'QuitIE returns once no browser process remains');
is_deeply([GetCursorPos()], [123, 45], 'and the pointer is back where it was');

# The browser is ended at once; whatever it kept in the temporary folder
# goes with it.
{
    my $tmp = File::Temp::tempdir('vistrel-tmp-XXXXXXXX', TMPDIR => 1, CLEANUP => 1);
    my $url = coded_page(width => 300, height => 2000);
    local $ENV{TMPDIR} = $tmp;
    StartIE();
    Navigate($url);
    CapturePage();
    my $bpid = Vistrel::Browser->process_id;
    QuitIE();
    ok(!group_alive($bpid), 'a browser that loaded and captured a page is gone when QuitIE returns');
    opendir my $dh, $tmp or die "$tmp: $!";
    is_deeply([grep { !/^\.\.?$/ } readdir $dh], [], 'and it left nothing in the temporary folder');
}

# A trace of what the browser was told and answered, for when it stops
# answering: the page's address is in it, copies are cut short, and the
# browser's own log follows when it ends.
{
    my $tmp = File::Temp::tempdir('vistrel-trace-XXXXXXXX', TMPDIR => 1, CLEANUP => 1);
    local $Vistrel::DevTools::Trace = "$tmp/trace";
    my $url = coded_page(width => 300, height => 2000);
    StartIE();
    Navigate($url);
    CapturePage();
    QuitIE();
    open my $fh, '<', "$tmp/trace" or die "no trace: $!";
    my @lines = <$fh>;
    ok((grep { /^\d+\.\d{3} \d+ > / && /"Page\.navigate"/ && /"url":"\Q$url\E"/ } @lines),
        'the trace has the page asked for');
    ok((grep { /^\d+\.\d{3} \d+ < .*"(?:data|screenshotData)":"\.\.\."/ } @lines), 'and the copies, cut short');
    is((grep { length > 600 } @lines), 0, 'every line of it is short');
    ok((grep { /^\d+\.\d{3} \d+ log / } @lines), "and the browser's own log follows");
}

# ---- the browser never outlives the program -------------------------------

# A browser that something else ends (a user's kill, the system's
# out-of-memory killer) is said to have ended, and how.
{
    StartIE(width => 800, height => 600);
    my $bpid = Vistrel::Browser->process_id;
    kill 'KILL', -$bpid;
    sleep 0.5;
    eval { Navigate(coded_page(width => 100, height => 100)) };
    like($@, qr/\Athe browser ended unexpectedly \(ended by SIGKILL\)/, 'and the next operation says how it ended');
    eval { QuitIE() };
}

sub child_browser {
    my ($ending) = @_;
    my $script = <<"PERL";
use lib '$lib';
use Win32::Vistrel;
StartIE();
\$| = 1;
print Vistrel::Browser->process_id, "\\n";
$ending
PERL
    my $child = open my $fh, '-|', $^X, '-e', $script or die "cannot run perl: $!";
    my $bpid = <$fh>;
    chomp $bpid if defined $bpid;
    return ($child, $fh, $bpid);
}

for my $case (['dies with an error', 'close STDERR; die "boom\n";'],
              ['returns without QuitIE', '1;'],
              ['is ended by SIGTERM', 'sleep 60;'],
              ['is ended by SIGINT', 'sleep 60;']) {
    my ($name, $ending) = @$case;
    my ($child, $fh, $bpid) = child_browser($ending);
    ok($bpid && group_alive($bpid), "a program that $name had a browser");
    kill $1, $child if $name =~ /(SIGTERM|SIGINT)/ and $bpid;
    close $fh;
    ok($bpid && group_gone($bpid), "a program that $name leaves no browser behind");
}

done_testing;
