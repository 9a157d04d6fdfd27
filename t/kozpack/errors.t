# kozpack refuses bad input with one message that names the problem, before
# anything is written, and an output file appears whole or not at all.
use strict;
use warnings;
use FindBin;
use lib "$FindBin::Bin/../lib";
use Test::More;
use KOZTest qw(root scratch run spew slurp);

my $kozpack = root() . '/build/kozpack';
BAIL_OUT('build/kozpack is missing: run make build') unless -x $kozpack;

my $dir = scratch();
my $good = spew("$dir/good.pl", "print qq(good\\n);\n");
spew("$dir/broken.pl", "print 'x' +;\n");
mkdir "$dir/folder";
mkdir "$dir/data";
spew("$dir/data/a.txt", "a\n");
symlink $good, "$dir/link-to-good";

my @cases = (
    [ 'no program',             [],                                    2, qr/^kozpack: no program given\nUsage:/ ],
    [ 'a missing program',      ["$dir/none.pl"],                      1, qr/^kozpack: \S+none\.pl: no such file$/ ],
    [ 'a folder as program',    ["$dir/folder"],                       1, qr/^kozpack: \S+folder is a directory, not a program$/ ],
    [ 'a program that does not compile', ['-o', "$dir/out", "$dir/broken.pl"], 1,
      qr/^kozpack: \S+broken\.pl does not compile:\nsyntax error at \S+broken\.pl line 1/ ],
    [ 'the output is the program', ['-o', $good, $good],              1, qr/^kozpack: the output \S+ is the input \S+good\.pl; choose another name with -o$/ ],
    [ 'the output is the program through a link', ['-o', "$dir/link-to-good", $good], 1, qr/is the input \S+good\.pl/ ],
    [ 'the output is a folder', ['-o', "$dir/folder", $good],         1, qr/^kozpack: the output \S+folder is a directory$/ ],
    [ 'the output lies in a data folder', ['-a', "$dir/data", '-o', "$dir/data/out", $good], 1,
      qr/^kozpack: the output \S+ lies inside the data folder \S+data; choose another name with -o$/ ],
    [ 'the output is the loader', ['-o', root() . '/build/koz', $good], 1, qr/is the input \S+build\/koz/ ],
    [ 'an unknown module',      ['-M', 'No::Such::Module', '-o', "$dir/out", $good], 1,
      qr/^kozpack: -M No::Such::Module: no such module is installed \(looked for No\/Such\/Module\.pm in / ],
    [ 'not a module name',      ['-M', 'a b', '-o', "$dir/out", $good], 1, qr/^kozpack: -M a b: not a module name$/ ],
    [ 'a missing data file',    ['-a', "$dir/none.txt", '-o', "$dir/out", $good], 1,
      qr/^kozpack: -a \S+none\.txt: no such file or folder / ],
    [ 'a data name the program uses itself', ['-a', "$dir/data/a.txt=lib/a.txt", '-o', "$dir/out", $good], 1,
      qr/^kozpack: -a \S+: lib\/a\.txt is a name the packed program uses itself/ ],
    [ 'a data name that climbs out', ['-a', "$dir/data/a.txt=../a.txt", '-o', "$dir/out", $good], 1,
      qr/^kozpack: -a \S+: the name must be a relative path without \.\./ ],
    [ 'two data files under one name', ['-a', "$dir/data/a.txt=x", '-a', "$good=x", '-o', "$dir/out", $good], 1,
      qr/^kozpack: -a \S+=x: x is already the name of another -a$/ ],
    [ 'arguments without -x',   ['-o', "$dir/out", $good, 'extra'],  2, qr/^kozpack: unexpected arguments after the program: extra/ ],
    [ 'an unknown option',      ['--frobnicate', $good],              2, qr/^Unknown option: frobnicate\n/ ],
);

my $before = slurp($good);
for my $case (@cases) {
    my ($name, $args, $status, $message) = @$case;
    subtest $name => sub {
        my $r = run([ $kozpack, @$args ], dir => $dir);
        is($r->{status}, $status, "status $status");
        like($r->{err}, $message, 'the message');
        is($r->{out}, '', 'nothing on standard output');
        ok(!-e "$dir/out", 'no output written');
        is(slurp($good), $before, 'the program is untouched');
        opendir(my $dh, $dir);
        is_deeply([ grep { /^\.kozpack-/ } readdir $dh ], [], 'no partial file left');
    };
}

subtest 'an output that cannot be finished leaves the old file as it was' => sub {
    plan skip_all => 'a small file system needs root' if $>;
    # A file system far too small for the executable: writing fails halfway.
    my $small = "$dir/small";
    mkdir $small;
    my $r = run([ 'unshare', '--mount', '--propagation', 'private', 'sh', '-c',
                  'mount -t tmpfs -o size=512k kozpack-test "$1" && echo old > "$1/prog"'
                  . ' && "$2" -o "$1/prog" "$3"; echo "status=$?"; ls -A "$1"; cat "$1/prog"',
                  'sh', $small, $kozpack, $good ]);
    like($r->{out}, qr/^status=1\nprog\nold\n\z/, 'failed, the old file alone is there and unchanged');
    like($r->{err}, qr/^kozpack: .*could not write/m, 'the failure is reported');
};

done_testing;
