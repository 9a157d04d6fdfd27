# The README's marked shell examples work exactly as written when pasted
# into a shell at the repository root: each runs, in a folder that looks
# like the root (its entries linked in), with status 0 and nothing on
# standard error.
use strict;
use warnings;
use FindBin;
use lib "$FindBin::Bin/lib";
use File::Temp ();
use Test::More;
use KOZTest qw(root koz run slurp);

BAIL_OUT('build/koz is missing: run make build') unless -x koz();

my $readme = slurp(root() . '/README.md');
my @blocks = $readme =~ /^<!-- tested\b[^\n]*-->\n```sh\n(.*?)^```$/msg;
ok(@blocks, 'the README marks examples to test');

for my $i (0 .. $#blocks) {
    my $block = $blocks[$i];
    my ($first) = $block =~ /^(.*)$/m;
    subtest "example " . ($i + 1) . " ($first ...)" => sub {
        my $dir = File::Temp::tempdir('readme-XXXXXX', TMPDIR => 1, CLEANUP => 1);
        opendir(my $dh, root()) or die $!;
        for my $entry (grep { !/^\.\.?\z/ } readdir $dh) {
            symlink(root() . "/$entry", "$dir/$entry") or die "$entry: $!";
        }
        my $r = run([ 'sh', '-e', '-c', $block ], dir => $dir);
        is($r->{status}, 0, 'runs') or diag $r->{err};
        is($r->{err}, '', 'nothing on standard error');
        note $r->{out};
    };
}

done_testing;
