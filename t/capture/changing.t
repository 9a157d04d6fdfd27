#!/usr/bin/perl
# Pages that change their size while they are captured still give an
# image: of the size they can be scrolled to when they shrink, of the size
# measured at the start when they grow, with every part of the page in its
# place, none blank and none twice.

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
my $cw = $Body->clientWidth;    # content as wide as the view

# Colours no pixel of a coded page has (their blue is below 128).
my @SPACER = (0, 0, 100);
my @HEAD   = (255, 0, 0);

sub size { join 'x', $_[0]->Get('width', 'height') }

# Moves the element with the id to the start of the body.
sub first { qq{<script>document.body.insertBefore(document.getElementById("$_[0]"), document.body.firstChild);</script>} }

{
    # The end of the page shrinks by 1000 pixels once it is scrolled.
    Navigate(coded_page(width => $cw, height => 4000, name => 'shrinks.html', extra => <<'HTML'));
<div id="spacer" style="height: 1500px; background: rgb(0, 0, 100)"></div>
<script>
addEventListener('scroll', function () { document.getElementById('spacer').style.height = '500px'; });
</script>
HTML
    is($Body->scrollHeight, 5500, 'a shrinking page: 5500 pixels at first');
    my $img = eval { CapturePage() };
    is($@, '', 'is captured');
    is(size($img), "${cw}x4500", 'to the size it can be scrolled to');
    my $err = check_codes($img, 0, 0, height => 4000);
    ok(!$err, 'with every pixel of its content in its place') or diag $err;
    is_deeply([rows_of_colour($img, 50, @SPACER)], [[4000, 500]], 'and the shrunk end after it');
}

{
    # A header of 200 pixels collapses to 50 as soon as the page is
    # scrolled, and everything below it moves up.
    Navigate(coded_page(width => $cw, height => 4000, name => 'collapses.html', extra =>
        '<div id="head" style="height: 200px; background: rgb(255, 0, 0)"></div>' . first('head') . <<'HTML'));
<script>
addEventListener('scroll', function () { document.getElementById('head').style.height = '50px'; });
</script>
HTML
    my $img = eval { CapturePage() };
    is($@, '', 'a page whose header collapses is captured');
    is(size($img), "${cw}x4200", 'as large as it was at the start');
    is_deeply([rows_of_colour($img, 50, @HEAD)], [[0, 200]], 'the header as the first view shows it');
    my $err = check_codes($img, 0, 0, iy => 200);
    ok(!$err, 'and the content after it whole: nothing missing, nothing twice') or diag $err;
}

{
    # More content is added whenever the end of the page comes near.
    Navigate(coded_page(width => $cw, height => 3000, name => 'grows.html', extra => <<'HTML'));
<script>
addEventListener('scroll', function () {
    if (scrollY + innerHeight > document.documentElement.scrollHeight - 300) {
        var more = document.createElement('div');
        more.style.cssText = 'height: 2000px; background: rgb(0, 0, 100)';
        document.body.appendChild(more);
    }
});
</script>
HTML
    my $img = eval { CapturePage() };
    is($@, '', 'a page that grows as it is scrolled is captured');
    is(size($img), "${cw}x3000", 'at the size measured at the start');
    my $err = check_codes($img, 0, 0);
    ok(!$err, 'with every pixel in its place') or diag $err;
    cmp_ok($Body->scrollHeight, '>', 3000, 'while the page itself went on growing');
}

{
    # The end of the page changes its height on every frame, forever.
    Navigate(coded_page(width => $cw, height => 3000, name => 'restless.html', extra => <<'HTML'));
<div id="spacer" style="height: 300px; background: rgb(0, 0, 100)"></div>
<script>
var n = 0;
(function tick() {
    document.getElementById('spacer').style.height = (300 + (n++ % 7) * 10) + 'px';
    requestAnimationFrame(tick);
})();
</script>
HTML
    my $img = eval { CapturePage() };
    is($@, '', 'a page that never stops changing is captured all the same');
    my ($w, $h) = $img ? $img->Get('width', 'height') : (0, 0);
    ok($w == $cw && $h >= 3300 && $h <= 3360, "at a size it had meanwhile (${w}x$h)");
    my $err = $img && check_codes($img, 0, 0, height => 3000);
    ok(!$err, 'with its content in place') or diag $err;
}

# A real manual page whose sticky header shrinks once the page is scrolled.
SKIP: {
    my $file = '/usr/share/doc/nodejs/api/timers.html';
    skip "$file is not installed", 4 unless -r $file;
    Navigate("file://$file");
    my ($w0, $h0) = ($Body->scrollWidth, $Body->scrollHeight);
    my $img = eval { CapturePage() };
    is($@, '', 'the Node.js timers manual is captured');
    my ($w, $h) = $img ? $img->Get('width', 'height') : (0, 0);
    is($w, $w0, 'as wide as the page');
    cmp_ok($h, '>=', $Body->scrollHeight, 'at least as tall as the page is once scrolled');
    cmp_ok($h, '<=', $h0, 'and no taller than it was at the start');
}

QuitIE();
done_testing;
