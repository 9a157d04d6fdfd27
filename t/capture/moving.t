#!/usr/bin/perl
# Pages that move by themselves or change while they are captured give
# every row of the page once and in order, at the height the page has:
# animations (a carousel, blocks that bounce or slide, a script that moves
# a block) are not taken for the page moving; content that loads as the
# page is scrolled (by an IntersectionObserver, lazy images without a size)
# is taken where it lands, and nothing present at the start is lost; a web
# font that arrives during the capture leaves no part in the other font.
# These faults come and go with timing, so each page is captured several
# times.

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

# The capture must be right on a busy machine as on an idle one: two
# processes compete with it for the cores throughout.
busy_cores(900);
StartIE(width => 1024, height => 768);

my $TEXT = '<p style="margin: 8px; font: 16px sans-serif">'
    . ('The quick brown fox jumps over the lazy dog. ' x 6) . '</p>';

# Block contents that move by themselves.
my $CAROUSEL = '<div class="track">'
    . join('', map { qq{<div class="slide" style="background: hsl(${\($_ * 90)}, 60%, 60%)">slide $_</div>} } 0 .. 3)
    . '</div>';
my $BOUNCE = $TEXT . '<div class="bounce"></div><div class="slider"></div>';
my $SCRIPTED = $TEXT . '<div class="scripted"></div>';
my $MOVING_STYLE = <<'CSS';
.track { display: flex; transition: transform 0.3s; height: 100%; }
.slide { flex: 0 0 300px; font: 40px sans-serif; }
.bounce { position: absolute; left: 100px; top: 0; width: 700px; height: 60px; background: rgb(200, 40, 40);
          animation: bounce 0.5s infinite alternate ease-in-out; }
@keyframes bounce { from { transform: translateY(0); } to { transform: translateY(180px); } }
.slider { position: absolute; left: 0; top: 100px; width: 200px; height: 40px; background: rgb(40, 200, 40);
          animation: slide 0.7s infinite alternate linear; }
@keyframes slide { from { transform: translateX(0); } to { transform: translateX(600px); } }
.scripted { position: absolute; left: 50px; width: 800px; height: 50px; background: rgb(40, 40, 200); }
CSS
my $MOVING_SCRIPT = <<'HTML';
<script>
setInterval(function () {
    document.querySelectorAll('.track').forEach(function (t) {
        t.dataset.at = ((+t.dataset.at || 0) + 1) % 3;
        t.style.transform = 'translateX(' + (-300 * t.dataset.at) + 'px)';
    });
}, 700);
(function move(now) {
    document.querySelectorAll('.scripted').forEach(function (e) {
        e.style.top = (100 + 90 * Math.sin((now || 0) / 120)) + 'px';
    });
    requestAnimationFrame(move);
})();
</script>
HTML

# Blocks that grow when an IntersectionObserver sees them, a moment later.
my $OBSERVED = 'new IntersectionObserver(function (seen, o) {'
    . ' if (seen[0].isIntersecting) { o.disconnect(); setTimeout(show, 40); } }).observe(block);';

my @pages = (
    [ 'carousels', [ map { [250, $_ % 3 ? $TEXT : $CAROUSEL] } 0 .. 39 ] ],
    [ 'bouncing and sliding blocks', [ map { [250, $_ % 2 ? $TEXT : $BOUNCE] } 0 .. 39 ] ],
    [ 'a block moved by a script', [ map { [250, $_ % 3 ? $TEXT : $SCRIPTED] } 0 .. 39 ] ],
    [ 'blocks shown by an IntersectionObserver',
      [ (map { ($_ % 4 == 1 ? { height => 200, later => $OBSERVED } : [150, $TEXT]) } 0 .. 40),
        map { [150, $TEXT] } 0 .. 7 ] ],
    [ 'images loaded when an IntersectionObserver sees them',
      [ (map { ($_ % 4 == 1 ? { height => 200, image => 1, observed => 1 } : [150, $TEXT]) } 0 .. 40),
        map { [150, $TEXT] } 0 .. 7 ] ],
    [ 'lazy images without a size',
      [ (map { $_ % 4 == 2 ? { height => 200, image => 1 } : [150, $TEXT] } 0 .. 40),
        map { [150, $TEXT] } 0 .. 7 ] ],
);

