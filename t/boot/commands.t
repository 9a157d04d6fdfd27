# The loader's own commands: --version, --list PROGRAM, --cache and
# --cache-clean [DAYS], and the status 2 of a usage error.
use strict;
use warnings;
use FindBin;
use lib "$FindBin::Bin/../lib";
use POSIX ();
use Test::More;
use KOZTest qw(root koz scratch run slurp spew pack_app read_payload write_packed make_zip);

BAIL_OUT('build/koz is missing: run make build') unless -x koz();

my $dir = scratch();
my $userdir = "$dir/koz-" . getpwuid($>);

subtest '--version and --help' => sub {
    my ($version) = slurp(root() . '/lib/KOZ.pm') =~ /our \$VERSION = '([^']+)'/;
    my $r = run([ koz(), '--version' ]);
    is($r->{status}, 0, '--version succeeds');
    is($r->{out}, "koz $version\n", 'and prints the version');
    $r = run([ koz(), '--help' ], argv0 => 'koz');
    is($r->{status}, 0, '--help succeeds');
    like($r->{out}, qr/^  --$_\b/m, "the usage names --$_") for qw(list cache cache-clean version);
};

subtest 'usage errors end with status 2' => sub {
    for my $case (
        [ [],                         qr/\AUsage: /, 'nothing to do' ],
        [ [ '--list' ],               qr/\AKOZ: --list needs one program file\n/ ],
        [ [ '--list', 'a', 'b' ],     qr/\AKOZ: --list needs one program file\n/ ],
        [ [ '--cache', 'x' ],         qr/\AKOZ: --cache takes no arguments\n/ ],
        [ [ '--cache-clean', 'soon' ], qr/\AKOZ: --cache-clean: soon is not a number of days\n/ ],
        [ [ '--cache-clean', 1, 2 ],  qr/\AKOZ: --cache-clean takes at most one number of days\n/ ],
        [ [ '--frobnicate' ],         qr/\AKOZ: unknown option --frobnicate\nUsage: / ],
        [ [ '--frobnicate', 'x.pl' ], qr/\AKOZ: unknown option --frobnicate\nUsage: / ],
    ) {
        my ($args, $err, $label) = @$case;
        my $r = run([ koz(), @$args ], argv0 => 'koz');
        subtest($label || "@$args" => sub {
            is($r->{status}, 2, 'status 2');
            like($r->{err}, $err, 'says what is wrong, then the usage');
            is($r->{out}, '', 'nothing on standard output');
        });
    }
};

subtest 'a distribution command that fails ends with 1' => sub {
    my $empty = "$dir/empty";
    mkdir $empty;
    for my $case (
        [ [ '-i' ],              qr/^No archive given, and no \*\.koz file in \Q$empty\E$/ ],
        [ [ '-i', 'missing.koz' ], qr/^Cannot find the archive missing\.koz$/ ],
        [ [ '-p' ],              qr/^No blib folder in \Q$empty\E, and no Build, Makefile, Build\.PL or Makefile\.PL to make one$/ ],
    ) {
        my ($args, $err) = @$case;
        my $r = run([ koz(), @$args ], dir => $empty);
        subtest "@$args" => sub {
            is($r->{status}, 1, 'status 1');
            like($r->{err}, $err, 'says why');
        };
    }
};

# A program whose archive holds a script and a module.
my $main_script = "use Greet; \$| = 1; print Greet::hello(), qq(\\n); sleep \$ARGV[0] if \@ARGV;\n";
my $app = pack_app("$dir/app", [
    'script/main.pl' => $main_script,
    'lib/Greet.pm'   => "package Greet; sub hello { 'hello' } 1;\n" . ('# padding ' x 50) . "\n",
]);

