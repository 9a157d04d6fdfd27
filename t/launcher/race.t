# Another user who may rename what lies in the temporary folder (one open
# to all, without the sticky bit) swaps the per-user folder for one of
# their own, over and over, while the user starts a program: nothing of
# theirs may run as the user.  The attacker is a real second user made for
# the test, whose folder holds a host of the right size that leaves a mark
# when it runs; the swap is the kernel's atomic exchange of two names.  The
# same holds for KOZ under a plain perl, which follows its own copy of the
# rule: there the attacker's folder holds a module that leaves the mark,
# in the place of the copy that KOZ serves a module of an archive from.
use strict;
use warnings;
use FindBin;
use lib "$FindBin::Bin/../lib";
use Test::More;
use File::Temp ();
use POSIX ();
use Time::HiRes ();
use KOZTest qw(koz root run spew make_zip);

BAIL_OUT('build/koz is missing: run make build') unless -x koz();
plan skip_all => 'needs root, to make a second user' unless $> == 0;
plan skip_all => 'needs useradd' unless -x '/usr/sbin/useradd';
my $renameat2 = eval { require 'syscall.ph'; &SYS_renameat2 };
plan skip_all => 'no renameat2 number for this machine' unless $renameat2;

use constant { AT_FDCWD => -100, RENAME_EXCHANGE => 2 };

# Bounds of the race: what the launcher before the fix lost within a few
# dozen starts; time only bounds a slow machine, it decides nothing.
my $starts = 200;
my $seconds = 240;

my $attacker = "kozrace$$";
system('/usr/sbin/useradd', '--system', '--no-create-home', '--shell', '/usr/sbin/nologin',
       $attacker) == 0 or BAIL_OUT("useradd $attacker failed");
my (undef, undef, $uid, $gid) = getpwnam($attacker);
END { system('/usr/sbin/userdel', $attacker) if defined $uid }

my $user = getpwuid($>);
$user =~ s/[^A-Za-z0-9]/_/g;

my $top = File::Temp::tempdir('koz-race-XXXXXX', TMPDIR => 1, CLEANUP => 1);
chmod 0711, $top or die $!;
my $base = "$top/tmp";
mkdir $base or die $!;
chmod 0777, $base or die $!;    # open to all, no sticky bit
my $mark = "$top/hijacked";
my $script = spew("$top/prog.pl", 'print "ran as meant\n";');

sub start { run([ koz(), $script ], env => { TMPDIR => $base }) }

# The attacker swaps FROM and TO until told to stop or the bound passes,
# while START runs, until the mark appears.  Returns the starts made and
# those that did not run as meant.
sub race {
    my ($start, $from, $to) = @_;
    unlink $mark;
    pipe(my $stop_read, my $stop_write) or die $!;
    my $pid = fork // die "fork: $!";
    if (!$pid) {
        close $stop_write;
        POSIX::setgid($gid);
        POSIX::setuid($uid);
        POSIX::_exit(3) unless $> == $uid;
        my $deadline = time + $seconds + 60;
        my $rin = '';
        vec($rin, fileno $stop_read, 1) = 1;
        for (my $i = 0; time < $deadline; ++$i) {
            syscall($renameat2, AT_FDCWD, $from, AT_FDCWD, $to, RENAME_EXCHANGE);
            next if $i % 1000;
            last if select(my $r = $rin, undef, undef, 0);
        }
        POSIX::_exit(0);
    }
    close $stop_read;
    my ($ran, @wrong) = (0);
    my $deadline = time + $seconds;
    while ($ran < $starts and time < $deadline and !-e $mark) {
        my $r = $start->();
        ++$ran;
        push @wrong, "start $ran: status $r->{status}, out '$r->{out}', err '$r->{err}'"
            unless $r->{status} == 0 and $r->{out} eq "ran as meant\n";
    }
    close $stop_write;
    waitpid $pid, 0;
    is($? >> 8, 0, 'the attacker ran as the other user');
    # Put back as it was, whatever the last swap left.
    syscall($renameat2, AT_FDCWD, $from, AT_FDCWD, $to, RENAME_EXCHANGE) if -l "$from/.victim";
    return ($ran, @wrong);
}

# Copies the layout of the user's folder FROM into the attacker's folder
# TO, each file replaced by what FILL makes of its name and size.
sub copy_layout {
    my ($from, $to, $fill) = @_;
    mkdir $to or die $!;
    for my $cache (grep { -d } glob("$from/cache-*")) {
        my $evil_cache = "$to/" . (split m{/}, $cache)[-1];
        mkdir $evil_cache or die $!;
        opendir(my $dh, $cache) or die $!;
        for my $name (grep { -f "$cache/$_" } readdir $dh) {
            spew("$evil_cache/$name", $fill->($name, -s "$cache/$name"), 0755);
            chown $uid, $gid, "$evil_cache/$name";
        }
        chown $uid, $gid, $evil_cache;
        chmod 0755, $evil_cache;
    }
    # Tells which of the two names holds the attacker's folder.
    symlink '/', "$to/.victim";
    chown $uid, $gid, $to;
    chmod 0755, $to;
}

subtest 'a packed program' => sub {
    # One start made the folders; the attacker copies their layout.
    my $first = start();
    is($first->{out}, "ran as meant\n", 'the program runs') or diag $first->{err};
    ok(grep({ -d } glob("$base/koz-$user/cache-*")), 'a cache folder') or return;
    copy_layout("$base/koz-$user", "$base/evil", sub {
        my ($name, $size) = @_;
        my $text = "#!/bin/sh\necho >> '$mark'\nexit 0\n";
        return $text . ('#' x ($size - length $text));
    });
    my ($ran, @wrong) = race(\&start, "$base/koz-$user", "$base/evil");
    ok(!-e $mark, "none of the other user's code ran, in $ran starts")
        or diag "their host ran after " . $ran . " starts";
    is_deeply(\@wrong, [], 'every start ran the program') or diag join "\n", @wrong[0 .. ($#wrong < 4 ? $#wrong : 4)];
};

subtest 'KOZ under a plain perl' => sub {
    my $perl_base = "$top/tmp-perl";
    mkdir $perl_base or die $!;
    chmod 0777, $perl_base or die $!;
    my $archive = "$top/greet.koz";
    make_zip('lib/Greet.pm' => qq(package Greet;\nsub hi { "ran as meant\\n" }\n1;\n))->writeToFileNamed($archive);
    chmod 0644, $archive;
    my $greet = spew("$top/greet.pl", "use Greet;\nprint Greet::hi();\n", 0644);
    my $start = sub {
        run([ $^X, '-I' . root() . '/lib', "-MKOZ=$archive", $greet ], env => { TMPDIR => $perl_base });
    };
    my $first = $start->();
    is($first->{out}, "ran as meant\n", 'the program runs') or diag $first->{err};
    ok(grep({ -d } glob("$perl_base/koz-$user/cache-*")), 'a cache folder') or return;
    copy_layout("$perl_base/koz-$user", "$perl_base/evil", sub {
        my ($name) = @_;
        return $name =~ /\.pm\z/ ? qq(package Greet;\nopen my \$fh, '>>', '$mark';\nsub hi { "ran as meant\\n" }\n1;\n) : '';
    });
    my ($ran, @wrong) = race($start, "$perl_base/koz-$user", "$perl_base/evil");
    ok(!-e $mark, "none of the other user's code ran, in $ran starts")
        or diag "their module ran after " . $ran . " starts";
    is_deeply(\@wrong, [], 'every start ran the program') or diag join "\n", @wrong[0 .. ($#wrong < 4 ? $#wrong : 4)];
};

done_testing();
