package KOZ::Pack::Cleanup;

# An interrupted kozpack leaves nothing behind: on SIGINT, SIGTERM or
# SIGHUP it stops the processes it started (the compile check, the run of
# -x, the loader's output mode), removes its work folders in TMPDIR and
# the partial output, and then ends by the same signal, so that whoever
# started it sees why it stopped.  The handler does the work itself
# rather than die: a die would be caught by any eval that happens to be
# running, and the work would go on.

use strict;
use warnings;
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

# Starts COMMAND (with SETUP run in the child first) and waits for it;
# returns the wait status.
sub run {
    my ($command, $setup) = @_;
    my $pid = fork // die "cannot fork: $!\n";
    if (!$pid) {
        $SIG{$_} = 'DEFAULT' for qw(INT TERM HUP);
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
C<remove_file>, and end kozpack by the same signal.

=cut
