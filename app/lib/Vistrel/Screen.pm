package Vistrel::Screen;

# The screen kit of headless browser windows: window lists, the pointer,
# copies of what a window shows as raw pixel data, and images made from raw
# pixel data.
#
# Raw pixel data is 4 bytes per pixel (red, green, blue, alpha), rows from
# top to bottom without padding, alpha 255 for copied pixels.
#
# A headless browser window paints nothing but its page: its rendering
# window (the page's view, scroll bars included) is its only child, and a
# copy of the top-level window is a copy of that view.  Windows are never
# covered by others, so copies need no window on top; raising a window
# makes its page the active one.

use strict;
use warnings;

use Carp qw(croak);
use Exporter qw(import);
use MIME::Base64 qw(decode_base64);

use Vistrel::Magick;
use Vistrel::Browser;

our $VERSION = '1.30';

our @EXPORT_OK = qw(
    Minimize Restore BringWindowToTop ListChilds
    GetCursorPos SetCursorPos
    CaptureHwndRect CaptureWindowRect CaptureWindow
    JoinRawData CreateImage CreateImageFromPNG PostProcessImage @POST_PROCESS
);
our %EXPORT_TAGS = (all => \@EXPORT_OK);

# Steps run on every image made here: code references, called with the
# image, or [method name, arguments...] of Image::Magick.
our @POST_PROCESS;

# Where the pointer is on the (virtual) screen.
my @Cursor = (0, 0);

sub _window { Vistrel::Browser->from_handle($_[0]) }

sub Minimize         { (_window($_[0]))[0]->set_window_state('minimized'); 1 }
sub Restore          { (_window($_[0]))[0]->set_window_state('normal');    1 }
sub BringWindowToTop { (_window($_[0]))[0]->command('Page.bringToFront');  1 }

# The rendering window's rectangle (left, top, right, bottom) on the screen:
# the page's view, below the space the window's frame takes at the top.
sub _view_rect {
    my ($browser) = @_;
    my ($left, $top, $width, $height) = $browser->bounds;
    my ($vw, $vh) = @{ $browser->evaluate('[innerWidth, innerHeight]') };
    my $frame = $height - $vh;
    $frame = 0 if $frame < 0;
    return ($left, $top + $frame, $left + $vw, $top + $frame + $vh);
}

sub ListChilds {
    my ($hwnd) = @_;
    my ($browser, $kind) = _window($hwnd);
    return () unless $kind eq 'top';
    return {
        hwnd    => $browser->view_handle,
        title   => $browser->evaluate('document.title') // '',
        rect    => [ _view_rect($browser) ],
        visible => $browser->visible,
    };
}

sub GetCursorPos { return @Cursor }

# No pointer of the screen reaches a headless page, so each window's page
# is given the pointer's moves: inside its view at the matching place, and
# outside of it as a move away from all of its content, so that nothing on
# the page shows a hover state the pointer did not ask for.
sub SetCursorPos {
    my ($x, $y) = @_;
    croak "SetCursorPos needs two whole numbers" unless _int($x) && _int($y);
    @Cursor = ($x + 0, $y + 0);
    for my $browser (Vistrel::Browser->windows) {
        my ($l, $t, $r, $b) = _view_rect($browser);
        my $inside = $x >= $l && $x < $r && $y >= $t && $y < $b;
        $browser->command('Input.dispatchMouseEvent', {
            type => 'mouseMoved',
            x    => $inside ? $x - $l : -1,
            y    => $inside ? $y - $t : -1,
        });
    }
    return 1;
}

sub _int { defined $_[0] && $_[0] =~ /^-?\d+$/ }

