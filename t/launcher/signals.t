# Signals: while the launcher waits, SIGINT, SIGTERM, SIGHUP and SIGQUIT
# sent to it reach the host; when the host ends by a signal the launcher
# cleans up and then ends by the same signal.
use strict;
use warnings;
use FindBin;
use lib "$FindBin::Bin/../lib";
use Test::More;
use File::Temp ();
use POSIX ();
use KOZTest qw(koz spew slurp);

BAIL_OUT('build/koz is missing: run make build') unless -x koz();

my $user = getpwuid($>);
$user =~ s/[^A-Za-z0-9]/_/g;

sub fresh_base { File::Temp::tempdir('koz-launcher-XXXXXX', TMPDIR => 1, CLEANUP => 1) }

my $script_dir = fresh_base();
# Reports its process number and private directory, then waits to be
# signalled (or signals itself when asked).
my $script = spew("$script_dir/wait.pl", <<'EOF');
my ($ready, $mode) = @ARGV;
$SIG{TERM} = sub { exit 5 } if $mode eq 'handle';
open my $fh, '>', "$ready.tmp" or die $!;
print $fh "$$\n$ENV{KOZ_TEMP}\n";
close $fh;
rename "$ready.tmp", $ready or die $!;
kill 'KILL', $$ if $mode eq 'suicide';
sleep 1 for 1 .. 30;
exit 9;
EOF

# Starts the launcher in the background; returns its pid once the host has
# reported in, with the host's pid and private directory.
sub start {
    my ($base, $mode, %env) = @_;
    my $ready = "$base/ready";
    my $program = koz();
    my $pid = fork // die "fork: $!";
    if (!$pid) {
        delete $ENV{$_} for grep { /^KOZ_/ } keys %ENV;
        @ENV{ keys %env } = values %env;
        $ENV{TMPDIR} = $base;
        open STDOUT, '>', '/dev/null';
        # No core files from the signals that leave them.
        { no warnings 'exec'; exec '/bin/sh', '-c', 'ulimit -c 0; exec "$@"', 'sh', $program, $script, $ready, $mode; }
        POSIX::_exit(127);
    }
    for (1 .. 600) {
        last if -e $ready;
        last if waitpid($pid, POSIX::WNOHANG()) == $pid;
        select undef, undef, undef, 0.1;
    }
    my ($host_pid, $temp) = -e $ready ? split(/\n/, slurp($ready)) : (0, '');
    return ($pid, $host_pid, $temp);
}

sub finish {
    my ($pid) = @_;
    waitpid($pid, 0);
    return $?;
}

my @cases = (
    # signal, mode, cleaning, expected launcher end
    [ 'TERM', 'wait',    1, { signal => 'TERM' } ],
    [ 'INT',  'wait',    0, { signal => 'INT' } ],
    [ 'HUP',  'wait',    1, { signal => 'HUP' } ],
    [ 'QUIT', 'wait',    1, { signal => 'QUIT' } ],
    [ 'TERM', 'handle',  1, { status => 5 } ],
    [ undef,  'suicide', 1, { signal => 'KILL' } ],
);
for my $case (@cases) {
    my ($signal, $mode, $clean, $expect) = @$case;
    my $label = ($signal ? "SIG$signal to the launcher" : 'host killed') . ", $mode, "
              . ($clean ? 'cleaning' : 'keeping');
    subtest $label => sub {
        my $base = fresh_base();
        my ($pid, $host_pid, $temp) = start($base, $mode, $clean ? (KOZ_GLOBAL_CLEAN => 1) : ());
        ok($host_pid, 'host reported in') or do { kill 'KILL', $pid; finish($pid); return };
        kill $signal, $pid if $signal;
        my $wait = finish($pid);
        if ($expect->{signal}) {
            my $number = POSIX->can("SIG$expect->{signal}")->();
            is($wait & 127, $number, "launcher ended by SIG$expect->{signal}");
        } else {
            is($wait & 127, 0, 'launcher exited');
            is($wait >> 8, $expect->{status}, "status $expect->{status}");
        }
        ok(!kill(0, $host_pid), 'host is gone') or kill 'KILL', $host_pid;
        if ($clean) {
            ok(!-e $temp && !-e "$base/koz-$user", 'private directory removed');
        } else {
            ok(-f "$temp/koz", 'cache directory kept');
        }
    };
}

done_testing;
