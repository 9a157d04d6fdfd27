# A program packed with no hint has what it loads at run time and behaves,
# where no Perl is installed, as under perl: modules loaded by a name built
# at run time (a formatter picked by an option, Pod::Usage's formatter for
# --help, the attributes.pm that perl loads for an extension required in a
# branch, Errno for %!), `do FILE` of a file that is not there, `use
# diagnostics` and its text, and a program that walks @INC.  Then the
# warning that names, all at once, the loads that stay unknown.
use strict;
use warnings;
use FindBin;
use lib "$FindBin::Bin/../lib";
use Test::More;
use KOZTest qw(root scratch run spew);

my $kozpack = root() . '/build/kozpack';
BAIL_OUT('build/kozpack is missing: run make build') unless -x $kozpack;
plan skip_all => 'the sandbox needs root' if $>;

my $dir = scratch();
my $sandbox = root() . '/tools/without-perl';

my @cases = (
    {
        name => 'a formatter loaded by a name built from an option',
        args => [ 'Console' ],
        text => <<'PL',
my $kind = shift;
my $class = "TAP::Formatter::$kind";
eval "require $class" or die $@;
print "loaded $class: ", $class->can('new') ? "can new\n" : "cannot\n";
PL
    },
    {
        name => 'an extension required in a branch, whose boot needs attributes.pm',
        args => [ 'json' ],
        text => <<'PL',
if (@ARGV) { require JSON::XS; print JSON::XS->new->canonical->encode({ a => [1] }), "\n" }
PL
    },
    {
        name => 'what perl loads by itself: Errno for %!, the named captures, IO::File',
        text => <<'PL',
open(my $fh, '<', '/nonexistent/file') or print 'ENOENT: ', ($!{ENOENT} ? 1 : 0), "\n";
print "captured: $+{word}\n" if 'hello' =~ /(?<word>h\w+)/;
STDOUT->autoflush(1);
print "flushed\n";
PL
    },
    {
        name => '--help through Getopt::Long auto_help and Pod::Usage, a page with =encoding',
        args => [ '--help' ],
        text => <<'PL',
use Getopt::Long qw(:config auto_help);
GetOptions('x' => \my $x) or exit 2;
print "ran\n";
__END__

=encoding utf8

=head1 NAME

helpme - grüße

=head1 SYNOPSIS

helpme [--help] – “quoted”

=cut
PL
    },
    {
        name => 'do FILE of files that are not there, as the optional-configuration idiom',
        text => <<'PL',
for my $file ('/nonexistent/prog.conf', 'nonexistent-relative.pl', './nonexistent-here.pl') {
    my $conf = do $file;
    printf "%s: %s, %s\n", $file, defined $conf ? $conf : 'undef', $!{ENOENT} ? 'ENOENT' : 0 + $!;
}
my $ok = eval { require Not::There::At::All; 1 };
print $ok ? "required\n" : "require failed: ", ($@ =~ /^(Can't locate Not\/There\/At\/All\.pm in \@INC)/), "\n";
PL
    },
    {
        name => 'use diagnostics explains a warning from its own text',
        text => <<'PL',
use diagnostics;
my @list;
my $joined = $list[0] . "x";
print "done\n";
PL
    },
    {
        name => 'a program that walks @INC with File::Find, following links',
        text => <<'PL',
use File::Find;
my %seen;
find({ follow => 1, wanted => sub { $seen{$File::Find::name}++ if /\.pm\z/ } },
     grep { !ref and -d } @INC);
my @twice = grep { $seen{$_} > 1 } keys %seen;
print "walked, ", (@twice ? "some files twice\n" : "each file once\n");
PL
    },
);

for my $i (0 .. $#cases) {
    my $c = $cases[$i];
    subtest $c->{name} => sub {
        my $script = spew("$dir/prog$i.pl", $c->{text});
        my $out = "$dir/packed$i";
        my $r = run([ $kozpack, '-q', '-o', $out, $script ]);
        is($r->{status}, 0, 'packed') or return diag $r->{err};
        is($r->{err}, '', 'no warning');

        my $under_perl = run([ $^X, $script, @{ $c->{args} || [] } ], dir => $dir);
        ok(length $under_perl->{out}, 'the program prints something under perl') or diag $under_perl->{err};
        # Messages name the program by the path it was run by.
        my $normal = sub { my ($text, $path) = @_; $text =~ s/\Q$path\E/PROGRAM/g; $text };
        for my $start ('first', 'warm') {
            my $packed = run([ $sandbox, $out, @{ $c->{args} || [] } ], dir => $dir);
            is($packed->{out}, $under_perl->{out}, "$start start: the same output without Perl")
                or diag $packed->{err};
            is($normal->($packed->{err}, $out), $normal->($under_perl->{err}, $script),
               "$start start: the same messages");
            is($packed->{status}, $under_perl->{status}, "$start start: the same status");
        }
    };
}

subtest 'splain explains from the text it carries' => sub {
    plan skip_all => '/usr/bin/splain is not installed' unless -r '/usr/bin/splain';
    my $out = "$dir/splain";
    my $r = run([ $kozpack, '-q', '-o', $out, '/usr/bin/splain' ]);
    is($r->{status}, 0, 'packed') or return diag $r->{err};
    my $stdin = "Illegal division by zero at - line 2.\n";
    my $under_perl = run([ $^X, '/usr/bin/splain', '-v' ], stdin => $stdin);
    like($under_perl->{out}, qr/\(F\) You tried to divide a number by 0/, 'explained under perl');
    $r = run([ $sandbox, $out, '-v' ], stdin => $stdin);
    is($r->{out}, $under_perl->{out}, 'the same explanation without Perl') or diag $r->{err};
    is($r->{status}, 0, 'status 0');
};

# Loads that no one can know before the run are named, each with its file
# and line, in one warning; those whose name has a constant head, or that
# the table of run-time loads answers for, are not.
subtest 'loads of names computed at run time that stay unknown' => sub {
    mkdir "$dir/plugins";
    spew("$dir/plugins/Plugged.pm", <<'PM');
package Plugged;
sub load { my ($class, $name) = @_; require $name; }
sub known { my $which = shift; eval "require Pod::Text::$which" }
1;
PM
    my $script = spew("$dir/computed.pl", <<'PL');
use lib "$ENV{PLUGDIR}";
use Plugged;
my $backend = shift // 'Data::Dumper';
(my $file = "$backend.pm") =~ s{::}{/}g;
require $file;
my $class = 'TAP::Formatter::' . (shift // 'File');
eval "use $class; 1" or die $@;
print "ok\n";
PL
    my $r = run([ $kozpack, '-o', "$dir/computed", $script ], env => { PLUGDIR => "$dir/plugins" });
    is($r->{status}, 0, 'packed') or return diag $r->{err};
    my @lines = split /\n/, $r->{err};
    like($lines[0], qr/^kozpack: warning: 2 loads by a name computed at run time, which kozpack cannot know; name what the program needs there with -M/,
         'one warning that counts them') or diag $r->{err};
    like($r->{err}, qr/^  \Q$script\E line 5: require \$file;$/m, 'the program, its line and its code');
    like($r->{err}, qr/^  \Q$dir\E\/plugins\/Plugged\.pm line 2: sub load .*require \$name/m, 'a module of its own');
    unlike($r->{err}, qr/line (?:7|3):/, 'not those whose head is known');
    is(scalar @lines, 3, 'nothing else');
};

done_testing;
