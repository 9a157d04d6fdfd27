# Signals: while the launcher waits, every signal sent to it that can be
# caught reaches the host; when the host ends by a signal the launcher cleans
# up and then ends by the same signal.  Signals the launcher was started with
# ignored stay ignored; a stop request stops both; a launcher killed outright
# takes the host with it.
use strict;
use warnings;
use FindBin;
use lib "$FindBin::Bin/../lib";
use Test::More;
use File::Temp ();
use POSIX ();
use Config;
use KOZTest qw(koz spew slurp);

BAIL_OUT('build/koz is missing: run make build') unless -x koz();

my $user = getpwuid($>);
$user =~ s/[^A-Za-z0-9]/_/g;

sub fresh_base { File::Temp::tempdir('koz-launcher-XXXXXX', TMPDIR => 1, CLEANUP => 1) }

my $script_dir = fresh_base();
# Reports its process number and private directory, then waits to be
# signalled (or signals itself when asked).
my $script = spew("$script_dir/wait.pl", <<'EOF');
my ($ready, $mode, $signal) = @ARGV;
$SIG{$signal} = sub { exit 5 } if $mode eq 'handle';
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
    my ($base, $mode, $signal, $ignore, %env) = @_;
    my $ready = "$base/ready";
    my $program = koz();
    my $pid = fork // die "fork: $!";
    if (!$pid) {
        delete $ENV{$_} for grep { /^KOZ_/ } keys %ENV;
        @ENV{ keys %env } = values %env;
        $ENV{TMPDIR} = $base;
        open STDOUT, '>', '/dev/null';
        # No core files from the signals that leave them.
        $SIG{$ignore} = 'IGNORE' if $ignore;
        # A group of its own, with its parent outside: the kernel ignores
        # stop requests in a group that no shell could continue.
        POSIX::setpgid(0, 0);
        { no warnings 'exec'; exec '/bin/sh', '-c', 'ulimit -c 0; exec "$@"', 'sh', $program, $script, $ready, $mode, $signal // ''; }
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

# A process that has ended, whether or not anyone has reaped it yet.
sub ended {
    my ($pid) = @_;
    open(my $fh, '<', "/proc/$pid/stat") or return 1;
    my ($state) = <$fh> =~ /\)\s+(\S)/;
    return defined $state && $state eq 'Z';
}

sub wait_until_ended {
    my ($pid) = @_;
    for (1 .. 100) {
        return 1 if ended($pid);
        select undef, undef, undef, 0.05;
    }
    return 0;
}

my %signal_number;
@signal_number{ split ' ', $Config{sig_name} } = split ' ', $Config{sig_num};
sub signal_number { $signal_number{ $_[0] } // die "no signal $_[0]" }

my @cases = (
    # signal, host mode, signal ignored from the start, cleaning, expected launcher end
    [ 'TERM', 'wait',    undef,  1, { signal => 'TERM' } ],
    [ 'INT',  'wait',    undef,  0, { signal => 'INT' } ],
    [ 'HUP',  'wait',    undef,  1, { signal => 'HUP' } ],
    [ 'QUIT', 'wait',    undef,  1, { signal => 'QUIT' } ],
    [ 'USR1', 'wait',    undef,  1, { signal => 'USR1' } ],
    [ 'USR2', 'wait',    undef,  0, { signal => 'USR2' } ],
    [ 'ALRM', 'wait',    undef,  1, { signal => 'ALRM' } ],
    [ 'PIPE', 'wait',    undef,  1, { signal => 'PIPE' } ],
    [ 'SEGV', 'wait',    undef,  1, { signal => 'SEGV' } ],
    [ 'RTMIN', 'wait',   undef,  1, { signal => 'RTMIN' } ],
    [ 'TERM', 'handle',  undef,  1, { status => 5 } ],
    [ 'USR1', 'handle',  undef,  1, { status => 5 } ],
    [ 'WINCH', 'handle', undef,  1, { status => 5 } ],
    [ 'USR1', 'wait',    'USR1', 1, { signal => 'TERM', then => 'TERM' } ],
    [ undef,  'suicide', undef,  1, { signal => 'KILL' } ],
);
for my $case (@cases) {
    my ($signal, $mode, $ignore, $clean, $expect) = @$case;
    my $label = ($signal ? "SIG$signal to the launcher" : 'host killed') . ", $mode, "
              . ($ignore ? "SIG$ignore ignored, " : '') . ($clean ? 'cleaning' : 'keeping');
    subtest $label => sub {
        my $base = fresh_base();
        my ($pid, $host_pid, $temp) =
            start($base, $mode, $signal, $ignore, $clean ? (KOZ_GLOBAL_CLEAN => 1) : ());
        ok($host_pid, 'host reported in') or do { kill 'KILL', $pid; finish($pid); return };
        if ($signal) {
            kill signal_number($signal), $pid;
        }
        if ($expect->{then}) {
            select undef, undef, undef, 0.3;
            ok(!ended($host_pid), "the ignored signal left the host running");
            kill $expect->{then}, $pid;
        }
        my $wait = finish($pid);
        if ($expect->{signal}) {
            is($wait & 127, signal_number($expect->{signal}), "launcher ended by SIG$expect->{signal}");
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

# With nothing to do after the run, the host runs in the launcher's own
# process; a cleaning run keeps a launcher that waits to remove the folder.
subtest 'the host takes the launcher\'s place unless the folder goes afterwards' => sub {
    for my $clean (0, 1) {
        my ($pid, $host_pid) = start(fresh_base(), 'wait', undef, undef, $clean ? (KOZ_GLOBAL_CLEAN => 1) : ());
        ok($host_pid, 'host reported in') or do { kill 'KILL', $pid; finish($pid); next };
        if ($clean) {
            isnt($host_pid, $pid, 'a cleaning run\'s host is a process of its own');
        } else {
            is($host_pid, $pid, 'the host is the process that was started');
        }
        kill 'TERM', $pid;
        is(finish($pid) & 127, signal_number('TERM'), 'and it ends by the signal sent to it');
    }
};

subtest 'SIGKILL to the launcher ends the host' => sub {
    my $base = fresh_base();
    my ($pid, $host_pid) = start($base, 'wait');
    ok($host_pid, 'host reported in') or do { kill 'KILL', $pid; finish($pid); return };
    kill 'KILL', $pid;
    finish($pid);
    ok(wait_until_ended($host_pid), 'host ended with the launcher') or kill 'KILL', $host_pid;
};

subtest 'a stop request stops launcher and host; continuing resumes both' => sub {
    my $base = fresh_base();
    my ($pid, $host_pid) = start($base, 'wait');
    ok($host_pid, 'host reported in') or do { kill 'KILL', $pid; finish($pid); return };
    kill 'TSTP', $pid;
    # $? holds no stop status; the native one does.
    my $stopped = waitpid($pid, POSIX::WUNTRACED()) == $pid
               && POSIX::WIFSTOPPED(${^CHILD_ERROR_NATIVE});
    ok($stopped, 'launcher stopped');
    my $host_state = sub {
        open(my $fh, '<', "/proc/$host_pid/stat") or return '';
        my ($state) = <$fh> =~ /\)\s+(\S)/;
        return $state;
    };
    my $state = '';
    for (1 .. 50) { last if ($state = $host_state->()) eq 'T'; select undef, undef, undef, 0.05 }
    is($state, 'T', 'host stopped');
    kill 'CONT', $pid;
    for (1 .. 50) { last if ($state = $host_state->()) ne 'T'; select undef, undef, undef, 0.05 }
    isnt($state, 'T', 'host running again');
    kill 'TERM', $pid;
    is(finish($pid) & 127, signal_number('TERM'), 'launcher still forwards afterwards');
};
done_testing;
