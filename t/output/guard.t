# Output mode never destroys what it is made from: an output that is the
# input archive or the running program is refused, whatever name it goes
# by; the output is written whole or not at all.  What the output needs
# where it runs is said when it does not carry it.
use strict;
use warnings;
use FindBin;
use lib "$FindBin::Bin/../lib";
use Test::More;
use File::Copy qw(copy);
use KOZTest qw(root koz scratch run read_payload make_zip spew slurp);

BAIL_OUT('build/koz is missing: run make build') unless -x koz();

my $dir = scratch();
my $app = "$dir/app.koz";
make_zip('script/main.pl' => "print qq(hello \@ARGV\\n);\n")->writeToFileNamed($app);
my $copy = "$dir/kozcopy";
copy(koz(), $copy) or die $!;
chmod 0755, $copy;
mkdir "$dir/sub";
symlink $app, "$dir/link.koz" or die $!;
link $app, "$dir/hard.koz" or die $!;
link $copy, "$dir/hardcopy" or die $!;

subtest 'an output that is one of the inputs is refused' => sub {
    my @cases = (
        # what, program, output, message
        [ 'the archive under its own name', koz(), $app,                  qr/it is the input archive \S+/ ],
        [ 'the archive by another path',    koz(), "$dir/sub/../app.koz", qr/it is the input archive \S+/ ],
        [ 'the archive through a symlink',  koz(), "$dir/link.koz",       qr/it is the input archive \S+/ ],
        [ 'the archive through a hard link', koz(), "$dir/hard.koz",      qr/it is the input archive \S+/ ],
        [ 'the running program',            $copy, $copy,                 qr/it is the running program \S+/ ],
        [ 'the running program by a hard link', $copy, "$dir/hardcopy",   qr/it is the running program \S+/ ],
        [ 'a folder',                       koz(), "$dir/sub",            qr/it is not a regular file/ ],
    );
    for my $case (@cases) {
        my ($what, $program, $output, $message) = @$case;
        my %before = map { $_ => slurp($_) } $app, $copy;
        my $r = run([ $program, '-q', '-B', "-O$output", $app ]);
        isnt($r->{status}, 0, "$what: fails");
        like($r->{err}, qr/\AKOZ: refusing to write \Q$output\E: $message\n\z/, "$what: says why");
        is(slurp($_) eq $before{$_} ? 'unchanged' : 'changed', 'unchanged', "$what: $_ is intact")
            for sort keys %before;
        ok(-l "$dir/link.koz", "$what: the link stays a link");
        ok(-d "$dir/sub", "$what: the folder stays a folder");
    }
};

subtest 'an output that cannot be completed leaves the old file alone' => sub {
    # Warm the private folder first: the stored files are written there on
    # the first start, and the size limit below is meant for the output.
    is(run([ koz(), '-q', "-O$dir/warm", $app ])->{status}, 0, 'a first run');
    spew("$dir/old", "the old content\n");
    # A 1 MB file-size limit, with the signal that would end the process
    # ignored: writes beyond the limit fail with EFBIG.
    my $r = run([ 'sh', '-c', 'trap "" XFSZ; ulimit -f 2048; exec "$@"', 'sh',
                  koz(), '-q', '-B', "-O$dir/old", $app ]);
    isnt($r->{status}, 0, 'fails');
    like($r->{err}, qr/\AKOZ: cannot write \Q$dir\E\/old: File too large\n\z/, 'says why');
    is(slurp("$dir/old"), "the old content\n", 'the old file is untouched');
    opendir(my $dh, $dir) or die $!;
    is_deeply([ grep { /^\.old\./ } readdir $dh ], [], 'no partial file is left');

    $r = run([ koz(), '-q', '-B', "-O$dir/old", $app ]);
    is($r->{status}, 0, 'without the limit it packs') or diag $r->{err};
    is(run([ "$dir/old", 'x' ])->{out}, "hello x\n", 'and replaces the old file');
    is((stat "$dir/old")[2] & 07777, 0755, 'with mode 0755');
};

subtest 'a signal while the output is written removes the new file' => sub {
    # Past the file-size limit the kernel sends SIGXFSZ, which ends a
    # process that does not ignore it, in the middle of the output.
    spew("$dir/kept", "the old content\n");
    my $r = run([ 'sh', '-c', 'ulimit -f 2048; exec "$@"', 'sh', koz(), '-q', '-B', "-O$dir/kept", $app ]);
    require POSIX;
    is($r->{signal}, POSIX::SIGXFSZ(), 'the loader ends by the signal') or diag explain $r;
    is(slurp("$dir/kept"), "the old content\n", 'the old file is untouched');
    opendir(my $dh, $dir) or die $!;
    is_deeply([ grep { /^\.kept\./ } readdir $dh ], [], 'the new file is gone');
};

subtest 'what the output needs where it runs' => sub {
    my @cases = (
        # bundle option, note
        [ [],     qr/\AKOZ: note: \S+ carries no modules: it runs only where KOZ \(make install puts it into Perl's site library\) and the modules it loads .* -B packs them into it\n\z/ ],
        [ ['-b'], qr/\AKOZ: note: \S+ leaves out Perl's own library \(-b\): it runs only where Perl \S+ is installed; -B packs that too\n\z/ ],
        [ ['-B'], qr/\A\z/ ],
    );
    for my $case (@cases) {
        my ($option, $note) = @$case;
        my $r = run([ koz(), '-q', @$option, "-O$dir/noted", $app ]);
        is($r->{status}, 0, "@$option: packs") or diag $r->{err};
        like($r->{err}, $note, "@$option: " . (@$option && $option->[0] eq '-B' ? 'no note' : 'a note on standard error'));
    }
};

subtest '-b leaves out the interpreter library that -B carries' => sub {
    my %names;
    for my $mode (qw(b B)) {
        my $r = run([ koz(), '-q', "-$mode", "-O$dir/bundle-$mode", $app ]);
        is($r->{status}, 0, "-$mode packs") or diag $r->{err};
        $names{$mode} = { map { ($_->[0] =~ m{^[0-9a-f]{8}/(.*)}s)[0] => 1 }
                          @{ read_payload("$dir/bundle-$mode")->{records} } };
    }
    for my $core (qw(strict.pm Carp.pm File/Spec.pm auto/List/Util/Util.so)) {
        ok($names{B}{$core}, "-B carries $core");
        ok(!$names{b}{$core}, "-b leaves out $core");
    }
    for my $own (qw(KOZ.pm KOZ/Heavy.pm Archive/Zip.pm)) {
        ok($names{b}{$own} && $names{B}{$own}, "both carry $own");
    }
    my $r = run([ "$dir/bundle-b", 'x' ]);
    is($r->{out}, "hello x\n", 'the -b program runs where Perl is installed') or diag $r->{err};
};

subtest '-b where Perl is not installed is refused' => sub {
    plan skip_all => 'the sandbox needs root' if $>;
    my $r = run([ root() . '/tools/without-perl', koz(), '-q', '-b', "-O$dir/nolib", $app ]);
    isnt($r->{status}, 0, 'fails');
    like($r->{err}, qr/\AKOZ: -b leaves out Perl's own library, which is not installed here \(.*\), so its modules cannot be told from the others; -B packs them all\n\z/,
        'says why');
    ok(!-e "$dir/nolib", 'no output');
};

done_testing;
