package KOZBench;

# Timing helpers of the benchmarks: whole-process runs, interleaved with the
# reference so that both see the same machine load, reported as medians.

use strict;
use warnings;
use Exporter 'import';
use Time::HiRes ();
use POSIX ();

our @EXPORT_OK = qw(time_run median compare report);

# Seconds one run of COMMAND takes, output discarded.  SETUP runs first,
# outside the timing; STDIN names a file to read as standard input.
sub time_run {
    my ($command, %opt) = @_;
    $opt{setup}->() if $opt{setup};
    my $start = Time::HiRes::time();
    my $pid = fork;
    die "fork: $!" unless defined $pid;
    if (!$pid) {
        open(STDIN, '<', defined $opt{stdin} ? $opt{stdin} : '/dev/null');
        open(STDOUT, '>', '/dev/null');
        open(STDERR, '>', '/dev/null') unless $opt{stderr};
        local %ENV = (%ENV, %{ $opt{env} || {} });
        { no warnings 'exec'; exec @$command; }
        POSIX::_exit(127);
    }
    waitpid($pid, 0);
    my $took = Time::HiRes::time() - $start;
    die "@$command failed with status $?\n" if $? && !$opt{any_status};
    return $took;
}

sub median {
    my @sorted = sort { $a <=> $b } @_;
    return $sorted[ int(@sorted / 2) ];
}

# Runs MEASURED and REFERENCE alternately ROUNDS times; returns the medians.
sub compare {
    my ($rounds, $measured, $reference) = @_;
    my (@m, @r);
    for (1 .. $rounds) {
        push @m, $measured->();
        push @r, $reference->();
    }
    return (median(@m), median(@r));
}

sub report {
    my ($label, $measured, $reference, $reference_label) = @_;
    printf "%-34s %8.1f ms   %-28s %8.1f ms   ratio %.2f\n",
        $label, $measured * 1000, $reference_label, $reference * 1000,
        $reference ? $measured / $reference : 0;
}

1;
