# The extracted tree of a packed program loses files to cleaners of old
# temporary files: a module whose copy is gone is put back from the
# program's archive on the next start that needs it, and the program runs
# as before, instead of a message that the module was never packed.
use strict;
use warnings;
use FindBin;
use lib "$FindBin::Bin/../lib";
use Test::More;
use File::Path ();
use KOZTest qw(root scratch run spew slurp);

my $kozpack = root() . '/build/kozpack';
BAIL_OUT('build/kozpack is missing: run make build') unless -x $kozpack;

my $dir = scratch();
File::Path::make_path("$dir/lib/Local/Deep");
spew("$dir/lib/Local/Thing.pm", "package Local::Thing;\nsub hi { 'hi from the thing' }\n1;\n");
spew("$dir/lib/Local/Deep/Other.pm", "package Local::Deep::Other;\nsub hi { 'hi from the other' }\n1;\n");
my $script = spew("$dir/thing.pl", <<'PL');
use Local::Thing;
require Local::Deep::Other;
print Local::Thing::hi(), "\n", Local::Deep::Other::hi(), "\n";
PL
my $prog = "$dir/thing";
my $r = run([ $kozpack, '-q', '-I', "$dir/lib", '-o', $prog, $script ]);
is($r->{status}, 0, 'packed') or BAIL_OUT($r->{err});
File::Path::remove_tree("$dir/lib");

my $expected = "hi from the thing\nhi from the other\n";
is(run([ $prog ])->{out}, $expected, 'the first start extracts the tree');
is(run([ $prog ])->{out}, $expected, 'a warm start runs from it');
my ($tree) = glob "$dir/koz-*/cache-*/inc/lib";
ok($tree && -f "$tree/Local/Thing.pm", 'the module is in the tree') or diag $tree;

my @cases = (
    [ 'a module file removed',      sub { unlink "$tree/Local/Thing.pm" } ],
    [ 'a whole folder removed',     sub { File::Path::remove_tree("$tree/Local") } ],
);
for my $case (@cases) {
    my ($label, $damage) = @$case;
    subtest $label => sub {
        $damage->();
        my $r = run([ $prog ]);
        is($r->{out}, $expected, 'the program runs as before') or diag $r->{err};
        is($r->{err}, '', 'and says nothing');
        is($r->{status}, 0, 'status 0');
        ok(-f "$tree/Local/Thing.pm" && -f "$tree/Local/Deep/Other.pm", 'what it needed is back in the tree');
        is(slurp("$tree/Local/Thing.pm"), "package Local::Thing;\nsub hi { 'hi from the thing' }\n1;\n",
           'as it was packed');
    };
}

# Looking for a module that was never packed (Encode looks for
# Encode::ConfigLocal at every start) only reads the archive's directory:
# the runtime that would put a module back is not compiled for it.
subtest 'a module that was never packed' => sub {
    my $probe = spew("$dir/probe.pl", <<'PL');
my $found = eval { require Not::Packed::Here; 1 };
print "found ", ($found ? 'yes' : 'no'), "\n";
print "message ", ($@ =~ /\(module Not::Packed::Here is not packed into / ? 'names it' : $@), "\n";
print "runtime ", (defined &KOZ::_restore_module ? 'compiled' : 'not compiled'), "\n";
PL
    my $r = run([ $kozpack, '-q', '-o', "$dir/probe", $probe ]);
    is($r->{status}, 0, 'packed') or diag $r->{err};
    for my $start ('first', 'warm') {
        is(run([ "$dir/probe" ])->{out}, "found no\nmessage names it\nruntime not compiled\n",
           "$start start: not found, named, and no runtime compiled for it");
    }
};

# Data files added to the archive come out of the first start's tree as they
# were packed: one larger than what is inflated in memory in one piece
# (streamed instead), one stored as it is, an empty one.
subtest 'data files of every size' => sub {
    my %files = (
        'big.dat'   => join('', map { "line $_ of a large data file\n" } 1 .. 700_000),
        'noise.bin' => join('', map { chr(($_ * 7919 + ($_ >> 3) * 104729) % 251) } 1 .. 3000),
        'empty.dat' => '',
    );
    my @add = map { ('-a', spew("$dir/$_", $files{$_}) . "=$_") } sort keys %files;
    my $reader = spew("$dir/reader.pl",
        'print join(" ", map { -s "$ENV{KOZ_TEMP}/inc/$_" || 0 } qw(big.dat noise.bin empty.dat)), "\n";');
    my $r = run([ $kozpack, '-q', @add, '-o', "$dir/reader", $reader ]);
    is($r->{status}, 0, 'packed') or diag $r->{err};
    $r = run([ "$dir/reader" ]);
    is($r->{out}, join(' ', map { length $files{$_} } qw(big.dat noise.bin empty.dat)) . "\n",
       'the program finds each file at its size') or diag $r->{err};
    my ($inc) = grep { -f "$_/big.dat" } glob "$dir/koz-*/cache-*/inc";
    for my $name (sort keys %files) {
        ok(defined $inc && slurp("$inc/$name") eq $files{$name}, "$name is as it was packed");
    }
};

done_testing;
