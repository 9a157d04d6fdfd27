#!/usr/bin/perl
# A browser whose pages draw their frames only when asked: windows opened,
# copied and closed one after another beside a window that stays, and
# waits in between, leave the browser working and the pages drawing.  The
# browser draws one frame at a time for all its windows; asking for one
# while a closing window's frame is still on its way ends its drawing
# process, and after a few such ends, the browser.

use strict;
use warnings;

use FindBin;
use lib "$FindBin::Bin/../../app/lib", "$FindBin::Bin/lib";

use Test::More;
use Time::HiRes qw(time);
use Win32::Vistrel qw(:all);
use CaptureFixtures;

plan skip_all => 'the headless shell, which draws on demand, is not installed'
    unless -x '/usr/bin/chromium-headless-shell';
local $Vistrel::DevTools::Program = '/usr/bin/chromium-headless-shell';

StartIE(width => 1024, height => 768);
ok($IE->draws_on_demand, 'the window draws on demand');
my $browser = Vistrel::Browser->process_id;
my $url = coded_page(width => 300, height => 200);
Navigate($url);

for my $round (1 .. 12) {
    my $other = Vistrel::Browser->new(width => 1024, height => 768);
    my $done = 0;
    Vistrel::Browser->WithEvents($other, sub { $done = 1 if $_[1] eq 'DocumentComplete' });
    $other->Navigate($url);
    my $deadline = time + 30;
    Vistrel::Browser->MessageLoop(0.05) until $done || time > $deadline;
    # A copy makes the window draw frame after frame until it comes.
    $other->command('Page.captureScreenshot', { format => 'png' });
    $other->Quit;
}
is(Vistrel::Browser->process_id, $browser, 'the same browser still runs');

# A page's animation frames come while the program waits.
$IE->evaluate('window.frames_seen = 0; (function f() { window.frames_seen++; requestAnimationFrame(f); })(); 1');
Wait(0.5);
my $frames = $IE->evaluate('window.frames_seen');
cmp_ok($frames, '>=', 15, "half a second's wait gives the page its frames ($frames)");

my $img = CapturePage();
my $err = check_codes($img, 0, 0, width => 300, height => 200);
ok(!$err, 'the window that stayed is captured whole') or diag $err;

# A window whose size changes while one of its frames is drawn never
# answers that frame, nor draws again.  Right after a copy comes, the
# next frame is on its way; resized then, a window stopped drawing about
# once in a hundred rounds.
{
    my ($copies, $w) = (0);
    for my $i (1 .. 400) {
        my $copy = eval {
            local $Vistrel::DevTools::CommandTimeout = 20;
            $IE->command('Page.captureScreenshot', { format => 'png',
                clip => { x => 0, y => 0, width => 50, height => 50, scale => 1 } });
        };
        last unless $copy;
        $copies++;
        $w = 700 + 7 * ($i % 11);
        $IE->width($w);
    }
    is($copies, 400, 'a window resized right after each of 400 copies goes on drawing') or diag $@;
    is($IE->evaluate('innerWidth'), $w, 'and has the last width');
}

# A page that draws no more (the browser loses a frame it was asked for
# when the window changes size at the wrong moment) makes a copy of it
# fail soon, and says why, instead of after the minute that a browser
# that stopped answering is given.
{
    my $other = Vistrel::Browser->new(width => 1024, height => 768);
    $other->Navigate($url);
    my $conn = Vistrel::Browser::_connection($other);
    my ($session, $window) = ($other->{session}, $other->{window_id});
    local $Vistrel::DevTools::FrameGrace = 0.5;
    local $Vistrel::DevTools::StuckAfter = 1;
    my $stuck;
    for my $i (1 .. 300) {
        # Made by hand: the browser's resize raced against a frame.
        my $id = $conn->begin_frame($session, {});
        Time::HiRes::sleep(rand 0.003);
        $conn->send_only('Browser.setWindowBounds',
            { windowId => $window, bounds => { width => 800 + 17 * ($i % 2) } });
        my $until = time + 1;
        my $reply;
        until ($reply || time > $until) {
            $conn->idle(0.005);
            $reply = $conn->poll_reply($id);
        }
        $stuck = 1, last unless $reply;
    }
    SKIP: {
        skip 'the browser lost no frame', 3 unless $stuck;
        eval { $other->command('Page.captureScreenshot', { format => 'png' }) };
        like($@, qr/stopped drawing the page: a frame it was asked for never came/,
            'a copy of a page that draws no more fails, and says why');

        my %asked;
        my $ask = \&Vistrel::DevTools::_begin_frame;
        no warnings 'redefine';
        local *Vistrel::DevTools::_begin_frame = sub { $asked{ $_[1] }++; goto &$ask };
        Wait(2);
        cmp_ok($asked{$session} // 0, '<=', 4, 'it is asked for a frame now and then, no more');
        cmp_ok($asked{ $IE->{session} } // 0, '>=', 30, 'while the window beside it draws at the display rate');
    }
    $other->Quit;
}

QuitIE();
done_testing;
