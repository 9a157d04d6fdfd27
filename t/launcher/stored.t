# The launcher's stored files: the first start writes the host (the
# interpreter linked into it) and the carried C library into the cache
# directory named by the program's digest, byte for byte and executable;
# later starts write nothing; a copy under another name writes its host
# under that name.
use strict;
use warnings;
use FindBin;
use lib "$FindBin::Bin/../lib";
use Test::More;
use Config;
use Cwd ();
use Digest::SHA ();
use File::Copy ();
use File::Temp ();
use POSIX ();
use KOZTest qw(root koz launcher run spew slurp);

BAIL_OUT('build/koz is missing: run make build') unless -x koz();

my $host_file = root() . '/build/myldr/koz-host';
# build/koz carries its modules, and its host is marked so.
my ($mark) = slurp(koz()) =~ /(__ENV_KOZ_PACKED__KOZ_PACKED=\S+ +)/;
(my $host_bytes = slurp($host_file)) =~ s/__ENV_KOZ_PACKED__ +/$mark/;
# The C library the host was built against, which it carries.
chomp(my $libc_file = `cc -print-file-name=libc.so.6`);
$libc_file = Cwd::realpath($libc_file);
ok($libc_file && -f $libc_file, "found libc.so.6 to compare with") or BAIL_OUT('no libc.so.6');

my $user = getpwuid($>);
$user =~ s/[^A-Za-z0-9]/_/g;

# A fresh base directory per case, so that each case starts without a cache.
sub fresh_base { File::Temp::tempdir('koz-launcher-XXXXXX', TMPDIR => 1, CLEANUP => 1) }

my $script_dir = fresh_base();
my $script = spew("$script_dir/temp.pl", 'print "$ENV{KOZ_TEMP}\n";');

sub cache_dir_of {
    my ($base, $program) = @_;
    return "$base/koz-$user/cache-" . Digest::SHA->new(1)->addfile($program)->hexdigest;
}

sub mode_of { (lstat $_[0])[2] & 07777 }

subtest 'first start writes both files' => sub {
    my $base = fresh_base();
    my $r = run([ koz(), $script ], env => { TMPDIR => $base });
    is($r->{status}, 0, 'status') or diag $r->{err};
    my $cache = cache_dir_of($base, koz());
    is($r->{out}, "$cache\n", 'KOZ_TEMP names the cache directory');
    is(mode_of("$base/koz-$user"), 0700, 'user directory is private');
    is(mode_of($cache), 0700, 'cache directory is private');
    for my $case ([ 'libc/libc.so.6', $libc_file ], [ 'koz', $host_file ]) {
        my ($name, $original) = @$case;
        ok(-f "$cache/$name" && !-l "$cache/$name", "$name is a plain file");
        is(mode_of("$cache/$name"), 0755, "$name mode 0755");
        ok(slurp("$cache/$name") eq ($name eq 'koz' ? $host_bytes : slurp($original)),
           "$name equals $original byte for byte");
    }
    is_deeply([ grep { /\.part-/ } glob("$cache/*") ], [], 'no partial file left');
};

subtest 'second start writes nothing' => sub {
    my $base = fresh_base();
    run([ koz(), $script ], env => { TMPDIR => $base });
    my $cache = cache_dir_of($base, koz());
    my %before = map { $_ => [ (lstat "$cache/$_")[1, 9] ] } 'libc/libc.so.6', 'koz';
    sleep 1;    # so that a rewrite would show in the modification time
    my $r = run([ koz(), $script ], env => { TMPDIR => $base });
    is($r->{status}, 0, 'status') or diag $r->{err};
    for my $name (sort keys %before) {
        is_deeply([ (lstat "$cache/$name")[1, 9] ], $before{$name}, "$name: same inode and mtime");
    }
};

subtest 'a copy under another name writes its host under that name' => sub {
    my $base = fresh_base();
    my $copy = "$base/other-name";
    File::Copy::copy(koz(), $copy) or die $!;
    chmod 0755, $copy;
    my $r = run([ $copy, $script ], env => { TMPDIR => $base });
    is($r->{status}, 0, 'status') or diag $r->{err};
    my $cache = cache_dir_of($base, $copy);
    ok(slurp("$cache/other-name") eq $host_bytes, 'host written as other-name');
    ok(!-e "$cache/koz", 'nothing written under the stored name');
};

