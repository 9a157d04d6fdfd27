# Damaged packed executables and names that try to climb out of their
# directory end with one clear message that names the problem.
use strict;
use warnings;
use FindBin;
use lib "$FindBin::Bin/../lib";
use Test::More;
use Config ();
use Digest::SHA ();
use File::Find ();
use KOZTest qw(koz scratch run read_payload write_packed make_zip zip_bytes installed_extension);

BAIL_OUT('build/koz is missing: run make build') unless -x koz();

my $dir = scratch();
my $koz = read_payload(koz());
my ($loader, @records) = ($koz->{loader}, @{ $koz->{records} });
my $main = "print qq(ran\\n);\n";
my $good_zip = zip_bytes(make_zip('script/main.pl' => $main));

# Each case: a name, the parts of the file, and what the message must say.
my @damaged = (
    [ 'payload length past the start of the file',
      { archive => $good_zip, n => 0x7fffffff },
      qr/payload length \d+ runs past the start/ ],
    [ 'FILE record content runs past the end',
      { raw => 'FILE' . pack('N', 13) . 'deadbeef/x.pm' . pack('N', 0x7ffffff0) . 'short' },
      qr/FILE record "deadbeef\/x\.pm" at offset \d+ runs past the end/ ],
    [ 'FILE record name runs past the end',
      { raw => 'FILE' . pack('N', 0xfffffff0) . 'abc' },
      qr/FILE record name at offset \d+ runs past the end/ ],
    [ 'archive cut short',
      { archive => substr($good_zip, 0, length($good_zip) - 30) },
      qr/its archive cannot be read/ ],
    [ 'record with no file name under shlib/',
      { extra => [ [ 'shlib/', 'x' ] ] },
      qr/FILE record "shlib\/" has no usable file name/ ],
);

for my $case (@damaged) {
    my ($label, $part, $message) = @$case;
    my $file = "$dir/damaged";
    my @recs = (@records, @{ $part->{extra} || [] });
    if (defined $part->{raw}) {
        # A record that claims more than the file holds; no archive.
        write_packed($file, loader => $loader, records => \@recs, archive => $part->{raw});
    }
    else {
        write_packed($file, loader => $loader, records => \@recs,
                     archive => defined $part->{archive} ? $part->{archive} : $good_zip,
                     (defined $part->{n} ? (n => $part->{n}) : ()));
    }
    my $r = run([ $file ]);
    subtest $label => sub {
        like($r->{err}, qr/\A[^\n]*\Q$file\E[^\n]*\n\z/, 'one line that names the file');
        like($r->{err}, $message, 'says what is wrong');
        isnt($r->{status}, 0, 'failure status');
        is($r->{signal}, 0, 'no crash');
        unlike($r->{out}, qr/ran/, 'application did not run');
    };
}

# A good packed program damaged the ways a copy gets damaged: cut off,
# bytes changed in a record, in the archive or in the trailer.  Each must
# end the start with one line that names the file, before any of its code
# or any code of the machine runs; arguments must never be run as a script
# or read as loader options.
my $script = "# the application of the damaged-file cases\nprint qq(ran\\n);\n" . ('# padding' x 20) . "\n";
# A folder member, whose local header no data is read through, follows it.
my $archive = make_zip('script/main.pl' => $script);
$archive->addDirectory('data/')->setLastModFileDateTimeFromUnix(1_700_000_000);
my $program = write_packed("$dir/good", loader => $loader, records => \@records, archive => $archive);
my $bytes = KOZTest::slurp($program);
my $data_pos = length $loader;

# Where the record whose path is PATH lies: (start of its name, start of its
# content, content length).
sub record_at {
    my ($path) = @_;
    my ($record) = grep { $_->[0] =~ m{^[0-9a-f]{8}/\Q$path\E\z} } @records or die "no record $path";
    my $at = index($bytes, 'FILE' . pack('N', length $record->[0]) . $record->[0], $data_pos);
    die "record $path not found" if $at < 0;
    my $name = $at + 8;
    return ($name, $name + length($record->[0]) + 4, length $record->[1]);
}

