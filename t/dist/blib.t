#!/usr/bin/perl
# Building a distribution archive from a blib folder: the archive's name and
# place, its MANIFEST and META.yml, the message, and the archive loading
# through the archive runtime.
use strict;
use warnings;
use FindBin;
use lib "$FindBin::Bin/../../lib", "$FindBin::Bin/../lib";
use Config;
use Cwd qw(getcwd);
use File::Temp qw(tempdir);
use Archive::Zip qw(:ERROR_CODES);
use Test::More;

use KOZ::Dist;
use KOZTest::Fixture qw(make_dist write_file read_file quietly);

my $suffix = "$Config{archname}-$Config{version}.koz";
my $dir = tempdir(CLEANUP => 1);
my $back = getcwd();
END { chdir $back if defined $back }

sub members {
    my ($archive) = @_;
    my $zip = Archive::Zip->new;
    $zip->read($archive) == AZ_OK or return;
    return $zip;
}

# The fixture is built once by make; later cases reuse its blib folder.
my $dist = make_dist("$dir/Foo-Bar");
my $out_dir = "$dir/out";
mkdir $out_dir;
chdir $out_dir or die $!;

my ($name, $printed) = quietly(sub { blib_to_koz($dist) });
my $archive = "Foo-Bar-0.01-$suffix";