for my $page (@pages) {
    my ($name, $blocks) = @$page;
    # Lazy images carry their page rows in their pixels: numbered once the
    # blocks before them are known.
    my $first = 0;
    for my $b (@$blocks) {
        my $height = ref $b eq 'HASH' ? $b->{height} : $b->[0];
        $b->{image} = strip_png("$name-$first.png" =~ s/\W+/-/gr, 300, 200, $first) if ref $b eq 'HASH' && $b->{image};
        $first += $height;
    }
    my $url = strip_page(name => ($name =~ s/\W+/-/gr) . '.html', blocks => $blocks,
        style => $MOVING_STYLE, extra => $MOVING_SCRIPT);
    subtest $name => sub {
        for my $round (1 .. $ROUNDS) {
            Navigate($url);
            my $img = eval { CapturePage() };
            is($@, '', "round $round: captured") or next;
            my $height = $Body->scrollHeight;
            is($height, $first, "round $round: the page has grown to all its content");
            my $err = check_strip($img, $height);
            ok(!$err, "round $round: every row once, in order, at the page's height") or diag $err;
        }
    };
}

# Blocks that a script moves on every animation frame by their own
# offsets, as parallax and floating effects do: they hold the page's rows,
# so no image can show each of them once.  The capture says that the page
# kept moving and where; every row outside that shows once, in order.
{
    my $float = <<'HTML';
<script>
(function move(now) {
    document.querySelectorAll('.block').forEach(function (e, i) {
        if (i % 4 != 1) return;
        e.style.top = Math.round(30 * Math.sin((now || 0) / 150 + i)) + 'px';
    });
    requestAnimationFrame(move);
})();
</script>
HTML
    my $url = strip_page(name => 'floating.html', blocks => [ map { [250, $TEXT] } 0 .. 39 ],
        style => '.block { position: relative; }', extra => $float);
    subtest 'blocks that a script moves every frame' => sub {
        for my $round (1 .. $ROUNDS) {
            Navigate($url);
            my $img = eval { CapturePage() };
            is($@, '', "round $round: captured") or next;
            my @notes = CaptureNotes();
            my ($first, $last) = map { /the page kept moving: its scripts moved the content at rows (\d+)-(\d+)/ } @notes;
            ok(defined $first, "round $round: the page is said to have kept moving") or diag explain \@notes;
            # The first moving block is the second (rows 250-499), the last
            # the 38th (rows 9250-9499), each up to 30 rows up or down.
            ok($first <= 250 && $last >= 9499, "round $round: where: rows $first-$last") if defined $first;
            my @rows = strip_rows($img);
            is(scalar @rows, 10_000, "round $round: the page's height");
            my @outside = grep { $_ < ($first // 0) - 30 || $_ > ($last // -1) + 30 } 0 .. $#rows;
            my @wrong = grep { ($rows[$_] // -1) != $_ } @outside;
            is("@wrong[0 .. ($#wrong < 4 ? $#wrong : 4)]", '', "round $round: every row outside them once, in order");
        }
    };
}

# A web font that the page adds a moment after it has loaded, while the
# capture runs: the image is the page as it shows once the font is there.
SKIP: {
    my $font = '/usr/share/fonts/truetype/dejavu/DejaVuSerif-Bold.ttf';
    skip "$font is not installed", 1 unless -r $font;
    my $paragraphs = join "\n", map {
        qq{<p style="font: 22px Late, sans-serif; margin: 12px">$_: } . ('Pack my box with five dozen liquor jugs. ' x 5) . '</p>'
    } 1 .. 60;
    my $url = page_url('late-font.html', <<"HTML");
<!DOCTYPE html><html><head><title>late font</title></head>
<body style="margin: 0; width: 900px">
$paragraphs
<script>
addEventListener('load', function () {
    setTimeout(function () {
        var face = new FontFace('Late', 'url(file://$font)', { display: 'swap' });
        document.fonts.add(face);
        face.load();
    }, 250);
});
</script>
</body></html>
HTML
    subtest 'a web font that arrives during the capture' => sub {
        for my $round (1 .. $ROUNDS) {
            Navigate($url);
            my $img = eval { CapturePage() };
            is($@, '', "round $round: captured") or next;
            Wait(0.5);
            my $still = CapturePage();
            my ($same, $why) = same_pixels($img, $still);
            ok($same, "round $round: the same as the page once the font is there") or diag $why;
        }
    };
}

QuitIE();
is(join('', @warnings), '', 'no warnings');
done_testing;