sub CaptureHwndRect {
    my ($hwnd, $x, $y, $w, $h) = @_;
    for ([X => $x], [Y => $y]) {
        croak "CaptureHwndRect: $_->[0] must be a whole number" unless _int($_->[1]);
    }
    for ([width => $w], [height => $h]) {
        croak "CaptureHwndRect: the $_->[0] must be a positive whole number, not "
            . ($_->[1] // 'undef')
            unless _int($_->[1]) && $_->[1] > 0;
    }
    my ($browser) = _window($hwnd);
    # The clip is given in page coordinates: the view's top-left corner is
    # at the page's current scroll position.
    my $vv = $browser->command('Page.getLayoutMetrics')->{cssVisualViewport};
    my $shot = $browser->command('Page.captureScreenshot', {
        format           => 'png',
        optimizeForSpeed => JSON::XS::true,
        clip => {
            x => $vv->{pageX} + $x, y => $vv->{pageY} + $y,
            width => $w + 0, height => $h + 0, scale => 1,
        },
    });
    my $raw = _png_to_raw(decode_base64($shot->{data}), $w, $h);
    return ($w, $h, $raw);
}

# The raw pixel data of the PNG file PNG, of any size.
sub png_to_raw {
    my ($png) = @_;
    my ($w, $h) = Vistrel::Encoding::png_size($png);
    return _png_to_raw($png, $w, $h);
}

sub _png_to_raw {
    my ($png, $w, $h) = @_;
    my $img = Image::Magick->new(magick => 'png');
    my $err = $img->BlobToImage($png);
    croak "cannot read the browser's screen copy: $err" if $err || !@$img;
    my ($gw, $gh) = $img->Get('width', 'height');
    croak "the browser's screen copy is ${gw}x$gh pixels instead of ${w}x$h"
        unless $gw == $w && $gh == $h;
    $img->Set(alpha => 'Off');
    my $raw = $img->ImageToBlob(magick => 'RGBA', depth => 8);
    croak "cannot convert the browser's screen copy to raw pixels"
        unless defined $raw && length $raw == $w * $h * 4;
    return $raw;
}

# Copies of a window's view that run beside the caller's own work, for
# capturing a page view by view: copy() asks for a piece of the view as it
# is now and returns at once; settle() waits until the browser has taken
# every copy asked for, after which the page may change (be scrolled);
# carry() works on the copies taken so far, best while the browser works
# on the next one; take() returns the pieces in order, one below the other,
# and starts afresh.  Pieces are given in page coordinates, which is what
# the browser copies by.
#
# The pieces of one take are made into one PNG image as they come, which
# encoded() returns: the browser's own encoding of each piece is carried
# over, only recompressed as one stream, which costs a fraction of
# decoding the pieces and encoding the joined image anew.  Their raw pixel
# data is made only where that fails, or when it is asked for.
sub copies {
    my ($hwnd) = @_;
    my ($browser) = _window($hwnd);
    return bless { browser => $browser, queue => [] }, 'Vistrel::Screen::Copies';
}

package Vistrel::Screen::Copies;

use Carp qw(croak);
use Vistrel::Encoding;
use Config ();
use MIME::Base64 qw(decode_base64);

my $SHOT = { format => 'png', optimizeForSpeed => JSON::XS::true };

# Asks for the piece W x H at PAGE_X, PAGE_Y of the page, which lies at
# X, Y of the view.  A page that draws on demand is asked for a frame with
# a copy of the whole view, which costs one frame; the copy asked for by
# itself waits for the frames already on their way.
sub copy {
    my ($self, $page_x, $page_y, $w, $h, $x, $y) = @_;
    for ([width => $w], [height => $h]) {
        croak "a screen copy's $_->[0] must be a positive whole number, not " . ($_->[1] // 'undef')
            unless Vistrel::Screen::_int($_->[1]) && $_->[1] > 0;
    }
    my $piece = { w => $w, h => $h, x => $x, y => $y, page_x => $page_x, page_y => $page_y };
    if ($self->{browser}->draws_on_demand) {
        $piece->{frame} = 1;
        $piece->{id} = $self->{browser}->send_frame({ screenshot => $SHOT });
    }
    else {
        $piece->{id} = $self->_send_clip($piece);
    }
    push @{ $self->{queue} }, $piece;
    return;
}

# A copy of the piece alone, by its place on the page.
sub _send_clip {
    my ($self, $piece) = @_;
    @$piece{qw(x y)} = (0, 0);
    return $self->{browser}->send_command('Page.captureScreenshot', { %$SHOT,
        clip => { x => $piece->{page_x} + 0, y => $piece->{page_y} + 0,
                  width => $piece->{w} + 0, height => $piece->{h} + 0, scale => 1 },
    });
}

sub settle {
    my ($self) = @_;
    my $browser = $self->{browser};
    for my $piece (grep { defined $_->{id} } @{ $self->{queue} }) {
        my $png;
        if (delete $piece->{frame}) {
            # A frame that changed nothing on the screen comes without a
            # copy: once more, then the copy by itself; as does a frame the
            # page could not draw.
            my $id = delete $piece->{id};
            my $shot = eval { $browser->command_reply($id, 'HeadlessExperimental.beginFrame') } || {};
            $shot = eval { $browser->command_reply($browser->send_frame({ screenshot => $SHOT }),
                'HeadlessExperimental.beginFrame') } || {} unless defined $shot->{screenshotData};
            $png = decode_base64($shot->{screenshotData}) if defined $shot->{screenshotData};
            if (defined $png) {
                my ($w, $h) = Vistrel::Encoding::png_size($png);
                undef $png unless $piece->{x} >= 0 && $piece->{y} >= 0
                    && $piece->{x} + $piece->{w} <= $w && $piece->{y} + $piece->{h} <= $h;
            }
            $piece->{id} = $self->_send_clip($piece) unless defined $png;
        }
        if (defined $piece->{id}) {
            my $shot = $browser->command_reply(delete $piece->{id}, 'Page.captureScreenshot');
            $png = decode_base64($shot->{data} // '');
        }
        $piece->{png} = $png;
    }
    return;
}

# Pieces are settled in order, so every piece before one that has come is
# in the image already.
sub carry {
    my ($self) = @_;
    for my $piece (grep { defined $_->{png} && !$_->{carried} } @{ $self->{queue} }) {
        $piece->{carried} = 1;
        my $stream = $self->{png} //= Vistrel::Encoding->new($piece->{w});
        $stream->add(@$piece{qw(png w h x y)});
    }
    return;
}

# The pieces taken since the last take: undef when their PNG image could
# be made (see encoded()), unless RAW asks for their raw pixel data, one
# after the other, anyway.
sub take {
    my ($self, %opt) = @_;
    $self->settle;
    $self->carry;
    my @pieces = @{ $self->{queue} };
    $self->{queue} = [];
    my $stream = delete $self->{png};
    my $file = $stream ? $stream->file : undef;
    # Pieces were taken again after their rows had gone into the stream:
    # the pieces that stand make a stream of their own.
    if (!defined $file && $stream && $stream->spoiled && @pieces) {
        my $again = Vistrel::Encoding->new($pieces[0]{w});
        $again->add(@$_{qw(png w h x y)}) for @pieces;
        $file = $again->file;
    }
    $self->{encoded} = $file;
    return undef if defined $file && !$opt{raw};
    my $bytes = 0;
    $bytes += 4 * $_->{w} * $_->{h} for @pieces;
    my $raw = _room($bytes);
    $raw .= _piece_raw($_) for @pieces;
    return $raw;
}

# A piece's raw pixel data, cut from the copy it is part of.
sub _piece_raw {
    my ($piece) = @_;
    my ($png, $x, $y, $w, $h) = @$piece{qw(png x y w h)};
    my ($cw, $ch) = Vistrel::Encoding::png_size($png);
    my $all = Vistrel::Screen::_png_to_raw($png, $cw, $ch);
    return $all if $cw == $w && $ch == $h;
    my $raw = '';
    $raw .= substr $all, 4 * ($_ * $cw + $x), 4 * $w for $y .. $y + $h - 1;
    return $raw;
}

# madvise is system call 28 on x86-64 Linux.
our $MADVISE = $^O eq 'linux' && ($Config::Config{archname} // '') =~ /^x86_64/ ? 28 : undef;

# An empty string with room for BYTES.  Each page of new memory costs a
# fault as it is first written, which on some virtual machines costs as
# much as the data's decoding; memory the system may back with large pages
# takes a fault for every 2 MB instead.
sub _room {
    my ($bytes) = @_;
    my $raw = '';
    return $raw unless $MADVISE && $bytes >= 4 << 20;
    # Reading nothing into a string makes room in it without writing there.
    open my $none, '<', '/dev/null' or return $raw;
    sysread $none, $raw, $bytes;
    my $at = unpack 'J', pack 'p', $raw;
    my $large = 2 << 20;
    my $start = ($at + $large - 1) & ~($large - 1);
    my $end = ($at + $bytes) & ~($large - 1);
    syscall($MADVISE, $start, $end - $start, 14) if $end > $start;    # MADV_HUGEPAGE
    return $raw;
}

# The PNG image of the pieces of the last take, one below the other, when
# the browser's encoding of them could be carried over; else nothing.
sub encoded { delete $_[0]{encoded} }

# The last copy asked for is dropped.
sub drop_last {
    my ($self) = @_;
    my $piece = pop @{ $self->{queue} } or return;
    $self->{browser}->forget_command($piece->{id}) if defined $piece->{id};
    $self->{png}->drop_last if $piece->{carried} && $self->{png};
    return;
}

# Copies asked for and never taken are dropped.
sub abandon {
    my ($self) = @_;
    $self->{browser}->forget_command($_->{id}) for grep { defined $_->{id} } @{ $self->{queue} };
    $self->{queue} = [];
    delete @$self{qw(png encoded)};
}

sub DESTROY { local ($@, $!, $?); eval { $_[0]->abandon } }

package Vistrel::Screen;

sub CaptureWindowRect {
    return CreateImage(CaptureHwndRect(@_));
}

sub CaptureWindow {
    my ($hwnd) = @_;
    my ($browser) = _window($hwnd);
    my ($vw, $vh) = @{ $browser->evaluate('[innerWidth, innerHeight]') };
    croak "the browser window shows nothing (${vw}x$vh)" unless $vw > 0 && $vh > 0;
    return CaptureWindowRect($hwnd, 0, 0, $vw, $vh);
}

# An image of the PNG file PNG, which is W x H pixels, made as CreateImage
# makes one of the same pixels.
sub CreateImageFromPNG {
    my ($png, $w, $h) = @_;
    my $img = _image_from(Image::Magick->new(magick => 'png'), \$png, $w, $h);
    my ($gw, $gh) = $img->Get('width', 'height');
    croak "cannot make a ${w}x$h image: its PNG file is ${gw}x$gh pixels" unless $gw == $w && $gh == $h;
    # As made from raw pixel data: opaque, with an alpha channel.
    $img->Set(alpha => 'On', magick => 'RGBA');
    return PostProcessImage($img);
}

sub JoinRawData {
    my ($w1, $w2, $h, $raw1, $raw2) = @_;
    $raw1 //= '';
    my ($b1, $b2) = ($w1 * 4, $w2 * 4);
    croak "JoinRawData: the first image is not ${w1}x$h pixels"  unless length $raw1 == $b1 * $h;
    croak "JoinRawData: the second image is not ${w2}x$h pixels" unless length $raw2 == $b2 * $h;
    return $raw2 if $w1 == 0;
    return $raw1 if $w2 == 0;
    my $out = '';
    for my $row (0 .. $h - 1) {
        $out .= substr($raw1, $row * $b1, $b1);
        $out .= substr($raw2, $row * $b2, $b2);
    }
    return $out;
}

sub CreateImage {
    # The data is used where it lies: a page's may be hundreds of megabytes.
    my ($w, $h) = @_;
    my $raw = \$_[2];
    croak "CreateImage: the size must be positive, not ${w}x$h"
        unless _int($w) && _int($h) && $w > 0 && $h > 0;
    croak "CreateImage: the data does not hold ${w}x$h pixels"
        unless defined $$raw && length $$raw == $w * $h * 4;
    my $img = _image_from(Image::Magick->new(size => "${w}x$h", depth => 8, magick => 'RGBA'), $raw, $w, $h);
    return PostProcessImage($img);
}

# IMG (a new Image::Magick object) made from the data DATA refers to, for
# an image of W x H pixels; an error that says why it could not be.
sub _image_from {
    my ($img, $data, $w, $h) = @_;
    my $err = $img->BlobToImage($$data);
    return $img unless $err || !@$img;
    $err ||= 'the image library refused it';
    $err .= ' (Image::Magick was loaded before Vistrel::Magick, so its size limits stayed low)'
        unless $Vistrel::Magick::Raised;
    croak "cannot make a ${w}x$h image: $err";
}

sub PostProcessImage {
    my ($img) = @_;
    for my $step (@POST_PROCESS) {
        my $err;
        if (ref $step eq 'CODE') {
            $step->($img);
        }
        elsif (ref $step eq 'ARRAY') {
            my ($method, @args) = @$step;
            $err = $img->$method(@args);
        }
        else {
            croak "a post-processing step must be a code or array reference";
        }
        croak "post-processing failed: $err" if $err && !ref $err && $err =~ /\S/;
    }
    return $img;
}

1;
