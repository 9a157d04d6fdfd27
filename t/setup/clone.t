# The README's first command on a fresh clone: sh tools/run-main builds
# everything from nothing (the dependencies are installed by now), shows
# each step as it goes, and captures its demonstration page; a second build
# then changes nothing.
use strict;
use warnings;
use FindBin;
use lib "$FindBin::Bin/../lib";
use File::Temp ();
use Time::HiRes ();
use Test::More;
use KOZTest qw(root run);

my $head = `git -C '@{[root()]}' rev-parse HEAD 2>/dev/null`;
plan skip_all => 'not a git checkout' unless $? == 0 and $head =~ /^([0-9a-f]{40})$/m;
$head = $1;
note 'changes not yet committed are not in the clone' if `git -C '@{[root()]}' status --porcelain -uno`;

my $tmp = File::Temp::tempdir('clone-XXXXXX', TMPDIR => 1, CLEANUP => 1);
my $clone = "$tmp/koz";
my $r = run([ 'sh', '-ec', 'git clone -q --shared "$1" "$2" && git -C "$2" checkout -q "$3"',
              'sh', root(), $clone, $head ]);
is($r->{status}, 0, 'the repository clones') or BAIL_OUT($r->{err});
ok(!-e "$clone/build", 'the clone has no build folder');

$r = run([ 'sh', 'tools/run-main' ], dir => $clone);
is($r->{status}, 0, 'sh tools/run-main succeeds in the fresh clone') or diag $r->{out}, $r->{err};
like($r->{out}, qr/^   \[ *\d+%\] .*\n(?:.*\n)*   \[100%\] /m, 'the build shows its steps as it goes');
like($r->{out}, qr/^== built KOZ and packed build\/vistrel /m, 'it built vistrel');
like($r->{out}, qr/^captured file:.*build\/demo-page\.html: \d+x\d+ pixels into /m, 'and captured the page');
ok(-s "$clone/build/vistrel-demo.png", 'the image is there');

my @built = map { "$clone/build/$_" } qw(koz kozpack vistrel);
my %before = map { $_ => scalar((Time::HiRes::stat($_))[9]) } @built;
$r = run([ 'make', 'build' ], dir => $clone);
is($r->{status}, 0, 'a second make build succeeds') or diag $r->{err};
for my $file (@built) {
    is(scalar((Time::HiRes::stat($file))[9]), $before{$file}, "and leaves $file as it was");
}
unlike($r->{out}, qr/Packing|Writing/, 'packing nothing');

done_testing;
