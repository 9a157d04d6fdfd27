#!/usr/bin/perl
# Captures of parts of a page: areas, elements, groups of elements, table
# rows, the thumbshot and the browser view; and finding elements.

use strict;
use warnings;

use FindBin;
use lib "$FindBin::Bin/../../app/lib", "$FindBin::Bin/lib";

use Test::More;
use Win32::Vistrel qw(:all);
use CaptureFixtures;

StartIE(width => 1024, height => 768);
my ($vw, $vh) = viewport($IE);

# ---- areas of a coded page ------------------------------------------------

my ($pw, $ph) = (1500, 3000);
Navigate(coded_page(width => $pw, height => $ph));

# Counts the screen copies of each kind that a capture makes.
sub copies {
    my ($code) = @_;
    my %n = (direct => 0, pieces => 0);
    my ($rect, $piece) = (\&Win32::Vistrel::CaptureWindowRect, \&Win32::Vistrel::CaptureHwndRect);
    my $copy = \&Vistrel::Screen::Copies::copy;
    no warnings 'redefine';
    local *Win32::Vistrel::CaptureWindowRect = sub { $n{direct}++; $rect->(@_) };
    local *Win32::Vistrel::CaptureHwndRect   = sub { $n{pieces}++; $piece->(@_) };
    local *Vistrel::Screen::Copies::copy     = sub { $n{pieces}++; $copy->(@_) };
    my $img = $code->();
    return ($img, \%n);
}

# name, area asked for, area expected (page x, y, w, h), copies expected
my @areas = (
    ['small area in the first view', [10, 20, 100, 50],     [10, 20, 100, 50],   'direct'],
    ['small area further down',      [700, 2000, 80, 90],   [700, 2000, 80, 90], 'direct'],
    ['negative corner clamped',      [-10, -20, 50, 40],    [0, 0, 50, 40],      'direct'],
    # ends on the view's edge, which is not strictly inside it
    ['overhanging the page end',     [$pw - 30, $ph - 10, 100, 100], [$pw - 30, $ph - 10, 30, 10], 'one piece'],
    ['area larger than the view',    [100, 50, 1300, 1500], [100, 50, 1300, 1500], 'pieces'],
    ['as large as the view',         [0, 0, $vw, $vh],      [0, 0, $vw, $vh],    'pieces'],
);
for my $case (@areas) {
    my ($name, $ask, $want, $path) = @$case;
    my ($img, $n) = copies(sub { CaptureArea(@$ask) });
    my ($x, $y, $w, $h) = @$want;
    is(join('x', $img->Get('width', 'height')), "${w}x$h", "$name: size");
    my $err = check_codes($img, $x, $y);
    ok(!$err, "$name: shows the page at ($x, $y)") or diag $err;
    if ($path eq 'direct') {
        is_deeply($n, { direct => 1, pieces => 0 }, "$name: one screen copy");
    }
    elsif ($path eq 'one piece') {
        is_deeply($n, { direct => 0, pieces => 1 }, "$name: one piece of the scrolling path");
    }
    else {
        ok($n->{pieces} > 1 && !$n->{direct}, "$name: captured piece by piece");
    }
}

for my $bad ([$pw, 0, 10, 10], [0, $ph + 5, 10, 10], [5, 5, 0, 10]) {
    eval { CaptureArea(@$bad) };
    like($@, qr/lies outside the page/, "CaptureArea(@$bad) is refused");
}

{
    local $Win32::Vistrel::MaxPixels = 1_000_000;
    eval { CapturePage() };
    like($@, qr/larger than the limit of 1000000 pixels/, 'a page above the pixel limit is refused');
}

# ---- elements -------------------------------------------------------------

my $red   = 'rgb(200, 0, 0)';
my $blue  = 'rgb(0, 0, 200)';
my $green = 'rgb(0, 150, 0)';
my @rowc  = map { "rgb(" . (40 * $_ + 10) . ", 100, 50)" } 0 .. 4;
my $rows  = join '', map { qq{<tr><td style="background:$rowc[$_]">row $_</td></tr>} } 0 .. 4;
Navigate(page_url('elements.html', <<"HTML"));
<!DOCTYPE html>
<html><head><style>
html, body { margin: 0; background: white; }
td { height: 20px; padding: 0; width: 150px; font-size: 10px; }
table { border-collapse: collapse; border: 0; position: absolute; left: 600px; top: 1200px; }
</style></head><body style="height: 2500px">
<div id="a" style="position:absolute; left:100px; top:150px; width:200px; height:80px; background:$red"></div>
<div id="b" style="position:absolute; left:400px; top:300px; width:120px; height:60px; background:$blue"></div>
<div id="wrap" style="position:absolute; left:50px; top:900px; border: 0">
  <div id="nested" style="position:relative; left:30px; top:20px; width:100px; height:50px; background:$green"></div>