subtest '--list' => sub {
    my $r = run([ koz(), '--list', $app ]);
    is($r->{status}, 0, 'lists a packed program') or diag $r->{err};
    my $payload = read_payload($app);
    my @records = @{ $payload->{records} };
    like($r->{out}, qr/^program  \Q$app\E: ${\ -s $app} bytes; loader ${\ length $payload->{loader}}, /m,
         'the program, its size and the loader');
    like($r->{out}, qr/^bundle   all: /m, 'the bundle kind');
    like($r->{out}, qr/^marks    FILE record heads CRC-32 [0-9a-f]{8} \(matches\)$/m, 'the mark of the records');
    is(scalar(() = $r->{out} =~ /^FILE /mg), scalar @records, 'one line per FILE record');
    my ($name, $content) = @{ $records[0] };
    like($r->{out}, qr/^FILE +${\ length $content}  \Q$name\E$/m, 'with its size and name');
    like($r->{out}, qr/^member +${\ length $main_script}  script\/main\.pl$/m, 'each archive member with its size');
    like($r->{out}, qr/^member +\d+  lib\/Greet\.pm$/m, 'the module too');

    $r = run([ koz(), '--list', koz() ]);
    is($r->{status}, 0, 'lists the loader itself') or diag $r->{err};
    unlike($r->{out}, qr/^member /m, 'which has no archive');
};

subtest '--list of a file that is missing, not packed, or damaged' => sub {
    my $bytes = slurp($app);
    my $zip_at = index($bytes, "PK\003\004", length read_payload($app)->{loader});
    my $flip = sub { my ($at) = @_; my $b = $bytes; substr($b, $at, 1) = chr(ord(substr($b, $at, 1)) ^ 0x55); $b };
    my $main_data = $zip_at + 30 + length('script/main.pl');
    for my $case (
        [ 'cut off',                        substr($bytes, 0, length($bytes) - 5) ],
        [ 'a byte changed in a FILE record', $flip->(length(read_payload($app)->{loader}) + 200) ],
        [ 'a byte changed in the script',   $flip->($main_data + 3) ],
    ) {
        my ($label, $damaged) = @$case;
        my $file = spew("$dir/damaged", $damaged, 0755);
        my $start = run([ $file ]);
        my $list = run([ koz(), '--list', $file ]);
        subtest $label => sub {
            like($start->{err}, qr/\AKOZ: \Q$file\E is damaged: /, 'the program refuses to start');
            is($list->{err}, $start->{err}, '--list reports it as the start does');
            is($list->{status}, 1, 'and fails');
        };
    }
    my $r = run([ koz(), '--list', "$dir/none" ]);
    is_deeply([ $r->{status}, $r->{err} ], [ 1, "KOZ: $dir/none: no such file\n" ], 'a missing file');

    # Hostile files: one line, never a wait, a read of gigabytes or a copy
    # of a member in memory.
    POSIX::mkfifo("$dir/fifo", 0600) or die "mkfifo: $!";
    $r = run([ 'timeout', '60', koz(), '--list', "$dir/fifo" ]);
    is_deeply([ $r->{status}, $r->{err} ], [ 1, "KOZ: $dir/fifo is not a packed program: not a regular file\n" ],
              'a FIFO is not waited on');
    open(my $sparse, '>', "$dir/sparse") or die $!;
    truncate($sparse, 20 * 1024 ** 3) or die "truncate: $!";
    close $sparse;
    $r = run([ 'sh', '-c', 'ulimit -t 20; exec "$@"', 'sh', koz(), '--list', "$dir/sparse" ]);
    is_deeply([ $r->{status}, $r->{err} ], [ 1, "KOZ: $dir/sparse is not a packed program\n" ],
              'a 20 GB file that is not packed is not read through (20 s of processor time at most)');
    unlink "$dir/sparse";
    # 300 MB of zeros in one member, listed under a 250 MB memory limit.
    mkdir "$dir/bomb";
    spew("$dir/bomb/main.pl", "1;\n");
    system('sh', '-c', 'cd "$1" && head -c 300M /dev/zero > zeros && zip -q ../bomb.koz main.pl zeros && rm zeros',
           'sh', "$dir/bomb") == 0 or die 'zip failed';
    my $bomb = write_packed("$dir/bomb-prog", loader => read_payload($app)->{loader},
                            records => read_payload($app)->{records}, archive => slurp("$dir/bomb.koz"));
    $r = run([ 'sh', '-c', 'ulimit -v 250000; exec "$@"', 'sh', koz(), '--list', $bomb ]);
    is($r->{status}, 0, 'a member of 300 MB is checked in 250 MB of memory') or diag $r->{err};
    like($r->{out}, qr/^member +314572800  zeros$/m, 'and listed');
    $r = run([ koz(), '--list', spew("$dir/plain", "just text\n") ]);
    is_deeply([ $r->{status}, $r->{err} ], [ 1, "KOZ: $dir/plain is not a packed program\n" ], 'a file that is not packed');
};

