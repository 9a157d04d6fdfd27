# Programs packed by kozpack with nothing but -o run where no Perl is
# installed, and say exactly what they say under perl: modules found by
# compiling and scanning, the rest of their distributions (data files and
# plug-ins loaded by computed names), I/O layers, their own documentation,
# and shared libraries that the build machine has but the target lacks.
use strict;
use warnings;
use FindBin;
use lib "$FindBin::Bin/../lib";
use Test::More;
use File::Basename ();
use File::Path ();
use KOZTest qw(root scratch run spew);

my $kozpack = root() . '/build/kozpack';
BAIL_OUT('build/kozpack is missing: run make build') unless -x $kozpack;
plan skip_all => 'the sandbox needs root' if $>;

my $dir = scratch();
my $sandbox = root() . '/tools/without-perl';

# A pure-Perl distribution installed outside Debian's packages, with a data
# file beside its module and a .packlist that lists both.
my $site = "$dir/site";
mkdir $_ for $site, "$site/Fixture", "$site/Fixture/Words", "$site/auto", "$site/auto/Fixture",
             "$site/auto/Fixture/Words";
spew("$site/Fixture/Words.pm", <<'PM');
package Fixture::Words;
use strict;
use File::Basename ();
my $file = File::Basename::dirname(__FILE__) . '/Words/words.txt';
sub words {
    open(my $fh, '<', $file) or die "$file: $!\n";
    chomp(my @words = <$fh>);
    return @words;
}
1;
PM
spew("$site/Fixture/Words/words.txt", "alpha\nbeta\ngamma\n");
spew("$site/auto/Fixture/Words/.packlist", "$site/Fixture/Words.pm\n$site/Fixture/Words/words.txt\n");

my @programs = (
    {
        name => 'pure Perl with a data file of its distribution',
        env  => { PERL5LIB => $site },
        text => <<'PL',
use strict;
use Fixture::Words;
print join(',', Fixture::Words::words()), "\n";
PL
        expect => "alpha,beta,gamma\n",
    },
    {
        name => 'an extension module from Debian',
        text => <<'PL',
use strict;
use JSON::XS;
print JSON::XS->new->canonical->encode({ b => [1, 2], a => 'x' }), "\n";
print decode_json('[1,{"k":true}]')->[1]{k} ? "true\n" : "false\n";
PL
        expect => qq({"a":"x","b":[1,2]}\ntrue\n),
    },
    {
        name => 'a module loaded by a computed name from its own distribution',
        args => ['Ger', 'man'],
        text => <<'PL',
use strict;
use Date::Language;
my $lang = Date::Language->new(join '', @ARGV);
print $lang->time2str('%A %d %B %Y', 86400 * 40, 'GMT'), "\n";
PL
        expect => "Dienstag 10 Februar 1970\n",
    },
    {
        name => 'text through an :encoding() layer',
        text => <<'PL',
use strict;
binmode STDOUT, ':encoding(iso-8859-2)';
print "\x{141}\x{f3}d\x{17a}\n";
PL
        expect => "\xA3\xF3d\xBC\n",
    },
    {
        name => 'a program whose --help prints its own documentation',
        args => ['--help'],
        # Installed along PATH, and cutting $0 down to its name as
        # pod2text does: the documentation is found by that name.
        installed => 1,
        text => <<'PL',
use strict;
use Getopt::Long;
use Pod::Usage;
$0 =~ s{.*/}{};
GetOptions(help => \my $help) or pod2usage(2);
pod2usage(-verbose => 1, -exitval => 1) if $help;
print "no help asked\n";

__END__

=head1 NAME

helpful - says what it does

=head1 SYNOPSIS

helpful [--help]

=head1 OPTIONS

=over 4

=item B<--help>

Prints this text and ends.

=back

=cut
PL
        expect => qr/Usage:\n\s+helpful \[--help\]\n\nOptions:\n\s+--help\s+Prints this text and ends\./,
    },
    {
        name => 'an extension over a library outside the C library family, hidden as well',
        hide => ['libexpat.so.1'],
        text => <<'PL',
use strict;
use XML::Parser;
my $parser = XML::Parser->new(Handlers => { Start => sub { print "element $_[1]\n" } });
$parser->parse('<a><b/><c x="1"/></a>');
PL
        expect => "element a\nelement b\nelement c\n",
    },
    {
        name => 'a program with a library folder of its own, gone after packing',
        files => { 'mylib/My/Own.pm' => "package My::Own;\nsub hi { 'from its own folder' }\n1;\n" },
        text => <<'PL',
use strict;
use FindBin;
use lib "$FindBin::Bin/mylib";
use My::Own;
print My::Own::hi(), "\n";
PL
        expect => "from its own folder\n",
    },
    {
        name => 'a program that asks for taint checks on its #! line',
        switches => ['-T'],
        warns => qr/asks for taint checks \(-T\) on its #! line; a packed program runs without them/,
        text => <<'PL',
#!/usr/bin/perl -T
use strict;
use File::Basename qw(basename);
print basename('/a/b/c.txt'), "\n";
PL
        expect => "c.txt\n",
    },
);

for my $i (0 .. $#programs) {
    my $p = $programs[$i];
    subtest $p->{name} => sub {
        my $script = spew("$dir/prog$i.pl", $p->{text});
        my %files = %{ $p->{files} || {} };
        for my $name (sort keys %files) {
            File::Path::make_path(File::Basename::dirname("$dir/$name"));
            spew("$dir/$name", $files{$name});
        }
        my %env = %{ $p->{env} || {} };
        $env{PATH} = "$dir:$ENV{PATH}" if $p->{installed};
        my $under_perl = run([ $^X, @{ $p->{switches} || [] }, $script, @{ $p->{args} || [] } ],
                             env => \%env, dir => '/');
        if (ref $p->{expect}) {
            like($under_perl->{out}, $p->{expect}, 'what it prints under perl');
        }
        else {
            is($under_perl->{out}, $p->{expect}, 'what it prints under perl');
        }

        my $out = "$dir/packed$i";
        my $r = run([ $kozpack, '-o', $out, $script ], env => $p->{env});
        is($r->{status}, 0, 'packed') or return diag $r->{err};
        like($r->{out}, qr/\Akozpack: wrote \Q$out\E: \d+ modules, \d+ extension librar(?:y|ies), \d+ shared librar(?:y|ies), [\d.]+ MB, in [\d.]+ s; runs on any x86-64 Linux \(carries its C library\)\n\z/,
             'one summary line');
        like($r->{err}, $p->{warns}, 'the warning') if $p->{warns};
        # What the program found beside itself must now come from the pack.
        File::Path::remove_tree("$dir/$_") for map { m{^([^/]+)} } sort keys %files;

        $r = run([ $sandbox, (map { ('--hide', $_) } @{ $p->{hide} || [] }), $out, @{ $p->{args} || [] } ],
                 dir => '/');
        is($r->{out}, $under_perl->{out}, 'the same output without Perl') or diag $r->{err};
        is($r->{status}, $under_perl->{status}, 'the same status');
    };
}

subtest 'the shared library travels in the executable, the C library does not' => sub {
    my $r = run([ $kozpack, '-v', '-o', "$dir/xml", "$dir/prog5.pl" ]);
    like($r->{out}, qr{^\s+shlib/libexpat\.so\.1\s+/\S+/libexpat\.so\.1[.\d]*$}m, 'libexpat under shlib/');
    unlike($r->{out}, qr{^\s+shlib/(?:libc|libm|libpthread|ld-linux|libperl)\b}m, 'nothing of the C library or libperl');
};

done_testing;