sub flip { my ($b, $at) = @_; substr($b, $at, 1) = chr(ord(substr($b, $at, 1)) ^ 0x55); $b }
sub set_n { my ($b, $n) = @_; substr($b, -12, 4) = pack 'N', $n; $b }

my $n = unpack 'N', substr($bytes, -12, 4);
my $zip_at = index($bytes, "PK\003\004", $data_pos);
my $main_data = $zip_at + 30 + length('script/main.pl');
my ($zlib_name, $zlib_content, $zlib_len) = record_at('auto/Compress/Raw/Zlib/Zlib.so');
my ($carp_name, $carp_content, $carp_len) = record_at('Carp/Heavy.pm');
my ($util_name) = record_at('auto/List/Util/Util.so');
my $main_member = qr/is damaged: member "script\/main\.pl" (?:does not match its CRC-32|does not inflate to its recorded size)/;
my $cut_off = qr/is damaged: the end of the file, with the payload behind the loader, is cut off or damaged/;

my @mutated = (
    [ 'cut off inside the FILE records',    sub { substr $_[0], 0, $carp_content },           $cut_off ],
    [ 'cut off inside the archive',         sub { substr $_[0], 0, $zip_at + 40 },            $cut_off ],
    [ 'cut off one byte before the end',    sub { substr $_[0], 0, length($_[0]) - 1 },       $cut_off ],
    [ 'cut off right behind the loader',    sub { substr $_[0], 0, $data_pos },               $cut_off ],
    [ 'magic changed',                      sub { flip($_[0], length($_[0]) - 3) },           $cut_off ],
    [ 'payload length 0',                   sub { set_n($_[0], 0) },
      qr/is damaged: it carries neither FILE records nor an archive/ ],
    [ 'payload length pointing into the loader', sub { set_n($_[0], $n + 1001) },
      qr/is damaged: unknown data at offset \d+, where a FILE record or the archive should begin/ ],
    [ 'archive signature changed',          sub { flip($_[0], $zip_at + 1) },
      qr/is damaged: unknown data at offset $zip_at, where/ ],
    [ 'byte changed in an extension library record',
      sub { flip($_[0], $zlib_content + int($zlib_len / 2)) },
      qr/is damaged: FILE record "[0-9a-f]{8}\/auto\/Compress\/Raw\/Zlib\/Zlib\.so" at offset \d+ does not match the CRC-32 in its name/ ],
    [ 'byte changed in the CRC of an extension library record',
      sub { substr(my $b = $_[0], $zlib_name, 1) = substr($_[0], $zlib_name, 1) eq '0' ? '1' : '0'; $b },
      qr/is damaged: the names and lengths of its FILE records are not those it was packed with/ ],
    [ 'byte changed in a module record',    sub { flip($_[0], $carp_content + 10) },
      qr/FILE record "[0-9a-f]{8}\/Carp\/Heavy\.pm" at offset \d+ does not match the CRC-32 in its name/ ],
    [ 'path of a module record changed',
      sub { my $b = $_[0]; substr($b, $carp_name + 9, 13) = 'Carp/Heavz.pm'; $b },
      qr/is damaged: the names and lengths of its FILE records are not those it was packed with/ ],
    [ 'path of an extension library record changed',
      sub { my $b = $_[0]; substr($b, $util_name + 9 + length('auto/List/Util/'), 7) = 'Utiz.so'; $b },
      qr/is damaged: the names and lengths of its FILE records are not those it was packed with/ ],
    [ 'name length of a record grown into its content',
      sub { my $b = $_[0]; substr($b, $carp_name - 4, 4) = pack 'N', 22 + 400; $b },
      qr/is damaged: (?:FILE record "[^"\n]{80,}\.\.\." at offset \d+ runs past the end|the names and lengths of its FILE records)/ ],
    [ 'byte changed in the compressed data of the main script',
      sub { flip($_[0], $main_data + 12) }, $main_member ],
    [ 'name of the main script changed in the central directory',
      sub { my $b = $_[0]; my $cd = index($b, "PK\001\002", $zip_at); substr($b, $cd + 46 + 13, 1) = 'm'; $b },
      qr/is damaged: the name of member "script\/main\.pm" differs from its local header/ ],
    [ 'name of a folder changed in its local header',
      sub { flip($_[0], index($_[0], 'data/', $zip_at)) },
      qr/is damaged: the name of member "data\/" differs from its local header/ ],
    [ 'CRC of the main script changed in the central directory',
      sub { my $b = $_[0]; my $cd = index($b, "PK\001\002", $zip_at); flip($b, $cd + 16) }, $main_member ],
);

# A script that the bare loader would run, and an option it would read.
my $notes = "$dir/notes.txt";
KOZTest::spew($notes, "open my \$fh, '>', '$dir/RAN'; print qq(notes ran\\n);\n");

for my $case (@mutated) {
    my ($label, $mutate, $message) = @$case;
    my $file = KOZTest::spew("$dir/mutant", $mutate->($bytes), 0755);
    unlink "$dir/RAN", "$dir/opt-out";
    subtest $label => sub {
        for my $args ([], [ $notes ], [ "-O$dir/opt-out", '-q' ]) {
            my $r = run([ $file, @$args ]);
            my $with = @$args ? "with @$args" : 'without arguments';
            like($r->{err}, qr/\A[^\n]*\Q$file\E[^\n]*\n\z/, "$with: one line that names the file")
                or diag $r->{err};
            like($r->{err}, $message, "$with: says what is wrong");
            unlike($r->{err}, qr{Can't locate|\@INC}, "$with: no search of the machine's Perl");
            isnt($r->{status}, 0, "$with: failure status");
            is($r->{signal}, 0, "$with: no crash");
            is($r->{out}, '', "$with: nothing ran");
        }
        ok(!-e "$dir/RAN", 'the argument was not run as a script');
        ok(!-e "$dir/opt-out", 'the argument was not read as a loader option');
    };
}

# Names from a damaged file are printed escaped and cut short.
subtest 'record names are printed safely' => sub {
    my $name = 'deadbeef/' . ("\e[31m\r\n" x 40) . 'x.pm';
    my $file = write_packed("$dir/named", loader => $loader,
                            records => [ @records, [ $name, 'content' ] ], archive => make_zip('script/main.pl' => $script));
    my $r = run([ $file ]);
    like($r->{err}, qr/\A[^\n]*\n\z/, 'one line');
    unlike($r->{err}, qr/[\e\r]/, 'no raw control characters');
    like($r->{err}, qr/FILE record "deadbeef\/\\x1b\[31m\\x0d\\x0a/, 'escaped');
    cmp_ok(length $r->{err}, '<', 500, 'cut short');
    isnt($r->{status}, 0, 'failure status');
};

# Hostile members: names that would write outside the directory meant for
# them, links, a file where a folder must go, shared libraries that would
# replace the runtime's own files.  Each is refused with a clear message,
# again at every later start, and no refused start leaves its lock or a
# partial tree behind.
my $evil = "$dir/outside";

my $libperl = $Config::Config{libperl};
my @escaping = (
    [ 'member that climbs out of the inc directory',
      make_zip('script/main.pl' => $main, '../../../outside' => 'evil'),
      qr/archive member "\.\.\/\.\.\/\.\.\/outside" .* would be written outside/ ],
    [ 'absolute member name',
      make_zip('script/main.pl' => $main, $evil => 'evil'),
      qr/archive member "\Q$evil\E" .* would be written outside/ ],
    [ 'symbolic link member',
      symlink_zip('lib/link' => '/etc'),
      qr/archive member "lib\/link" .* is a symbolic link/ ],
    [ 'symbolic link under shlib/',
      symlink_zip('shlib/libx.so' => '/etc/passwd'),
      qr/archive member "shlib\/libx\.so" .* is a symbolic link/ ],
    [ 'a file where a folder must go',
      make_zip('script/main.pl' => $main, 'lib/Foo' => 'file', 'lib/Foo/Bar.pm' => '1;'),
      qr/archive member "lib\/Foo" of .* is a file where "lib\/Foo\/Bar\.pm" needs a folder/ ],
    [ 'shared library named like the interpreter library',
      make_zip('script/main.pl' => $main, "shlib/$libperl" => 'evil'),
      qr/archive member "shlib\/\Q$libperl\E" of .* would replace the runtime's own file \Q$libperl\E/ ],
    [ 'shared library named like the program',
      make_zip('script/main.pl' => $main, 'shlib/escaping' => 'evil'),
      qr/archive member "shlib\/escaping" of .* would replace the runtime's own file escaping/ ],
    [ 'shared library named like the inc tree',
      make_zip('script/main.pl' => $main, 'shlib/inc' => 'evil'),
      qr/archive member "shlib\/inc" of .* would replace the runtime's own file inc/ ],
    [ 'library beside an extension library named like the interpreter library',
      make_zip('script/main.pl' => "use Digest::MD5;\n$main", installed_extension('Digest::MD5', 'lib/'),
               "lib/auto/Digest/MD5/$libperl" => 'evil'),
      qr/archive member "lib\/auto\/Digest\/MD5\/\Q$libperl\E" would replace the runtime's own file \Q$libperl\E/ ],
    [ 'name with control characters',
      make_zip('script/main.pl' => $main, "../\e]0;owned\a\n" . ('x' x 300) => 'evil'),
      qr/archive member "\.\.\/\\x1b\]0;owned\\x07\\x0ax+\.\.\." .* would be written outside/ ],
);

# Zip bytes whose member NAME is a symbolic link to TARGET.  The zip library
# cannot be asked to write one (it makes a link on the disk instead), so a
# plain member is written and its central directory entry turned into a
# link: made on Unix, mode 0120777.
sub symlink_zip {
    my ($name, $target) = @_;
    my $bytes = zip_bytes(make_zip('script/main.pl' => $main, $name => $target));
    my $entry = index($bytes, "PK\001\002");
    while ($entry >= 0) {
        my $len = unpack 'v', substr($bytes, $entry + 28, 2);
        if (substr($bytes, $entry + 46, $len) eq $name) {
            substr($bytes, $entry + 5, 1) = chr 3;
            substr($bytes, $entry + 38, 4) = pack 'V', 0120777 << 16;
            return $bytes;
        }
        $entry = index($bytes, "PK\001\002", $entry + 4);
    }
    die "no central directory entry for $name";
}

for my $case (@escaping) {
    my ($label, $zip, $message) = @$case;
    my $file = write_packed("$dir/escaping", loader => $loader, records => \@records, archive => $zip);
    unlink $evil;
    subtest $label => sub {
        for my $start ('first', 'second') {
            my $r = run([ $file ]);
            like($r->{err}, $message, "$start start: refused with a clear message") or diag $r->{err};
            # Refused while the application loads a module, the message
            # comes with the interpreter's lines on the failed load.
            like($r->{err}, qr/\A[^\n]*\n(?:(?:Compilation|BEGIN) failed[^\n]*\n)*\z/, "$start start: one line");
            isnt($r->{status}, 0, "$start start: failure status");
            is($r->{signal}, 0, "$start start: no crash");
            is($r->{out}, '', "$start start: application did not run");
        }
        ok(!-e $evil, 'nothing written outside');
        my (@outside, @left);
        File::Find::find({ no_chdir => 1, wanted => sub {
            push @outside, $_ if /outside\z/;
            push @left, $_ if /\.lock\z|partial/;
        } }, $dir);
        is_deeply(\@outside, [], 'no escaped file anywhere');
        is_deeply(\@left, [], 'no lock or partial file left');
        my $cache = "$dir/koz-" . getpwuid($>) . '/cache-' . Digest::SHA->new(1)->addfile($file)->hexdigest;
        ok(!-e "$cache/$libperl", 'nothing under the interpreter library\'s name in the cache');
        cmp_ok(-s "$cache/escaping", '>', 100, 'the host in the cache is intact');
    };
}

done_testing;