# Two programs, each with its cache folder; one of them goes away.
my $other = "$dir/other";
write_packed($other, loader => read_payload($app)->{loader}, records => read_payload($app)->{records},
             archive => make_zip('script/main.pl' => "print qq(other\\n);\n"));
# A file changed within the clock tick of its start is not recorded yet.
select undef, undef, undef, 0.05;
is(run([ $_ ])->{status}, 0, "$_ runs") for $app, $other;
my ($app_cache, $other_cache) = map { "cache-" . sha1_of($_) } $app, $other;
sub sha1_of { require Digest::SHA; Digest::SHA->new(1)->addfile($_[0])->hexdigest }

subtest '--cache' => sub {
    ok(-d "$userdir/$_", "$_ was made") for $app_cache, $other_cache;
    my $r = run([ koz(), '--cache' ]);
    is($r->{status}, 0, 'succeeds') or diag $r->{err};
    like($r->{out}, qr/^\Q$userdir\E: \d+ cache folders, [\d.]+ MB; shared copies [\d.]+ MB$/m, 'a summary line');
    like($r->{out}, qr/^\Q$app_cache\E +[\d.]+ MB  \d{4}-\d\d-\d\d \d\d:\d\d  \Q$app\E$/m,
         'a line per folder: size, last use, program');
    like($r->{out}, qr/^\Q$other_cache\E .*  \Q$other\E$/m, 'the other program');
    like($r->{out}, qr/^cache-\S+ .* \Q${\ koz()}\E \(in use\)$/m, 'the loader that runs the command is in use');
};

subtest 'last use' => sub {
    my $old = time - 5 * 86400;
    utime $old, $old, "$userdir/$app_cache" or die $!;
    run([ $app ]);
    cmp_ok((stat "$userdir/$app_cache")[9], '>', $old + 86400, 'a start marks its folder as used');
    my $now = (stat _)[9];
    sleep 1;
    run([ $app ]);
    is((stat "$userdir/$app_cache")[9], $now, 'a start within the hour changes nothing');
};

