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

use JSON::XS ();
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

QuitIE();
done_testing;
