# What the application receives from the launcher: its arguments exactly as
# given, the hand-over variables, the interpreter's name; and what comes
# back: its exit status, unchanged.
use strict;
use warnings;
use FindBin;
use lib "$FindBin::Bin/../lib";
use Test::More;
use File::Temp ();
use KOZTest qw(koz run spew);

BAIL_OUT('build/koz is missing: run make build') unless -x koz();

my $dir = File::Temp::tempdir('koz-launcher-XXXXXX', TMPDIR => 1, CLEANUP => 1);
my $show = spew("$dir/show.pl", <<'EOF');
print join('|', map { "[$_]" } @ARGV), "\n";
print "argc=$ENV{KOZ_ARGC}\n";
print "argv_$_=[$ENV{qq(KOZ_ARGV_$_)}]\n" for 1 .. $ENV{KOZ_ARGC} - 1;
print "x=$^X\n";
EOF

subtest 'arguments arrive intact' => sub {
    my @cases = (
        [ 'no arguments',        [] ],
        [ 'plain words',         [ 'a', 'b' ] ],
        [ 'empty arguments',     [ '', 'x', '' ] ],
        [ 'leading equals',      [ '=x', '==y', '=' ] ],
        [ 'blanks',              [ 'b c', ' lead', 'trail ', ' ' ] ],
        [ 'options and quotes',  [ '-e', '--', q{"'}, '*' ] ],
        [ 'line feed and bytes', [ "two\nlines", "\xe9t\xe9" ] ],
    );
    for my $case (@cases) {
        my ($label, $args) = @$case;
        my $r = run([ koz(), $show, @$args ]);
        is($r->{status}, 0, "$label: status") or diag $r->{err};
        my $count = 2 + @$args;
        my $expected = join('', join('|', map { "[$_]" } @$args), "\n",
                            "argc=$count\n", "argv_1=[$show]\n",
                            map({ 'argv_' . ($_ + 2) . "=[$args->[$_]]\n" } 0 .. $#$args),
                            "x=perl\n");
        is($r->{out}, $expected, "$label: \@ARGV, hand-over variables and \$^X");
    }
};

subtest 'inherited argument variables do not leak into the count' => sub {
    my $r = run([ koz(), $show, 'new' ],
                env => { KOZ_ARGV_2 => 'old', KOZ_ARGV_5 => 'stale', KOZ_ARGC => '9' });
    is($r->{status}, 0, 'status') or diag $r->{err};
    like($r->{out}, qr/\A\[new\]\nargc=3\nargv_1=\[\Q$show\E\]\nargv_2=\[new\]\n/,
         'count and arguments are this run\'s');
};

subtest 'exit statuses come back unchanged' => sub {
    my @cases = (
        [ 'exit 0',              'exit 0',                       0 ],
        [ 'exit 1',              'exit 1',                       1 ],
        [ 'exit 3',              'exit 3',                       3 ],
        [ 'exit 255',            'exit 255',                     255 ],
        [ 'falling off the end', '1',                            0 ],
        [ 'die',                 '$! = 0; die "boom\n"',         255 ],
        [ 'END sets $?',         'END { $? = 7 } 1',             7 ],
        [ 'exit from a sub',     'sub leave { exit 4 } leave()', 4 ],
    );
    for my $case (@cases) {
        my ($label, $code, $status) = @$case;
        my $script = spew("$dir/status.pl", "$code\n");
        my $r = run([ koz(), $script ]);
        is($r->{status}, $status, $label);
        is($r->{signal}, 0, "$label: no signal");
    }
};

done_testing;
