# The private directory: a second start writes nothing, a cleaning run
# leaves nothing, the inc directory is extracted once under its lock; the
# archive runtime's read_file and nested archives.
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

subtest 'a stale inc lock delays but does not stop extraction' => sub {
    my $other = "$dir/locked";
    mkdir $other, 0700;
    my $copy = "$other/app";
    system('cp', $app, $copy) == 0 or die;
    my $cache = "$other/koz-$user/cache-" . Digest::SHA->new(1)->addfile($copy)->hexdigest;
    system('mkdir', '-p', '-m', '0700', "$cache/inc.lock") == 0 or die;
    chmod 0700, "$other/koz-$user";

    my $r = run([ $copy ], env => { TMPDIR => $other });
    is($r->{status}, 0, 'runs') or diag $r->{err};
    like($r->{out}, qr/^outer outer$/m, 'application ran');
    ok(-d "$cache/inc/lib", 'inc directory extracted anyway');
    ok(-d "$cache/inc.lock", "someone else's lock is left alone");
};

done_testing;
