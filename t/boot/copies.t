# The warm start's later routines and the boot script each carry the routines that
# end a sealed program's module search and put the packed modules first:
# both must be the same routine, word for word.
use strict;
use warnings;
use FindBin;
use lib "$FindBin::Bin/../lib";
use Test::More;
use KOZTest qw(root slurp);

my $boot = slurp(root() . '/script/koz.pl');
my $warm = slurp(root() . '/script/kozwarm.pl') . slurp(root() . '/script/kozwarm-later.pl');

for my $name (qw(_not_packed _packed_first)) {
    my ($in_boot) = $boot =~ /^(sub \Q$name\E \{\n.*?^\})$/ms;
    my ($in_warm) = $warm =~ /^(sub \Q$name\E \{\n.*?^\})$/ms;
    ok(defined $in_boot && defined $in_warm, "$name is in both scripts");
    is($in_warm, $in_boot, "$name is the same in both");
}

done_testing;
