# The private directory: a second start writes nothing, a cleaning run
# leaves nothing, the inc directory is extracted once under its lock, and
# a start that died leaves nothing that holds up the next; the archive
# runtime's read_file and nested archives.
use strict;
use warnings;
use FindBin;
use lib "$FindBin::Bin/../lib";
use Test::More;
use File::Find ();
use Digest::SHA ();
use POSIX ();
use KOZTest qw(koz scratch run pack_app make_zip zip_bytes);

BAIL_OUT('build/koz is missing: run make build') unless -x koz();

my $dir = scratch();
my $user = getpwuid($>);
my $userdir = "$dir/koz-$user";

my $inner = zip_bytes(make_zip('lib/Inner.pm' => "package Inner; sub where { 'inner' } 1;\n"));
my $app = pack_app("$dir/app", [
    'script/main.pl' => <<'EOF',
use Outer;
use Inner;
print "outer ", Outer::where(), "\n";
print "inner ", Inner::where(), "\n";
print "archives ", scalar(@KOZ::LibCache), "\n";
my ($f, $m) = (KOZ::read_file('data/hello.txt'), KOZ->read_file('data/hello.txt'));
print "read ", ($f eq $m ? $f : 'differs'), "\n";
print "missing ", (defined KOZ::read_file('data/none.txt') ? 'defined' : 'undef'), "\n";
print "temp $ENV{KOZ_TEMP}\n";
EOF
    'lib/Outer.pm'   => "package Outer; sub where { 'outer' } 1;\n",
    'data/hello.txt' => 'hello',
    'koz/inner.koz'  => $inner,
]);

sub snapshot {
    my %files;
    File::Find::find({ no_chdir => 1, wanted => sub {
        my @st = lstat $_;
        $files{$_} = "$st[1]:$st[9]:$st[7]";
    } }, $userdir) if -d $userdir;
    return \%files;
}

subtest 'runtime services' => sub {
    my $r = run([ $app ]);
    is($r->{status}, 0, 'runs') or diag $r->{err};
    like($r->{out}, qr/^outer outer$/m, 'module of the archive');
    like($r->{out}, qr/^inner inner$/m, 'module of a nested archive');
    like($r->{out}, qr/^archives 2$/m, 'nested archive registered after its parent');
    like($r->{out}, qr/^read hello$/m, 'read_file as function and class method');
    like($r->{out}, qr/^missing undef$/m, 'read_file of a missing member');
};

subtest 'second start writes nothing' => sub {
    my $before = snapshot();
    my ($cache) = grep { m{/cache-[0-9a-f]{40}\z} } keys %$before;
    ok($cache, 'cache directory named by SHA-1') or return;
    is($cache, "$userdir/cache-" . Digest::SHA->new(1)->addfile($app)->hexdigest, 'digest of the program');
    ok(-d "$cache/inc/lib", 'inc directory extracted');
    ok(!-e "$cache/inc.lock", 'lock released');
    is((lstat $userdir)[2] & 07777, 0700, 'user directory private');
    is((lstat $cache)[2] & 07777, 0700, 'cache directory private');

    sleep 1;    # a rewrite would show in the modification times
    my $r = run([ $app ]);
    is($r->{status}, 0, 'second start runs') or diag $r->{err};
    is_deeply(snapshot(), $before, 'no file written, replaced or added');
};

subtest 'warm starts write nothing and keep the hand-over' => sub {
    # No nested archive: later starts take the host's warm start.
    my $warm = pack_app("$dir/warm", [ 'script/main.pl' => <<'EOF' ]);
print "temp $ENV{KOZ_TEMP}\n";
print "program $ENV{KOZ_PROGNAME}\n";
print "initialized $ENV{KOZ_INITIALIZED}\n";
EOF
    my $first = run([ $warm ]);
    is($first->{status}, 0, 'first start runs') or diag $first->{err};
    my $before = snapshot();
    sleep 1;
    for my $n (2, 3) {
        my $r = run([ $warm ]);
        is($r->{status}, 0, "start $n runs") or diag $r->{err};
        is($r->{out}, $first->{out}, "start $n: the same private folder, program and hand-over");
    }
    like($first->{out}, qr/^initialized 2$/m, 'the hand-over taken');
    is_deeply(snapshot(), $before, 'no file or folder written, replaced or added');
};

subtest 'cleaning run leaves nothing' => sub {
    my $clean = "$dir/clean";
    mkdir $clean, 0700;
    my $r = run([ $app ], env => { KOZ_GLOBAL_CLEAN => 1, TMPDIR => $clean });
    is($r->{status}, 0, 'runs') or diag $r->{err};
    like($r->{out}, qr{^temp \Q$clean/koz-$user/temp-\E\d+$}m, 'process directory');
    my @left;
    File::Find::find({ no_chdir => 1, wanted => sub { push @left, $_ unless $_ eq $clean } }, $clean);
    is_deeply(\@left, [], 'nothing left behind');
};

