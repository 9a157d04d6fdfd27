#!/usr/bin/perl
# The PNG image of a capture made from the browser's own PNG copies, cut
# to the pieces the capture keeps: every pixel as in the copies, whatever
# filters the copies' rows use; copies it cannot carry over are refused
# (and the capture then makes the image from their pixels).

use strict;
use warnings;

use FindBin;
use lib "$FindBin::Bin/../../app/lib";

use Compress::Raw::Zlib ();
use Test::More;
use Vistrel::Encoding;
use Vistrel::Magick;

# A W x H image of made-up pixels, as RGB bytes row by row; SEED makes
# images that differ.
sub pixels {
    my ($w, $h, $seed) = @_;
    return join '', map {
        my $y = $_;
        join '', map { pack 'C3', ($_ * 37 + $y * 11 + $seed) % 256, ($_ * $y + 3 * $seed) % 256,
            ($_ ^ $y) * 29 % 256 } 0 .. $w - 1
    } 0 .. $h - 1;
}

sub paeth {
    my ($a, $b, $c) = @_;
    my $p = $a + $b - $c;
    my ($pa, $pb, $pc) = (abs($p - $a), abs($p - $b), abs($p - $c));
    return $pa <= $pb && $pa <= $pc ? $a : $pb <= $pc ? $b : $c;
}

# The PNG file of PIXELS, each row filtered with the filter FILTERS gives
# for it (a list of filter numbers, the last one repeated).
sub png {
    my ($w, $h, $pixels, @filters) = @_;
    my $stride = 3 * $w;
    my $data = '';
    my @above = (0) x $stride;
    for my $y (0 .. $h - 1) {
        my $filter = $filters[$y] // $filters[-1];
        my @row = unpack 'C*', substr $pixels, $y * $stride, $stride;
        my @out;
        for my $i (0 .. $stride - 1) {
            my ($left, $up, $corner) = ($i >= 3 ? $row[$i - 3] : 0, $above[$i], $i >= 3 ? $above[$i - 3] : 0);
            my $predict = $filter == 0 ? 0 : $filter == 1 ? $left : $filter == 2 ? $up
                : $filter == 3 ? int(($left + $up) / 2) : paeth($left, $up, $corner);
            push @out, ($row[$i] - $predict) % 256;
        }
        $data .= pack 'C*', $filter, @out;
        @above = @row;
    }
    my ($deflate) = Compress::Raw::Zlib::Deflate->new(-AppendOutput => 1);
    my $z = '';
    $deflate->deflate($data, $z);
    $deflate->flush($z);
    my $chunk = sub {
        my ($type, $body) = @_;
        return pack('N', length $body) . $type . $body
            . pack('N', Compress::Raw::Zlib::crc32($body, Compress::Raw::Zlib::crc32($type)));
    };
    return "\x89PNG\r\n\x1a\n" . $chunk->(IHDR => pack 'N N C5', $w, $h, 8, 2, 0, 0, 0)
        . $chunk->(IDAT => $z) . $chunk->(IEND => '');
}

# The W x H piece at X, Y of PIXELS (an image IW pixels wide).
sub cut {
    my ($pixels, $iw, $x, $y, $w, $h) = @_;
    return join '', map { substr $pixels, 3 * ($_ * $iw + $x), 3 * $w } $y .. $y + $h - 1;
}

# The pixels of a PNG file, as RGB bytes, read by the image library.
sub decoded {
    my ($file) = @_;
    return ('no file', '') unless length $file;
    my $image = Image::Magick->new(magick => 'png');
    my $err = $image->BlobToImage($file);
    die "the image library cannot read the file: $err\n" if $err;
    return (join('x', $image->Get('width', 'height')), $image->ImageToBlob(magick => 'RGB', depth => 8));
}

# A piece that cannot be carried over is refused without a word.
my @warnings;
$SIG{__WARN__} = sub { push @warnings, @_ };

my ($W, $H) = (9, 12);
my $image = pixels($W, $H, 1);