subtest 'a damaged stored file is written again' => sub {
    my $base = fresh_base();
    run([ koz(), $script ], env => { TMPDIR => $base });
    my $cache = cache_dir_of($base, koz());
    for my $damage ('short', 'x' x ((-s $host_file) + 100)) {
        spew("$cache/koz", $damage, 0755);
        my $r = run([ koz(), $script ], env => { TMPDIR => $base });
        is($r->{status}, 0, 'status') or diag $r->{err};
        ok(slurp("$cache/koz") eq $host_bytes, length($damage) . ' bytes replaced by the host');
    }
};

subtest 'simultaneous first starts all run' => sub {
    my $base = fresh_base();
    my $program = koz();
    my @pids = map {
        my $pid = fork // die "fork: $!";
        if (!$pid) {
            delete $ENV{$_} for grep { /^KOZ_/ } keys %ENV;
            $ENV{TMPDIR} = $base;
            open STDOUT, '>', '/dev/null';
            { no warnings 'exec'; exec $program, $script; }
            POSIX::_exit(127);
        }
        $pid;
    } 1 .. 6;
    my @statuses = map { waitpid($_, 0); $? } @pids;
    is_deeply(\@statuses, [ (0) x 6 ], 'every start ran the script');
    my $cache = cache_dir_of($base, koz());
    ok(slurp("$cache/koz") eq $host_bytes, 'host intact');
    ok(slurp("$cache/libc/libc.so.6") eq slurp($libc_file), 'C library intact');
    is_deeply([ grep { /\.part-/ } glob("$cache/*") ], [], 'no partial file left');
};

subtest 'a host that cannot be started' => sub {
    my $base = fresh_base();
    run([ koz(), $script ], env => { TMPDIR => $base });
    my $cache = cache_dir_of($base, koz());
    # Expected size, so it is reused as it is, but not executable: the
    # carried loader, which starts the host under the program's name.
    chmod 0644, "$cache/libc/koz";
    my $r = run([ koz(), $script ], env => { TMPDIR => $base });
    is($r->{status}, 255, 'status 255');
    like($r->{err}, qr{\A\S*koz: error starting '\Q$cache\E/libc/koz': Permission denied\n\z},
         'one line naming the loader and the error');
};

# A disk that fills up: the partial file goes, what is in the cache is
# whole, and the start goes on from memory files: the application runs,
# without a word (a full temporary folder is no fault of the program's, and
# koz --cache-clean is how room is made).  The small disk is a tmpfs in
# a mount namespace of the test's own; what is left on it is listed before
# the namespace goes away.
subtest 'a disk that fills up while the stored files are written' => sub {
    plan skip_all => 'no mount namespace here'
        unless system('unshare -rm mount -t tmpfs tmpfs /mnt 2>/dev/null') == 0;
    my $host_kb = int((-s $host_file) / 1024);
    my @cases = (
        # label, disk size in KiB, the file that does not fit, the files left
        [ 'the host does not fit',         256,           'koz',            [] ],
        [ 'the C library does not fit',    $host_kb + 32, 'libc/libc.so.6', [ 'koz' ] ],
    );
    for my $case (@cases) {
        my ($label, $size, $name, $left) = @$case;
        my $base = fresh_base();
        my $r = run([ 'unshare', '-rm', 'sh', '-c', <<'EOS', 'sh', $size, $base, koz(), $script ],
mount -t tmpfs -o "size=$1k" tmpfs "$2" || exit 97
base=$2
shift 2
"$@"
status=$?
echo "left:"
cd "$base" && find . -type f | sort
exit $status
EOS
            env => { TMPDIR => $base });
        is($r->{status}, 0, "$label: status 0");
        is($r->{err}, '', "$label: nothing on standard error");
        my ($out, $files) = split /^left:\n/m, $r->{out};
        like($out, qr{\A\Q$base\E/koz-\w+/cache-[0-9a-f]{40}\n\z}, "$label: the application ran");
        my @files = split /\n/, $files // '';
        is_deeply([ grep { /\.part-/ } @files ], [], "$label: no partial file left");
        # The host writes the extension libraries named by their CRC-32 into
        # what room is left; they are not the launcher's.
        is_deeply([ grep { !/^[0-9a-f]{8}\./ } map { m{/cache-[^/]+/([^/]+)\z} } @files ], $left,
                  "$label: in the cache directory, only what was complete");
    }
};

subtest 'the CLEAN marker field is carried by launcher and host' => sub {
    my $marker = '__ENV_KOZ_CLEAN__' . (' ' x 15);
    my $count = sub { my $data = slurp($_[0]); my $n = () = $data =~ /\Q$marker\E/g; $n };
    cmp_ok($count->($host_file), '>=', 1, 'host carries the field');
    is($count->(launcher()), $count->($host_file) + 1, 'launcher carries its own and the host\'s');
};

done_testing;
