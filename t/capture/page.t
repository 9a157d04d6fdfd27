#!/usr/bin/perl
# Whole-page captures: the image has the page's full scroll size and the
# same pixels as Chromium's own full-page screenshot of the page.

use strict;
use warnings;

use FindBin;
use lib "$FindBin::Bin/../../app/lib", "$FindBin::Bin/lib";

use Test::More;
use Win32::Vistrel qw(:all);
use CaptureFixtures;

# As right on a busy machine as on an idle one: two processes compete
# with the capture for the cores throughout.
busy_cores(600);
StartIE(width => 1024, height => 768);
my ($vw, $vh) = viewport($IE);

# The width of a vertical scroll bar, measured on a page that needs one.
Navigate(coded_page(width => 10, height => 3 * $vh));
my $bar = $vw - $Body->clientWidth;
cmp_ok($bar, '>', 0, 'a tall page has a vertical scroll bar');

my $popup = coded_page(width => 300, height => 300, name => 'popup.html',
    extra => '<script>if (window.opener) window.opener.document.title = "pop-up ran";</script>');

# name, page options, how many columns of views the capture needs (undef:
# not checked)
my @cases = (
    ['fits the view',              { width => 300, height => 200 }],
    ['equals the view',            { width => $vw, height => $vh }],
    ['as wide, twice as tall',     { width => $vw - $bar, height => 2 * $vh }, 1],
    ['wider and taller',           { width => 2 * $vw + 77, height => 3 * $vh + 33 }],
    ['quirks, wider and taller',   { width => 1500, height => 2000, quirks => 1 }],
    ['quirks, fits the view',      { width => 200, height => 100, quirks => 1 }],
    ['smooth scrolling page',      { width => 1300, height => 2500, name => 'smooth.html',
                                     style => 'html { scroll-behavior: smooth; }' }],
    ['opens a pop-up while loading', { width => 1200, height => 1600, name => 'opener.html',
        extra => qq{<script>window.open("$popup", "pop", "width=400,height=300");</script>} }],
);

for my $case (@cases) {
    my ($name, $page, $columns) = @$case;
    my $url = coded_page(%$page);

    my @pieces;
    my $orig = \&Win32::Vistrel::CaptureHwndRect;
    my $copy = \&Vistrel::Screen::Copies::copy;
    no warnings 'redefine';
    local *Win32::Vistrel::CaptureHwndRect = sub { push @pieces, [@_[1 .. 4]]; $orig->(@_) };
    # Copies of the scrolling path are asked for ahead and given in page
    # coordinates: x, y, width, height.
    local *Vistrel::Screen::Copies::copy = sub { push @pieces, [@_[1 .. 4]]; $copy->(@_) };
    use warnings 'redefine';

    Navigate($url);
    my $img = CapturePage();
    my ($w, $h) = $img->Get('width', 'height');
    is("${w}x$h", $Body->scrollWidth . 'x' . $Body->scrollHeight,
        "$name: the image has the page's scroll size");
    is($Doc->compatMode, $page->{quirks} ? 'BackCompat' : 'CSS1Compat', "$name: rendering mode");
    my $sum = 0;
    $sum += $_->[3] for grep { $_->[0] == $pieces[0][0] } @pieces;
    is($sum, $h, "$name: the pieces of the first column add up to the page height");
    if ($columns) {
        my %xs = map { $_->[0] => 1 } @pieces;
        is(scalar keys %xs, $columns, "$name: captured in $columns column(s)");
    }
    if ($page->{name} && $page->{name} eq 'opener.html') {
        my @pages = grep { $_->{type} eq 'page' && $_->{url} =~ /popup\.html/ }
            @{ $IE->command('Target.getTargets')->{targetInfos} };
        is(scalar @pages, 0, "$name: the pop-up never opened");
        isnt($Doc->title, 'pop-up ran', "$name: no script of the pop-up ran");
    }
    my $err = check_codes($img, 0, 0,
        width => ($page->{width} < $w ? $page->{width} : $w),
        height => ($page->{height} < $h ? $page->{height} : $h));
    ok(!$err, "$name: every content pixel is in its place") or diag $err;
    my ($same, $why) = same_pixels($img, reference_image($url));
    ok($same, "$name: same pixels as Chromium's own full-page screenshot") or diag $why;
}

# Far beyond the height at which single-shot screenshots give up.
{
    my $url = coded_page(width => 1200, height => 40000);
    Navigate($url);
    my $img = CapturePage();
    is(join('x', $img->Get('width', 'height')), '1200x40000', 'a 40000-pixel page is captured whole');
    my $err = check_codes($img, 0, 0);
    ok(!$err, 'and every pixel of it is in its place') or diag $err;
}

# The format of the written file follows the file name's extension.
{
    Navigate(coded_page(width => 500, height => 400));
    my $img = CapturePage();
    my $dir = fixture_dir();
    for my $format ([png => qr/^\x89PNG/], [jpg => qr/^\xFF\xD8\xFF/], [jpeg => qr/^\xFF\xD8\xFF/],
                    [gif => qr/^GIF8/]) {
        my ($ext, $magic) = @$format;
        my $file = "$dir/capture.$ext";
        $img->Write($file);
        open my $fh, '<:raw', $file or die "$file: $!";
        read $fh, my $head, 8;
        like($head, $magic, "a .$ext file is written as " . uc $ext);
        my $back = Image::Magick->new;
        $back->Read($file);
        is(join('x', $back->Get('width', 'height')), join('x', $img->Get('width', 'height')),
            ".$ext file keeps the image size");
    }
}

QuitIE();
done_testing;
