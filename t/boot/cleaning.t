# The cache cleans itself: a cleaning run (KOZ_GLOBAL_CLEAN, and every
# kozpack run) removes only what is its own, never the identity records of
# the user's other programs, so that `koz --cache-clean` still knows which
# folders belong to builds that are gone; records of files that are gone go
# with the cleaning; `koz --cache` names each program once; and a record is
# judged by its size and times, never by reading the file it names.
use strict;
use warnings;
use FindBin;
use lib "$FindBin::Bin/../lib";
use Test::More;
use KOZTest qw(root koz scratch run slurp spew);

my $kozpack = root() . '/build/kozpack';
BAIL_OUT('build/kozpack is missing: run make build') unless -x $kozpack && -x koz();

my $dir = scratch();
my $userdir = "$dir/koz-" . getpwuid($>);

# The identity records of this test's programs (the loader that runs
# --cache has one too).
sub records {
    opendir(my $dh, $userdir) or return ();
    my @ids = sort grep { /^id-/ and slurp("$userdir/$_") =~ / \Q$dir\E\/[^\/]+\n\z/ } readdir $dh;
    return @ids;
}
sub record_count { my @ids = records(); return scalar @ids }
sub folders { opendir(my $dh, $userdir) or return (); return sort grep { /^cache-/ } readdir $dh }
# A start records a file only once its change time lies behind the clock
# tick it starts in.
sub settle { select undef, undef, undef, 0.05 }

subtest 'pack three times, a cleaning run, then --cache-clean frees the two old folders' => sub {
    my $prog = "$dir/prog";
    my @folders;
    for my $build (1 .. 3) {
        my $script = spew("$dir/prog.pl", "print qq(build $build\\n);\n");
        my $r = run([ $kozpack, '-q', '-o', $prog, $script ]);
        is($r->{status}, 0, "build $build packed") or return diag $r->{err};
        settle();
        is(run([ $prog ])->{out}, "build $build\n", "build $build runs");
    }
    @folders = folders();
    is(scalar @folders, 3, 'three cache folders');
    is(record_count(), 3, 'each build left its identity record');

    # A cleaning run of the program, and kozpack's own run of the loader.
    is(run([ $prog ], env => { KOZ_GLOBAL_CLEAN => 1 })->{out}, "build 3\n", 'a cleaning run');
    is(run([ $kozpack, '-q', '-o', "$dir/other", "$dir/prog.pl" ])->{status}, 0, 'and a kozpack run');
    is(record_count(), 3, 'the identity records are still there');
    is_deeply([ folders() ], \@folders, 'so are the folders');

    my $r = run([ koz(), '--cache' ]);
    is($r->{status}, 0, '--cache succeeds') or diag $r->{err};
    is(scalar(() = $r->{out} =~ /  \Q$prog\E$/mg), 1, 'names the program once, with the folder of its build');
    is(scalar(() = $r->{out} =~ /  program gone: \Q$prog\E$/mg), 2, 'and the two old builds as gone');
    unlike($r->{out}, qr/program unknown/, 'no folder is unknown');

    $r = run([ koz(), '--cache-clean' ]);
    is($r->{status}, 0, '--cache-clean succeeds') or diag $r->{err};
    is(scalar(() = $r->{out} =~ /^removed cache-\S+ \(program gone: \Q$prog\E\), [\d.]+ MB$/mg), 2,
       'removes the folders of the two old builds') or diag $r->{out};
    like($r->{out}, qr/^removed 2 cache folders, freed [\d.]+ MB$/m, 'and says what it freed');
    my @left = grep { -d "$userdir/$_" } @folders;
    is(scalar @left, 1, 'one folder stays');
    is(run([ $prog ])->{out}, "build 3\n", 'the current build runs from it');
    is(record_count(), 1, 'with its one record');
};

subtest 'copies of one build at one path: one line, and the old records go' => sub {
    my $prog = "$dir/copy";
    my $built = "$dir/built";
    my $script = spew("$dir/copy.pl", "print qq(copy\\n);\n");
    is(run([ $kozpack, '-q', '-o', $built, $script ])->{status}, 0, 'packed');
    my $before = record_count();
    # Each copy replaces the one before; a link to the old one keeps its
    # inode from being reused while the copies are made.
    mkdir "$dir/kept";
    for my $copy (1 .. 5) {
        link $prog, "$dir/kept/$copy" if -e $prog;
        spew("$prog.new", slurp($built), 0755);
        rename "$prog.new", $prog or die "rename: $!";
        settle();
        is(run([ $prog ])->{out}, "copy\n", "copy $copy runs");
    }
    unlink glob "$dir/kept/*";
    is(record_count() - $before, 5, 'each copy was recorded');
    my $r = run([ koz(), '--cache' ]);
    is(scalar(() = $r->{out} =~ /\Q$prog\E/g), 1, '--cache names the path once') or diag $r->{out};
    $r = run([ koz(), '--cache-clean' ]);
    is($r->{status}, 0, '--cache-clean succeeds') or diag $r->{err};
    is(record_count() - $before, 1, 'the records of the four copies that are gone go too');
    is(run([ $prog ])->{out}, "copy\n", 'the copy that is there still runs');
};

# A record that names a large file of the same size but another identity:
# the file is another program, and it is not read to find that out.  Under
# a memory limit below its size, reading it whole would fail.
subtest 'a record of a large file is judged without reading it' => sub {
    my $big = "$dir/big";
    open(my $fh, '>', $big) or die "$big: $!";
    truncate($fh, 3 * 1024 ** 3) or die "truncate: $!";
    close $fh;
    my @st = stat $big;
    my $digest = 'a' x 40;
    mkdir "$userdir/cache-$digest", 0700;
    my $record = sprintf "KOZID 1 %d %d000000000 %d000000000 %s 1 %s\n", $st[7], $st[9], $st[10], $digest, $big;
    # The same size, another inode: a file put in its place.
    my $file = spew("$userdir/id-$st[0]-" . ($st[1] + 1), $record);
    chmod 0600, $file;
    for my $command ([ '--cache' ], [ '--cache-clean' ]) {
        my $r = run([ 'sh', '-c', 'ulimit -v 1000000; exec "$@"', 'sh', koz(), @$command ]);
        is($r->{status}, 0, "@$command succeeds under a 1 GB memory limit") or diag $r->{err};
        like($r->{out}, qr/cache-$digest .*program gone: \Q$big\E/, "@$command: not this program")
            if $command->[0] eq '--cache';
        like($r->{out}, qr/^removed cache-$digest \(program gone: \Q$big\E\)/m, "@$command: its folder goes")
            if $command->[0] eq '--cache-clean';
    }
    ok(!-e $file, 'the record went with it');
    unlink $big;
};

done_testing;