</div>
<p id="para" class="note">text</p><p class="other">more</p><p class="note">last</p>
<table id="t">$rows</table>
</body></html>
HTML

sub rgb { join ',', pixel_at(@_) }
my $white = '255,255,255';

# name, capture, size, [x, y, colour] samples
my @elements = (
    ['element with the default margin', sub { CaptureElement('a') }, '202x82',
        [[0, 0, $white], [1, 1, '200,0,0'], [200, 80, '200,0,0'], [201, 81, $white]]],
    ['element without margin', sub { CaptureElement('a', { border => 0 }) }, '200x80',
        [[0, 0, '200,0,0'], [199, 79, '200,0,0']]],
    ['element with margins per side', sub {
        CaptureElement(GetElement('a'), { border => 0, border_left => 5, border_top => 3 }) }, '205x83',
        [[4, 2, $white], [5, 3, '200,0,0'], [204, 82, '200,0,0']]],
    ['element inside a positioned parent', sub { CaptureElement('nested', { border => 2 }) }, '104x54',
        [[1, 1, $white], [2, 2, '0,150,0'], [101, 51, '0,150,0'], [102, 52, $white]]],
    ['bounding box of two elements', sub { CaptureElements('a', 'b', { border => 0 }) }, '421x211',
        [[0, 0, '200,0,0'], [419, 209, '0,0,200'], [420, 210, $white], [350, 100, $white]]],
    ['bounding box with a bottom margin', sub {
        CaptureElements(GetElement('a'), 'b', { border_bottom => 4 }) }, '423x216',
        [[1, 1, '200,0,0'], [420, 210, '0,0,200'], [421, 215, $white]]],
);
for my $case (@elements) {
    my ($name, $code, $size, $samples) = @$case;
    my $img = $code->();
    is(join('x', $img->Get('width', 'height')), $size, "$name: size");
    is(rgb($img, $_->[0], $_->[1]), $_->[2], "$name: pixel ($_->[0], $_->[1])") for @$samples;
}

{
    my $img = CaptureElement(GetAll('body', undef, 0));
    is(join('x', $img->Get('width', 'height')), $Body->scrollWidth . 'x' . $Body->scrollHeight,
        'the body element is captured as the whole page');
}

eval { CaptureElement('no-such-id') };
like($@, qr/no element with id 'no-such-id'/, 'an unknown element id is named in the error');

# ---- table rows -----------------------------------------------------------

{
    my $img = CaptureRows('t', [1, 3]);
    is(join('x', $img->Get('width', 'height')), '152x42', 'CaptureRows keeps the listed rows only');
    my @want = map { my @c = $rowc[$_] =~ /(\d+)/g; join ',', @c } 1, 3;
    is(rgb($img, 5, 1),  $want[0], 'first kept row is row 1');
    is(rgb($img, 5, 20), $want[0], 'row 1 keeps its height');
    is(rgb($img, 5, 21), $want[1], 'then comes row 3');
    is(rgb($img, 5, 40), $want[1], 'row 3 keeps its height');
    is(rgb($img, 5, 41), $white, 'and the bottom margin');
    is(CaptureRows('a', [0]), undef, 'CaptureRows of an element that is not a table gives nothing');
    is(CaptureRows('t', []), undef, 'CaptureRows of no rows gives nothing');
}

# ---- finding elements -----------------------------------------------------

is(scalar(my @p = GetAll('p')), 3, 'GetAll finds every element of a tag');
is(scalar(my @n = GetAll('P', sub { $_[0]->className eq 'note' })), 2, 'GetAll keeps what the filter accepts');
is(GetAll('p', sub { $_[0]->className eq 'note' }, 1)->innerText, 'last', 'GetAll with an index gives that one');
is(GetAll('p', undef, 7), undef, 'GetAll with an index past the end gives nothing');
is(GetElement('para')->tagName, 'P', 'GetElement finds by id');

# ---- the view -------------------------------------------------------------

{
    Navigate(coded_page(width => 1500, height => 3000));
    $Body->scrollTop(900);
    $Body->scrollLeft(300);
    my $img = CaptureBrowser();
    is(join('x', $img->Get('width', 'height')), "${vw}x$vh", 'CaptureBrowser copies the whole view');
    is($Body->scrollTop . ',' . $Body->scrollLeft, '0,0', 'after scrolling back to the top left');
    my $err = check_codes($img, 0, 0, width => $Body->clientWidth, height => $Body->clientHeight);
    ok(!$err, 'the view shows the top left of the page') or diag $err;
}

{
    $Body->scrollTop(500);
    my $img = CaptureThumbshot();
    is(join('x', $img->Get('width', 'height')), '800x600', 'the thumbshot is 800x600');
    is($Body->clientWidth . 'x' . $Body->clientHeight, '800x600', 'the view was made 800x600');
    my $err = check_codes($img, 0, 0);
    ok(!$err, 'the thumbshot shows the top left of the page') or diag $err;
}

QuitIE();
done_testing;
