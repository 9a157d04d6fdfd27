# Members stream from the archive to the disk.  A disk that fills up
# leaves no partial file.  The inc tree is then left out and the modules
# are served out of the archive, and the program runs; a shared library,
# which the loader must find under its own name, ends the start with a
# message that says so, in cleaning mode too.  A member far larger than the
# memory a start may use is extracted all the same.
use strict;
use warnings;
use FindBin;
use lib "$FindBin::Bin/../lib";
use Test::More;
use KOZTest qw(koz scratch run pack_app spew);

BAIL_OUT('build/koz is missing: run make build') unless -x koz();

my $dir = scratch();
my $main = "print qq(ran\\n);\n";

# A small file system of our own: a tmpfs mounted in a mount namespace of
# its own, which needs root.
my $probe = "$dir/probe";
mkdir $probe;
my $can_mount = $> == 0
    && system('unshare', '--mount', 'sh', '-c', 'mount -t tmpfs -o size=1m tmpfs "$1"', 'sh', $probe) == 0;

SKIP: {
    skip 'a small file system needs root and unshare', 3 unless $can_mount;

    my $big = "\0" x (24 << 20);
    my @full = (
        # label, members, environment, whether the program runs
        [ 'a member of the inc tree',   [ 'data/big' => $big ],        {},                        1 ],
        [ 'a shared library',           [ 'shlib/libbig.so' => $big ], {},                        0 ],
        [ 'a shared library, cleaning', [ 'shlib/libbig.so' => $big ], { KOZ_GLOBAL_CLEAN => 1 }, 0 ],
    );
    my $i = 0;
    for my $case (@full) {
        my ($label, $members, $env, $runs) = @$case;
        my $app = pack_app("$dir/full" . ++$i, [ 'script/main.pl' => $main, @$members ]);
        my $mnt = "$dir/mnt$i";
        mkdir $mnt;
        # The program runs on a 16 MB file system; what it leaves there is
        # listed before the file system goes away with the namespace.
        my $r = run([ 'unshare', '--mount', 'sh', '-c',
                      'mount -t tmpfs -o size=16m tmpfs "$1" || exit 99; '
                    . 'TMPDIR="$1" "$2"; echo "status $?"; find "$1" -name "*partial*"',
                      'sh', $mnt, $app ], env => $env);
        subtest "disk full while writing $label" => sub {
            my ($status) = $r->{out} =~ /^status (\d+)$/m;
            ok(defined $status, 'ran on the small file system') or diag "$r->{out}$r->{err}";
            # A shell reports death by a signal as 128 and the signal's number.
            ok(defined $status && ($status <= 128 || $status > 128 + 64), 'no crash');
            unlike($r->{out}, qr/partial/, 'no partial file left');
            if ($runs) {
                is($status, 0, 'success status');
                is($r->{err}, '', 'nothing on standard error');
                like($r->{out}, qr/^ran$/m, 'application ran');
                return;
            }
            isnt($status, 0, 'failure status');
            like($r->{err}, qr/\AKOZ: cannot write [^\n]*: No space left on device\n\z/, 'one line that says so');
            unlike($r->{out}, qr/^ran$/m, 'application did not run');
        };
    }
}

# Far more than the start's memory limit: 256 MB of zeros (a few hundred KB
# in the archive) under a 200 MB limit on the address space.
subtest 'a member larger than the memory limit' => sub {
    my $app_dir = "$dir/huge";
    mkdir $app_dir;
    mkdir "$app_dir/script";
    mkdir "$app_dir/data";
    spew("$app_dir/script/main.pl", "print -s qq(\$ENV{KOZ_TEMP}/inc/data/zeros), qq(\\n);\n");
    system('truncate', '-s', 256 << 20, "$app_dir/data/zeros") == 0 or die 'truncate';
    system('sh', '-c', 'cd "$1" && zip -qr ../huge.koz .', 'sh', $app_dir) == 0 or die 'zip';
    my $pack = run([ koz(), '-q', '-B', "-O$dir/huge-app", "$dir/huge.koz" ]);
    is($pack->{status}, 0, 'packed') or diag $pack->{err};
    my $r = run([ 'sh', '-c', 'ulimit -v 204800 && exec "$0"', "$dir/huge-app" ]);
    is($r->{status}, 0, 'runs') or diag $r->{err};
    is($r->{out}, (256 << 20) . "\n", 'the member is extracted whole');
};

done_testing;
