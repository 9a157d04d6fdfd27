# The loader's usage text: printed without arguments, it names every option
# that the option reader accepts and every environment variable that a user
# sets to steer the loader, one line each.  Both lists are taken from the
# sources, so a new option or variable without its line fails here.
use strict;
use warnings;
use FindBin;
use lib "$FindBin::Bin/../lib";
use Test::More;
use KOZTest qw(root koz run slurp);

BAIL_OUT('build/koz is missing: run make build') unless -x koz();

my $boot = slurp(root() . '/script/koz.pl');
my ($letters) = $boot =~ /\^-\(\[([A-Za-z]+)\]\)/
    or BAIL_OUT('the option reader was not found in script/koz.pl');

# Variables the launcher drops at every start are the stages' own.
my $control = slurp(root() . '/myldr/control.cpp');
my ($inherited) = $control =~ /inherited\[\]\s*=\s*\{(.*?)\}/s
    or BAIL_OUT('the list of inherited control variables was not found');
my %internal = map { $_ => 1 } $inherited =~ /"(\w+)"/g;
my %read;
for my $file (glob(root() . '/myldr/*.cpp')) {
    $read{$_} = 1 for slurp($file) =~ /env_get\("(KOZ_\w+)"\)/g;
}
for my $file (map { root() . "/$_" } qw(script/koz.pl lib/KOZ.pm lib/KOZ/Dist.pm)) {
    $read{$_} = 1 for slurp($file) =~ /\$ENV\{(KOZ_[A-Z]\w*)\}/g;
}
my @variables = ((sort grep { !$internal{$_} } keys %read), qw(TMPDIR PERL_MM_OPT));

my $r = run([ koz() ], argv0 => 'koz');
isnt($r->{status}, 0, 'without arguments the loader fails');
my $usage = $r->{err};
my @lines = split /\n/, $usage;
like($lines[0], qr/^Usage: koz /, 'with its usage text, naming the program');

subtest 'one line per option' => sub {
    for my $letter (split //, $letters) {
        my @found = grep { /^  -\Q$letter\E(?:\w+)?\s{2,}\S/ } @lines;
        is(scalar @found, 1, "-$letter has one line") or diag $usage;
    }
    is(scalar(grep { /^  --koz-options\s{2,}\S/ } @lines), 1, '--koz-options has one line');
};

subtest 'one line per environment variable' => sub {
    ok(@variables > 4, "the variables were found: @variables");
    for my $name (@variables) {
        is(scalar(grep { /^  \Q$name\E\s{2,}\S/ } @lines), 1, "$name has one line");
    }
};

ok(!grep({ length > 79 } @lines), 'every line fits a terminal');

for my $help ('-h', '--help') {
    my $r = run([ koz(), $help ], argv0 => 'koz');
    is($r->{status}, 0, "$help succeeds");
    is($r->{out}, $usage, "$help prints the usage text on standard output");
}

done_testing;
