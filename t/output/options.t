# Loader options: read only by a loader without an archive or after
# --koz-options; -A, -I, -M, -q, -L; documentation stripped from packed
# modules keeps error lines; distribution commands end with their verdict.
use strict;
use warnings;
use FindBin;
use lib "$FindBin::Bin/../lib";
use Test::More;
use KOZTest qw(koz scratch run make_zip spew slurp);

BAIL_OUT('build/koz is missing: run make build') unless -x koz();

my $dir = scratch();
mkdir "$dir/lib";
spew("$dir/lib/Shown.pm", "package Shown; sub hi { 'shown' } 1;\n");
spew("$dir/show.pl", <<'EOF');
print join('|', @ARGV), "\n";
print join(' ', grep { !ref } @INC[0 .. 2]), "\n";
print defined &main::getcwd ? "leaked\n" : "private\n";
print join(' ', map { eval "require $_; ${_}::hi()" || "none" } qw(Shown InA InB)), "\n";
EOF
make_zip('lib/InA.pm' => "package InA; sub hi { 'a' } 1;\n")->writeToFileNamed("$dir/a.koz");
make_zip('lib/InB.pm' => "package InB; sub hi { 'b' } 1;\n")->writeToFileNamed("$dir/b.koz");

subtest 'a loader without an archive reads its options' => sub {
    my $r = run([ koz(), '-Ix', "-I$dir/lib", '-MCwd', "-A$dir/a", "-A$dir/b.koz",
                  "$dir/show.pl", '-x', '-Ifoo' ]);
    is($r->{status}, 0, 'runs') or diag $r->{err};
    my @lines = split /\n/, $r->{out};
    is($lines[0], '-x|-Ifoo', 'options after the script go to the script');
    like($lines[1], qr{^\Q$dir/lib\E x\b}, '-I: the last given comes first');
    is($lines[2], 'private', '-M loads into the loader, not the script');
    is($lines[3], 'shown a b', '-A archives serve modules, with or without .koz');
};

subtest 'option reading stops at anything else' => sub {
    for my $stop ('-', '--', '-x', 'plain') {
        my $r = run([ koz(), '-q', $stop ], dir => $dir);
        like($r->{err}, qr/\ACan't open perl script "\Q$stop\E"/, "'$stop' is the script name");
    }
    my $r = run([ koz(), '-q', '-bignored', "-O$dir/b" ]);
    is($r->{status}, 0, '-b takes no value') or diag $r->{err};
    ok(-s "$dir/b", 'output written');
};

subtest 'a packed executable passes options to the application' => sub {
    my $echo = make_zip('script/main.pl' => "print join('|', \@ARGV), qq(\\n);\n");
    $echo->writeToFileNamed("$dir/echo.koz");
    is(run([ koz(), '-q', '-B', "-O$dir/echo", "$dir/echo.koz" ])->{status}, 0, 'packed');

    my $r = run([ "$dir/echo", '-Ifoo', '-q', '--koz-options' ]);
    is($r->{out}, "-Ifoo|-q|--koz-options\n", 'untouched');

    $r = run([ "$dir/echo", '--koz-options', '-q', 'app-arg' ]);
    is($r->{out}, "app-arg\n", '--koz-options takes the loader options first');

    $r = run([ "$dir/echo", '--koz-options', "-L$dir/log", '-Ilib', 'x' ]);
    is($r->{out}, "x\n", 'messages go to the log, not the output');
    $r = run([ "$dir/echo", '--koz-options', "-L$dir/none/log", 'x' ]);
    is($r->{err}, "KOZ: cannot open the log $dir/none/log: No such file or directory\n", 'log that cannot be opened');
};

subtest 'errors in packed modules name their original lines' => sub {
    spew("$dir/lib/Pod.pm", <<'EOF');
package Pod;

=head1 NAME

Pod - a module with documentation before its code

=cut

sub boom { die "boom" }

=head2 more

text

=cut

sub line { __LINE__ }
1;
EOF
    # The packed modules load when the program asks for them.
    my $app = make_zip('script/main.pl' => "use Pod; print Pod::line(), qq(\\n); Pod::boom();\n");
    $app->writeToFileNamed("$dir/pod.koz");
    my $r = run([ koz(), '-q', "-I$dir/lib", '-MPod', '-B', "-O$dir/pod", "$dir/pod.koz" ]);
    is($r->{status}, 0, 'packed') or diag $r->{err};
    my ($record) = grep { $_->[0] =~ m{/Pod\.pm\z} } @{ KOZTest::read_payload("$dir/pod")->{records} };
    unlike($record->[1], qr/^=head/m, 'documentation stripped from the record');

    $r = run([ "$dir/pod" ]);
    is($r->{out}, "17\n", '__LINE__ as in the source');
    like($r->{err}, qr{^boom at \Q$dir\E/lib/Pod\.pm line 9\.$}m, 'error names the source file and line');
};

subtest 'distribution commands end with their verdict' => sub {
    my $r = run([ koz(), '-v', "$dir/a.koz" ], env => { GNUPGHOME => "$dir/gnupg" });
    isnt($r->{status}, 0, 'an archive without a signature does not verify');
};

done_testing;
