# A packed program's main script is perl's main program: whatever the
# script can observe of how it runs (caller at its top level, its file
# name, __END__ and __DATA__, the switches on its #! line, string-eval
# numbers, compile errors and their statuses) is what perl gives the same
# script run as `perl PATH`.  Each case runs once under perl and once
# packed, and the two must print the same bytes and end the same way, with
# the script's path in perl's messages standing for the program's.
use strict;
use warnings;
use FindBin;
use lib "$FindBin::Bin/../lib";
use Test::More;
use Cwd ();
use KOZTest qw(koz scratch run pack_app spew);

BAIL_OUT('build/koz is missing: run make build') unless -x koz();

my $dir = scratch();

my @cases = (
    [ 'a script that is also a module runs its main',
      <<'EOF', [ '--name', 'x' ] ],
sub main { print "main ran with @ARGV\n"; return 0 }
exit main() unless caller;
1;
EOF
    [ 'caller, __FILE__ and __LINE__ at the top level',
      <<'EOF', [] ],
my @c = caller;
print scalar(@c), " frames\n";
print __FILE__ eq $0 ? "file is \$0\n" : "file " . __FILE__ . " is not $0\n";
print __LINE__, "\n";
print "sub: ", (sub { (caller(0))[3] })->(), "\n";
EOF
    [ '__END__ opens main::DATA',
      <<'EOF', [] ],
print "before\n";
print "data: $_" while <DATA>;
__END__
first
second
EOF
    [ '__DATA__ opens main::DATA',
      <<'EOF', [] ],
print scalar(<main::DATA>);
__DATA__
only line
EOF
    [ '#! switches: -w warns, -l ends lines',
      <<'EOF', [] ],
#!/usr/bin/perl -wl
my $u;
print "x" . $u;
print "two";
EOF
    [ 'string evals count from one',
      <<'EOF', [] ],
eval "die 'first'"; print $@;
eval "1 +"; print $@;
EOF
    [ 'die at the top level: message and status',
      <<'EOF', [] ],
print "out\n";
die "plain death";
EOF
    [ 'a compile error is reported as perl reports it',
      <<'EOF', [] ],
print "never\n";
my $x = ;
EOF
    [ 'a failing use: BEGIN failed',
      <<'EOF', [] ],
use Does::Not::Exist::Anywhere;
print "never\n";
EOF
    [ 'exit inside BEGIN',
      <<'EOF', [] ],
BEGIN { print "begin\n"; exit 4 }
print "never\n";
EOF
    [ 'under -w and warnings, an extension module and Pod::Usage from the script\'s own text',
      <<'EOF', [] ],
#!/usr/bin/perl -w
use strict;
use warnings;
use POSIX ();
use Pod::Usage;
print POSIX::floor(2.5), "\n";
pod2usage(-verbose => 1, -exitval => 'NOEXIT', -output => \*STDOUT);
print "after usage\n";
__END__

=head1 SYNOPSIS

  usage-test [--flag]

=head1 OPTIONS

=over 4

=item B<--flag>

Does nothing at all.

=back

=cut
EOF
    [ 'END blocks and $? at the end',
      <<'EOF', [] ],
END { print "end sees $?\n"; $? = 6 }
print "body\n";
exit 5;
EOF
);

for my $case (@cases) {
    my ($label, $text, $args) = @$case;
    subtest $label => sub {
        (my $name = lc $label) =~ s/[^a-z0-9]+/-/g;
        $name = substr($name, 0, 40);
        my $script = "$dir/$name.pl";
        spew($script, $text);
        my $perl = run([ $^X, $script, @$args ]);

        my $app = Cwd::abs_path(pack_app("$dir/$name", [ 'script/main.pl' => $text ]));
        # The first start sets the program up through the boot script, a
        # warm start through the host alone: both must run it the same.
        for my $start ('first', 'warm') {
            my $packed = run([ $app, @$args ]);

            # The loader's own module search path is not the build
            # machine's: the part of a "Can't locate" message that lists it
            # is left out.
            my @expected = map { my $t = $_; $t =~ s/\Q$script\E/$app/g; $t } $perl->{out}, $perl->{err};
            my @got = ($packed->{out}, $packed->{err});
            s/\(\@INC contains: .*\) at /(\@INC ...) at /g for @expected, @got;
            is($got[0], $expected[0], "$start start: standard output");
            is($got[1], $expected[1], "$start start: standard error");
            is($packed->{status}, $perl->{status}, "$start start: status $perl->{status}");
        }
    };
}

subtest 'a module with a main sub is not run when loaded' => sub {
    # The same file used as a module by the packed program's main script.
    my $text = "use lib 'lib'; use Modulino; print qq(loaded, main not run\\n);\n";
    my $module = "package Modulino;\nsub main { print qq(module main ran\\n) }\nmain() unless caller;\n1;\n";
    my $app = Cwd::abs_path(pack_app("$dir/modulino-user",
        [ 'script/main.pl' => $text, 'lib/Modulino.pm' => $module ]));
    my $r = run([ $app ]);
    is($r->{out}, "loaded, main not run\n", 'only the script ran') or diag $r->{err};
};

done_testing;
