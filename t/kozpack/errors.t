# kozpack refuses bad input with one message that names the problem, before
# anything is written, and an output file appears whole or not at all.
use strict;
use warnings;
use FindBin;
use lib "$FindBin::Bin/../lib";
use Test::More;
use POSIX ();
use KOZTest qw(root scratch run spew slurp);

my $kozpack = root() . '/build/kozpack';
BAIL_OUT('build/kozpack is missing: run make build') unless -x $kozpack;

my $dir = scratch();
my $good = spew("$dir/good.pl", "print qq(good\\n);\n");
spew("$dir/broken.pl", "print 'x' +;\n");
mkdir "$dir/folder";
mkdir "$dir/data";
spew("$dir/data/a.txt", "a\n");
symlink $good, "$dir/link-to-good";
# More files than a zip archive without ZIP64 records can count.
mkdir "$dir/many";
for my $i (1 .. 65_534) {
    open(my $fh, '>', "$dir/many/$i") or die "$dir/many/$i: $!";
}
# Compiling it leaves a mark: an output refused before compiling leaves none.
my $marks = spew("$dir/marks.pl", "BEGIN { open(my \$fh, '>', \"\$0.compiled\") }\nprint qq(marks\\n);\n");

my @cases = (
    [ 'no program',             [],                                    2, qr/^kozpack: no program given\nUsage:/ ],
    [ 'a missing program',      ["$dir/none.pl"],                      1, qr/^kozpack: \S+none\.pl: no such file$/ ],
    [ 'a folder as program',    ["$dir/folder"],                       1, qr/^kozpack: \S+folder is a directory, not a program$/ ],
    [ 'a program that does not compile', ['-o', "$dir/out", "$dir/broken.pl"], 1,
      qr/^kozpack: \S+broken\.pl does not compile:\nsyntax error at \S+broken\.pl line 1/ ],
    [ 'the output is the program', ['-o', $good, $good],              1, qr/^kozpack: the output \S+ is the input \S+good\.pl; choose another name with -o$/ ],
    [ 'the output is the program through a link', ['-o', "$dir/link-to-good", $good], 1, qr/is the input \S+good\.pl/ ],
    [ 'the output is a folder', ['-o', "$dir/folder", $good],         1, qr/^kozpack: the output \S+folder is a directory$/ ],
    [ 'the output lies in a data folder', ['-a', "$dir/data", '-o', "$dir/data/out", $good], 1,
      qr/^kozpack: the output \S+ lies inside the data folder \S+data; choose another name with -o$/ ],
    [ 'the output is the loader', ['-o', root() . '/build/koz', $good], 1, qr/is the input \S+build\/koz/ ],
    [ 'an unknown module',      ['-M', 'No::Such::Module', '-o', "$dir/out", $good], 1,
      qr/^kozpack: -M No::Such::Module: no such module is installed \(looked for No\/Such\/Module\.pm in / ],
    [ 'not a module name',      ['-M', 'a b', '-o', "$dir/out", $good], 1, qr/^kozpack: -M a b: not a module name$/ ],
    [ 'a missing data file',    ['-a', "$dir/none.txt", '-o', "$dir/out", $good], 1,
      qr/^kozpack: -a \S+none\.txt: no such file or folder / ],
    [ 'a data name the program uses itself', ['-a', "$dir/data/a.txt=lib/a.txt", '-o', "$dir/out", $good], 1,
      qr/^kozpack: -a \S+: lib\/a\.txt is a name the packed program uses itself/ ],
    [ 'a data name that climbs out', ['-a', "$dir/data/a.txt=../a.txt", '-o', "$dir/out", $good], 1,
      qr/^kozpack: -a \S+: the name must be a relative path without \.\./ ],
    [ 'two data files under one name', ['-a', "$dir/data/a.txt=x", '-a', "$good=x", '-o', "$dir/out", $good], 1,
      qr/^kozpack: -a \S+=x: x is already the name of another -a$/ ],
    [ 'an output folder that does not exist', ['-o', "$dir/none/out", $marks], 1,
      qr/^kozpack: cannot write into \S+\/none: no such directory$/ ],
    [ 'an output folder that is a file', ['-o', "$dir/good.pl/out", $marks], 1,
      qr/^kozpack: cannot write into \S+\/good\.pl: no such directory$/ ],
    [ '--without a module that is not installed', ['--without', 'No::Such::Module', '-o', "$dir/out", $good], 1,
      qr/^kozpack: --without No::Such::Module: no such module is installed / ],
    [ '--without a module also named with -M', ['--without', 'Text::Abbrev', '-M', 'Text::Abbrev', '-o', "$dir/out", $good], 1,
      qr/^kozpack: --without Text::Abbrev: also named with -M$/ ],
    [ '--without a module the runtime needs', ['--without', 'Archive::Zip', '-o', "$dir/out", $good], 1,
      qr/^kozpack: --without Archive::Zip: the packed program's runtime needs it$/ ],
    [ 'more archive members than a packed program can hold', ['-a', "$dir/many", '-o', "$dir/out", $marks], 1,
      qr/^kozpack: the program would have 65536 archive members, more than the 65535 a packed program can hold \(each file of an -a folder is one\)$/ ],
    [ 'arguments without -x',   ['-o', "$dir/out", $good, 'extra'],  2, qr/^kozpack: unexpected arguments after the program: extra/ ],
    [ 'an unknown option',      ['--frobnicate', $good],              2, qr/^Unknown option: frobnicate\n/ ],
);

my $before = slurp($good);
for my $case (@cases) {
    my ($name, $args, $status, $message) = @$case;
    subtest $name => sub {
        my $r = run([ $kozpack, @$args ], dir => $dir);
        is($r->{status}, $status, "status $status");
        like($r->{err}, $message, 'the message');
        is($r->{out}, '', 'nothing on standard output');
        ok(!-e "$dir/out", 'no output written');
        is(slurp($good), $before, 'the program is untouched');
        ok(!-e "$marks.compiled", 'nothing compiled');
        opendir(my $dh, $dir);
        is_deeply([ grep { /^\.kozpack-/ } readdir $dh ], [], 'no partial file left');
    };
}

subtest 'an output folder on a read-only file system is refused before compiling' => sub {
    plan skip_all => 'a read-only file system needs root' if $>;
    my $ro = "$dir/ro";
    mkdir $ro;
    my $r = run([ 'unshare', '--mount', '--propagation', 'private', 'sh', '-c',
                  'mount -t tmpfs -o ro,size=64k kozpack-test "$1" && "$2" -o "$1/prog" "$3"; echo "status=$?"',
                  'sh', $ro, $kozpack, $marks ]);
    like($r->{out}, qr/^status=1$/m, 'fails');
    like($r->{err}, qr/^kozpack: cannot write into \S+\/ro: Read-only file system$/, 'names the folder and why');
    ok(!-e "$marks.compiled", 'nothing compiled');
};

subtest 'an output that cannot be finished leaves the old file as it was' => sub {
    plan skip_all => 'a small file system needs root' if $>;
    # A file system far too small for the executable: writing fails halfway.
    my $small = "$dir/small";
    mkdir $small;
    my $r = run([ 'unshare', '--mount', '--propagation', 'private', 'sh', '-c',
                  'mount -t tmpfs -o size=512k kozpack-test "$1" && echo old > "$1/prog"'
                  . ' && "$2" -o "$1/prog" "$3"; echo "status=$?"; ls -A "$1"; cat "$1/prog"',
                  'sh', $small, $kozpack, $good ]);
    like($r->{out}, qr/^status=1\nprog\nold\n\z/, 'failed, the old file alone is there and unchanged');
    like($r->{err}, qr/^kozpack: .*could not write/m, 'the failure is reported');
};

subtest 'a program whose name begins with "-" is a program, not a switch' => sub {
    spew("$dir/-x.pl", "print qq(dash \@ARGV\n);\n");
    my @cases = (
        [ 'packed',            [ '-o', "$dir/dash", '--', '-x.pl' ],                    '' ],
        [ 'packed and run with -x', [ '-x', '-o', "$dir/dash-x", '--', '-x.pl', '--', '-a', 'b' ], "dash -a b\n" ],
    );
    for my $case (@cases) {
        my ($name, $args, $printed) = @$case;
        my $r = run([ $kozpack, '-q', @$args ], dir => $dir);
        is($r->{status}, 0, $name) or diag $r->{err};
        is($r->{out}, $printed, 'what the run printed');
        my $out = $args->[ 1 + ($args->[0] eq '-x') ];
        $r = run([ $out, 'c' ], dir => '/');
        is($r->{out}, "dash c\n", 'the packed program runs') or diag $r->{err};
    }
};

# The compile check runs the program's BEGIN blocks: this one says it is
# there and then waits for ever, so kozpack is stopped while it works.
subtest 'an interrupted kozpack leaves nothing in TMPDIR and ends by the signal' => sub {
    my $waits = spew("$dir/waits.pl", <<'PL');
BEGIN {
    open(my $fh, '>', "$ENV{WAITS_MARK}.partial") or die;
    print $fh $$;
    close $fh;
    rename "$ENV{WAITS_MARK}.partial", $ENV{WAITS_MARK};
    sleep 1 while 1;
}
PL
    for my $signal (qw(INT TERM HUP)) {
        subtest "SIG$signal" => sub {
            my $tmp = "$dir/tmp-$signal";
            mkdir $tmp;
            my $mark = "$dir/mark-$signal";
            my $pid = fork // die "fork: $!";
            if (!$pid) {
                open(STDOUT, '>', '/dev/null');
                open(STDERR, '>', '/dev/null');
                $ENV{TMPDIR} = $tmp;
                $ENV{WAITS_MARK} = $mark;
                { no warnings 'exec'; exec $kozpack, '-q', '-o', "$dir/waits", $waits; }
                POSIX::_exit(127);
            }
            # Until the compile check is under way (a bounded wait).
            for (1 .. 600) { last if -e $mark; select undef, undef, undef, 0.1 }
            ok(-e $mark, 'the compile check started') or return kill 'KILL', $pid;
            my $child = slurp($mark);
            kill $signal, $pid;
            waitpid $pid, 0;
            is($? & 127, { INT => 2, TERM => 15, HUP => 1 }->{$signal}, "kozpack ended by SIG$signal");
            opendir(my $dh, $tmp);
            is_deeply([ grep { !/^\.\.?\z/ } readdir $dh ], [], 'nothing left in TMPDIR');
            ok(!kill(0, $child), 'the compile check was stopped too');
            ok(!-e "$dir/waits", 'no output');
            opendir($dh, $dir);
            is_deeply([ grep { /^\.kozpack-/ } readdir $dh ], [], 'no partial file');
        };
    }

    # Killed outright, kozpack cleans nothing itself: its compile check
    # dies with it, and the next kozpack removes what it left.
    subtest 'SIGKILL' => sub {
        my $tmp = "$dir/tmp-KILL";
        mkdir $tmp;
        my $mark = "$dir/mark-KILL";
        my $pid = fork // die "fork: $!";
        if (!$pid) {
            open(STDOUT, '>', '/dev/null');
            open(STDERR, '>', '/dev/null');
            $ENV{TMPDIR} = $tmp;
            $ENV{WAITS_MARK} = $mark;
            { no warnings 'exec'; exec $kozpack, '-q', '-o', "$dir/waits", $waits; }
            POSIX::_exit(127);
        }
        for (1 .. 600) { last if -e $mark; select undef, undef, undef, 0.1 }
        ok(-e $mark, 'the compile check started') or return kill 'KILL', $pid;
        my $child = slurp($mark);
        kill 'KILL', $pid;
        waitpid $pid, 0;
        # Reaped by whoever inherits it (a bounded wait).
        for (1 .. 300) { last unless kill 0, $child; select undef, undef, undef, 0.1 }
        ok(!kill(0, $child), 'the compile check died with it');
        opendir(my $dh, $tmp);
        my @left = grep { !/^\.\.?\z/ } readdir $dh;
        ok(scalar @left, 'its work folders are left: ' . join(' ', @left));
        # A partial output of that run, and one of a run still going.
        my $partial = spew("$dir/.kozpack-$pid-AbCdEf", "partial\n");
        my $live = spew("$dir/.kozpack-$$-AbCdEf", "partial\n");
        my $r = run([ $kozpack, '-q', '-o', "$dir/after-kill", $good ], env => { TMPDIR => $tmp });
        is($r->{status}, 0, 'a later kozpack runs') or diag $r->{err};
        opendir($dh, $tmp);
        is_deeply([ grep { !/^\.\.?\z/ } readdir $dh ], [], 'and removes the work folders of the killed run');
        ok(!-e $partial, 'and its partial output');
        ok(-e $live, 'but not that of a run that is still going');
        unlink $live;
    };
};

done_testing;
