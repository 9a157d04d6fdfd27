# The runtime's own zip reader: members read as Archive::Zip reads them,
# wherever the archive lies in its file; Archive::Zip loaded only for what
# the reader does not answer itself; every kind of damage refused with a
# message that names the archive and the member.
use strict;
use warnings;
use FindBin;
use lib "$FindBin::Bin/../lib", "$FindBin::Bin/../../lib";
use Test::More;
use Archive::Zip qw(:ERROR_CODES :CONSTANTS);
use KOZTest qw(scratch make_zip zip_bytes spew slurp);
use KOZ::Zip;

my $dir = scratch();
my $text = join '', map { "line $_ of a module that compresses well\n" } 1 .. 3000;
my $binary = join '', map { chr(($_ * 7919) % 256) } 1 .. 5000;

sub fixture {
    my $zip = make_zip('lib/Foo.pm' => $text, 'data/bin' => $binary, 'empty.txt' => '');
    my $stored = $zip->addString('kept as it is', 'stored.txt');
    $stored->desiredCompressionMethod(COMPRESSION_STORED);
    $zip->addDirectory('lib/sub/');
    return $zip;
}
my $bytes = zip_bytes(fixture());

# The same archive where it may lie: alone, behind a loader with absolute
# offsets (a packed executable, trailer included), and behind data that
# its offsets do not count.
my @placements = (
    [ 'a plain archive file', $bytes ],
    [ 'inside a packed executable', do {
        open(my $fh, '>', \my $packed) or die;
        print $fh 'L' x 1000;
        fixture()->writeToFileHandle($fh, 1) == AZ_OK or die;
        print $fh pack('N', length($packed) - 1000), "\nKOZ.pm\n";
        close $fh;
        $packed;
    } ],
    [ 'behind data its offsets leave out', ('x' x 777) . $bytes ],
);

for my $case (@placements) {
    my ($label, $data) = @$case;
    subtest $label => sub {
        my $file = spew("$dir/placed.zip", $data);
        my $zip = KOZ::Zip->new($file);
        is_deeply([ $zip->names ], [ 'lib/Foo.pm', 'data/bin', 'empty.txt', 'stored.txt', 'lib/sub/' ],
                  'names in the archive order');
        is($zip->member('lib/Foo.pm')->contents, $text, 'deflated text');
        is($zip->member('data/bin')->contents, $binary, 'deflated binary');
        is($zip->member('empty.txt')->contents, '', 'empty member');
        is($zip->member('stored.txt')->contents, 'kept as it is', 'stored member');
        ok($zip->member('lib/sub/')->isDirectory, 'directory');
        ok(!$zip->member('lib/Foo.pm')->isDirectory, 'a file is no directory');
        is($zip->member('lib/Foo.pm')->crc32String, sprintf('%08x', Archive::Zip::computeCRC32($text)),
           'CRC-32 as Archive::Zip computes it');
        is($zip->member('lib/Foo.pm')->uncompressedSize, length $text, 'size');
        is($zip->member('nothing'), undef, 'a missing member is nothing');
    };
}

subtest 'a handle is read through its own descriptor' => sub {
    my $file = spew("$dir/handle.zip", $bytes);
    open(my $fh, '<', $file) or die;
    binmode $fh;
    my $zip = KOZ::Zip->new($fh, 'the program');
    seek $fh, 17, 0;
    is($zip->member('data/bin')->contents, $binary, 'contents whatever the position of the handle');
    is(tell $fh, 17, 'the handle keeps its position');
    is($zip->label, 'the program', 'named as the caller names it');
};

subtest 'case-insensitive lookup' => sub {
    my $file = spew("$dir/case.zip", zip_bytes(make_zip('Lib/Foo.PM' => 'first', 'lib/foo.pm' => 'second')));
    my $zip = KOZ::Zip->new($file);
    is($zip->member('LIB/FOO.pm'), undef, 'exact lookup is exact');
    is($zip->member_ignoring_case('LIB/FOO.pm')->contents, 'second', 'the later of two names that differ in case');
};

