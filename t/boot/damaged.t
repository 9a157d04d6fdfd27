# Damaged packed executables and names that try to climb out of their
# directory end with one clear message that names the problem.
use strict;
use warnings;
use FindBin;
use lib "$FindBin::Bin/../lib";
use Test::More;
use File::Find ();
use KOZTest qw(koz scratch run read_payload write_packed make_zip zip_bytes);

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
      qr/FILE record "deadbeef\/x\.pm" runs past the end/ ],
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

# Names that would write outside the directory meant for them.
my $evil = "$dir/outside";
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
    my $r = run([ $file ]);
    subtest $label => sub {
        like($r->{err}, $message, 'refused with a clear message') or diag $r->{err};
        isnt($r->{status}, 0, 'failure status');
        is($r->{signal}, 0, 'no crash');
        ok(!-e $evil, 'nothing written outside');
        my @outside;
        File::Find::find({ no_chdir => 1, wanted => sub { push @outside, $_ if /outside\z/ } }, $dir);
        is_deeply(\@outside, [], 'no escaped file anywhere');
    };
}

done_testing;
