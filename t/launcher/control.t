# The control variables that a start resets, left over from an enclosing
# run: the launcher and the boot (which runs without the launcher too) must
# drop the same ones, or a variable that one of them trusts could come in
# from outside.  The boot keeps its own count in KOZ_INITIALIZED.
use strict;
use warnings;
use FindBin;
use lib "$FindBin::Bin/../lib";
use Test::More;
use KOZTest qw(root slurp);

my ($launcher) = slurp(root() . '/myldr/control.cpp') =~ /inherited\[\]\s*=\s*\{(.*?)\}/s
    or BAIL_OUT('the launcher\'s list was not found in myldr/control.cpp');
my ($boot) = slurp(root() . '/script/koz.pl') =~ /sub _koz_init_env \{.*?delete \@ENV\{qw\((.*?)\)\}/s
    or BAIL_OUT('the boot\'s list was not found in script/koz.pl');

my @launcher = sort grep { $_ ne 'KOZ_INITIALIZED' } $launcher =~ /"(KOZ_\w+)"/g;
my @boot = sort split ' ', $boot;
ok(scalar(grep { $_ eq 'KOZ_CHECKED' } @launcher), 'the launcher resets KOZ_CHECKED');
is("@boot", "@launcher", 'the boot resets the same variables as the launcher');

done_testing;
