# A packed program carries what it needs to behave as under perl, found
# with no hint: each module from the file its name resolves to, the needs
# of every module that goes in, modules it loads only if they are there,
# and modules named in strings.  Each fixture is packed with nothing but
# -o, run with every Perl hidden, and compared with its run under perl.
use strict;
use warnings;
use FindBin;
use lib "$FindBin::Bin/../lib";
use Test::More;
use File::Basename ();
use File::Path ();
use Archive::Zip qw(:ERROR_CODES);
use KOZTest qw(root scratch run spew);

my $kozpack = root() . '/build/kozpack';
BAIL_OUT('build/kozpack is missing: run make build') unless -x $kozpack;
plan skip_all => 'the sandbox needs root' if $>;

my $dir = scratch();
my $sandbox = root() . '/tools/without-perl';

# Modules installed outside Debian's packages, in a folder of their own.
my $site = "$dir/site";
my %site = (
    # Declares its exception classes through Exception::Class, which
    # enters each class in %INC with its own file.
    'Fixture/Errors.pm' => <<'PM',
package Fixture::Errors;
use strict;
use Exception::Class (
    'Fixture::Error',
    'Fixture::Error::Input' => { isa => 'Fixture::Error', fields => ['line'] },
);
1;
PM
    # A distribution whose plug-in is loaded by a computed name and has
    # needs of its own: one outright, one only if it is installed.
    'Fixture/Plugins.pm' => <<'PM',
package Fixture::Plugins;
use strict;
sub run {
    my ($name, @args) = @_;
    my $module = "Fixture::Plugins::$name";
    eval "require $module; 1" or die $@;
    return $module->run(@args);
}
1;
PM
    'Fixture/Plugins/Options.pm' => <<'PM',
package Fixture::Plugins::Options;
use strict;
use Getopt::Std ();
my $abbrev = eval { require Text::Abbrev; 1 } ? 'abbreviations' : 'no abbreviations';
sub run {
    my ($class, @args) = @_;
    local @ARGV = @args;
    my %o;
    Getopt::Std::getopts('ab:', \%o) or return 'bad options';
    return join(',', map { "$_=$o{$_}" } sort keys %o) . ", $abbrev";
}
1;
PM
    'auto/Fixture/Plugins/.packlist' => "$site/Fixture/Plugins.pm\n$site/Fixture/Plugins/Options.pm\n",
);
for my $name (sort keys %site) {
    File::Path::make_path(File::Basename::dirname("$site/$name"));
    spew("$site/$name", $site{$name});
}

my @programs = (
    {
        name => 'exception classes declared through Exception::Class',
        text => <<'PL',
use strict;
use Fixture::Errors;
eval { Fixture::Error::Input->throw(error => 'no digits', line => 7) };
my $e = $@;
printf "%s: %s at line %d; a Fixture::Error: %s\n", ref $e, $e->error, $e->line,
    $e->isa('Fixture::Error') ? 'yes' : 'no';
eval { Fixture::Error->throw('plain') };
print ref $@, ": ", $@->message, "\n";
PL
        expect => "Fixture::Error::Input: no digits at line 7; a Fixture::Error: yes\nFixture::Error: plain\n",
        # The declared classes are names, not files: nothing packed under them.
        absent => [ 'lib/Fixture/Error.pm', 'lib/Fixture/Error/Input.pm' ],
        present => [ 'lib/Exception/Class.pm', 'lib/Fixture/Errors.pm' ],
    },
    {
        name => 'a module of a distribution with needs of its own',
        args => [ '-a', '-b', 'x' ],
        text => <<'PL',
use strict;
use Fixture::Plugins;
print Fixture::Plugins::run('Options', @ARGV), "\n";
PL
        expect => "a=1,b=x, abbreviations\n",
        present => [ 'lib/Fixture/Plugins/Options.pm', 'lib/Getopt/Std.pm', 'lib/Text/Abbrev.pm' ],
    },
    {
        name => 'modules loaded only if they are installed',
        text => <<'PL',
use strict;
use Module::Load ();
use Module::Runtime ();
my @have;
push @have, 'Text::Abbrev'   if eval { require Text::Abbrev; 1 };
push @have, 'Text::Wrap'     if eval "use Text::Wrap (); 1";
push @have, 'Text::Tabs'     if eval { Module::Load::load('Text::Tabs'); 1 };
push @have, 'Time::Local'    if eval { Module::Runtime::require_module('Time::Local'); 1 };
push @have, 'Tie::RefHash'   if eval { require Tie::RefHash if @ARGV < 5; 1 } and $INC{'Tie/RefHash.pm'};
push @have, 'No::Such::Thing' if eval { require No::Such::Thing; 1 };
print join(' ', @have), "\n";
PL
        expect => "Text::Abbrev Text::Wrap Text::Tabs Time::Local Tie::RefHash\n",
        verbose => [ qr/^  optional Text::Abbrev +packed \(for prog\d+\.pl\)$/m,
                     qr/^  optional No::Such::Thing +missing: not installed here \(for prog\d+\.pl\)$/m ],
    },
    {
        name => 'a DBI driver named in a data source string',
        text => <<'PL',
use strict;
use DBI;
my $dbh = DBI->connect("dbi:SQLite:dbname=:memory:", '', '', { RaiseError => 1, PrintError => 0 });
$dbh->do('create table t (word text)');
$dbh->do('insert into t values (?)', undef, $_) for qw(gamma alpha beta);
print join(',', map { $_->[0] } @{ $dbh->selectall_arrayref('select word from t order by word') }), "\n";
PL
        expect => "alpha,beta,gamma\n",
        present => [ 'lib/DBD/SQLite.pm' ],
    },
    {
        name => 'a module named in a string and loaded by that name',
        text => <<'PL',
use strict;
my %format = (balanced => 'Text::Balanced');
my $class = $format{balanced};
eval "require $class; 1" or die $@;
print join('|', Text::Balanced::extract_bracketed('(a(b)c) rest', '()')), "\n";
PL
        expect => "(a(b)c)| rest|\n",
    },
);

