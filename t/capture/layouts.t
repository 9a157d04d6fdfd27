#!/usr/bin/perl
# Pages laid out in ways that a capture must see as a person scrolling
# them does: pages that snap while they are scrolled, a header that a
# script makes fixed once it is scrolled past, right-to-left pages wider
# than the window, pages that keep growing at their end, and pages whose
# content scrolls in a pane of its own.  Each page is coded (its pixels
# say where they belong) and captured several times while two busy
# processes compete for the cores: every row once, in order, nothing
# corrupted, and not a warning.

use strict;
use warnings;

use FindBin;
use lib "$FindBin::Bin/../../app/lib", "$FindBin::Bin/lib";

use Test::More;
use Win32::Vistrel qw(:all);
use CaptureFixtures;

my $ROUNDS = 3;

my @warnings;
$SIG{__WARN__} = sub { push @warnings, @_ };

busy_cores(900);
StartIE(width => 1024, height => 768);

my $TEXT = '<p style="margin: 8px; font: 16px sans-serif">'
    . ('The quick brown fox jumps over the lazy dog. ' x 6) . '</p>';

# A header (80 rows below a banner of 400) that a script makes fixed at
# the top once the page is scrolled past it; with PLACEHOLDER the page
# keeps its room, so that nothing below it moves.
sub fixed_header_page {
    my ($name, $placeholder) = @_;
    my $keep = $placeholder ? "document.body.style.paddingTop = fixed ? '80px' : '';" : '';
    return strip_page(name => $name,
        blocks => [ [400, $TEXT], [80, '<b style="font: 30px sans-serif">Header</b>'], map { [250, $TEXT] } 1 .. 30 ],
        style => '#b1 { background: rgb(250, 200, 0); z-index: 5; }',
        extra => <<"HTML");
<script>
var header = document.getElementById('b1'), at = header.offsetTop;
addEventListener('scroll', function () {
    var fixed = scrollY > at;
    header.style.position = fixed ? 'fixed' : '';
    header.style.top = fixed ? '0' : '';
    $keep
});
</script>
HTML
}

# A page that adds four blocks each time its end comes near, for ever.
my $ENDLESS = <<'HTML';
<div id="more" style="height: 40px; font: 20px sans-serif">Loading more...</div>
<script>
var more = document.getElementById('more'), next = 12 * 250;
new IntersectionObserver(function (seen) {
    if (!seen[0].isIntersecting) return;
    setTimeout(function () {
        for (var i = 0; i < 4; i++) {
            var b = document.createElement('div');
            b.className = 'block'; b.dataset.first = next; b.dataset.height = 250; b.style.height = '250px';
            b.innerHTML = '<canvas class="strip"></canvas><div class="body">'
                + document.querySelector('.body').innerHTML + '</div>';
            more.parentNode.insertBefore(b, more);
            draw(b);
            next += 250;
        }
    }, 30);
}, { rootMargin: '200px' }).observe(more);
</script>
HTML

# An application's layout: the document does not scroll; a header, a
# side bar and a footer stay, and the content scrolls in the main pane,
# #main, which shows a strip of its 8000 rows (see strip_page) 16 pixels
# in from its left edge.
sub pane_page {
    my ($name, $style) = @_;
    return page_url($name, <<"HTML");
<!DOCTYPE html><html><head><style>
html, body { margin: 0; height: 100%; overflow: hidden; }
body { display: flex; flex-direction: column; background: rgb(255, 255, 255); }
#top { height: 60px; flex: none; background: rgb(0, 100, 0); }
#middle { flex: 1; display: flex; min-height: 0; }
#side { width: 200px; flex: none; background: rgb(200, 200, 250); }
#main { flex: 1; overflow: auto; position: relative; }
#bottom { height: 40px; flex: none; background: rgb(100, 0, 0); }
canvas { display: block; margin-left: 16px; }
$style
</style></head><body>
<div id="top"></div>
<div id="middle"><div id="side"></div><div id="main"><canvas></canvas></div></div>
<div id="bottom"></div>
<script>
var c = document.querySelector('canvas'), h = 8000;
c.width = 16; c.height = h;
var ctx = c.getContext('2d'), img = ctx.createImageData(16, h), d = img.data;
for (var y = 0; y < h; y++)
    for (var x = 0; x < 16; x++) {
        var i = (y * 16 + x) * 4;
        d[i] = y & 255; d[i + 1] = y >> 8; d[i + 2] = 77; d[i + 3] = 255;
    }
ctx.putImageData(img, 0, 0);
for (var top = 0; top < h; top += 1000) {
    var snap = document.createElement('div');
    snap.className = 'snap';
    snap.style.top = top + 'px';
    document.getElementById('main').appendChild(snap);
}
</script>
</body></html>
HTML
}

