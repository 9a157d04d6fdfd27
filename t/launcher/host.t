# The host started on its own, without the launcher: it runs the boot script
# with its arguments, derives its private directory itself (named by its own
# file), and removes a cleaning run's directory at its end.
use strict;
use warnings;
use FindBin;
use lib "$FindBin::Bin/../lib";
use Test::More;
use Digest::SHA ();
use File::Temp ();
use KOZTest qw(root run spew);

my $host = root() . '/build/myldr/koz-host';
BAIL_OUT('build/myldr/koz-host is missing: run make build') unless -x $host;

my $user = getpwuid($>);
$user =~ s/[^A-Za-z0-9]/_/g;

sub fresh_base { File::Temp::tempdir('koz-launcher-XXXXXX', TMPDIR => 1, CLEANUP => 1) }

my $script_dir = fresh_base();
my $script = spew("$script_dir/show.pl", <<'EOF');
print "temp=$ENV{KOZ_TEMP}\npid=$$\nx=$^X\nargs=", join('|', @ARGV), "\n";
exit 3;
EOF

sub report { my %r = $_[0] =~ /^(\w+)=(.*)$/mg; \%r }

subtest 'cache directory named by the host\'s own file' => sub {
    my $base = fresh_base();
    my $r = run([ $host, $script, 'a', '=b' ], env => { TMPDIR => $base });
    is($r->{status}, 3, 'status of the script') or diag $r->{err};
    my $seen = report($r->{out});
    my $digest = Digest::SHA->new(1)->addfile($host)->hexdigest;
    is($seen->{temp}, "$base/koz-$user/cache-$digest", 'KOZ_TEMP');
    is($seen->{x}, 'perl', '$^X');
    is($seen->{args}, 'a|=b', '@ARGV');
    is((lstat $seen->{temp})[2] & 07777, 0700, 'created private');
};

subtest 'cleaning run removes its own directory' => sub {
    my $base = fresh_base();
    my $r = run([ $host, $script ], env => { TMPDIR => $base, KOZ_GLOBAL_CLEAN => 1 });
    is($r->{status}, 3, 'status of the script') or diag $r->{err};
    my $seen = report($r->{out});
    is($seen->{temp}, "$base/koz-$user/temp-$seen->{pid}", 'process directory');
    ok(!-e "$base/koz-$user", 'removed with the emptied per-user directory');
};

subtest 'a directory handed over is used as it is and kept' => sub {
    my $base = fresh_base();
    my $given = "$base/koz-$user/given";
    mkdir "$base/koz-$user", 0700;
    mkdir $given, 0700;
    spew("$given/kept", 'x');
    my $r = run([ $host, $script ],
                env => { KOZ_INITIALIZED => 1, KOZ_TEMP => $given, KOZ_CLEAN => 1, KOZ_SPAWNED => 1 });
    is($r->{status}, 3, 'status of the script') or diag $r->{err};
    is(report($r->{out})->{temp}, $given, 'KOZ_TEMP unchanged');
    ok(-f "$given/kept", 'contents left for the launcher that started it');
};

subtest 'an unsafe directory handed over is refused' => sub {
    my $base = fresh_base();
    my $given = "$base/open";
    mkdir $given;
    chmod 0777, $given;
    my $r = run([ $host, $script ], env => { KOZ_INITIALIZED => 1, KOZ_TEMP => $given });
    is($r->{status}, 2, 'status 2');
    like($r->{err}, qr{error using directory '\Q$given\E': it is open to group or others \(mode 0777\)},
         'names the directory and the problem');
    is($r->{out}, '', 'the script did not run');
};

done_testing;
