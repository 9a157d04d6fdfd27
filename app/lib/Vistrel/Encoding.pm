package Vistrel::Encoding;

# The PNG encoding of a capture, made from the browser's own encoding of
# its pieces as they come, and kept with the image it belongs to.
#
# The pieces of one column, one below the other, are made into one PNG
# image as they come: the browser's encoding of each piece is carried
# over, only recompressed as one stream, which costs a fraction of
# encoding the joined image anew at the end.

use strict;
use warnings;

use Compress::Raw::Zlib ();
use Hash::Util::FieldHash qw(fieldhash);

our $VERSION = '1.30';

# How many of the last pieces are kept apart before they are compressed:
# a capture may take those out again (the view stepper looks back at the
# four before the last).
our $Keep = 5;

# A stream of rows WIDTH pixels wide.
sub new {
    my ($class, $width) = @_;
    return bless {
        ok => 1, rows => 0, width => $width, data => '', kept => [],
        # The fastest compression: on captured pages a tenth less time
        # than level 3, for files 4 % larger.
        deflate => scalar Compress::Raw::Zlib::Deflate->new(-Level => 1, -AppendOutput => 1),
    }, $class;
}

# A PNG image stores each row filtered against the row above it; the first
# row of a piece has none above it in the piece, which reads as a row of
# zeros, and with zeros above, "up" leaves a row as it is and "Paeth"
# works as "sub".  Re-marked so, a piece's rows read the same below any
# other row, and the pieces' rows can follow one another in one image.
# "Average" still depends on the row above; a piece whose first row uses
# it (or anything else but plain 8-bit RGB, which is what the browser
# gives for an opaque page) ends the carrying over for this take.
my @FIRST_ROW_FILTER = (0, 1, 0, undef, 1);