# Checks an image of the pane page: the header, the pane's rows once and
# in order, then the footer; the side bar beside the pane's first view.
sub check_pane {
    my ($img) = @_;
    my ($w, $h) = $img->Get('width', 'height');
    my ($vw, $vh) = ($Body->clientWidth, $Body->clientHeight);
    my $ph = $vh - 100;
    return "the image is ${w}x$h, not ${vw}x" . (100 + 8000) unless $w == $vw && $h == 8100;
    my $raw = raw_rgba($img);
    my $at = sub { my ($x, $y) = @_; join ',', unpack 'C3', substr $raw, 4 * ($y * $w + $x), 4 };
    for my $y (0 .. $h - 1) {
        my $want = $y < 60 ? '0,100,0' : $y >= $h - 40 ? '100,0,0' : sprintf '%d,%d,77', ($y - 60) & 255, ($y - 60) >> 8;
        my $got = $at->(220, $y);
        return "image row $y shows $got at the pane's strip, not $want" unless $got eq $want;
        my $side = $y < 60 ? '0,100,0' : $y >= $h - 40 ? '100,0,0' : $y < 60 + $ph ? '200,200,250' : '255,255,255';
        $got = $at->(100, $y);
        return "image row $y shows $got beside the pane, not $side" unless $got eq $side;
    }
    my @notes = CaptureNotes();
    return 'no word of the pane: ' . join(' | ', @notes) unless grep { /scrolls in the element div#main\b/ } @notes;
    return;
}

# name, the page's address, and a check of each round's image (nothing
# when it is right, else what is wrong).
my @cases = (
    [ 'a page that snaps to every block while it is scrolled',
      coded_page(name => 'snapping.html', width => 900, height => 6000,
          style => 'html { scroll-snap-type: y mandatory; } canvas { scroll-snap-align: start; }'),
      sub {
          my ($img) = @_;
          my $snap = $IE->evaluate('getComputedStyle(document.documentElement).scrollSnapType');
          return "the page's snapping is '$snap' after the capture" if $snap ne 'y mandatory';
          return check_codes($img, 0, 0, width => 900);
      } ],
    [ 'a right-to-left page three times as wide as the window',
      coded_page(name => 'rtl.html', width => 3000, height => 2500, style => 'html { direction: rtl; }'),
      sub { my ($img) = @_; check_codes($img, 0, 0) } ],
    [ 'a page whose content scrolls in a pane', pane_page('pane.html', ''), \&check_pane ],
    [ 'the same, its pane snapping every 1000 rows', pane_page('pane-snapping.html',
          '#main { scroll-snap-type: y mandatory; } .snap { position: absolute; left: 0; width: 1px;'
          . ' height: 1px; scroll-snap-align: start; }'), \&check_pane ],
    [ 'a page that grows each time its end comes near',
      strip_page(name => 'endless.html', blocks => [ map { [250, $TEXT] } 0 .. 11 ], extra => $ENDLESS),
      sub {
          my ($img) = @_;
          my ($rows) = map { /the page kept growing each time its end came near: the image stops at row (\d+)/ }
              CaptureNotes();
          return 'no word that the page kept growing: ' . join(' | ', CaptureNotes()) unless defined $rows;
          my $h = ($img->Get('height'))[0];
          # Four blocks of 250 rows a growth.
          my $most = 12 * 250 + ($Vistrel::ViewStepper::MaxGrowths + 1) * 1000 + 40;
          return "the image has $h rows, the line says $rows" unless $h == $rows;
          return "the image has $h rows, more than $most" if $h > $most;
          my @rows = strip_rows($img);
          my @wrong = grep { defined $rows[$_] && $rows[$_] != $_ } 0 .. $#rows;
          return "image row $wrong[0] shows page row $rows[$wrong[0]]" if @wrong;
          my $blank = grep { !defined } @rows[0 .. $h - 41];
          return $blank ? "$blank rows show no strip" : undef;
      } ],
    [ 'a header that a script makes fixed once it is scrolled past',
      fixed_header_page('fixed-header.html', 0),
      sub { my ($img) = @_; check_strip($img, 480 + 30 * 250) } ],
    [ 'the same with a placeholder where it was',
      fixed_header_page('fixed-header-kept.html', 1),
      sub { my ($img) = @_; check_strip($img, 480 + 30 * 250) } ],
);

for my $case (@cases) {
    my ($name, $url, $check) = @$case;
    subtest $name => sub {
        for my $round (1 .. $ROUNDS) {
            Navigate($url);
            my $img = eval { CapturePage() };
            is($@, '', "round $round: captured") or next;
            my $err = $check->($img);
            ok(!$err, "round $round: every row once, in order") or diag $err;
        }
    };
}

QuitIE();
is(join('', @warnings), '', 'no warnings');
done_testing;
