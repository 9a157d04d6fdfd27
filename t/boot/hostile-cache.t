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
use File::Copy ();
use KOZTest qw(root run slurp spew);

my $kozpack = root() . '/build/kozpack';
BAIL_OUT('build/kozpack is missing: run make build') unless -x $kozpack;

my $dir = File::Temp::tempdir('koz-hostile-XXXXXX', TMPDIR => 1, CLEANUP => 1);
my $script = spew("$dir/sum.pl", qq(use List::Util qw(sum); print "sum ", sum(1, 2, 3), "\\n";\n));
my $prog = "$dir/sum";
my $packed = run([ $kozpack, '-q', '-o', $prog, $script ]);
is($packed->{status}, 0, 'packed') or BAIL_OUT($packed->{err});

# The index of another program's records, made by its first start, to put
# where this program's own belongs.
my $other_script = spew("$dir/max.pl", qq(use List::Util qw(max); print "max ", max(1, 5, 3), "\\n";\n));
my $other = run([ $kozpack, '-q', '-o', "$dir/max", $other_script ]);
is($other->{status}, 0, 'another program packed') or BAIL_OUT($other->{err});
my $other_base = File::Temp::tempdir(DIR => $dir);
is(run([ "$dir/max" ], env => { TMPDIR => $other_base })->{out}, "max 5\n", 'the other program ran');
my ($other_index) = glob("$other_base/koz-*/cache-*/records");
ok($other_index && -s $other_index, "the other program's first start indexed its records");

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
    [ "another program's index of its records is not taken, and is written again", sub {
        my ($cache) = @_;
        index_damaged($cache, sub { File::Copy::copy($other_index, "$cache/records") or die $! });
    }, \&index_left ],
    [ 'an index cut short is not taken, and is written again', sub {
        my ($cache) = @_;
        index_damaged($cache, sub { truncate "$cache/records", (-s "$cache/records") - 20 or die $! });
    }, \&index_left ],
    [ "a FIFO named 'records' is no index, and does not block", sub {
        my ($cache) = @_;
        index_damaged($cache, sub {
            unlink "$cache/records";
            POSIX::mkfifo("$cache/records", 0600) or die $!;
        });
    }, \&index_left ],
    [ "a FIFO named 'placed' is no record, and does not block", sub {
        my ($cache) = @_;
        unlink "$cache/placed";
        POSIX::mkfifo("$cache/placed", 0600) or die $!;
        return 1;
    }, sub { () } ],
);

# The index of the records that the first start wrote, kept to compare with
# what the later starts leave; DAMAGE is done to it.
my %own_index;
sub index_damaged {
    my ($cache, $damage) = @_;
    $own_index{$cache} = slurp("$cache/records");
    $damage->();
    return length $own_index{$cache};
}
sub index_left {
    my ($cache) = @_;
    return -f "$cache/records" && slurp("$cache/records") eq $own_index{$cache} ? () : 'records';
}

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
