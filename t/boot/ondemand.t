# A packed program loads at start only what the boot needs to read its
# archive; everything else loads when the program asks for it, and the
# program sees what it always saw: the archive object in %KOZ::LibCache
# with Archive::Zip's methods, the packed modules ahead of the archive's,
# modules that read their __DATA__, damaged members refused by name, and
# processes and threads that load modules and read members side by side.
use strict;
use warnings;
use FindBin;
use lib "$FindBin::Bin/../lib";
use Test::More;
use Config;
use KOZTest qw(koz scratch run pack_app slurp make_zip zip_bytes write_packed read_payload);

BAIL_OUT('build/koz is missing: run make build') unless -x koz();

my $dir = scratch();

subtest 'modules load when asked for' => sub {
    my $app = pack_app("$dir/asked", [
        'script/main.pl' => <<'EOF',
my @start = grep { m{^(?:Archive|File|IO|Storable|Encode|Carp)\b} } sort keys %INC;
print "at start: @start\n";
require File::Temp;
print "File::Temp $INC{'File/Temp.pm'}\n";
print "tempdir ", (-d File::Temp::tempdir(CLEANUP => 1) ? 'made' : 'missing'), "\n";
require Data::Section;
print "data ", Data::Section::text();
print "shadowed ", (eval { require Bundled; Bundled::from() } || $@), "\n";
print "suffix ", (eval { require 'Heavy.pm'; 1 } ? "served $INC{'Heavy.pm'}" : 'not served'), "\n";
EOF
        'lib/Bundled.pm' => "package Bundled; sub from { 'archive' } 1;\n",
    ], extra => [
        [ 'Data/Section.pm', "package Data::Section;\nsub text { local \$/; scalar <DATA> }\n1;\n__DATA__\nfrom the data section\n" ],
        [ 'Bundled.pm', "package Bundled; sub from { 'records' } 1;\n" ],
    ]);
    # A cleaning run, a first start and a warm start.
    for my $start ([ cleaning => { KOZ_GLOBAL_CLEAN => 1 } ], [ first => {} ], [ warm => {} ]) {
        my ($kind, $env) = @$start;
        my $r = run([ $app ], env => $env);
        is($r->{status}, 0, "$kind start runs") or diag $r->{err};
        like($r->{out}, qr/^at start: $/m, 'no zip library, file, I\/O or Carp module loaded at a warm start')
            if $kind eq 'warm';
        like($r->{out}, qr{^File::Temp /loader/HASH\(0x[0-9a-f]+\)/File/Temp\.pm$}m, 'a packed module served from the records on request');
        like($r->{out}, qr/^tempdir made$/m, 'and it works');
        like($r->{out}, qr/^data from the data section$/m, 'a packed module reads its __DATA__');
        like($r->{out}, qr/^shadowed records$/m, 'the packed module comes before the archive\'s');
        like($r->{out}, qr/^suffix not served$/m, 'the program gets no record for the mere end of a name');
    }
};

# What a warm start compiles only when the program first needs it (the
# routines for extension libraries and a reordered @INC) leaves the
# program's own state as it was: the numbers of its string evals, and no
# warning under -w.
subtest 'routines compiled on first need leave the program alone' => sub {
    my $main = <<'EOF';
#!perl -w
unshift @INC, '/nonexistent/koz-test';
require List::Util;
print "eval ", eval('__FILE__'), "\n";
print "sum ", List::Util::sum(1, 2, 3), "\n";
EOF
    my $app = pack_app("$dir/late", [ 'script/main.pl' => $main ]);
    my $plain = run([ $^X, '-e', $main ]);
    like($plain->{out}, qr/^eval \(eval 1\)\nsum 6\n\z/, 'perl prints the fixture\'s lines');
    for my $kind (qw(first warm)) {
        my $r = run([ $app ]);
        is($r->{status}, 0, "$kind start runs");
        is($r->{out}, $plain->{out}, "$kind start prints what perl prints");
        is($r->{err}, '', "$kind start warns of nothing");
    }
};

subtest 'the archive object has Archive::Zip\'s methods' => sub {
    my $app = pack_app("$dir/object", [
        'script/main.pl' => <<'EOF',
my @registered = keys %KOZ::LibCache;
print "registered ", (grep({ $_ eq $ENV{KOZ_PROGNAME} } @registered) ? 'the program' : "@registered"), "\n";
print "universal ", join(',', sort keys %UNIVERSAL::), "\n";
my @each;
while (my ($name) = each %KOZ::LibCache) { push @each, $name }
print "each ", (@each == 1 && $each[0] eq $ENV{KOZ_PROGNAME} ? 'the program' : "@each"), "\n";
my $zip = $KOZ::LibCache{$ENV{KOZ_PROGNAME}};
print "same ", ($zip == $KOZ::LibCache[0] ? 'yes' : 'no'), "\n";
print "names ", join(',', sort map { $_->fileName } $zip->members), "\n";
print "named ", scalar $zip->memberNamed('data/note.txt')->contents, "\n";
print "zip loaded ", ($INC{'Archive/Zip.pm'} ? 'yes' : 'no'), "\n";
my $out = "$ENV{KOZ_TEMP}/extracted.txt";
my $status = $zip->memberNamed('data/note.txt')->extractToFileNamed($out);
open(my $fh, '<', $out) or die "$out: $!";
print "extracted $status ", scalar <$fh>, "\n";
print "zip loaded ", ($INC{'Archive/Zip.pm'} ? 'yes' : 'no'), "\n";
print "comment [", $zip->zipfileComment, "]\n";
print "read_file ", KOZ::read_file('data/note.txt'), "\n";
EOF
        'data/note.txt' => 'a note',
    ]);
    # A warm start compiles the runtime only when the program first looks
    # at its list of archives: the program sees the same.
    for my $kind ('first', 'warm') {
        my $r = run([ $app ]);
        is($r->{status}, 0, "$kind start runs") or diag $r->{err};
        like($r->{out}, qr/^registered the program$/m, 'the map lists the program');
        # The map loaded the runtime while perl iterated it.
        like($r->{out}, qr/^universal DOES,VERSION,can,isa$/m, 'no other map was touched meanwhile');
        like($r->{out}, qr/^each the program$/m, 'each goes through the map once');
        like($r->{out}, qr/^same yes$/m, 'one object in the list and the map');
        like($r->{out}, qr{^names data/note\.txt,script/main\.pl$}m, 'members');
        like($r->{out}, qr/^named a note$/m, 'memberNamed and contents');
        like($r->{out}, qr/^zip loaded no\nextracted 0 a note\nzip loaded yes$/m,
             'Archive::Zip loads for a method of its own, which then works');
        like($r->{out}, qr/^comment \[\]$/m, 'archive methods too');
        like($r->{out}, qr/^read_file a note$/m, 'read_file after that');
    }
};