# Adds the rows of a piece of W x H pixels at X, Y of an image that the
# browser encoded in PNG (by default the piece is the whole image); returns
# true when they were carried over.
#
# A piece cut from a larger image keeps its rows' filters: cut on the
# right, every filter reads the same; cut on the left, only "none" and
# "up" do, which is what the browser uses for its fast encoding.  The
# piece's first row is given as its pixels (filter "none"), which are
# found from the rows above it where those are filtered "up".
sub add {
    my ($self, $png, $w, $h, $x, $y) = @_;
    ($x, $y) = ($x // 0, $y // 0);
    return 0 unless $self->{ok};
    $self->{ok} = 0;
    # A piece that reaches outside the copy (a page that scrolled elsewhere
    # than it was asked to puts the piece above or left of the view) has
    # no rows to carry.
    return 0 unless $x >= 0 && $y >= 0 && $w > 0 && $h > 0;
    return 0 unless $w == $self->{width} && substr($png, 0, 8) eq "\x89PNG\r\n\x1a\n";
    my ($header, $idat, $pos) = (undef, '', 8);
    while ($pos + 12 <= length $png) {
        my ($len, $type) = unpack "x$pos N a4", $png;
        return 0 if $pos + 12 + $len > length $png;
        if ($type eq 'IHDR') { $header = substr $png, $pos + 8, $len }
        elsif ($type eq 'IDAT') { $idat .= substr $png, $pos + 8, $len }
        $pos += 12 + $len;
    }
    return 0 unless defined $header && length $header == 13;
    my ($iw, $ih, @format) = unpack 'N N C5', $header;
    return 0 unless "@format" eq '8 2 0 0 0' && $x + $w <= $iw && $y + $h <= $ih;
    my ($inflate) = Compress::Raw::Zlib::Inflate->new(-ConsumeInput => 1);
    my $all;
    my $status = $inflate->inflate($idat, $all);
    my $stride = 1 + 3 * $iw;
    return 0 unless $status == Compress::Raw::Zlib::Z_STREAM_END() && length $all == $ih * $stride;
    my $rows;
    if ($w == $iw && $h == $ih) {
        $rows = $all;
    }
    else {
        $rows = '';
        for my $row ($y .. $y + $h - 1) {
            my $at = $row * $stride;
            my $filter = substr $all, $at, 1;
            return 0 if $x && $filter ne "\0" && $filter ne "\2";
            $rows .= $filter . substr $all, $at + 1 + 3 * $x, 3 * $w;
        }
    }
    # Every row carried must say how it is filtered, as PNG knows it.
    for (my $at = 0; $at < length $rows; $at += 1 + 3 * $w) {
        return 0 if ord(substr $rows, $at, 1) > 4;
    }
    return 0 unless length $rows == $h * (1 + 3 * $w);
    if ($y == 0) {
        my $first = $FIRST_ROW_FILTER[ord $rows] // return 0;
        substr($rows, 0, 1) = chr $first;
    }
    else {
        substr($rows, 0, 1 + 3 * $w) = "\0" . (_pixels(\$all, $stride, $x, $y, $w) // return 0);
    }
    my $kept = $self->{kept};
    push @$kept, $rows;
    $self->{rows} += $h;
    $self->{ok} = 1;
    return $self->_compress(@$kept - $Keep);
}

# The pixels of row Y of the filtered rows ALL (STRIDE bytes each), W of
# them from X on; undef unless the row and those above it back to one
# filtered "none" (or the first row) are filtered "none" or "up".
sub _pixels {
    my ($all, $stride, $x, $y, $w) = @_;
    my $from = $y;
    while (1) {
        my $filter = ord substr $$all, $from * $stride, 1;
        last if $filter == 0 || ($filter == 2 && $from == 0);
        return undef unless $filter == 2;
        $from--;
    }
    my $row = substr $$all, $from * $stride + 1 + 3 * $x, 3 * $w;
    $row = _add_bytes($row, substr $$all, $_ * $stride + 1 + 3 * $x, 3 * $w) for $from + 1 .. $y;
    return $row;
}

# Each byte of A plus the same byte of B, modulo 256: the sums without
# carries, with the carries added in again until none are left, a
# string at a time.
my $DOUBLE = eval 'sub { $_[0] =~ tr/\x00-\xff/'
    . join('', map { sprintf '\x%02x', ($_ << 1) & 0xff } 0 .. 255) . '/r }' or die $@;

sub _add_bytes {
    my ($a, $b) = @_;
    my ($sum, $carry) = ($a ^ $b, $a & $b);
    while ($carry =~ tr/\0//c) {
        my $up = $DOUBLE->($carry);
        $carry = $sum & $up;
        $sum ^= $up;
    }
    return $sum;
}

# Compresses the first COUNT pieces kept apart; false when that failed.
sub _compress {
    my ($self, $count) = @_;
    for (1 .. $count) {
        my $rows = shift @{ $self->{kept} };
        next if $self->{deflate}->deflate($rows, $self->{data}) == Compress::Raw::Zlib::Z_OK();
        $self->{ok} = 0;
        return 0;
    }
    return 1;
}

# The PNG file of the rows added, or nothing when some could not be
# carried over (or none were added).
sub file {
    my ($self) = @_;
    return undef unless $self->{ok} && $self->{rows};
    $self->_compress(scalar @{ $self->{kept} }) or return undef;
    $self->{deflate}->flush($self->{data}) == Compress::Raw::Zlib::Z_OK() or return undef;
    my $chunk = sub {
        my ($type, $data) = @_;
        return pack('N', length $data) . $type . $data
            . pack('N', Compress::Raw::Zlib::crc32($data, Compress::Raw::Zlib::crc32($type)));
    };
    my $file = "\x89PNG\r\n\x1a\n" . $chunk->(IHDR => pack 'N N C5', $self->{width}, $self->{rows}, 8, 2, 0, 0, 0);
    my $data = \$self->{data};
    for (my $at = 0; $at < length $$data; $at += 1 << 20) {
        $file .= $chunk->(IDAT => substr $$data, $at, 1 << 20);
    }
    return $file . $chunk->(IEND => '');
}

# The last piece added is taken out again (it is to be taken anew).  One
# whose rows are compressed already cannot be: the stream then gives no
# file, and says it is spoiled.
sub drop_last {
    my ($self) = @_;
    return unless $self->{ok};
    my $rows = pop @{ $self->{kept} };
    if (defined $rows) {
        $self->{rows} -= length($rows) / (1 + 3 * $self->{width});
    }
    else {
        $self->{ok} = 0;
        $self->{spoiled} = 1;
    }
    return;
}

# Whether pieces were taken out of the stream after they were compressed
# (the pieces that stand could make a stream anew).
sub spoiled { $_[0]{spoiled} }

# A capture's PNG file as the capture made it, for WriteImage, as long as
# the image is as the capture made it.  Image::Magick marks an image whose
# pixels have changed as tainted, and a reshaping operation puts a new
# image in the object; settings that would change the file without either
# are compared one by one.  A storage depth set after the capture is not
# among them (the library computes the depth it reports from the pixels):
# such an image is written with the same pixels in 8 bits a channel.
fieldhash my %Encoded;

sub _image_state {
    my ($image) = @_;
    return undef unless ref $image && eval { $image->isa('Image::Magick') } && @$image == 1;
    return undef if $image->Get('taint');
    no warnings 'uninitialized';
    return join "\0", ${ $image->[0] }, $image->Get(qw(columns rows colorspace matte gamma comment
        label page x-resolution y-resolution units class interlace background icc iptc exif xmp));
}

# The width and height of the PNG file PNG, as its header gives them.
sub png_size { unpack 'x16 N N', $_[0] }

# Keeps PNG, the file of IMAGE as a capture made it.
sub keep {
    my ($image, $png) = @_;
    my ($w, $h) = png_size($png);
    my ($iw, $ih) = $image->Get('columns', 'rows');
    return unless $w == $iw && $h == $ih;
    my $state = _image_state($image) // return;
    $Encoded{$image} = [$state, $png];
}

# The file kept for IMAGE, while the image is as it was when it was kept.
sub kept {
    my ($image) = @_;
    my $kept = $Encoded{$image} or return undef;
    my $state = _image_state($image);
    return $kept->[1] if defined $state && $state eq $kept->[0];
    delete $Encoded{$image};
    return undef;
}

1;