for my $i (0 .. $#programs) {
    my $p = $programs[$i];
    subtest $p->{name} => sub {
        my $script = spew("$dir/prog$i.pl", $p->{text});
        my %env = (PERL5LIB => $site);
        my $under_perl = run([ $^X, $script, @{ $p->{args} || [] } ], env => \%env, dir => '/');
        is($under_perl->{out}, $p->{expect}, 'what it prints under perl') or diag $under_perl->{err};

        my $out = "$dir/packed$i";
        my $r = run([ $kozpack, '-v', '-o', $out, $script ], env => \%env);
        is($r->{status}, 0, 'packed') or return diag $r->{err};
        like($r->{out}, $_, '-v says so') for @{ $p->{verbose} || [] };

        my $zip = Archive::Zip->new;
        is($zip->read($out), AZ_OK, 'its archive reads');
        my %member = map { $_ => $zip->memberNamed($_) } @{ $p->{present} || [] }, @{ $p->{absent} || [] };
        ok($member{$_}, "$_ is packed") for @{ $p->{present} || [] };
        ok(!$member{$_}, "no member $_") for @{ $p->{absent} || [] };

        $r = run([ $sandbox, $out, @{ $p->{args} || [] } ], dir => '/');
        is($r->{out}, $under_perl->{out}, 'the same output without Perl') or diag $r->{err};
        is($r->{status}, $under_perl->{status}, 'the same status');
    };
}

subtest '--without leaves an optional module out, and the program does without it' => sub {
    my $r = run([ $kozpack, '-v', '--without', 'Text::Abbrev', '-o', "$dir/without", "$dir/prog2.pl" ]);
    is($r->{status}, 0, 'packed') or return diag $r->{err};
    like($r->{out}, qr/^  optional Text::Abbrev +left out with --without \(for prog2\.pl\)$/m, '-v says so');
    unlike($r->{out}, qr{^  lib/Text/Abbrev\.pm}m, 'not a member');
    $r = run([ $sandbox, "$dir/without" ], dir => '/');
    is($r->{out}, "Text::Wrap Text::Tabs Time::Local Tie::RefHash\n", 'the program runs without it');
};

subtest '--without a module that compiling loads: a warning, and it is left out' => sub {
    my $script = spew("$dir/needs-abbrev.pl", "use Text::Abbrev;\nprint join(',', sort keys %{ abbrev('ab') }), qq(\\n);\n");
    my $r = run([ $kozpack, '-q', '--without', 'Text::Abbrev', '-o', "$dir/needs-abbrev", $script ]);
    is($r->{status}, 0, 'packed');
    like($r->{err}, qr/^kozpack: warning: --without Text::Abbrev: compiling \S+needs-abbrev\.pl loads it; the packed program fails where it needs it$/m,
         'warns in one line');
    $r = run([ $sandbox, "$dir/needs-abbrev" ], dir => '/');
    like($r->{err}, qr{^Can't locate Text/Abbrev\.pm}, 'and the packed program lacks it');
};

done_testing;