subtest 'a damaged member is refused by name' => sub {
    # Bytes that do not compress, so that the damage falls inside them.
    my $note = join '', map { chr(($_ * 7919 + 13) % 251) } 1 .. 600;
    my $bytes = zip_bytes(make_zip('script/main.pl' => "print KOZ::read_file('data/note.txt');\n",
                                   'data/note.txt' => $note));
    my $koz = read_payload(koz());
    for my $case ([ 'data', 'ZZZZ', 40 ], [ 'crc', undef, undef ]) {
        my ($label, $bad, $at) = @$case;
        my $copy = $bytes;
        if ($label eq 'data') {
            my $start = index($copy, 'data/note.txt') + length('data/note.txt');
            substr($copy, $start + $at, length $bad) = $bad;
        }
        else {
            # The CRC-32 in the central directory entry of the member.
            my $cd = rindex($copy, "PK\001\002");
            substr($copy, $cd + 16, 4) = pack('V', 0xdeadbeef);
        }
        my $file = write_packed("$dir/damaged-$label", loader => $koz->{loader},
                                records => $koz->{records}, archive => $copy);
        my $r = run([ $file ]);
        isnt($r->{status}, 0, "$label: failure status");
        like($r->{err}, qr/\AKOZ: \Q$file\E is damaged: member "data\/note\.txt" [^\n]*\n\z/,
             "$label: one line naming the program and the member");
        is($r->{out}, '', "$label: nothing of the damaged member is used");
    }
};

subtest 'forked processes load modules and read members side by side' => sub {
    my $big = join '', map { "row $_\n" } 1 .. 20000;
    my $app = pack_app("$dir/forks", [
        'script/main.pl' => <<'EOF',
my $want = KOZ::read_file('data/big.txt');
my @modules = qw(File/Temp.pm Storable.pm File/Copy.pm File/Find.pm Time/Local.pm Encode.pm IO/File.pm Cwd.pm);
my %child;
for my $module (@modules) {
    my $pid = fork;
    die "fork: $!" unless defined $pid;
    if (!$pid) {
        my $ok = 0;
        for (1 .. 100) { $ok++ if KOZ::read_file('data/big.txt') eq $want }
        require $module;
        exit($ok == 100 ? 0 : 1);
    }
    $child{$pid} = $module;
}
while ((my $pid = wait) > 0) { print "child $child{$pid} ", ($? ? "failed $?" : 'ok'), "\n" }
EOF
        'data/big.txt' => $big,
    ]);
    my $r = run([ $app ]);
    is($r->{status}, 0, 'runs') or diag $r->{err};
    my @ok = $r->{out} =~ /^child \S+ ok$/mg;
    is(scalar @ok, 8, 'every child read what its parent read, and loaded its module')
        or diag $r->{out}, $r->{err};
};

SKIP: {
    skip 'this Perl has no threads', 1 unless $Config{useithreads};
    my %threads;
    for my $name ('threads.pm', "auto/threads/threads.$Config{dlext}") {
        my ($path) = grep { -f } map { "$_/$name" } @INC;
        $threads{"lib/$name"} = slurp($path);
    }
    my $big = join '', map { "row $_\n" } 1 .. 20000;
    my $app = pack_app("$dir/threads", [
        'script/main.pl' => <<'EOF',
use threads;
my $want = KOZ::read_file('data/big.txt');
my @workers = map {
    my $n = $_;
    threads->create(sub {
        my $ok = 0;
        for (1 .. 20) { $ok++ if KOZ::read_file('data/big.txt') eq $want }
        my $module = (qw(File/Temp.pm Storable.pm File/Copy.pm File/Find.pm Time/Local.pm Encode.pm IO/File.pm Cwd.pm))[$n - 1];
        require $module;
        return "$ok $module";
    })
} 1 .. 8;
print "thread $_\n" for map { $_->join } @workers;
EOF
        'data/big.txt' => $big,
        %threads,
    ]);
    subtest 'threads load modules and read members side by side' => sub {
        my $r = run([ $app ]);
        is($r->{status}, 0, 'runs') or diag $r->{err};
        my @lines = $r->{out} =~ /^thread (20 \S+)$/mg;
        is(scalar @lines, 8, 'every thread read every time what the main thread read, and loaded its module')
            or diag $r->{out};
    };
}

done_testing;
