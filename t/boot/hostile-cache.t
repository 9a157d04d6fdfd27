# A cache folder damaged by the user's own tools, or left in a state no
# start makes: each start still runs the program, in bounded time, and puts
# back what it needs.  The program loads an extension library from its
# FILE records.
use strict;
use warnings;
use FindBin;
use lib "$FindBin::Bin/../lib";
use Test::More;
use File::Temp ();
use POSIX ();
use KOZTest qw(root run spew);

my $kozpack = root() . '/build/kozpack';
BAIL_OUT('build/kozpack is missing: run make build') unless -x $kozpack;

my $dir = File::Temp::tempdir('koz-hostile-XXXXXX', TMPDIR => 1, CLEANUP => 1);
my $script = spew("$dir/sum.pl", qq(use List::Util qw(sum); print "sum ", sum(1, 2, 3), "\\n";\n));
my $prog = "$dir/sum";
my $packed = run([ $kozpack, '-q', '-o', $prog, $script ]);
is($packed->{status}, 0, 'packed') or BAIL_OUT($packed->{err});

# Runs the program with TMPDIR=BASE, ended after a generous bound so that a
# hang shows as a failure instead of stopping the suite.
sub start {
    my ($base) = @_;
    my $r;
    eval {
        local $SIG{ALRM} = sub { die "hung\n" };
        alarm 120;
        $r = run([ $prog ], env => { TMPDIR => $base });
        alarm 0;
    };
    return $r || { status => -1, out => '', err => $@ };
}

my @cases = (
    [ 'an extension library cut short is written again', sub {
        my ($cache) = @_;
        my @libraries = glob("$cache/????????.so");
        truncate $_, 100 or die $! for @libraries;
        return scalar @libraries;
    }, sub {
        my ($cache) = @_;
        return grep { -s $_ <= 100 } glob("$cache/????????.so");
    } ],
    [ "a FIFO named 'placed' is no record, and does not block", sub {
        my ($cache) = @_;
        unlink "$cache/placed";
        POSIX::mkfifo("$cache/placed", 0600) or die $!;
        return 1;
    }, sub { () } ],
);

for my $case (@cases) {
    my ($label, $damage, $left) = @$case;
    subtest $label => sub {
        my $base = File::Temp::tempdir(DIR => $dir);
        my $first = start($base);
        is($first->{out}, "sum 6\n", 'a first start') or diag $first->{err};
        my ($cache) = glob("$base/koz-*/cache-*");
        ok($damage->($cache), 'damaged');
        for my $round (1, 2) {
            my $r = start($base);
            is($r->{status}, 0, "start $round: status");
            is($r->{out}, "sum 6\n", "start $round: the program ran");
            is($r->{err}, '', "start $round: nothing said");
        }
        is_deeply([ $left->($cache) ], [], 'nothing damaged left behind');
    };
}

done_testing();
