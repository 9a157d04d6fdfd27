# A sample of damaged copies of a packed program: cut off, lengths set
# wrong, bytes changed in FILE records, in the archive and in the trailer.
# None may end by a signal (unless it is cut off inside the launcher), hang,
# run altered code with status 0, fail without a message or write outside
# its own folders.  tools/mutants runs the long version.
use strict;
use warnings;
use FindBin;
use lib "$FindBin::Bin/../lib";
use Test::More;
use KOZTest qw(root koz scratch);

BAIL_OUT('build/koz is missing: run make build') unless -x koz();

local $ENV{TMPDIR} = scratch();
my @command = ($^X, root() . '/tools/mutants', '--count', 28, '--seed', 11, '--jobs', 2,
               '--koz', koz());
my $report = `@command 2>&1`;
my $status = $? >> 8;
is($status, 0, 'every mutant passed the check') or diag $report;
like($report, qr/^28 mutants of a \d+-byte program/m, 'all mutants ran');
like($report, qr/refused as damaged\s+\d+/, 'damage was found and named');
note $report;

done_testing;
