# Where the launcher puts its files, and what it refuses: a directory given
# by KOZ_GLOBAL_TEMP is used as it is; a per-user or private directory that
# is a link, belongs to someone else or is open to others is never used (the
# run works in a fresh directory of its own instead); a given directory that
# cannot be made or is not private stops the start with status 2.
use strict;
use warnings;
use FindBin;
use lib "$FindBin::Bin/../lib";
use Test::More;
use File::Basename ();
use File::Copy ();
use File::Find ();
use File::Temp ();
use POSIX ();
use KOZTest qw(koz run spew);

BAIL_OUT('build/koz is missing: run make build') unless -x koz();

my $user = getpwuid($>);
$user =~ s/[^A-Za-z0-9]/_/g;
my $nobody = getpwnam('nobody');

sub fresh_base { File::Temp::tempdir('koz-launcher-XXXXXX', TMPDIR => 1, CLEANUP => 1) }

sub sha1_of {
    my ($file) = @_;
    my ($sum) = split ' ', `sha1sum '$file'`;
    return $sum;
}

# Every path below DIR with its type, mode and owner.
sub listing {
    my ($dir) = @_;
    my @found;
    File::Find::find({ no_chdir => 1, wanted => sub {
        my @st = lstat $_;
        push @found, sprintf('%s %o %d', $_, $st[2], $st[4]);
    } }, $dir);
    return sort @found;
}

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
    like($r->{err}, qr{\A\S*koz: error creating directory '\Q$given\E': No such file or directory\n\z},
         'one line naming the directory and the error');
    is($r->{out}, '', 'the application did not run');
};

# The carried dynamic loader takes its search path as a list split at ':'
# and ';': a folder named with one of those would send it to the machine's
# C library, so the start stops instead.
subtest 'a folder whose path the loader cannot search stops the start' => sub {
    for my $char (':', ';') {
        my $base = fresh_base() . "/a${char}b";
        mkdir $base or die "$base: $!";
        my $r = run([ koz(), $script ], env => { TMPDIR => $base });
        is($r->{status}, 2, "'$char': status 2");
        like($r->{err}, qr{\A\S*koz: error using directory '\Q$base\E/koz-\w+/cache-[0-9a-f]{40}': the dynamic loader cannot search a folder whose path holds ':' or ';' \(set TMPDIR to another folder\)\n\z},
             "'$char': one line naming the folder and what to do");
        is($r->{out}, '', "'$char': the application did not run");
    }
};

my $nobody_owns = "it is owned by user $nobody, not by user $>";