# Archive::Zip is loaded in this test already, so what loads it is seen in
# a fresh interpreter.
subtest 'Archive::Zip only when asked for more than members' => sub {
    my $file = spew("$dir/lazy.zip", $bytes);
    my $lib = "$FindBin::Bin/../../lib";
    my $out = `$^X -I$lib -MKOZ::Zip -e '
        my \$zip = KOZ::Zip->new(shift);
        my \@names = map { \$_->fileName } \$zip->members;
        print "members \@names\\n";
        print "named ", scalar \$zip->memberNamed("stored.txt")->contents, "\\n";
        print "matching ", join(",", map { \$_->fileName } \$zip->membersMatching(qr/^lib/)), "\\n";
        print "count ", \$zip->numberOfMembers, "\\n";
        print "isa ", (\$zip->isa("Archive::Zip::Archive") ? 1 : 0), "\\n";
        print "loaded ", (\$INC{"Archive/Zip.pm"} ? 1 : 0), "\\n";
        my \$m = \$zip->memberNamed("lib/Foo.pm");
        print "external ", \$m->externalFileAttributes >= 0 ? 1 : 0, "\\n";
        print "comment [", \$zip->zipfileComment, "]\\n";
        print "loaded ", (\$INC{"Archive/Zip.pm"} ? 1 : 0), "\\n";
        \$zip->addString("new", "added.txt");
        print "added ", scalar \$zip->memberNamed("added.txt")->contents, " of ", \$zip->numberOfMembers, "\\n";
        print "can ", (\$zip->can("writeToFileNamed") ? 1 : 0), (\$zip->can("noSuchMethod") ? 1 : 0), "\\n";
    ' $file 2>&1`;
    like($out, qr/^members lib\/Foo.pm data\/bin empty.txt stored.txt lib\/sub\/$/m, 'members');
    like($out, qr/^named kept as it is$/m, 'memberNamed');
    like($out, qr/^matching lib\/Foo.pm,lib\/sub\/$/m, 'membersMatching');
    like($out, qr/^count 5$/m, 'numberOfMembers');
    like($out, qr/^isa 1$/m, 'stands for an Archive::Zip archive');
    like($out, qr/^loaded 0\nexternal 1\ncomment \[\]\nloaded 1$/m, 'loaded on the first other method, of archive or member');
    like($out, qr/^added new of 6$/m, 'a changed archive answers as Archive::Zip does from then on');
    like($out, qr/^can 10$/m, 'can');
};

# Damage: each case changes the good archive and names what the message
# must say.
my $foo_data = index($bytes, 'lib/Foo.pm') + length('lib/Foo.pm');
my $cd = rindex($bytes, "PK\001\002", rindex($bytes, "PK\001\002", rindex($bytes, "PK\001\002",
         rindex($bytes, "PK\001\002", rindex($bytes, "PK\001\002") - 1) - 1) - 1) - 1);
my $eocd = rindex($bytes, "PK\005\006");
sub patched {
    my ($offset, $value) = @_;
    my $copy = $bytes;
    substr($copy, $offset, length $value) = $value;
    return $copy;
}
my @damaged = (
    [ 'not a zip archive', 'just some text' x 10, qr/is not a zip archive/ ],
    [ 'cut short', substr($bytes, 0, length($bytes) - 10), qr/is not a zip archive/ ],
    [ 'central directory past its end record', patched($eocd + 12, pack('V', length $bytes)),
      qr/is damaged: its central directory .* runs past/ ],
    [ 'fewer entries than counted', patched($eocd + 8, pack('v v', 9, 9)),
      qr/is damaged: central directory entry 6 is truncated/ ],
    [ 'more entries than counted', patched($eocd + 8, pack('v v', 4, 4)),
      qr/is damaged: its central directory holds more/ ],
    [ 'member offset past the directory', patched($cd + 42, pack('V', length $bytes)),
      qr/is damaged: member "lib\/Foo\.pm" lies outside the archive/ ],
    [ 'member data changed', patched($foo_data + 20, 'XXXX'),
      qr/is damaged: member "lib\/Foo\.pm" (does not inflate|does not match its CRC-32)/ ],
    [ 'recorded CRC-32 changed', patched($cd + 16, pack('V', 12345)),
      qr/is damaged: member "lib\/Foo\.pm" does not match its CRC-32/ ],
    [ 'size that deflate cannot reach', patched($cd + 24, pack('V', 0xFFFFFFF0)),
      qr/is damaged: member "lib\/Foo\.pm" claims an impossible size/ ],
    [ 'size larger than the data inflates to', patched($cd + 24, pack('V', length($text) + 1)),
      qr/is damaged: member "lib\/Foo\.pm" does not inflate to its recorded size/ ],
    [ 'encrypted member', patched($cd + 8, pack('v', 1)),
      qr/is damaged: member "lib\/Foo\.pm" is encrypted/ ],
    [ 'unknown compression method', patched($cd + 10, pack('v', 12)),
      qr/is damaged: member "lib\/Foo\.pm" uses compression method 12/ ],
);

for my $case (@damaged) {
    my ($label, $data, $message) = @$case;
    subtest $label => sub {
        my $file = spew("$dir/damaged.zip", $data);
        my $error = eval {
            my $zip = KOZ::Zip->new($file, 'the archive');
            $zip->member($_)->contents for $zip->names;
            1;
        } ? '' : $@;
        like($error, qr/\AKOZ: the archive /, 'names the archive');
        like($error, $message, 'says what is wrong');
        like($error, qr/\n\z/, 'one line');
    };
}

done_testing;
