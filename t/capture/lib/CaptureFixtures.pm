package CaptureFixtures;

# Fixture pages for the capture tests, Chromium's own full-page screenshot
# of a page as the reference, and pixel comparison of images.

use strict;
use warnings;

use Compress::Raw::Zlib ();
use Compress::Zlib ();
use Exporter qw(import);
use File::Temp qw(tempdir);
use MIME::Base64 qw(decode_base64);
use POSIX ();
use Time::HiRes qw(time);

use Vistrel::Magick;
use Vistrel::Browser;

our @EXPORT = qw(fixture_dir page_url coded_page reference_image same_pixels pixel_at raw_rgba
    check_codes viewport rows_of_colour strip_page strip_png check_strip strip_rows busy_cores);

my $Dir;

sub fixture_dir { $Dir ||= tempdir('vistrel-test-XXXXXXXX', TMPDIR => 1, CLEANUP => 1) }

# Writes HTML under NAME in the fixture directory; returns its file:// URL.
sub page_url {
    my ($name, $html) = @_;
    my $path = fixture_dir() . "/$name";
    open my $fh, '>', $path or die "cannot write $path: $!";
    print $fh $html;
    close $fh;
    return "file://$path";
}

# A page of WIDTH x HEIGHT pixels of content in which every pixel tells its
# own place: red is y mod 256, green y / 256, blue x mod 256 (with the top
# bit set, so no pixel is plain black).  A piece stitched at a wrong place
# shows as wrong codes.  QUIRKS leaves out the doctype.  EXTRA is put at the
# end of the body.
sub coded_page {
    my (%opt) = @_;
    my ($w, $h) = @opt{qw(width height)};
    my $doctype = $opt{quirks} ? '' : "<!DOCTYPE html>\n";
    my $extra = $opt{extra} // '';
    my $style = $opt{style} // '';
    my $html = <<"HTML";
${doctype}<html><head><title>coded $w x $h</title><style>
html, body { margin: 0; padding: 0; border: 0; }
canvas { display: block; }
$style
</style></head><body>
<script>
(function () {
    var w = $w, h = $h, chunk = 1000;
    for (var top = 0; top < h; top += chunk) {
        var ch = Math.min(chunk, h - top);
        var c = document.createElement('canvas');
        c.width = w; c.height = ch;
        var ctx = c.getContext('2d');
        var img = ctx.createImageData(w, ch);
        var d = img.data;
        for (var y = 0; y < ch; y++) {
            var py = top + y;
            for (var x = 0; x < w; x++) {
                var i = (y * w + x) * 4;
                d[i] = py & 255; d[i + 1] = (py >> 8) & 255; d[i + 2] = (x & 127) | 128; d[i + 3] = 255;
            }
        }
        ctx.putImageData(img, 0, 0);
        document.body.appendChild(c);
    }
})();
</script>
$extra
</body></html>
HTML
    return page_url($opt{name} // "coded-${w}x$h" . ($opt{quirks} ? '-quirks' : '') . '.html', $html);
}

# Chromium's own full-page screenshot of URL, taken in a window of its own
# of the given outer size in the running browser.
sub reference_image {
    my ($url, %opt) = @_;
    my $b = Vistrel::Browser->new(width => $opt{width} || 1024, height => $opt{height} || 768);
    my $done = 0;
    Vistrel::Browser->WithEvents($b, sub { $done = 1 if $_[1] eq 'DocumentComplete' });
    $b->Navigate($url);
    my $deadline = time + 60;
    Vistrel::Browser->MessageLoop(0.1) until $done || time > $deadline;
    die "reference page $url did not load\n" unless $done;
    # A browser that draws frames on demand has drawn none of the loaded
    # page yet: a few frames at the display rate first.
    Vistrel::Browser->MessageLoop(0.25);
    my ($w, $h) = @{ $b->evaluate(
        '(function(){ var e = document.scrollingElement || document.body; return [e.scrollWidth, e.scrollHeight]; })()') };
    my $shot = $b->command('Page.captureScreenshot', {
        format => 'png', captureBeyondViewport => JSON::XS::true,
        clip => { x => 0, y => 0, width => $w, height => $h, scale => 1 },
    });
    $b->Quit;
    my $img = Image::Magick->new(magick => 'png');
    my $err = $img->BlobToImage(decode_base64($shot->{data}));
    die "cannot read the reference screenshot: $err\n" if $err;
    return $img;
}

sub raw_rgba {
    my ($img) = @_;
    my $copy = $img->Clone;
    $copy->Set(alpha => 'Off');
    return $copy->ImageToBlob(magick => 'RGBA', depth => 8);
}

# (1) when both images have the same size and pixels, else (0, why).
sub same_pixels {
    my ($got, $want) = @_;
    my ($gw, $gh) = $got->Get('width', 'height');
    my ($ww, $wh) = $want->Get('width', 'height');
    return (0, "size ${gw}x$gh, expected ${ww}x$wh") unless $gw == $ww && $gh == $wh;
    my ($a, $b) = (raw_rgba($got), raw_rgba($want));
    return (1) if $a eq $b;
    my $i = 0;
    $i += 4 while substr($a, $i, 4) eq substr($b, $i, 4);
    my $p = $i / 4;
    return (0, sprintf 'first difference at (%d, %d): %s instead of %s', $p % $gw, int($p / $gw),
        join(',', unpack 'C4', substr($a, $i, 4)), join(',', unpack 'C4', substr($b, $i, 4)));
}

# Checks that the WxH region at (IX, IY) of the image shows the coded page's
# pixels from page position (PX, PY): nothing if so, else where it does not.
sub check_codes {
    my ($img, $px, $py, %opt) = @_;
    my ($iw, $ih) = $img->Get('width', 'height');
    my ($ix, $iy) = ($opt{ix} // 0, $opt{iy} // 0);
    my $w = $opt{width}  // $iw - $ix;
    my $h = $opt{height} // $ih - $iy;
    my $raw = raw_rgba($img);
    my $blue = pack 'C4' x $w, map { (0, 0, (($px + $_) & 127) | 128, 255) } 0 .. $w - 1;
    for my $row (0 .. $h - 1) {
        my $y = $py + $row;
        my $want = $blue | (pack('C4', $y & 255, ($y >> 8) & 255, 0, 0) x $w);
        my $got = substr $raw, (($iy + $row) * $iw + $ix) * 4, $w * 4;
        next if $got eq $want;
        my $i = 0;
        $i += 4 while substr($got, $i, 4) eq substr($want, $i, 4);
        return sprintf 'image pixel (%d, %d) is %s, page pixel (%d, %d) should be %s',
            $ix + $i / 4, $iy + $row, join(',', unpack 'C4', substr $got, $i, 4),
            $px + $i / 4, $y, join(',', unpack 'C4', substr $want, $i, 4);
    }
    return;
}

# The browser window's view size (scroll bars included).
sub viewport {
    my ($browser) = @_;
    return @{ $browser->evaluate('[innerWidth, innerHeight]') };
}

# The rows of the image whose pixel in column X has the colour R, G, B, as
# runs: [first row, number of rows] each.
sub rows_of_colour {
    my ($img, $x, @rgb) = @_;
    my ($w, $h) = $img->Get('width', 'height');
    my $raw = raw_rgba($img);
    my $want = pack 'C4', @rgb, 255;
    my @runs;
    for my $row (0 .. $h - 1) {
        next unless substr($raw, ($row * $w + $x) * 4, 4) eq $want;
        if (@runs && $runs[-1][0] + $runs[-1][1] == $row) { $runs[-1][1]++ }
        else { push @runs, [$row, 1] }
    }
    return @runs;
}

# Pages whose content moves or changes while it is captured carry a coded
# strip down their left edge instead: each row of content has its number in
# the page as it ends up, in the colour red = n mod 256, green = n / 256,
# blue = 77 (no other pixel of these pages has that blue), in the 16
# columns at the left.  A row shown twice or left out shows in the image as
# a number out of order.
#
# A strip page is a column of blocks, given as [height, html] each: the
# block's own content (which may move by itself) lies to the right of its
# strip.  A block given as { height, html, later => 'script' } is empty (0
# pixels) at first and gets its size and strip when the script, run with
# the block as `block` and a function `show` that grows it, calls show():
# numbers are given in the order of the page once every block has grown.
# A block { image => file } is an image that brings its own strip
# (strip_png) and is loaded lazily, without a size set; with observed => 1
# its address is given to it only when an IntersectionObserver sees it.
sub strip_page {
    my (%opt) = @_;
    my ($n, @blocks) = (0);
    for my $b (@{ $opt{blocks} }) {
        my $block = ref $b eq 'HASH' ? { %$b } : { height => $b->[0], html => $b->[1] };
        $block->{first} = $n;
        $n += $block->{height};
        push @blocks, $block;
    }
    my $html = '';
    for my $i (0 .. $#blocks) {
        my $b = $blocks[$i];
        if ($b->{image} && $b->{observed}) {
            $html .= qq{<img id="b$i" data-src="$b->{image}" style="display:block">\n}
                . qq[<script>new IntersectionObserver(function (seen, o) { if (seen[0].isIntersecting) {]
                . qq[ o.disconnect(); seen[0].target.src = seen[0].target.dataset.src; } })]
                . qq[.observe(document.getElementById("b$i"));</script>\n];
            next;
        }
        if ($b->{image}) {
            $html .= qq{<img loading="lazy" src="$b->{image}" style="display:block">\n};
            next;
        }
        my $later = defined $b->{later};
        my $size = $later ? 0 : $b->{height};
        $html .= qq{<div class="block" id="b$i" data-first="$b->{first}" data-height="$b->{height}"}
            . qq{ style="height:${size}px"><canvas class="strip"></canvas>}
            . qq{<div class="body">${\($b->{html} // '')}</div></div>\n};
        $html .= qq[<script>(function () { var block = document.getElementById("b$i");]
            . qq[ function show() { grow(block); } $b->{later} })();</script>\n] if $later;
    }
    return page_url($opt{name}, <<"HTML");
<!DOCTYPE html><html><head><title>$opt{name}</title><style>
html, body { margin: 0; padding: 0; }
.block { position: relative; overflow: hidden; width: 900px; }
.strip { position: absolute; left: 0; top: 0; width: 16px; display: block; }
.block > .body { position: absolute; left: 16px; top: 0; right: 0; bottom: 0; overflow: hidden; }
${\($opt{style} // '')}
</style></head><body>
<script>
function draw(block) {
    var c = block.querySelector('.strip'), h = +block.dataset.height, first = +block.dataset.first;
    c.width = 16; c.height = h; c.style.height = h + 'px';
    var ctx = c.getContext('2d'), img = ctx.createImageData(16, h), d = img.data;
    for (var y = 0; y < h; y++) {
        var n = first + y;
        for (var x = 0; x < 16; x++) {
            var i = (y * 16 + x) * 4;
            d[i] = n & 255; d[i + 1] = (n >> 8) & 255; d[i + 2] = 77; d[i + 3] = 255;
        }
    }
    ctx.putImageData(img, 0, 0);
}
function grow(block) { block.style.height = block.dataset.height + 'px'; draw(block); }
</script>
$html
<script>
document.querySelectorAll('.block').forEach(function (b) { if (b.style.height !== '0px' && b.dataset.height) draw(b); });
</script>
${\($opt{extra} // '')}
</body></html>
HTML
}

# Writes a PNG image of WIDTH x HEIGHT under NAME in the fixture directory
# whose left 16 columns are the strip of page rows FIRST on (see
# strip_page), the rest grey; returns its file name.
#
# The file holds plain RGB rows and nothing else: the image library would
# add a colour profile, by which the browser would change the colours.
sub strip_png {
    my ($name, $width, $height, $first) = @_;
    my $rows = '';
    for my $y (0 .. $height - 1) {
        my $n = $first + $y;
        $rows .= "\0" . pack('C3', $n & 255, ($n >> 8) & 255, 77) x 16 . pack('C3', 200, 200, 200) x ($width - 16);
    }
    my $chunk = sub {
        my ($type, $data) = @_;
        return pack('N', length $data) . $type . $data
            . pack('N', Compress::Raw::Zlib::crc32($data, Compress::Raw::Zlib::crc32($type)));
    };
    my $path = fixture_dir() . "/$name";
    open my $fh, '>:raw', $path or die "cannot write $path: $!";
    print $fh "\x89PNG\r\n\x1a\n", $chunk->(IHDR => pack 'N N C5', $width, $height, 8, 2, 0, 0, 0),
        $chunk->(IDAT => Compress::Zlib::compress($rows)), $chunk->(IEND => '');
    close $fh or die "cannot write $path: $!";
    return $name;
}

# Checks that the image's strip shows page rows 0 to ROWS - 1, each once
# and in order: nothing if so, else what is wrong where.
sub check_strip {
    my ($img, $rows) = @_;
    my ($w, $h) = $img->Get('width', 'height');
    my $raw = raw_rgba($img);
    my @problems;
    my $want = 0;
    for my $row (0 .. $h - 1) {
        my ($r, $g, $b) = unpack 'C3', substr($raw, ($row * $w + 4) * 4, 4);
        my $n = $b == 77 ? $r + 256 * $g : undef;
        if (!defined $n) {
            push @problems, "image row $row shows no strip";
        }
        elsif ($n != $want) {
            push @problems, sprintf 'image row %d shows page row %d where %d belongs (%s)', $row, $n, $want,
                $n < $want ? ($want - $n) . ' rows again' : ($n - $want) . ' rows left out';
            $want = $n;
        }
        $want++;
        last if @problems >= 5;
    }
    push @problems, "the image has $h rows, the page $rows" if $h != $rows && @problems < 5;
    return @problems ? join('; ', @problems) : undef;
}

# The page row that each row of the image's strip shows (see strip_page),
# or undef where it shows none.
sub strip_rows {
    my ($img) = @_;
    my ($w, $h) = $img->Get('width', 'height');
    my $raw = raw_rgba($img);
    return map {
        my ($r, $g, $b) = unpack 'C3', substr($raw, ($_ * $w + 4) * 4, 4);
        $b == 77 ? $r + 256 * $g : undef
    } 0 .. $h - 1;
}

# Starts two processes that compete with the capture for the machine's
# cores, as on a shared machine under load; each ends by itself after
# SECONDS, and both end with the test.  Start them before the browser.
my @Busy;

sub busy_cores {
    my ($seconds) = @_;
    for (1 .. 2) {
        my $pid = fork;
        die "cannot start a busy process: $!\n" unless defined $pid;
        if ($pid == 0) {
            my ($end, $n) = (time + $seconds, 0);
            while (time < $end) { $n++ for 1 .. 10_000 }
            POSIX::_exit(0);
        }
        push @Busy, $pid;
    }
    return;
}

END {
    local $?;
    kill 'KILL', @Busy if @Busy;
    waitpid $_, 0 for @Busy;
}

# (r, g, b) of the pixel at X, Y.
sub pixel_at {
    my ($img, $x, $y) = @_;
    my $p = $img->Clone;
    $p->Crop(width => 1, height => 1, x => $x, y => $y);
    $p->Set(alpha => 'Off');
    return unpack 'C3', $p->ImageToBlob(magick => 'RGB', depth => 8);
}

1;