# A directory that anyone can make first must not stop the user's programs:
# each case prepares PATH (the per-user or cache directory) in a fresh base;
# the run then works in a fresh per-user directory, removed after it, and
# leaves the refused one as it was.
my @refused = (
    [ 'per-user directory is a symbolic link', 'user',
      sub { mkdir "$_[0]-elsewhere", 0700; symlink "$_[0]-elsewhere", $_[0] or die $! },
      'it is a symbolic link' ],
    [ 'per-user directory owned by another user', 'user',
      sub { mkdir $_[0], 0700; chown $nobody, -1, $_[0] or die $! },
      $nobody_owns ],
    [ 'per-user directory writable by others', 'user',
      sub { mkdir $_[0]; chmod 0777, $_[0] },
      'it is open to group or others (mode 0777)' ],
    [ 'per-user directory readable by others', 'user',
      sub { mkdir $_[0]; chmod 0755, $_[0] },
      'it is open to group or others (mode 0755)' ],
    [ 'per-user directory is a file', 'user',
      sub { spew($_[0], 'x') },
      'it is not a directory' ],
    [ 'cache directory readable by others', 'cache',
      sub { mkdir File::Basename::dirname($_[0]), 0700; mkdir $_[0]; chmod 0755, $_[0] },
      'it is open to group or others (mode 0755)' ],
    [ 'cache directory is a symbolic link', 'cache',
      sub { mkdir File::Basename::dirname($_[0]), 0700; mkdir "$_[0]-elsewhere", 0700;
            symlink "$_[0]-elsewhere", $_[0] or die $! },
      'it is a symbolic link' ],
);
for my $case (@refused) {
    my ($label, $kind, $prepare, $problem) = @$case;
    subtest $label => sub {
        my $base = fresh_base();
        my $user_dir = "$base/koz-$user";
        my $path = $kind eq 'user' ? $user_dir : "$user_dir/cache-" . sha1_of(koz());
        $prepare->($path);
        my @before = listing($base);
        for my $round (1, 2) {
            my $r = run([ koz(), $script ], env => { TMPDIR => $base });
            is($r->{status}, 0, "run $round: status") or diag $r->{err};
            my ($used) = $r->{out} =~ /\A(.*)\n\z/;
            $used //= '';
            like($used, qr{\A\Q$user_dir\E\.[A-Za-z0-9]{6}/temp-[0-9]+\z},
                 "run $round: a fresh directory of its own");
            is($r->{err}, "${\ koz()}: warning: not using directory '$path' ($problem); "
                        . "working in '$used'\n", "run $round: one warning line");
            ok(length $used && !-e File::Basename::dirname($used),
               "run $round: removed after the run");
        }
        # The per-user directory, private in fact, may get the copies that
        # every start shares, placed while the program file is read.
        my @after = grep { !m{^\Q$user_dir\E/shared(?:/| )} } listing($base);
        is_deeply(\@after, \@before, 'the refused directory left as it was');
    };
}

# A directory named by the user is not replaced: the start stops.
my @unsafe_given = (
    [ 'given directory is a symbolic link',
      sub { mkdir "$_[0]-elsewhere", 0700; symlink "$_[0]-elsewhere", $_[0] or die $! },
      'it is a symbolic link' ],
    [ 'given directory writable by the group',
      sub { mkdir $_[0]; chmod 0770, $_[0] },
      'it is open to group or others (mode 0770)' ],
    [ 'given directory readable by others',
      sub { mkdir $_[0]; chmod 0755, $_[0] },
      'it is open to group or others (mode 0755)' ],
);
for my $case (@unsafe_given) {
    my ($label, $prepare, $problem) = @$case;
    subtest $label => sub {
        my $base = fresh_base();
        my $path = "$base/given";
        $prepare->($path);
        my $r = run([ koz(), $script ], env => { TMPDIR => $base, KOZ_GLOBAL_TEMP => $path });
        is($r->{status}, 2, 'status 2');
        like($r->{err}, qr{\A\S*koz: error using directory '\Q$path\E': \Q$problem\E\n\z},
             'one line naming the directory and the problem');
        is($r->{out}, '', 'the application did not run');
        my @written = grep { !/-elsewhere\z/ } glob("$path/* $path-elsewhere/*");
        is_deeply(\@written, [], 'nothing written into it');
    };
}

# A cleaning run removes its per-user directory once that is empty, which
# can happen while another start sits between making that directory and
# making its own below it.
subtest 'the per-user directory removed by a concurrent cleaning run' => sub {
    my $base = fresh_base();
    my $user_dir = "$base/koz-$user";
    my $remover = fork // die "fork: $!";
    if (!$remover) {
        # Bounded, should the test die before it stops the remover.
        my $until = time + 300;
        rmdir $user_dir while time < $until;
        POSIX::_exit(0);
    }
    my @failed;
    for my $round (1 .. 30) {
        my $r = run([ koz(), $script ], env => { TMPDIR => $base, KOZ_GLOBAL_CLEAN => 1 });
        push @failed, "$round: $r->{err}" if $r->{status} != 0;
    }
    kill 'KILL', $remover;
    waitpid $remover, 0;
    is_deeply(\@failed, [], 'every start ran');
};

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
