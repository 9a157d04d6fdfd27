# Output mode: what -O writes, with and without an archive and a bundle,
# marker fields set from META.yml, refused inputs, reproducible output.
use strict;
use warnings;
use FindBin;
use lib "$FindBin::Bin/../lib";
use Test::More;
use KOZTest qw(koz scratch run read_payload make_zip spew slurp mark_packed);

BAIL_OUT('build/koz is missing: run make build') unless -x koz();

my $dir = scratch();
my $koz = read_payload(koz());
my $marker = '__ENV_KOZ_CLEAN__';

sub count_fields {
    my ($bytes, $text) = @_;
    my $n = () = $bytes =~ /\Q$text\E/g;
    return $n;
}

# The loader with its LIBC field set to WAY, as output mode sets it.
sub with_libc {
    my ($loader, $way) = @_;
    my $marker = '__ENV_KOZ_' . 'LIBC__';
    $loader =~ s{\Q$marker\E((?:KOZ_LIBC=\S*)? +)}{
        $marker . "KOZ_LIBC=$way" . (' ' x (length($1) - length "KOZ_LIBC=$way"))
    }e or die "the loader has no LIBC field\n";
    return $loader;
}

sub archive {
    my ($name, @members) = @_;
    make_zip(@members)->writeToFileNamed("$dir/$name");
    return "$dir/$name";
}

my $hello = archive('hello.koz', 'script/main.pl' => "print qq(hello \@ARGV\\n); exit 4;\n");

subtest '-O with an archive and no bundle' => sub {
    my $r = run([ koz(), "-O$dir/plain", $hello ]);
    is($r->{status}, 0, 'packs') or diag $r->{err};
    my $out = read_payload("$dir/plain");
    # Its modules come from the machine's Perl, and so it runs on the
    # machine's C library.
    is($out->{loader}, mark_packed(with_libc($koz->{loader}, 'machine'), 'archive'),
       'loader is the running loader without its payload, marked as carrying an archive'
       . " and running on the machine's C library");
    is(scalar @{ $out->{records} }, 0, 'no FILE records');
    my $zip = Archive::Zip->new;
    is($zip->read("$dir/plain"), Archive::Zip::AZ_OK(), 'archive readable in place');
    is_deeply([ map { [ $_->fileName, scalar $_->contents ] } $zip->members ],
              [ [ 'script/main.pl', "print qq(hello \@ARGV\\n); exit 4;\n" ] ], 'members copied');
    is((stat "$dir/plain")[2] & 0777, 0755, 'mode 0755');
};

subtest '-O without an archive writes loader, N = 0 and the magic' => sub {
    my $r = run([ koz(), "-O$dir/bare" ]);
    is($r->{status}, 0, 'packs') or diag $r->{err};
    is(slurp("$dir/bare"), mark_packed(with_libc($koz->{loader}, 'machine'), undef) . pack('N', 0) . "\nKOZ.pm\n",
       'exact bytes, with no mark of a payload');
    spew("$dir/hi.pl", "print qq(hi\\n);\n");
    $r = run([ "$dir/bare", "$dir/hi.pl" ]);
    is($r->{out}, "hi\n", 'runs a script like the plain loader') or diag $r->{err};
};

subtest '-B without an archive makes a loader that carries its modules' => sub {
    my $r = run([ koz(), '-q', '-B', "-O$dir/loader2" ]);
    is($r->{status}, 0, 'packs') or diag $r->{err};
    my $out = read_payload("$dir/loader2");
    my %names = map { ($_->[0] =~ m{^[0-9a-f]{8}/(.*)}s)[0] => 1 } @{ $out->{records} };
    ok($names{$_}, "carries $_") for qw(KOZ.pm KOZ/Heavy.pm Archive/Zip.pm XSLoader.pm auto/Compress/Raw/Zlib/Zlib.so);
    ok(!defined $out->{archive}, 'no archive');
    is(length $out->{loader}, length $koz->{loader}, 'loader copied unchanged in length');
    $r = run([ "$dir/loader2", '-q', '-B', "-O$dir/again", $hello ]);
    is($r->{status}, 0, 'reads options') or diag $r->{err};
    $r = run([ "$dir/again", 'x' ]);
    is($r->{out}, "hello x\n", 'and its output runs');
    is($r->{status}, 4, 'with its exit status');
};

subtest 'every record carries the CRC of its content' => sub {
    for my $record (@{ $koz->{records} }) {
        my ($crc, $name) = $record->[0] =~ m{^([0-9a-f]{8})/(.+)\z}s or do { fail("name $record->[0]"); next };
        next if $crc eq sprintf('%08x', Archive::Zip::computeCRC32($record->[1]));
        fail("CRC of $name");
    }
    pass('checked ' . scalar(@{ $koz->{records} }) . ' records');
};

subtest 'the packed XSLoader defers to the dynamic loader' => sub {
    my ($xs) = grep { $_->[0] =~ m{/XSLoader\.pm\z} } @{ $koz->{records} };
    ok($xs, 'XSLoader is packed') or return;
    like($xs->[1], qr/^\s*goto \\&XSLoader::bootstrap_inherit;\s*$/m, 'unconditional goto');
    my $conditional = () = $xs->[1] =~ /goto \\&XSLoader::bootstrap_inherit unless/g;
    is($conditional, 0, 'the first conditional goto is gone');
};