# name, filters of the copy's rows, the piece (x, y, w, h), whether it is
# carried over
my @cases = (
    ['the whole copy, rows filtered "up"',              [2],             [0, 0, 9, 12], 1],
    ['the whole copy, first row "Paeth"',                [4, 1, 3, 4],    [0, 0, 9, 12], 1],
    ['the whole copy, first row "average"',              [3, 2],          [0, 0, 9, 12], 0],
    ['cut on the right and below, any filters',          [1, 3, 4, 0, 2], [0, 0, 6, 7],  1],
    ['cut above, rows "up"',                            [2],             [0, 5, 9, 7],  1],
    ['cut above, a row "none" among the rows "up"',     [2, 2, 2, 0, 2], [0, 6, 9, 4],  1],
    ['cut above at a row "none"',                       [0],             [0, 3, 9, 3],  1],
    ['cut on all sides, rows "up" and "none"',          [2, 0, 2],       [2, 4, 5, 5],  1],
    ['cut above, a row "sub" above the piece',          [2, 2, 1, 2],    [0, 5, 9, 4],  0],
    ['cut on the left, rows "sub"',                     [1],             [3, 0, 6, 12], 0],
    ['cut on the left, rows "Paeth" inside the piece',  [2, 2, 2, 4],    [3, 0, 6, 12], 0],
    ['a piece larger than the copy',                    [2],             [0, 5, 9, 8],  0],
    ['a piece reaching above the copy',                 [0],             [0, -3, 9, 6], 0],
    ['a piece reaching left of the copy',               [0],             [-2, 0, 5, 12], 0],
    ['rows with a filter PNG does not have',            [2, 2, 7, 2],    [0, 0, 9, 12], 0],
);

for my $case (@cases) {
    my ($name, $filters, $piece, $carried) = @$case;
    my ($x, $y, $w, $h) = @$piece;
    my $stream = Vistrel::Encoding->new($w);
    my $ok = $stream->add(png($W, $H, $image, @$filters), $w, $h, $x, $y);
    my $file = $stream->file;
    if (!$carried) {
        ok(!$ok && !defined $file, "$name: not carried over");
        next;
    }
    ok($ok, "$name: carried over") or next;
    my ($size, $rgb) = decoded($file);
    is($size, "${w}x$h", "$name: the piece's size");
    ok($rgb eq cut($image, $W, $x, $y, $w, $h), "$name: the piece's pixels");
}

subtest 'pieces of several copies, one below the other' => sub {
    my @copies = map { pixels($W, $H, 10 * $_) } 1 .. 3;
    my @pieces = ([0, 0, 7, 12], [0, 4, 7, 8], [0, 9, 7, 3]);
    my $stream = Vistrel::Encoding->new(7);
    my $want = '';
    for my $i (0 .. 2) {
        my ($x, $y, $w, $h) = @{ $pieces[$i] };
        ok($stream->add(png($W, $H, $copies[$i], 2, 0, 2), $w, $h, $x, $y), "piece $i carried over");
        $want .= cut($copies[$i], $W, $x, $y, $w, $h);
    }
    my ($size, $rgb) = decoded($stream->file);
    is($size, '7x23', 'the pieces\' size together');
    ok($rgb eq $want, 'their pixels in order');
};