subtest '--cache-clean' => sub {
    unlink $other or die $!;
    my $r = run([ koz(), '--cache-clean' ]);
    is($r->{status}, 0, 'succeeds') or diag $r->{err};
    like($r->{out}, qr/^removed \Q$other_cache\E \(program gone: \Q$other\E\), [\d.]+ MB$/m,
         'removes the folder whose program is gone');
    ok(!-e "$userdir/$other_cache", 'it is gone');
    ok(-d "$userdir/$app_cache", 'the folder of a program that is there and used stays');
    like($r->{out}, qr/^removed 1 cache folder, freed [\d.]+ MB$/m, 'says how much it freed');

    # The program runs for a while and holds its folder, which looks unused
    # for long.
    my $old = time - 40 * 86400;
    my $pid = fork // die;
    if (!$pid) {
        $ENV{TMPDIR} = $dir;
        delete @ENV{ grep { /^KOZ_/ } keys %ENV };
        open(STDOUT, '>', "$dir/running");
        exec $app, 4 or POSIX::_exit(127);
    }
    # It has its lock once it has printed.
    for (1 .. 300) { last if -s "$dir/running"; select undef, undef, undef, 0.1 }
    utime $old, $old, "$userdir/$app_cache" or die $!;
    $r = run([ koz(), '--cache-clean', 30 ]);
    like($r->{out}, qr/^kept \Q$app_cache\E \(not used since .*\): a running program uses it$/m,
         'keeps the folder of a running program') or diag $r->{out};
    ok(-d "$userdir/$app_cache", 'it is still there');
    waitpid $pid, 0;
    is($?, 0, 'and the program ran to its end');

    utime $old, $old, "$userdir/$app_cache" or die $!;
    $r = run([ koz(), '--cache-clean', '30' ]);
    like($r->{out}, qr/^removed \Q$app_cache\E \(not used since /m, 'removes a folder unused for DAYS days');
    ok(!-e "$userdir/$app_cache", 'it is gone');
    is(run([ $app ])->{out}, "hello\n", 'the program starts again and makes it anew');
    ok(-d "$userdir/$app_cache", 'there it is');
};

# The hold on the cache folder is the program's: the programs it starts
# get no descriptor of it.
subtest 'the programs a program starts do not hold its cache folder' => sub {
    my $holder = pack_app("$dir/holder", [ 'script/main.pl' => <<'EOF' ]);
print "own ", (grep({ (readlink($_) // '') =~ m{/cache-[0-9a-f]+\z} } glob "/proc/$$/fd/*") ? 'held' : 'none'), "\n";
system('/bin/sh', '-c', 'for f in /proc/$$/fd/*; do echo "child $(readlink "$f")"; done');
EOF
    my $r = run([ $holder ]);
    is($r->{status}, 0, 'runs') or diag $r->{err};
    like($r->{out}, qr/^own held$/m, 'the program holds its folder');
    like($r->{out}, qr/^child /m, 'its child lists its descriptors');
    unlike($r->{out}, qr{^child .*/cache-[0-9a-f]+$}m, 'and none of them is the cache folder');
};

subtest 'a start that waits for a cleaning run makes its folder anew' => sub {
    my $cache = "$userdir/$app_cache";
    ok(-d $cache, 'the folder is there') or return;
    # As --cache-clean holds it while it removes the folder.
    sysopen(my $lock, $cache, 0) or die "$cache: $!";
    flock($lock, 2) or die "flock: $!";
    unlink "$dir/running";
    my $pid = fork // die;
    if (!$pid) {
        $ENV{TMPDIR} = $dir;
        delete @ENV{ grep { /^KOZ_/ } keys %ENV };
        open(STDOUT, '>', "$dir/running");
        exec $app or POSIX::_exit(127);
    }
    select undef, undef, undef, 0.5;
    is(waitpid($pid, 1), 0, 'the program waits while the folder is locked');
    require File::Path;
    File::Path::remove_tree($cache);
    close $lock;
    waitpid $pid, 0;
    is($?, 0, 'then runs');
    is(slurp("$dir/running"), "hello\n", 'to its end');
    ok(-d $cache, 'in its folder, made anew');
};

subtest 'a per-user folder that is not private' => sub {
    my $tmp = "$dir/elsewhere";
    mkdir $tmp;
    symlink($dir, "$tmp/koz-" . getpwuid($>)) or die $!;
    for my $command ([ '--cache' ], [ '--cache-clean' ]) {
        my $r = run([ koz(), @$command ], env => { TMPDIR => $tmp, KOZ_GLOBAL_TEMP => "$dir/own" });
        like($r->{err}, qr/^KOZ: the per-user folder \Q$tmp\E\/koz-\S+ is a symbolic link; it is not used$/m,
             "@$command refuses it");
        is($r->{status}, 1, 'and fails');
    }
    ok(-d $dir, 'nothing behind the link was removed');
};

done_testing;