subtest 'from a Makefile, with a path' => sub {
    is($name, "$out_dir/$archive", 'returns the archive, now in the folder the call came from');
    ok(-f "$out_dir/$archive", 'the archive is there');
    ok(!-e "$dist/$archive", 'and not left in the distribution');
    my $message = "Successfully created binary distribution '$archive'.\n"
        . "Its contents are accessible in compliant browsers as:\n"
        . "    jar:file://$out_dir/$archive!/MANIFEST\n";
    like($printed, qr/(?:\A|\n)\Q$message\E\z/, 'prints the message after the build output');
    ok(!-e "$dist/blib/MANIFEST" && !-e "$dist/blib/META.yml", 'the generated files are gone from blib');
    is(getcwd(), $out_dir, 'the call returns to its folder');

    my $zip = members("$out_dir/$archive") or return fail('the archive reads');
    my @files = sort map { $_->fileName } grep { !$_->isDirectory } $zip->members;
    for my $want (qw(MANIFEST META.yml lib/Foo/Bar.pm script/foobar)) {
        ok((grep { $_ eq $want } @files), "holds $want");
    }
    ok(!(grep { m{^blib/} } map { $_->fileName } $zip->members), 'member names are relative to blib');

    my @manifest = split /\n/, $zip->contents('MANIFEST'), -1;
    is($manifest[0], '    <!-- accessible as jar:file:///NAME.koz!/MANIFEST in compliant browsers -->', 'MANIFEST: the comment line');
    is_deeply([ @manifest[1 .. $#manifest - 1] ], \@files, 'MANIFEST: every file, sorted');
    like($manifest[-1], qr/^    # <html><body onload=".*META\.yml.*"><\/body><\/html>$/, 'MANIFEST: the page line, last, with no line end');

    is($zip->contents('META.yml'), join('', map { "$_\n" }
        'name: Foo-Bar', 'version: 0.01', 'build_requires: {}', 'conflicts: {}',
        "dist_name: $archive", 'distribution_type: koz', 'dynamic_config: 0',
        "generated_by: 'KOZ::Dist version 0.07'", 'license: unknown'), 'META.yml from the Makefile');
};

subtest 'from a META.yml, in the current folder, with options' => sub {
    write_file("$dist/META.yml", "---\nname: Foo::Bar\nversion: '0.02'\ndistribution_type: module\nlicense: perl\n");
    chdir $dist or die $!;
    my @cases = (
        [ 'name and version from META.yml', [], "Foo-Bar-0.02-$suffix" ],
        [ 'options before META.yml', [name => 'Other', version => '9', suffix => 'x.koz'], 'Other-9-x.koz' ],
    );
    for my $case (@cases) {
        my ($what, $args, $want) = @$case;
        my ($got) = quietly(sub { blib_to_koz(@$args) });
        is($got, $want, "$what: the name");
        my $zip = members("$dist/$want") or next;
        is($zip->contents('META.yml'), "---\nname: Foo::Bar\nversion: '0.02'\ndistribution_type: koz\nlicense: perl\n",
            "$what: META.yml is copied with the distribution type replaced");
    }
    my $target = "$dir/moved.koz";
    my ($got) = quietly(sub { blib_to_koz(dist => $target) });
    is($got, $target, 'the dist option names the place');
    ok(-f $target && !-e "$dist/Foo-Bar-0.02-$suffix", 'the archive was moved there');
    my $folder = tempdir(DIR => $dir);
    ($got) = quietly(sub { blib_to_koz(path => $dist, dist => $folder) });
    is($got, "$folder/Foo-Bar-0.02-$suffix", 'a folder as dist keeps the name');
    unlink "$dist/META.yml";
    chdir $out_dir or die $!;
};

subtest 'errors' => sub {
    my $empty = tempdir(DIR => $dir);
    ok(!eval { blib_to_koz($empty); 1 }, 'a folder with nothing to build from fails');
    like($@, qr/^No blib folder in \Q$empty\E, and no Build, Makefile, Build\.PL or Makefile\.PL to make one$/, 'and says so');
    is(getcwd(), $out_dir, 'the call returns to its folder after an error');

    my $broken = tempdir(DIR => $dir);
    write_file("$broken/Makefile.PL", "die qq{broken\\n};\n");
    ok(!eval { quietly(sub { blib_to_koz($broken) }); 1 }, 'a failing build fails');
    like($@, qr/^Building the blib folder failed: '\Q$^X\E Makefile\.PL' exited with status \d+$/, 'and names the step');

    my $nameless = tempdir(DIR => $dir);
    mkdir "$nameless/blib";
    write_file("$nameless/blib/x", "x");
    ok(!eval { blib_to_koz($nameless); 1 }, 'a blib without name or version fails');
    like($@, qr/^Cannot tell the distribution's name/, 'and says what is missing');
};

# Without the zip library the external zip packs the archive.
subtest 'with the external zip' => sub {
    plan skip_all => 'zip is not installed' unless system('zip -v >/dev/null 2>&1') == 0;
    my $lib = "$FindBin::Bin/../../lib";
    my $runner = write_file("$dir/zip-without-library.pl", <<'PERL');
BEGIN { unshift @INC, sub { die "Archive::Zip is not installed\n" if $_[1] =~ m{^Archive/Zip}; return } }
use KOZ::Dist;
open my $null, '>', '/dev/null'; select $null;
my $name = blib_to_koz(path => $ARGV[0], dist => $ARGV[1], suffix => 'tool.koz');
select STDOUT;
print "$name\n";
print "library loaded\n" if $INC{'Archive/Zip.pm'};
PERL
    my $target = "$dir/tool.koz";
    is(`$^X -I$lib $runner $dist $target 2>&1`, "$target\n", 'the archive is made without the library');
    my $zip = members($target) or return fail('the archive reads');
    my %have = map { $_->fileName => 1 } $zip->members;
    ok($have{'lib/Foo/Bar.pm'} && $have{MANIFEST} && $have{'META.yml'}, 'with member names relative to blib');
    ok(!(grep { m{^\./} } keys %have), 'and no "./" in front of them');
};

subtest 'the archive loads through the archive runtime' => sub {
    plan skip_all => 'the archive runtime is not there yet' unless -f "$FindBin::Bin/../../lib/KOZ.pm";
    my $lib = "$FindBin::Bin/../../lib";
    local $ENV{TMPDIR} = tempdir(DIR => $dir);
    local $ENV{KOZ_TEMP};
    my $probe = write_file("$dir/probe.pl", <<'PERL');
use KOZ;
KOZ->import($ARGV[0]);
require Foo::Bar;
print Foo::Bar::hello(), "\n";
PERL
    is(`$^X -I$lib $probe $out_dir/$archive 2>&1`, "hello from Foo::Bar 0.01\n", 'its module loads from it');
};

done_testing;
