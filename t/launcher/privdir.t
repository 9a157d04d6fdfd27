# Where the launcher puts its files, and what it refuses: a directory given
# by KOZ_GLOBAL_TEMP is used as it is; a per-user or private directory that
# is a link, belongs to someone else or can be written by others is never
# used; a directory that cannot be made stops the start with status 2.
use strict;
use warnings;
use FindBin;
use lib "$FindBin::Bin/../lib";
use Test::More;
use File::Copy ();
use File::Temp ();
use KOZTest qw(koz run spew);

BAIL_OUT('build/koz is missing: run make build') unless -x koz();

my $user = getpwuid($>);
$user =~ s/[^A-Za-z0-9]/_/g;
my $nobody = getpwnam('nobody');

sub fresh_base { File::Temp::tempdir('koz-launcher-XXXXXX', TMPDIR => 1, CLEANUP => 1) }

my $script_dir = fresh_base();
my $script = spew("$script_dir/temp.pl", 'print "$ENV{KOZ_TEMP}\n";');

subtest 'KOZ_GLOBAL_TEMP is used as it is and kept' => sub {
    my $base = fresh_base();
    my $given = "$base/given";
    my $r = run([ koz(), $script ], env => { KOZ_GLOBAL_TEMP => $given, KOZ_GLOBAL_CLEAN => 1 });
    is($r->{status}, 0, 'status') or diag $r->{err};
    is($r->{out}, "$given\n", 'KOZ_TEMP is the given directory');
    is((lstat $given)[2] & 07777, 0700, 'created private');
    ok(-f "$given/koz", 'host written there');
    ok(-d $given, 'not removed: its parent is no koz- directory');
};

subtest 'a directory under a missing parent stops the start' => sub {
    my $base = fresh_base();
    my $given = "$base/missing/private";
    my $r = run([ koz(), $script ], env => { KOZ_GLOBAL_TEMP => $given });
    is($r->{status}, 2, 'status 2');
    like($r->{err}, qr{\A\S*koz: creation of private temporary subdirectory \Q$given\E failed - aborting with 2\.\n\z},
         'one line naming the directory and the error');
    is($r->{out}, '', 'the application did not run');
};

# Each case prepares PATH (the directory to be refused) in a fresh base.
my @unsafe = (
    [ 'per-user directory is a symbolic link', 'user',
      sub { mkdir "$_[0]-elsewhere", 0700; symlink "$_[0]-elsewhere", $_[0] or die $! },
      qr/is unsafe \(a symbolic link\)/ ],
    [ 'per-user directory owned by another user', 'user',
      sub { mkdir $_[0], 0700; chown $nobody, -1, $_[0] or die $! },
      qr/is unsafe \(owned by user $nobody, not by user $>\)/ ],
    [ 'per-user directory writable by others', 'user',
      sub { mkdir $_[0]; chmod 0777, $_[0] },
      qr/is unsafe \(writable by group or others\)/ ],
    [ 'per-user directory is a file', 'user',
      sub { spew($_[0], 'x') },
      qr/is unsafe \(not a directory\)/ ],
    [ 'given directory is a symbolic link', 'given',
      sub { mkdir "$_[0]-elsewhere", 0700; symlink "$_[0]-elsewhere", $_[0] or die $! },
      qr/is unsafe \(a symbolic link\)/ ],
    [ 'given directory writable by the group', 'given',
      sub { mkdir $_[0]; chmod 0770, $_[0] },
      qr/is unsafe \(writable by group or others\)/ ],
);
for my $case (@unsafe) {
    my ($label, $kind, $prepare, $problem) = @$case;
    subtest $label => sub {
        my $base = fresh_base();
        my $path = $kind eq 'user' ? "$base/koz-$user" : "$base/given";
        $prepare->($path);
        my %env = (TMPDIR => $base);
        $env{KOZ_GLOBAL_TEMP} = $path if $kind eq 'given';
        my $r = run([ koz(), $script ], env => \%env);
        is($r->{status}, 2, 'status 2');
        like($r->{err}, qr{\A\S*koz: temporary directory \Q$path\E $problem - aborting\.\n\z},
             'one line naming the directory and the problem');
        is($r->{out}, '', 'the application did not run');
        my @written = grep { !/-elsewhere\z/ } glob("$path/* $path-elsewhere/*");
        is_deeply(\@written, [], 'nothing written into it');
    };
}

subtest 'a program path longer than the path buffer' => sub {
    my $base = fresh_base();
    my $dir = $base;
    while (length $dir < 1100) {
        $dir .= '/' . ('d' x 200);
        mkdir $dir or die "$dir: $!";
    }
    my $program = "$dir/long-koz";
    File::Copy::copy(koz(), $program) or die $!;
    chmod 0755, $program;
    my $r = run([ $program, $script ], env => { TMPDIR => $base });
    is($r->{status}, 0, 'status') or diag $r->{err};
    like($r->{out}, qr{\A\Q$base\E/koz-\Q$user\E/cache-[0-9a-f]{40}\n\z}, 'cache directory by content');
    (my $cache = $r->{out}) =~ s/\n\z//;
    ok(-f "$cache/long-koz", 'host written under the long program\'s name');
};

done_testing;