subtest 'simultaneous first starts all run' => sub {
    my $base = "$dir/together";
    mkdir $base, 0700;
    my @pids = map {
        my $pid = fork;
        die "fork: $!" unless defined $pid;
        if (!$pid) {
            delete $ENV{$_} for grep { /^KOZ_/ } keys %ENV;
            $ENV{TMPDIR} = $base;
            open STDOUT, '>', '/dev/null';
            { no warnings 'exec'; exec $app; }
            POSIX::_exit(127);
        }
        $pid;
    } 1 .. 6;
    my @statuses = map { waitpid($_, 0); $? } @pids;
    is_deeply(\@statuses, [ (0) x 6 ], 'every start ran the application');
    my @partial;
    File::Find::find({ no_chdir => 1, wanted => sub { push @partial, $_ if /partial/ } }, $base);
    is_deeply(\@partial, [], 'no partial file or tree left');
    my ($cache) = glob("$base/koz-$user/cache-*");
    ok(-f "$cache/inc/lib/Outer.pm", 'one complete inc tree');
};

# What a start killed while it extracts leaves behind: its lock (the lock
# file that the kernel has released, or the lock folder of an earlier
# runtime) and its partial tree and files.  The next start takes the lock,
# removes the dead start's leftovers and leaves alone those of a live one.
subtest 'a start that died holds up no other' => sub {
    for my $lock ('file', 'folder') {
        my $other = "$dir/died-$lock";
        mkdir $other, 0700;
        my $copy = "$other/app";
        system('cp', $app, $copy) == 0 or die;
        my $cache = "$other/koz-$user/cache-" . Digest::SHA->new(1)->addfile($copy)->hexdigest;
        system('mkdir', '-p', '-m', '0700', $cache) == 0 or die;
        chmod 0700, "$other/koz-$user";

        my $dead = fork;
        POSIX::_exit(0) if defined $dead and !$dead;
        waitpid($dead, 0);
        system('mkdir', '-p', "$cache/inc.$dead.partial/lib") == 0 or die;
        KOZTest::spew("$cache/inc.$dead.partial/lib/Half.pm", 'package Half;');
        KOZTest::spew("$cache/0badc0de.so.$dead.partial", 'half');
        mkdir "$cache/inc.$$.partial", 0700;    # a live start's
        if ($lock eq 'folder') { mkdir "$cache/inc.lock", 0700 }
        else { KOZTest::spew("$cache/inc.lock", '') }

        my $r = run([ $copy ], env => { TMPDIR => $other });
        is($r->{status}, 0, "$lock: runs") or diag $r->{err};
        like($r->{out}, qr/^outer outer$/m, "$lock: application ran");
        ok(-f "$cache/inc/lib/Outer.pm", "$lock: inc tree extracted");
        ok(!-e "$cache/inc.lock", "$lock: no lock left");
        ok(!-e "$cache/inc.$dead.partial" && !-e "$cache/0badc0de.so.$dead.partial",
           "$lock: the dead start's partial tree and file removed");
        ok(-d "$cache/inc.$$.partial", "$lock: a live start's partial tree stays");
    }
};

# A real kill, while a large member is being written.
subtest 'a start killed during extraction' => sub {
    my $big = pack_app("$dir/big", [
        'script/main.pl' => "print qq(big ran\\n);\n",
        'data/zeros'     => "\0" x (96 << 20),
    ]);
    my $base = "$dir/killed";
    mkdir $base, 0700;
    my $pid = fork;
    die "fork: $!" unless defined $pid;
    if (!$pid) {
        POSIX::setpgid(0, 0);
        delete $ENV{$_} for grep { /^KOZ_/ } keys %ENV;
        $ENV{TMPDIR} = $base;
        open STDOUT, '>', '/dev/null';
        { no warnings 'exec'; exec $big; }
        POSIX::_exit(127);
    }
    my $caught;
    until ($caught or waitpid($pid, POSIX::WNOHANG()) > 0) {
        $caught = glob("$base/koz-$user/cache-*/inc.*.partial");
        select undef, undef, undef, 0.002 unless $caught;
    }
    if (!$caught) {
        # The machine was quick enough to finish first: nothing to show.
        plan skip_all => 'the start ended before it could be killed';
    }
    kill 'KILL', -$pid;
    waitpid($pid, 0);
    my ($cache) = glob("$base/koz-$user/cache-*");
    ok(scalar(() = glob("$cache/inc.*.partial")), 'killed with its partial tree in place');

    my $r = run([ $big ], env => { TMPDIR => $base });
    is($r->{status}, 0, 'the next start runs') or diag $r->{err};
    is($r->{out}, "big ran\n", 'and runs the application');
    is(-s "$cache/inc/data/zeros", 96 << 20, 'the tree is complete');
    is_deeply([ glob("$cache/inc.*.partial"), grep { -e } "$cache/inc.lock" ], [], 'no lock or partial tree left');
};

done_testing;