subtest 'META.yml clean: 1 sets all three marker copies' => sub {
    my $app = archive('clean.koz',
        'META.yml'       => "name: x\nkoz:\n  clean: 1\n  signature: ''\n  verbatim: 0\n",
        'script/main.pl' => "print qq(\$ENV{KOZ_CLEAN}|\$ENV{KOZ_TEMP}\\n);\n");
    my $r = run([ koz(), '-q', '-B', "-O$dir/cleaning", $app ]);
    is($r->{status}, 0, 'packs') or diag $r->{err};
    my $loader = read_payload("$dir/cleaning")->{loader};
    is(length $loader, length $koz->{loader}, 'loader keeps its length');
    is(count_fields($loader, "${marker}KOZ_CLEAN=1    "), 3, 'three fields set');
    is(count_fields($loader, "$marker "), 0, 'no field left unset');
    is(count_fields($koz->{loader}, "$marker" . (' ' x 15)), 3, 'the running loader has three unset fields');

    $r = run([ "$dir/cleaning" ]);
    my ($clean, $temp) = $r->{out} =~ /^(.*)\|(.*)$/m;
    ok($clean, 'the packed program runs in cleaning mode') or diag $r->{err};
    like($temp, qr{/temp-\d+\z}, 'in a process directory');
    ok(!-e $temp, 'which is gone afterwards');

    my $zero = archive('zero.koz', 'META.yml' => "koz:\n  clean: 0\n", 'script/main.pl' => "1;\n");
    $r = run([ "$dir/cleaning", '--koz-options', '-q', "-O$dir/zero", $zero ]);
    is($r->{status}, 0, 'packs from a set loader') or diag $r->{err};
    is(count_fields(read_payload("$dir/zero")->{loader}, "${marker}KOZ_CLEAN=1    "), 3,
       'clean: 0 copies a set field unchanged');
};

subtest 'a value longer than its field is refused' => sub {
    my $app = archive('long.koz', 'META.yml' => "koz:\n  clean: 123456\n", 'script/main.pl' => "1;\n");
    unlink "$dir/long";
    my $r = run([ koz(), '-q', "-O$dir/long", $app ]);
    isnt($r->{status}, 0, 'fails');
    like($r->{err}, qr/setting clean: "KOZ_CLEAN=123456" needs 16 characters but its field in the loader holds 15/,
         'says why');
    ok(!-e "$dir/long", 'writes no output');
};

subtest 'inputs that cannot make a program are refused with one line' => sub {
    spew("$dir/notzip.koz", "just text\n");
    spew("$dir/truncated.koz", substr(KOZTest::slurp($hello), 0, 60));
    archive('library.koz', 'lib/Only.pm' => "package Only; 1;\n", 'data/x.txt' => "x\n");
    my @cases = (
        # input, the one line of the message
        [ 'notzip.koz',    qr/KOZ: \S+\/notzip\.koz is not a KOZ file: it does not begin with a zip header/ ],
        [ 'missing.koz',   qr/KOZ: cannot read the archive \S+\/missing\.koz: No such file or directory/ ],
        [ 'truncated.koz', qr/KOZ: cannot read the archive \S+\/truncated\.koz: \S.*/ ],
        [ 'library.koz',   qr/KOZ: \S+\/library\.koz has no script to run: a packed program runs script\/main\.pl .*/ ],
    );
    for my $case (@cases) {
        my ($input, $message) = @$case;
        unlink "$dir/never";
        my $r = run([ koz(), '-q', '-B', "-O$dir/never", "$dir/$input" ]);
        isnt($r->{status}, 0, "$input: fails");
        like($r->{err}, qr/\A$message\n\z/, "$input: one line that says why, with no place in the loader");
        ok(!-e "$dir/never", "$input: no output");
    }
};

subtest 'an archive without script/main.pl packs when it has scripts to name' => sub {
    my $tools = archive('tools.koz', 'script/greet.pl' => "print qq(greet \@ARGV\\n);\n",
                        'script/part' => "print qq(part\\n);\n");
    my $r = run([ koz(), '-q', '-B', "-O$dir/tools", $tools ]);
    is($r->{status}, 0, 'packs') or diag $r->{err};
    is($r->{err}, "KOZ: note: $tools has no script/main.pl: the packed program runs the script"
        . " that its first argument names (greet, part)\n", 'and says how it will run');
    $r = run([ "$dir/tools", 'greet', 'you' ]);
    is($r->{out}, "greet you\n", 'the first argument chooses the script') or diag $r->{err};
};

subtest 're-packing a packed executable keeps N and is reproducible' => sub {
    my @cmd = ('-q', '-B', "-O$dir/one", $hello);
    is(run([ koz(), @cmd ])->{status}, 0, 'first pack');
    my $first = slurp("$dir/one");
    is(run([ koz(), @cmd ])->{status}, 0, 'second pack');
    is(slurp("$dir/one") eq $first ? 'same' : 'differs', 'same', 'byte-identical output');

    my $n = unpack 'N', substr($first, -12, 4);
    my $r = run([ "$dir/one", '--koz-options', '-q', '-B', "-O$dir/two", $hello ]);
    is($r->{status}, 0, 'packed from the packed executable') or diag $r->{err};
    my $second = slurp("$dir/two");
    is(unpack('N', substr($second, -12, 4)), $n, 'same N');
    is(substr($second, 0, length($first) - 12 - $n), substr($first, 0, length($first) - 12 - $n),
       'same loader');
};

done_testing;
