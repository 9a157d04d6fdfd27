#!/usr/bin/perl
# Bars that stay put while the page scrolls (fixed or sticky) show once in
# a whole-page capture, where the first view shows them, and the page's
# own content shows beneath them everywhere else.

use strict;
use warnings;

use FindBin;
use lib "$FindBin::Bin/../../app/lib", "$FindBin::Bin/lib";

use Test::More;
use Win32::Vistrel qw(:all);
use CaptureFixtures;

StartIE(width => 1024, height => 768);
my ($vw, $vh) = viewport($IE);
Navigate(coded_page(width => 10, height => 3 * $vh));
my $bar = $vw - $Body->clientWidth;
my $mh = $Body->clientHeight;
my $cw = $vw - $bar;    # content as wide as the view

# Colours no pixel of a coded page has (their blue is below 128).
my @GREEN  = (0, 255, 0);
my @YELLOW = (255, 255, 0);
my @RED    = (255, 0, 0);
my @WHITE  = (255, 255, 255);

# Moves the element with the id to the start of the body, before the
# coded content.
sub first { qq{<script>document.body.insertBefore(document.getElementById("$_[0]"), document.body.firstChild);</script>} }

{
    my $url = coded_page(width => $cw, height => 4000, name => 'fixed.html', extra => <<'HTML');
<div id="top" style="position: fixed; top: 0; left: 0; width: 100%; height: 120px; background: rgb(0, 255, 0)"></div>
<div id="bottom" style="position: fixed; bottom: 0; left: 0; width: 100%; height: 50px; background: rgb(255, 255, 0); opacity: 1 !important"></div>
HTML
    Navigate($url);
    my $img = CapturePage();
    is(join('x', $img->Get('width', 'height')), "${cw}x4000", 'fixed bars: the image has the page size');
    is_deeply([rows_of_colour($img, 300, @GREEN)], [[0, 120]],
        'a 120-pixel fixed bar at the top shows once, at the top');
    is_deeply([rows_of_colour($img, 300, @YELLOW)], [[$mh - 50, 50]],
        'a fixed bar at the bottom shows once, at the bottom of the first view');
    my $err = check_codes($img, 0, 120, iy => 120, height => $mh - 170)
           // check_codes($img, 0, $mh, iy => $mh);
    ok(!$err, 'everywhere else the page itself shows') or diag $err;

    is_deeply($IE->evaluate('[getComputedStyle(document.getElementById("top")).opacity,'
        . ' document.getElementById("top").getAttribute("style").indexOf("opacity"),'
        . ' document.getElementById("bottom").style.getPropertyValue("opacity"),'
        . ' document.getElementById("bottom").style.getPropertyPriority("opacity")]'),
        ['1', -1, '1', 'important'], 'the bars have their own styles back after the capture');
    my ($same, $why) = same_pixels(CapturePage(), $img);
    ok($same, 'and a second capture gives the same image') or diag $why;
}

{
    my $url = coded_page(width => $cw, height => 4000, name => 'sticky.html', extra =>
        '<div id="head" style="position: sticky; top: 0; height: 90px; background: rgb(255, 0, 0)"></div>'
        . first('head')
        . '<div style="position: sticky; bottom: 0; height: 40px; background: rgb(255, 255, 0)"></div>');
    Navigate($url);
    my $img = CapturePage();
    is(join('x', $img->Get('width', 'height')), "${cw}x4130", 'sticky bars: the image has the page size');
    is_deeply([rows_of_colour($img, 300, @RED)], [[0, 90]], 'a sticky header shows once, at the top');
    is_deeply([rows_of_colour($img, 300, @YELLOW)], [[4090, 40]],
        'a bar stuck to the bottom of the first view shows once, at its own place at the end of the page');
    is_deeply([rows_of_colour($img, 300, @WHITE)], [], 'no rows are left blank');
    my $err = check_codes($img, 0, 0, iy => 90, height => 4000);
    ok(!$err, 'everywhere else the page itself shows, nothing of it covered') or diag $err;

    # Areas that leave out a stuck bar's own place show it where the first
    # view shows it.
    $img = CaptureArea(0, 0, $cw, 2000);
    is_deeply([rows_of_colour($img, 300, @YELLOW)], [[$mh - 40, 40]],
        'an area above the bar\'s own place: the bar shows once, where the first view shows it');
    # (An area's first view begins two pixels above it.)
    $img = CaptureArea(0, 1500, $cw, 2000);
    is_deeply([rows_of_colour($img, 300, @RED)], [[0, 88]],
        'an area below the header\'s own place: the header shows once, at the top of the first view');
    is_deeply([rows_of_colour($img, 300, @YELLOW)], [[$mh - 42, 40]], 'and the bottom bar where it stands');
    $err = check_codes($img, 0, 1500 - 90 + $mh - 2, iy => $mh - 2, height => 2000 - $mh + 2);
    ok(!$err, 'below the first view the page itself shows') or diag $err;
}

# A bar inside a web component's shadow tree.
{
    my $url = coded_page(width => $cw, height => 3000, name => 'shadow.html', extra => <<'HTML');
<page-bar></page-bar>
<script>
customElements.define('page-bar', class extends HTMLElement {
    constructor() {
        super();
        this.attachShadow({ mode: 'open' }).innerHTML =
            '<div style="position: fixed; top: 0; left: 0; width: 100%; height: 120px; background: rgb(0, 255, 0)"></div>';
    }
});
</script>
HTML
    Navigate($url);
    my $img = CapturePage();
    is_deeply([rows_of_colour($img, 300, @GREEN)], [[0, 120]], 'a fixed bar in a shadow tree shows once, at the top');
    my $err = check_codes($img, 0, $mh, iy => $mh, height => 3000 - $mh);
    ok(!$err, 'below the first view the page itself shows') or diag $err;
}

# A view-filling backdrop of fixed position belongs in every view.
{
    my $url = page_url('backdrop.html', <<'HTML');
<!DOCTYPE html><html><head><style>
html, body { margin: 0; }
#back { position: fixed; top: 0; left: 0; width: 100%; height: 100%; background: rgb(0, 255, 0); z-index: -1; }
#tall { height: 3000px; width: 10px; background: rgb(255, 0, 0); }
</style></head><body><div id="back"></div><div id="tall"></div></body></html>
HTML
    Navigate($url);
    my $img = CapturePage();
    is_deeply([rows_of_colour($img, 300, @GREEN)], [[0, 3000]], 'a fixed backdrop shows behind the whole page');
}

QuitIE();
done_testing;
