# Files that a user's programs have in common (the host with its
# interpreter, the carried C library, extension libraries of the same
# content) are kept once per user and linked into each program's cache
# directory; a program whose cache directory goes away leaves the others
# running; a cleaning run shares nothing and leaves nothing.
use strict;
use warnings;
use FindBin;
use lib "$FindBin::Bin/../lib";
use Test::More;
use Config;
use File::Find ();
use File::Path ();
use KOZTest qw(koz scratch run pack_app slurp);

BAIL_OUT('build/koz is missing: run make build') unless -x koz();

my $dir = scratch();
my $user = getpwuid($>);

# An extension library that lives only in the archive.
my %md5;
{
    require Digest::MD5;
    my ($so) = grep { -f } map { "$_/auto/Digest/MD5/MD5.$Config{dlext}" } @INC;
    %md5 = ('lib/Digest/MD5.pm' => slurp($INC{'Digest/MD5.pm'}),
            "lib/auto/Digest/MD5/MD5.$Config{dlext}" => slurp($so));
}
my $main = "use List::Util (); use Digest::MD5 (); print Digest::MD5::md5_hex('%s'), qq(\\n);\n";
my @apps = map { pack_app("$dir/app$_", [ 'script/main.pl' => sprintf($main, $_), %md5 ]) } 1, 2;

# inode => names, for every file below the per-user directory.
sub inodes {
    my ($top) = @_;
    my %names;
    File::Find::find({ no_chdir => 1, wanted => sub {
        my @st = lstat $_;
        push @{ $names{ $st[1] } }, substr($_, length($top) + 1) if -f _;
    } }, $top) if -d $top;
    return \%names;
}

subtest 'two programs share what they have in common' => sub {
    my $tmp = "$dir/both";
    mkdir $tmp, 0700;
    for my $app (@apps) {
        my $r = run([ $app ], env => { TMPDIR => $tmp });
        is($r->{status}, 0, 'runs') or diag $r->{err};
    }
    my $userdir = "$tmp/koz-$user";
    my @caches = glob("$userdir/cache-*");
    is(scalar @caches, 2, 'a cache directory each');
    is((lstat "$userdir/shared")[2] & 07777, 0700, 'the shared directory is private');

    my %inode_of = map { my $i = $_; map { ($_ => $i) } @{ inodes($userdir)->{$i} } } keys %{ inodes($userdir) };
    my ($cache1, $cache2) = map { substr($_, length($userdir) + 1) } @caches;
    ok(exists $inode_of{"$cache1/libc/libc.so.6"}, 'the C library is in the cache directory') or return;
    is($inode_of{"$cache2/libc/libc.so.6"}, $inode_of{"$cache1/libc/libc.so.6"}, 'one C library for both');
    ok(!(grep { m{/libperl} } keys %inode_of), 'no interpreter library: the host is the interpreter');
    is($inode_of{"$cache2/app2"}, $inode_of{"$cache1/app1"}, 'one host for both, under each program\'s name');
    my @libraries = grep { m{^\Q$cache1\E/[0-9a-f]{8}\.so\z} } keys %inode_of;
    ok(scalar @libraries >= 2, 'extension libraries from the records and from the archive') or diag explain \%inode_of;
    for my $library (@libraries) {
        (my $other = $library) =~ s/^\Q$cache1\E/$cache2/;
        is($inode_of{$other}, $inode_of{$library}, "$library shared");
        ok((grep { m{^shared/} && $inode_of{$_} == $inode_of{$library} } keys %inode_of), 'through the shared copy');
    }

    File::Path::rmtree("$userdir/$cache1");
    my $r = run([ $apps[1] ], env => { TMPDIR => $tmp });
    is($r->{status}, 0, 'the other program runs after one cache directory is gone') or diag $r->{err};
    like($r->{out}, qr/^[0-9a-f]{32}$/m, 'with its extension library');
    $r = run([ $apps[0] ], env => { TMPDIR => $tmp });
    is($r->{status}, 0, 'and the first program starts again') or diag $r->{err};
};

subtest 'a cleaning run shares nothing and leaves nothing' => sub {
    my $tmp = "$dir/clean";
    mkdir $tmp, 0700;
    my $r = run([ $apps[0] ], env => { TMPDIR => $tmp, KOZ_GLOBAL_CLEAN => 1 });
    is($r->{status}, 0, 'runs') or diag $r->{err};
    is_deeply([ glob("$tmp/*") ], [], 'nothing left');
};

subtest 'a directory named by the user shares nothing' => sub {
    my $tmp = "$dir/named";
    mkdir $tmp, 0700;
    mkdir "$tmp/koz-x", 0700;
    my $r = run([ $apps[0] ], env => { KOZ_GLOBAL_TEMP => "$tmp/koz-x/cache-mine" });
    is($r->{status}, 0, 'runs') or diag $r->{err};
    ok(!-e "$tmp/koz-x/shared", 'no shared directory beside it');
};

done_testing;
