# The distribution commands through the loader: -p builds an archive that
# -A then loads, -s signs it, -v verifies it, and a changed archive fails
# verification with a failing status.
use strict;
use warnings;
use FindBin;
use lib "$FindBin::Bin/../lib";
use Test::More;
use Config;
use Archive::Zip qw(:ERROR_CODES);
use KOZTest qw(koz scratch run spew);
use KOZTest::Fixture qw(make_dist);
use KOZTest::GnuPG;

BAIL_OUT('build/koz is missing: run make build') unless -x koz();
plan skip_all => 'gpg is not installed' unless KOZTest::GnuPG->available;

my $dir = scratch();
make_dist("$dir/dist");
my $signer = KOZTest::GnuPG->new(key => 1);
my %gpg = (GNUPGHOME => $signer->home);
my $name = "Foo-Bar-0.01-$Config{archname}-$Config{version}.koz";
my $archive = "$dir/dist/$name";

subtest '-p builds the archive' => sub {
    my $r = run([ koz(), '-p' ], dir => "$dir/dist");
    is($r->{status}, 0, 'succeeds') or diag $r->{err};
    like($r->{out}, qr/^Successfully created binary distribution '\Q$name\E'\.$/m, 'says so');
    ok(-f $archive, 'archive written');
};

subtest '-A loads modules from it' => sub {
    spew("$dir/use.pl", "use Foo::Bar; print Foo::Bar::hello(), qq(\\n);\n");
    my $r = run([ koz(), "-A$archive", "$dir/use.pl" ]);
    is($r->{out}, "hello from Foo::Bar 0.01\n", 'module served from the archive') or diag $r->{err};
};

subtest '-s signs and -v verifies' => sub {
    my $r = run([ koz(), '-s', $archive ], env => \%gpg);
    is($r->{status}, 0, 'signed') or diag $r->{err};
    my $zip = Archive::Zip->new($archive);
    ok($zip->memberNamed('SIGNATURE'), 'SIGNATURE in the archive');
    like(scalar $zip->contents('MANIFEST'), qr/^SIGNATURE$/m, 'and in its MANIFEST');

    $r = run([ koz(), '-v', $archive ], env => \%gpg);
    is($r->{status}, 0, 'verifies') or diag $r->{err};

    $zip->contents('lib/Foo/Bar.pm', "package Foo::Bar; sub hello { 'changed' } 1;\n");
    is($zip->overwrite, AZ_OK, 'archive changed after signing');
    $r = run([ koz(), '-v', $archive ], env => \%gpg);
    isnt($r->{status}, 0, 'a changed archive fails verification');
};

done_testing;
