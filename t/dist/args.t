#!/usr/bin/perl
# The argument handling that every distribution command shares, the names
# of downloads and of cpan:// addresses, and the default install targets.
use strict;
use warnings;
use FindBin;
use lib "$FindBin::Bin/../../lib", "$FindBin::Bin/../lib";
use Config;
use Cwd qw(getcwd);
use File::Temp qw(tempdir);
use Test::More;

use KOZ::Dist;
use KOZTest::Fixture qw(write_file);

my $suffix = "$Config{archname}-$Config{version}.koz";
my $dir = tempdir(CLEANUP => 1);
my $back = getcwd();
chdir $dir or die $!;
END { chdir $back if defined $back }

subtest 'no archive named and none in the folder' => sub {
    ok(!eval { KOZ::Dist::_args(); 1 }, 'fails');
    like($@, qr/^No archive given, and no \*\.koz file in \Q$dir\E$/, 'and says so');
};

write_file("$dir/$_", 'x') for 'b.koz', 'a.koz', "Foo-Bar-$suffix", "Foo-Bar-1.0-$suffix",
    'Foo-Bar-any.koz', 'sub.d/Foo', "sub.d/Foo-$suffix";

my @cases = (
    [ 'no arguments: the first *.koz of the folder', [], { dist => "Foo-Bar-1.0-$suffix" } ],
    [ 'one argument is the archive', ['b.koz'], { dist => 'b.koz' } ],
    [ 'a name without extension gets the suffix', ['Foo-Bar'], { dist => "Foo-Bar-$suffix" } ],
    [ 'a version is no extension', ['Foo-Bar-1.0'], { dist => "Foo-Bar-1.0-$suffix" } ],
    [ 'a dot in a folder name is no extension', ['sub.d/Foo'], { dist => "sub.d/Foo-$suffix" } ],
    [ 'the suffix option', [dist => 'Foo-Bar', suffix => 'any.koz'], { dist => 'Foo-Bar-any.koz' } ],
    [ 'named options pass through', [dist => 'a.koz', name => 'Foo::Bar', install_base => '/x'],
      { dist => 'a.koz', name => 'Foo::Bar', install_base => '/x' } ],
);
for my $case (@cases) {
    my ($what, $args, $want) = @$case;
    my %got = KOZ::Dist::_args(@$args);
    delete @got{qw(suffix shown)};
    is_deeply(\%got, $want, $what);
}

my @errors = (
    [ 'an archive that is not there', ['missing.koz'], qr/^Cannot find the archive missing\.koz$/ ],
    [ 'options without values', [dist => 'a.koz', 'name'], qr/odd number of arguments/ ],
    [ 'options without an archive', [name => 'Foo', suffix => 'x'], qr/the dist option is missing/ ],
);
for my $case (@errors) {
    my ($what, $args, $want) = @$case;
    ok(!eval { KOZ::Dist::_args(@$args); 1 }, "$what fails");
    like($@, $want, "$what: the error says why");
}

subtest 'download names' => sub {
    is(KOZ::Dist::_escape_name('http://h:8/a b/x-1.koz?pm=A%2FB.pm'),
        'http%3A%2F%2Fh%3A8%2Fa%20b%2Fx%2D1.koz%3Fpm%3DA%252FB.pm',
        'every byte but letters, digits, "_" and "." is escaped');
    unlike(KOZ::Dist::_escape_name('http://h/../../x'), qr{/}, 'no name can leave its folder');
};

subtest 'cpan:// addresses' => sub {
    local $ENV{KOZ_CPAN_MIRROR};
    is(KOZ::Dist::_cpan_url('cpan://smith/Foo-Bar-0.01.koz'),
        'https://www.cpan.org/modules/by-authors/id/S/SM/SMITH/Foo-Bar-0.01.koz',
        'the public archive by default, the author folder in upper case');
    $ENV{KOZ_CPAN_MIRROR} = 'http://mirror.example/cpan';
    is(KOZ::Dist::_cpan_url('cpan://AB/x/y.koz'),
        'http://mirror.example/cpan/modules/by-authors/id/A/AB/AB/x/y.koz',
        'KOZ_CPAN_MIRROR names the host');
    is(KOZ::Dist::_cpan_url('http://h/x.koz'), 'http://h/x.koz', 'other addresses stay');
};

subtest 'install targets' => sub {
    local $ENV{PERL_MM_OPT};
    my %site = KOZ::Dist::_targets({});
    is_deeply(\%site, {
        lib    => $Config{installsitelib},
        arch   => $Config{installsitearch},
        bin    => $Config{installsitebin},
        script => $Config{installsitescript} || $Config{installsitebin},
        man1   => $Config{installsiteman1dir},
        man3   => $Config{installsiteman3dir},
    }, "the interpreter's site folders by default");
    my %base = KOZ::Dist::_targets({ install_base => '/b', man3 => '/m3' });
    is_deeply(\%base, {
        lib => '/b/lib/perl5', arch => "/b/lib/perl5/$Config{archname}", bin => '/b/bin',
        script => '/b/bin', man1 => '/b/man/man1', man3 => '/m3',
    }, 'an install base, each target replaceable by its own option');

    my @from_environment = (
        # PERL_MM_OPT, install base
        [ 'INSTALL_BASE=/e',                      '/e' ],
        [ q{INSTALLDIRS=site INSTALL_BASE="/with space"}, '/with space' ],
        [ 'INSTALL_BASE=~/perl5',                 "$ENV{HOME}/perl5" ],
        [ 'INSTALLDIRS=vendor',                   undef ],
    );
    for my $case (@from_environment) {
        my ($opt, $base) = @$case;
        local $ENV{PERL_MM_OPT} = $opt;
        my %to = KOZ::Dist::_targets({});
        is($to{lib}, defined $base ? "$base/lib/perl5" : $Config{installsitelib}, "PERL_MM_OPT=$opt");
    }
    local $ENV{PERL_MM_OPT} = 'INSTALL_BASE=/e';
    my %option = KOZ::Dist::_targets({ install_base => '/o' });
    is($option{lib}, '/o/lib/perl5', 'the install_base option wins over PERL_MM_OPT');
};

done_testing;
