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
    like($r->{out}, qr/^Signed \Q$archive\E\.$/m, 'and says so');
    my $zip = Archive::Zip->new($archive);
    ok($zip->memberNamed('SIGNATURE'), 'SIGNATURE in the archive');
    like(scalar $zip->contents('MANIFEST'), qr/^SIGNATURE$/m, 'and in its MANIFEST');

    $r = run([ koz(), '-v', $archive ], env => \%gpg);
    is($r->{status}, 0, 'verifies') or diag $r->{err};
    like($r->{out}, qr/^The signature of \Q$archive\E is good\.$/m, 'and says so');

    my $base = "$dir/base";
    my %install = (%gpg, PERL_MM_OPT => "INSTALL_BASE=$base");
    $r = run([ koz(), '-i', $archive ], env => \%install);
    is($r->{status}, 0, '-i installs the signed archive') or diag $r->{err};
    like($r->{out}, qr/^Installed Foo::Bar from \Q$archive\E: modules in \Q$base\E\/lib\/perl5, scripts in \Q$base\E\/bin\.$/m,
        'and says where');
    ok(-f "$base/lib/perl5/Foo/Bar.pm", 'where PERL_MM_OPT says');
    $r = run([ koz(), '-u', $archive ], env => \%install);
    is($r->{status}, 0, '-u removes it') or diag $r->{err};
    is($r->{err}, '', 'without warnings');
    like($r->{out}, qr/^Uninstalled Foo::Bar: removed 3 files under \Q$base\E\.$/m, 'and says what it removed');

    $zip->contents('lib/Foo/Bar.pm', "package Foo::Bar; sub hello { 'changed' } 1;\n");
    is($zip->overwrite, AZ_OK, 'archive changed after signing');
    $r = run([ koz(), '-v', $archive ], env => \%gpg);
    isnt($r->{status}, 0, 'a changed archive fails verification');
    like($r->{err}, qr/^The signature of \Q$archive\E does not verify: its files do not match its SIGNATURE$/m,
        'and says why');
    $r = run([ koz(), '-i', $archive ], env => \%install);
    isnt($r->{status}, 0, '-i refuses it');
    like($r->{err}, qr/^Refusing to install \Q$archive\E: its files do not match its SIGNATURE$/m, 'and says why');
    ok(!-e "$base/lib/perl5/Foo/Bar.pm", 'and installs nothing');
};

done_testing;
