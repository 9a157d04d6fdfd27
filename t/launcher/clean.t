# Cleaning runs: the launcher uses a process directory "temp-<pid>" and
# removes it, and the emptied per-user directory, when the host has ended;
# cleaning is asked for by KOZ_GLOBAL_CLEAN or by the program's own CLEAN
# marker field.
use strict;
use warnings;
use FindBin;
use lib "$FindBin::Bin/../lib";
use Test::More;
use File::Temp ();
use KOZTest qw(koz run spew slurp);

BAIL_OUT('build/koz is missing: run make build') unless -x koz();

my $user = getpwuid($>);
$user =~ s/[^A-Za-z0-9]/_/g;

sub fresh_base { File::Temp::tempdir('koz-launcher-XXXXXX', TMPDIR => 1, CLEANUP => 1) }

my $script_dir = fresh_base();
# The host's parent is the launcher, whose process number names the
# directory.
my $script = spew("$script_dir/clean.pl", <<'EOF');
print "$ENV{KOZ_TEMP}\n", getppid(), "\n";
print -f "$ENV{KOZ_TEMP}/koz" ? "host present\n" : "host missing\n";
exit($ARGV[0] || 0);
EOF

subtest 'KOZ_GLOBAL_CLEAN uses a process directory and leaves nothing' => sub {
    for my $status (0, 3) {
        my $base = fresh_base();
        my $r = run([ koz(), $script, $status ], env => { TMPDIR => $base, KOZ_GLOBAL_CLEAN => 1 });
        is($r->{status}, $status, "status $status") or diag $r->{err};
        my ($temp, $launcher_pid, $host) = split /\n/, $r->{out};
        is($temp, "$base/koz-$user/temp-$launcher_pid", 'temp-<pid of the launcher>');
        is($host, 'host present', 'stored files were there during the run');
        ok(!-e $temp, 'process directory removed');
        ok(!-e "$base/koz-$user", 'emptied per-user directory removed');
    }
};

subtest 'other programs\' directories stay' => sub {
    my $base = fresh_base();
    mkdir "$base/koz-$user", 0700;
    mkdir "$base/koz-$user/cache-other", 0700;
    spew("$base/koz-$user/cache-other/kept", 'x');
    my $r = run([ koz(), $script ], env => { TMPDIR => $base, KOZ_GLOBAL_CLEAN => 1 });
    is($r->{status}, 0, 'status') or diag $r->{err};
    my ($temp) = split /\n/, $r->{out};
    ok(!-e $temp, 'process directory removed');
    ok(-f "$base/koz-$user/cache-other/kept", 'the other program\'s file stays');
};

subtest 'no cleaning by default or with KOZ_GLOBAL_CLEAN=0' => sub {
    for my $env ({}, { KOZ_GLOBAL_CLEAN => 0 }, { KOZ_CLEAN => 1 }) {
        my $base = fresh_base();
        my $r = run([ koz(), $script ], env => { TMPDIR => $base, %$env });
        is($r->{status}, 0, 'status') or diag $r->{err};
        my ($temp) = split /\n/, $r->{out};
        like($temp, qr{/cache-[0-9a-f]{40}\z}, 'cache directory (' . join(',', %$env) . ')');
        ok(-f "$temp/koz", 'kept after the run');
    }
};

subtest 'cleaning stored in the program\'s CLEAN marker field' => sub {
    my $base = fresh_base();
    my $marker = '__ENV_KOZ_CLEAN__';
    my $data = slurp(koz());
    my $count = $data =~ s/\Q$marker\E {15}/${marker}KOZ_CLEAN=1    /g;
    cmp_ok($count, '>=', 2, 'field found in launcher and host');
    my $program = spew("$base/cleaning-koz", $data, 0755);
    my $r = run([ $program, $script ], env => { TMPDIR => $base });
    is($r->{status}, 0, 'status') or diag $r->{err};
    my ($temp, $launcher_pid) = split /\n/, $r->{out};
    is($temp, "$base/koz-$user/temp-$launcher_pid", 'process directory');
    ok(!-e "$base/koz-$user", 'nothing left behind');
};

done_testing;
