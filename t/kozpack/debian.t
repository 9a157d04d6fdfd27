# Real programs from Debian, packed by kozpack with no hint, say where no
# Perl is installed exactly what they say under perl: splain, a script that
# is also a module (it takes its options only when `caller` is empty at its
# top level), and scan-build, which starts itself again through $0 to list
# its checkers.
use strict;
use warnings;
use FindBin;
use lib "$FindBin::Bin/../lib";
use Test::More;
use Config;
use File::Copy ();
use KOZTest qw(root scratch run spew);

my $kozpack = root() . '/build/kozpack';
BAIL_OUT('build/kozpack is missing: run make build') unless -x $kozpack;
plan skip_all => 'the sandbox needs root' if $>;

my $dir = scratch();
my $sandbox = root() . '/tools/without-perl';

# splain's diagnostics come from Perl's own documentation, which the sandbox
# hides; both runs read the same copy of it, given with -f.
my $perldiag = "$dir/perldiag.pod";
File::Copy::copy("$Config{privlibexp}/pod/perldiag.pod", $perldiag) or die "perldiag.pod: $!";

my @programs = (
    {
        name  => 'splain, a script that is also a module',
        path  => '/usr/bin/splain',
        args  => [ '-v', '-f', $perldiag ],
        stdin => "Use of uninitialized value \$x in concatenation (.) or string at - line 1.\n"
               . "Illegal division by zero at - line 2.\n",
        expect => qr/\(W uninitialized\) An undefined value was used/,
    },
    {
        name   => 'scan-build, which starts itself again through $0',
        path   => '/usr/bin/scan-build-14',
        args   => [ '--help-checkers' ],
        expect => qr/^core\.DivideZero$/m,
    },
);

for my $p (@programs) {
    subtest $p->{name} => sub {
        plan skip_all => "$p->{path} is not installed" unless -r $p->{path};
        (my $base = $p->{path}) =~ s{.*/}{};
        my $out = "$dir/$base";
        my $r = run([ $kozpack, '-q', '-o', $out, $p->{path} ]);
        is($r->{status}, 0, 'packed') or return diag $r->{err};

        my $under_perl = run([ $^X, $p->{path}, @{ $p->{args} } ], stdin => $p->{stdin}, dir => $dir);
        like($under_perl->{out}, $p->{expect}, 'what it prints under perl');
        $r = run([ $sandbox, $out, @{ $p->{args} } ], stdin => $p->{stdin}, dir => $dir);
        is($r->{out}, $under_perl->{out}, 'the same output without Perl') or diag $r->{err};
        is($r->{err}, $under_perl->{err}, 'the same messages');
        is($r->{status}, $under_perl->{status}, 'the same status');
    };
}

done_testing;