subtest 'pieces taken out again' => sub {
    my $keep = $Vistrel::Encoding::Keep;
    my @copies = map { pixels($W, $H, 7 * $_) } 0 .. $keep + 2;
    my $add = sub { my ($stream, $i) = @_; $stream->add(png($W, $H, $copies[$i], 2), $W, 4, 0, 8) };
    my $last = sub { cut($copies[$_[0]], $W, 0, 8, $W, 4) };

    # The last ones, up to the pieces kept apart, can be.
    my $stream = Vistrel::Encoding->new($W);
    $add->($stream, $_) for 0 .. $keep + 1;
    $stream->drop_last for 1 .. $keep;
    $add->($stream, $keep + 2);
    ok(!$stream->spoiled, 'dropping the last pieces spoils nothing');
    my ($size, $rgb) = decoded($stream->file // '');
    is($size, "${W}x12", 'the size without the pieces dropped');
    ok($rgb eq join('', map { $last->($_) } 0, 1, $keep + 2), 'the pixels without them');

    # One already compressed cannot: no file, and the stream says so.
    $stream = Vistrel::Encoding->new($W);
    $add->($stream, $_) for 0 .. $keep + 1;
    $stream->drop_last for 1 .. $keep + 1;
    ok($stream->spoiled, 'dropping a compressed piece spoils the stream');
    is($stream->file, undef, 'which then gives no file');
};

# The copies of a capture as a browser gives them: a frame with a copy of
# the whole view where the page draws on demand (asked once more, then
# copied by itself, when a frame comes without one or with one too small),
# else a copy of the piece alone.  A stand-in browser answers with the
# copies given.
{
    package StandIn;
    sub new { my ($class, %opt) = @_; return bless { %opt, asked => [] }, $class }
    sub draws_on_demand { $_[0]{on_demand} }
    sub send_frame { my ($self, $p) = @_; push @{ $self->{asked} }, 'frame'; return scalar @{ $self->{asked} } }
    sub send_command {
        my ($self, $method, $p) = @_;
        push @{ $self->{asked} }, "$method at " . join(',', @{ $p->{clip} }{qw(x y width height)});
        return scalar @{ $self->{asked} };
    }
    sub command_reply {
        my ($self, $id) = @_;
        my $reply = shift @{ $self->{replies} };
        return ref $reply eq 'CODE' ? $reply->() : $reply;
    }
    sub forget_command { }
}

require MIME::Base64;
require Vistrel::Screen;
my $view = pixels($W, $H, 5);
my $piece = pixels(6, 4, 9);
my $frame = { screenshotData => MIME::Base64::encode_base64(png($W, $H, $view, 2), '') };
my $small = { screenshotData => MIME::Base64::encode_base64(png(5, 5, pixels(5, 5, 3), 2), '') };
my $alone = { data => MIME::Base64::encode_base64(png(6, 4, $piece, 1), '') };
my $clip = 'Page.captureScreenshot at 100,207,6,4';
my $failed = sub { die "HeadlessExperimental.beginFrame failed: no frame\n" };

# name, draws on demand, the browser's replies in order, what is asked
# for, the piece's pixels
for my $case (
    ['a frame with its copy',           1, [$frame],             ['frame'],                cut($view, $W, 2, 7, 6, 4)],
    ['a frame without, then one with',  1, [{}, $frame],         ['frame', 'frame'],       cut($view, $W, 2, 7, 6, 4)],
    ['two frames without a copy',       1, [{}, {}, $alone],     ['frame', 'frame', $clip], $piece],
    ['a frame with a copy too small',   1, [$small, $alone],     ['frame', $clip],         $piece],
    ['frames the page could not draw',  1, [$failed, $failed, $alone], ['frame', 'frame', $clip], $piece],
    ['a page drawing on its own clock', 0, [$alone],             [$clip],                  $piece],
) {
    my ($name, $on_demand, $replies, $asked, $want) = @$case;
    my $browser = StandIn->new(on_demand => $on_demand, replies => [@$replies]);
    my $copies = bless { browser => $browser, queue => [] }, 'Vistrel::Screen::Copies';
    # The piece 6 x 4 at 2, 7 of the view, whose corner is at 98, 200 of
    # the page.
    $copies->copy(100, 207, 6, 4, 2, 7);
    my $raw = $copies->take;
    is(join(' | ', @{ $browser->{asked} }), join(' | ', @$asked), "$name: what is asked for");
    is($raw, undef, "$name: no raw pixels made");
    my ($size, $rgb) = decoded($copies->encoded // '');
    is($size, '6x4', "$name: the piece's size");
    ok($rgb eq $want, "$name: the piece's pixels");
}

my $add = Vistrel::Encoding->can('_add_bytes');
my @a = map { ($_ * 97 + 13) % 256 } 0 .. 1023;
my @b = map { ($_ * 55 + 200) % 256 } 0 .. 1023;
is(join(',', unpack 'C*', $add->(pack('C*', @a), pack('C*', @b))),
    join(',', map { ($a[$_] + $b[$_]) % 256 } 0 .. 1023), 'bytes added modulo 256, carries included');

is(join('', @warnings), '', 'no warnings');

done_testing;
