#!/usr/bin/perl
# A real manual of the kind that Chromium's headless shell stops drawing:
# GHC's users' guide from Debian's ghc-doc (Sphinx in the Read-the-Docs
# theme, with Modernizr), whose pages leave a frame that they were asked
# for unanswered.  Each page is captured whole under the shell, several
# times, while two busy processes compete for the cores: the image has the
# page's size and begins with the page's first view, and the page after
# it in the same browser draws on demand again.

use strict;
use warnings;

use FindBin;
use lib "$FindBin::Bin/../../app/lib", "$FindBin::Bin/lib";

use File::Temp qw(tempdir);
use Test::More;
use Win32::Vistrel qw(:all);
use Vistrel::DevTools;
use CaptureFixtures;

my ($deb) = sort glob('/var/cache/koz-test/ghc-doc_*.deb');
plan skip_all => 'ghc-doc has not been downloaded (tools/install-deps does it)' unless $deb;
plan skip_all => "Chromium's headless shell is not what pages are captured with"
    unless Vistrel::DevTools::can_draw_on_demand();

my $dir = tempdir('vistrel-manual-XXXXXXXX', TMPDIR => 1, CLEANUP => 1);
my $guide = './usr/share/doc/ghc-doc/html/users_guide';
system("dpkg-deb --fsys-tarfile '$deb' | tar -x -C '$dir' '$guide'") == 0
    or BAIL_OUT("cannot unpack the users' guide from $deb");
my $base = "file://$dir/usr/share/doc/ghc-doc/html/users_guide";

my $ROUNDS = 3;

# The width of the theme's side bar.
my $SIDE = 300;
busy_cores(600);
StartIE(width => 1024, height => 768);

for my $page (qw(using-warnings.html ghci.html)) {
    subtest $page => sub {
        for my $round (1 .. $ROUNDS) {
            Navigate("$base/$page");
            my $file = fixture_dir() . "/$page-$round.png";
            my @size = eval { SavePage($file) };
            is($@, '', "round $round: captured") or next;
            my ($vw) = viewport($IE);
            my $width = $Body->clientWidth;
            is("@size", "$width " . $Body->scrollHeight, "round $round: the page's size");
            my $img = Image::Magick->new;
            my $err = $img->Read($file);
            is($err, '', "round $round: the file reads") or next;
            # The first view, as the window shows it at the top, right of
            # the side bar (which the theme's script scrolls along as the
            # page is scrolled, and so shows scrolled by now).
            $Body->scrollTop(0);
            Wait(0.3);
            my $view = CaptureWindow($HWND_IE);
            my $h = ($view->Get('height'))[0];
            for ($view, $img) {
                $_->Crop(width => $width - $SIDE, height => $h, x => $SIDE, y => 0);
                $_->Set(page => '0x0+0+0');
            }
            my ($same, $why) = same_pixels($img, $view);
            ok($same, "round $round: the image begins with the page's first view") or diag $why;
        }
    };
}

subtest 'the next page draws on demand again' => sub {
    Navigate(coded_page(width => 900, height => 3000));
    ok(!$IE->own_clock, 'on demand');
    my $img = eval { CapturePage() };
    is($@, '', 'captured') or return;
    is(check_codes($img, 0, 0, width => 900), undef, 'every pixel where it belongs');
};

QuitIE();
done_testing;
