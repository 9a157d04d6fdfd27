# The capture application packed with tools/pack-app runs where no Perl is
# installed: the browser automation, JSON::XS and Image::Magick come out of
# the executable, and the page lands whole in the image file.
use strict;
use warnings;
use FindBin;
use lib "$FindBin::Bin/../lib";
use Test::More;
use Image::Magick;
use KOZTest qw(root koz scratch run spew);

BAIL_OUT('build/koz is missing: run make build') unless -x koz();
plan skip_all => 'the sandbox needs root' if $>;
plan skip_all => 'chromium is not installed' unless -x '/usr/bin/chromium';

my $dir = scratch();
my $root = root();
my $r = run([ "$root/tools/pack-app", '-m', 'Win32::Vistrel', '-o', "$dir/capture",
              "$root/app", "$root/examples/capture" ]);
is($r->{status}, 0, 'packed') or diag $r->{err};

spew("$dir/page.html", <<'EOF2');
<html><body style="margin:0">
<div style="height:1250px;background:#ff0000"></div><div style="height:1250px;background:#0000ff"></div>
</body></html>
EOF2
$r = run([ "$root/tools/without-perl", "$dir/capture", "file://$dir/page.html", "$dir/page.png" ]);
is($r->{status}, 0, 'captured without Perl') or diag $r->{err};
like($r->{out}, qr/^captured file:\S+: \d+ x 2500 pixels into \Q$dir\E\/page\.png$/m, 'reports the image');

my $image = Image::Magick->new;
is($image->Read("$dir/page.png"), '', 'image readable');
is($image->Get('height'), 2500, 'the whole page height');
my @top = $image->GetPixel(x => 10, y => 10);
my @bottom = $image->GetPixel(x => 10, y => 2490);
is_deeply([ map { sprintf '%.1f', $_ } @top[0 .. 2] ], [ '1.0', '0.0', '0.0' ], 'red at the top');
is_deeply([ map { sprintf '%.1f', $_ } @bottom[0 .. 2] ], [ '0.0', '0.0', '1.0' ], 'blue at the bottom');

done_testing;
