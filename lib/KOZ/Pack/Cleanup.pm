package KOZ::Pack::Cleanup;

# An interrupted kozpack leaves nothing behind: on SIGINT, SIGTERM or
# SIGHUP it stops the processes it started (the compile check, the run of
# -x, the loader's output mode), removes its work folders in TMPDIR and
# the partial output, and then ends by the same signal, so that whoever
# started it sees why it stopped.  The handler does the work itself
# rather than die: a die would be caught by any eval that happens to be
# running, and the work would go on.
#
# A kozpack killed outright (SIGKILL) runs no handler: its children die
# with it (the kernel sends them SIGKILL when it ends), and its work
# folders and partial output, named with its process number, are removed
# by the next kozpack that finds that process gone.

use strict;
use warnings;
use File::Path ();
use File::Temp ();
use POSIX ();

our $VERSION = '0.85';

my %children;    # pid => 1, of the processes running now
my %files;       # path => 1, to remove if interrupted

sub install {
    for my $signal (qw(INT TERM HUP)) {
        $SIG{$signal} = sub { _interrupted($signal) };
    }
}

sub child_started { $children{ $_[0] } = 1 }
sub child_ended   { delete $children{ $_[0] } }
sub remove_file   { $files{ $_[0] } = 1 }
sub keep_file     { delete $files{ $_[0] } }

# prctl(PR_SET_PDEATHSIG, ...): the system call's number on x86-64 Linux.
sub _SYS_prctl ()        { 157 }
sub _PR_SET_PDEATHSIG () { 1 }

# Starts COMMAND (with SETUP run in the child first) and waits for it;
# returns the wait status.
sub run {
    my ($command, $setup) = @_;
    my $parent = $$;
    my $pid = fork // die "cannot fork: $!\n";
    if (!$pid) {
        $SIG{$_} = 'DEFAULT' for qw(INT TERM HUP);
        # The child goes when kozpack goes, however it goes; kozpack may
        # have gone already, before the child asked.
        syscall(_SYS_prctl(), _PR_SET_PDEATHSIG(), POSIX::SIGKILL());
        POSIX::_exit(128 + POSIX::SIGKILL()) if getppid() != $parent;
        $setup->() if $setup;
        { no warnings 'exec'; exec { $command->[0] } @$command; }
        POSIX::_exit(127);
    }
    child_started($pid);
    my $done;
    do { $done = waitpid $pid, 0 } until $done == $pid or $done == -1;
    my $status = $?;
    child_ended($pid);
    return $status;
}

# A name for a work folder or a partial output: it carries this process's
# number, so that a later kozpack can tell when its owner is gone.
sub template { my ($prefix) = @_; return "$prefix-$$-XXXXXX" }

# Removes what earlier kozpack runs, killed without a chance to clean up,
# left in DIRS: folders kozpack-PID-XXXXXX and files .kozpack-PID-XXXXXX of
# this user whose process is gone.
sub remove_leftovers {
    my (@dirs) = @_;
    my %seen;
    for my $dir (grep { defined and !$seen{$_}++ } @dirs) {
        opendir(my $dh, $dir) or next;
        for my $entry (readdir $dh) {
            my ($hidden, $pid) = $entry =~ /^(\.?)kozpack-(\d+)-\w{6}\z/ or next;
            next if $pid == $$ or _alive($pid);
            my $path = "$dir/$entry";
            my @st = lstat $path or next;
            next unless $st[4] == $>;
            if ($hidden and -f _) {
                unlink $path;
            }
            elsif (!$hidden and -d _) {
                File::Path::remove_tree($path, { safe => 1 });
            }
        }
    }
}

sub _alive {
    my ($pid) = @_;
    return 1 if kill 0, $pid;
    return $! != POSIX::ESRCH();
}

sub _interrupted {
    my ($signal) = @_;
    $SIG{$_} = 'IGNORE' for qw(INT TERM HUP);
    my @pids = keys %children;
    kill 'TERM', @pids;
    # A child that will not end on TERM is killed, after two seconds.
    for (1 .. 20) {
        @pids = grep { waitpid($_, POSIX::WNOHANG()) == 0 } @pids;
        last unless @pids;
        select undef, undef, undef, 0.1;
    }
    if (@pids) {
        kill 'KILL', @pids;
        waitpid $_, 0 for @pids;
    }
    unlink $_ for keys %files;
    File::Temp::cleanup();
    # Perl holds the signal back while its handler runs: let it through.
    my $number = { INT => POSIX::SIGINT(), TERM => POSIX::SIGTERM(), HUP => POSIX::SIGHUP() }->{$signal};
    $SIG{$signal} = 'DEFAULT';
    kill $signal, $$;
    POSIX::sigprocmask(POSIX::SIG_UNBLOCK(), POSIX::SigSet->new($number));
    # Where the signal cannot end the process, the status says which.
    POSIX::_exit(128 + $number);
}

1;

__END__

=head1 NAME

KOZ::Pack::Cleanup - leave nothing behind when kozpack is interrupted

=head1 SYNOPSIS

    KOZ::Pack::Cleanup::install();
    my $status = KOZ::Pack::Cleanup::run([ $^X, '-c', $script ], sub { ... });
    KOZ::Pack::Cleanup::remove_file($partial);

=head1 DESCRIPTION

Used by L<kozpack>.  After C<install>, SIGINT, SIGTERM and SIGHUP stop
every child started with C<run>, remove the work folders that
L<File::Temp> made with C<CLEANUP> and the files named with
C<remove_file>, and end kozpack by the same signal.  A child started with
C<run> is killed when kozpack ends, also when kozpack is killed.

=head2 template, remove_leftovers

    my $work = File::Temp::tempdir(KOZ::Pack::Cleanup::template('kozpack'), TMPDIR => 1, CLEANUP => 1);
    KOZ::Pack::Cleanup::remove_leftovers(File::Spec->tmpdir, $out_dir);

Work folders and partial outputs are named with the process number; a
later run removes those of this user whose process is gone.

=cut
