# A packed executable runs its archive's script/main.pl with the arguments,
# program name and exit status intact; a loader without an archive runs the
# script named on its command line.
use strict;
use warnings;
use FindBin;
use lib "$FindBin::Bin/../lib";
use Test::More;
use Cwd ();
use KOZTest qw(koz scratch run pack_app spew read_payload write_packed make_zip);

BAIL_OUT('build/koz is missing: run make build') unless -x koz();

my $dir = scratch();
my $main = <<'EOF';
print join('|', map { "[$_]" } @ARGV), "\n";
print "$0\n";
exit $ENV{APP_EXIT} if defined $ENV{APP_EXIT};
die $ENV{APP_DIE} if defined $ENV{APP_DIE};
print "fell off the end\n";
EOF
my $app = Cwd::abs_path(pack_app("$dir/app", [ 'script/main.pl' => $main ]));

subtest 'arguments arrive unchanged' => sub {
    my @cases = (
        [ 'none',              [] ],
        [ 'plain words',       [ 'a', 'b' ] ],
        [ 'blank inside',      [ 'b c', ' lead', 'trail ' ] ],
        [ 'empty argument',    [ '', 'x', '' ] ],
        [ 'leading equals',    [ '=x', '==y', '=' ] ],
        [ 'options untouched', [ '-Ifoo', '-q', '--', '-' ] ],
        [ 'newline and bytes', [ "two\nlines", "\xe9t\xe9" ] ],
    );
    for my $case (@cases) {
        my ($label, $args) = @$case;
        my $r = run([ $app, @$args ]);
        is($r->{status}, 0, "$label: status") or diag $r->{err};
        is($r->{out}, join('|', map { "[$_]" } @$args) . "\n$app\nfell off the end\n", "$label: \@ARGV and \$0");
    }
};

subtest 'exit statuses travel unchanged' => sub {
    for my $status (0, 1, 3, 42, 255) {
        my $r = run([ $app ], env => { APP_EXIT => $status });
        is($r->{status}, $status, "exit $status");
        is($r->{signal}, 0, "exit $status: no signal");
    }
};

subtest 'an error of the script reaches standard error unchanged' => sub {
    my $r = run([ $app ], env => { APP_DIE => "boom\n" });
    is($r->{err}, "boom\n", 'message as raised');
    is($r->{status}, 255, 'failure status');

    $r = run([ $app ], env => { APP_DIE => 'no line end' });
    # perl names a script by the path it was given; the program's is $0.
    is($r->{err}, "no line end at $app line 4.\n", 'place names the program');
    isnt($r->{status}, 0, 'failure status');
};

subtest 'program found along PATH' => sub {
    my $r = run([ 'app', 'x' ], env => { PATH => "$dir:/usr/bin:/bin" });
    is($r->{status}, 0, 'status') or diag $r->{err};
    is($r->{out}, "[x]\n$app\nfell off the end\n", '$0 is the full path');
};

# The archive's end record is found with a small read at its end; a long
# comment puts it further back, and the program runs all the same.
subtest 'an archive with a long comment' => sub {
    my $zip = make_zip('script/main.pl' => "print qq(commented\\n);\n");
    $zip->zipfileComment('c' x 6000);
    my $koz = read_payload(koz());
    my $program = write_packed("$dir/commented", loader => $koz->{loader}, records => $koz->{records},
                               archive => $zip);
    for my $kind (qw(first warm)) {
        my $r = run([ $program ]);
        is($r->{status}, 0, "$kind start runs") or diag $r->{err};
        is($r->{out}, "commented\n", "$kind start prints");
    }
};

subtest 'loader without an archive runs a script' => sub {
    spew("$dir/script.pl", <<'EOF');
print join('|', map { "[$_]" } @ARGV), "\n$0\n";
print __FILE__, "\n";
exit 7;
EOF
    my $r = run([ koz(), 'script.pl', 'a', 'b c', '' ], dir => $dir);
    is($r->{status}, 7, 'status of the script') or diag $r->{err};
    is($r->{out}, "[a]|[b c]|[]\nscript.pl\n./script.pl\n", '@ARGV, $0 and file');

    $r = run([ koz(), "$dir/script.pl" ]);
    is($r->{status}, 7, 'absolute path');

    $r = run([ koz(), 'missing.pl' ], dir => $dir);
    is($r->{err}, qq(Can't open perl script "missing.pl": No such file or directory\n), 'missing script');
    isnt($r->{status}, 0, 'missing script fails');

    $r = run([ koz() ], argv0 => 'kozrun');
    like($r->{err},
       qr/\A\QUsage: kozrun [ -Alib.koz ] [ -Idir ] [ -Mmodule ] [ src.koz ] [ program.pl ]\E\n
            \Q       kozrun [ -B|-b ] [-Ooutfile] src.koz\E\n/x, 'usage text names the program');
    isnt($r->{status}, 0, 'usage fails');
};

subtest 'loader without an archive runs an archive file' => sub {
    my $zip = KOZTest::make_zip('script/main.pl' => "print qq(archive: \@ARGV\\n);\n");
    $zip->writeToFileNamed("$dir/tool.koz");
    my $r = run([ koz(), 'tool.koz', 'p', 'q' ], dir => $dir);
    is($r->{out}, "archive: p q\n", 'main script of the archive runs') or diag $r->{err};
    is($r->{status}, 0, 'status');
};

done_testing;
