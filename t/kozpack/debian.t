# Real programs from Debian, packed by kozpack with no hint, say where no
# Perl is installed exactly what they say under perl: splain, a script that
# is also a module (it takes its options only when `caller` is empty at its
# top level) and reads Perl's text of its diagnostics, scan-build, which
# starts itself again through $0 to list its checkers, perlcritic, whose
# exceptions are declared through Exception::Class, exiftool, with its
# optional libraries, prove, which loads the formatter it is given by
# name, pminst, which walks @INC, and cpanfile-dump, whose --help goes
# through Pod::Usage.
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

# What perlcritic criticises, and an image for exiftool.
my $critic_me = spew("$dir/critic-me.pl", "my \$x = 1;\nprint \"\$x\\n\";\n");
my $image = "$dir/image.png";
{
    require Image::Magick;
    my $picture = Image::Magick->new(size => '5x4');
    my $error = $picture->Read('xc:teal') || $picture->Comment('packed and unpacked') || $picture->Write($image);
    die "$image: $error" if $error;
}

# splain's diagnostics come from Perl's own documentation, which the sandbox
# hides; both runs read the same copy of it, given with -f.
my $perldiag = "$dir/perldiag.pod";
my $tap = spew("$dir/pass.tap", "1..2\nok 1 - one\nok 2 - two\n");
my $failing = spew("$dir/fail.tap", "1..1\nnot ok 1 - broken\n");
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
        name  => 'splain with the diagnostics text it carries',
        path  => '/usr/bin/splain',
        args  => [ '-v' ],
        stdin => "Illegal division by zero at - line 2.\n",
        expect => qr/\(F\) You tried to divide a number by 0/,
    },
    # Its tests are TAP files that cat prints; the summary's times differ
    # from run to run.
    {
        name   => 'prove, a formatter named on its command line',
        path   => '/usr/bin/prove',
        args   => [ '-e', 'cat', '--formatter', 'TAP::Formatter::File', $tap ],
        expect => qr/^All tests successful\.$/m,
        same   => sub { $_[0] =~ s/^(Files=\d+, Tests=\d+),.*/$1/mr },
    },
    {
        name   => 'prove, its default formatter and a failing test',
        path   => '/usr/bin/prove',
        args   => [ '-e', 'cat', $tap, $failing ],
        expect => qr/^Result: FAIL$/m,
        same   => sub { $_[0] =~ s/^(Files=\d+, Tests=\d+),.*/$1/mr },
    },
    # It walks every folder of @INC with File::Find, following links;
    # the module it loads itself is among the packed ones it finds.
    {
        name   => 'pminst, which walks @INC',
        path   => '/usr/bin/pminst',
        args   => [ 'Getopt::Std' ],
        expect => qr/\AGetopt::Std\n\z/,
    },
    {
        name   => 'cpanfile-dump --help, through Pod::Usage',
        path   => '/usr/bin/cpanfile-dump',
        args   => [ '--help' ],
        expect => qr/^Usage:\n\s+# Install typical required and recommended modules$/m,
    },
    {
        name   => 'scan-build, which starts itself again through $0',
        path   => '/usr/bin/scan-build-14',
        args   => [ '--help-checkers' ],
        expect => qr/^core\.DivideZero$/m,
    },
    # Its exceptions are classes declared through Exception::Class, which
    # enters each class's name with its own file; its policies are
    # plug-ins found by their distribution.
    {
        name   => 'perlcritic, its policies at work',
        path   => '/usr/bin/perlcritic',
        args   => [ '-3', $critic_me ],
        expect => qr/^Code before strictures are enabled at line 1, column 1\./m,
    },
    {
        name   => 'perlcritic, an exception declared through Exception::Class',
        path   => '/usr/bin/perlcritic',
        args   => [ '--single-policy', 'NoSuchPolicyAnywhere', $critic_me ],
        expect => qr/\A\z/,
        expect_err => qr/^The value for the global "single-policy" option \("NoSuchPolicyAnywhere"\) did not match any policies/,
    },
    # Its optional libraries are loaded by names from a list, in evals;
    # -ver -v says which of them it found.
    {
        name   => 'exiftool, its optional libraries',
        path   => '/usr/bin/exiftool',
        args   => [ '-ver', '-v' ],
        expect => qr/^Optional libraries:\n  Archive::Zip +[\d.]+\n  Compress::Zlib +[\d.]+\n  Digest::MD5 +[\d.]+\n  Digest::SHA +[\d.]+\n/m,
    },
    {
        name   => 'exiftool reads an image',
        path   => '/usr/bin/exiftool',
        args   => [ '-G1', '-a', '-PNG:all', $image ],
        expect => qr/^\[PNG\] +Image Width +: 5\n(?s:.*)^\[PNG\] +Comment +: packed and unpacked$/m,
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
        like($under_perl->{err}, $p->{expect_err}, 'what it says under perl') if $p->{expect_err};
        $r = run([ $sandbox, $out, @{ $p->{args} } ], stdin => $p->{stdin}, dir => $dir);
        if (my $same = $p->{same}) {
            $_->{out} = $same->($_->{out}) for $r, $under_perl;
        }
        is($r->{out}, $under_perl->{out}, 'the same output without Perl') or diag $r->{err};
        is($r->{err}, $under_perl->{err}, 'the same messages');
        is($r->{status}, $under_perl->{status}, 'the same status');
    };
}

done_testing;
