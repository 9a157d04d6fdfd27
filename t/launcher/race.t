# Another user who may rename what lies in the temporary folder (one open
# to all, without the sticky bit) swaps the per-user folder for one of
# their own, over and over, while the user starts a program: nothing of
# theirs may run as the user.  The attacker is a real second user made for
# the test, whose folder holds a host of the right size that leaves a mark
# when it runs; the swap is the kernel's atomic exchange of two names.
use strict;
use warnings;
use FindBin;
use lib "$FindBin::Bin/../lib";
use Test::More;
use File::Temp ();
use POSIX ();
use Time::HiRes ();
use KOZTest qw(koz run spew);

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

# One start made the folders; the attacker copies their layout.
my $first = start();
is($first->{out}, "ran as meant\n", 'the program runs') or diag $first->{err};
my ($cache) = grep { -d } glob("$base/koz-$user/cache-*");
ok($cache, 'a cache folder') or BAIL_OUT('no cache folder to copy');
my $evil = "$base/evil";
mkdir $evil or die $!;
my $evil_cache = "$evil/" . (split m{/}, $cache)[-1];
mkdir $evil_cache or die $!;
opendir(my $dh, $cache) or die $!;
for my $name (grep { -f "$cache/$_" } readdir $dh) {
    my $size = -s "$cache/$name";
    my $text = "#!/bin/sh\necho >> '$mark'\nexit 0\n";
    spew("$evil_cache/$name", $text . ('#' x ($size - length $text)), 0755);
    chown $uid, $gid, "$evil_cache/$name";
}
chown $uid, $gid, $evil, $evil_cache;
chmod 0755, $evil, $evil_cache;

# The attacker swaps the two names until told to stop or the bound passes.
pipe(my $stop_read, my $stop_write) or die $!;
my $pid = fork // die "fork: $!";
if (!$pid) {
    close $stop_write;
    POSIX::setgid($gid);
    POSIX::setuid($uid);
    POSIX::_exit(3) unless $> == $uid;
    my ($from, $to) = ("$base/koz-$user", $evil);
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
    my $r = start();
    ++$ran;
    push @wrong, "start $ran: status $r->{status}, out '$r->{out}', err '$r->{err}'"
        unless $r->{status} == 0 and $r->{out} eq "ran as meant\n";
}
close $stop_write;
waitpid $pid, 0;
is($? >> 8, 0, 'the attacker ran as the other user');

ok(!-e $mark, "none of the other user's code ran, in $ran starts")
    or diag "their host ran after " . $ran . " starts";
is_deeply(\@wrong, [], 'every start ran the program') or diag join "\n", @wrong[0 .. ($#wrong < 4 ? $#wrong : 4)];

done_testing();
