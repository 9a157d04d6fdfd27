#!/usr/bin/perl
# Pages whose scripts open dialogs or wait for the next animation frame:
# nobody answers a dialog, so the browser does, and the page goes on; a
# page draws only when it is given frames, so waits must give them.

use strict;
use warnings;

use FindBin;
use lib "$FindBin::Bin/../../app/lib", "$FindBin::Bin/lib";

use Test::More;
use Win32::Vistrel qw(:all);
use CaptureFixtures;

StartIE(width => 1024, height => 768);

sub page {
    my ($name, $script) = @_;
    return page_url("$name.html", <<"HTML");
<!DOCTYPE html><html><head><title>start</title></head>
<body style="margin:0; height: 2000px; background: rgb(0, 0, 255)">
<script>$script</script>
</body></html>
HTML
}

# name, script of the page, title it leaves, colour of the page afterwards
my @cases = (
    ['alert while loading', 'alert("hello"); document.title = "after alert";', 'after alert', '0,0,255'],
    ['confirm while loading', 'document.title = confirm("sure?") ? "confirmed" : "refused";',
        'confirmed', '0,0,255'],
    ['prompt while loading', 'document.title = prompt("name?", "given") === null ? "none" : "answered";',
        'answered', '0,0,255'],
    ['animation frame', 'requestAnimationFrame(function () { document.body.style.background = "rgb(0, 128, 0)";'
        . ' requestAnimationFrame(function () { document.title = "two frames"; }); });',
        'two frames', '0,128,0'],
);

for my $case (@cases) {
    my ($name, $script, $title, $colour) = @$case;
    Navigate(page($name =~ s/\W+/-/gr, $script));
    # Up to a second for what waits for frames.
    for (1 .. 10) { last if $Doc->title eq $title; Wait(0.1) }
    is($Doc->title, $title, "$name: the script ran to its end");
    is(join(',', pixel_at(CaptureArea(100, 1500, 4, 4), 1, 1)), $colour,
        "$name: the capture shows the page");
}

# A dialog opened by a script run in the page is answered too.
RunJS('alert("from outside"); document.title = "went on"; void 0');
is($Doc->title, 'went on', 'a dialog of a script run with RunJS is answered');
my $img = CapturePage();
is(join('x', $img->Get('width', 'height')), $Body->scrollWidth . 'x' . $Body->scrollHeight,
    'and the page is captured whole afterwards');

# Dialogs that open while the page is captured: every scroll opens one,
# and each would hold up the views after it until answered.
for my $case (
    ['alert on every scroll', 'addEventListener("scroll", function () { alert("scrolled " + scrollY); });'],
    ['confirm on every scroll', 'addEventListener("scroll", function () { confirm("really?"); });'],
) {
    my ($name, $script) = @$case;
    Navigate(page($name =~ s/\W+/-/gr, $script));
    my $img = eval { CapturePage() };
    is($@, '', "$name: the page is captured");
    is($img && join('x', $img->Get('width', 'height')), $Body->scrollWidth . 'x2000', "$name: whole");
    is($img && join(',', pixel_at($img, 100, 1990)), '0,0,255', "$name: to its end");
}

QuitIE();
done_testing();
