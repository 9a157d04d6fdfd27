#!/usr/bin/perl
# A whole-page capture written as a PNG file: the file holds the image's
# pixels, whether it comes from the encoding made during the capture or is
# encoded anew, and an image changed after its capture is written as it is
# now, never as it was captured.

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
my $cw = $Body->clientWidth;
my $dir = fixture_dir();

# Writes the image as a PNG file and reads it back; also says whether the
# image library was asked to encode it.
sub written {
    my ($img, $name) = @_;
    my $encodes = 0;
    {
        my $orig = Image::Magick->can('ImageToBlob');
        no warnings qw(redefine once);
        local *Image::Magick::ImageToBlob = sub { $encodes++; $orig->(@_) };
        WriteImage($img, "$dir/$name");
    }
    my $back = Image::Magick->new;
    my $err = $back->Read("png:$dir/$name");
    die "cannot read back $name: $err\n" if $err;
    return ($back, $encodes);
}

# name, page, whether the capture's own encoding is expected to be used
my @pages = (
    ['one column of views', coded_page(width => $cw, height => 5 * $vh + 17, name => 'one.html'), 1],
    ['views in two columns', coded_page(width => $cw + 300, height => 3 * $vh, name => 'two.html'), 0],
);
my $manual = '/usr/share/doc/valgrind/html/dist.readme.html';
push @pages, ['a real manual page', "file://$manual", 1] if -r $manual;

for my $case (@pages) {
    my ($name, $url, $own) = @$case;
    Navigate($url);
    my $img = CapturePage();
    # Made from the encoding or from the pixels, the image is the same kind.
    is(join(',', $img->Get(qw(magick matte depth))), 'RGBA,1,8', "$name: an RGBA image, 8 bits, with alpha");
    my ($back, $encodes) = written($img, 'page.png');
    my ($same, $why) = same_pixels($back, $img);
    ok($same, "$name: the file holds the image's pixels") or diag $why;
    is($encodes ? 0 : 1, $own, "$name: " . ($own ? 'written from the encoding made during the capture'
                                                 : 'encoded anew'));
}

# Changes after the capture, each checked on a fresh capture: what the
# file must show.
Navigate(coded_page(width => $cw, height => 2 * $vh, name => 'changed.html'));
my @changes = (
    ['a drawn pixel', sub { $_[0]->Draw(primitive => 'point', points => '5,7', fill => 'rgb(1,2,3)') },
        sub { join(',', pixel_at($_[0], 5, 7)) eq '1,2,3' }],
    ['a crop', sub { $_[0]->Crop(geometry => '100x50+10+20'); $_[0]->Set(page => '0x0+0+0') },
        sub { join('x', $_[0]->Get('width', 'height')) eq '100x50' }],
    ['a comment', sub { $_[0]->Comment('captured for the test') },
        sub { ($_[0]->Get('comment') // '') eq 'captured for the test' }],
    ['grey pixels', sub { $_[0]->Quantize(colorspace => 'gray') },
        sub { my @p = pixel_at($_[0], 40, 40); $p[0] == $p[1] && $p[1] == $p[2] }],
    ['a flip', sub { $_[0]->Flip },
        sub { my ($r, $g) = pixel_at($_[0], 0, 0); my $y = ($_[0]->Get('height'))[0] - 1;
              $r == ($y & 255) && $g == ($y >> 8) }],
);
for my $case (@changes) {
    my ($name, $change, $shows) = @$case;
    my $img = CapturePage();
    $change->($img);
    my ($back, $encodes) = written($img, 'changed.png');
    ok($encodes, "$name: the changed image is encoded anew");
    ok($shows->($back), "$name: the file shows the change");
}

{
    local @Vistrel::Screen::POST_PROCESS = ([Comment => 'post-processed']);
    my $img = CapturePage();
    my ($back, $encodes) = written($img, 'post.png');
    ok($encodes, 'an image post-processed as it was made is encoded anew');
    is($back->Get('comment'), 'post-processed', 'and the file shows the post-processing');
}

{
    my $img = CapturePage();
    my ($first) = written($img, 'first.png');
    $img->Draw(primitive => 'point', points => '0,0', fill => 'rgb(1,2,3)');
    my ($second) = written($img, 'second.png');
    is(join(',', pixel_at($second, 0, 0)), '1,2,3', 'an image written, changed and written again: the change shows');
    isnt(join(',', pixel_at($first, 0, 0)), '1,2,3', 'and the first file stays as it was');
}

QuitIE();
done_testing;
