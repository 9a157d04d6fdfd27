# Shared libraries placed under their own names: shlib/ members of the
# archive (directly, or under the version and architecture folders) and
# shlib/ FILE records; progress messages with KOZ_DEBUG; later starts
# write them only when their content is not there.
use strict;
use warnings;
use FindBin;
use lib "$FindBin::Bin/../lib";
use Test::More;
use Config;
use Archive::Zip ();
use KOZTest qw(koz scratch run pack_app slurp);

BAIL_OUT('build/koz is missing: run make build') unless -x koz();

my $dir = scratch();
my ($version, $arch) = @Config{qw(version archname)};
my $rec_crc = sprintf '%08x', Archive::Zip::computeCRC32('crc record');
my $app = pack_app("$dir/app", [
    'script/main.pl'                   => "print qq(temp \$ENV{KOZ_TEMP}\\n);\n",
    'shlib/libfirst.so'                => 'first',
    "shlib/$version/$arch/libsame.so"  => 'older',
    "/shlib/$arch/libsame.so"          => 'newer',
    'shlib/sub/dir/libdeep.so'         => 'deep',
], extra => [ [ 'shlib/libplain', 'plain record' ], [ "$rec_crc/shlib/librec.so", 'crc record' ] ]);

my $r = run([ $app ], env => { KOZ_GLOBAL_DEBUG => 1 });
is($r->{status}, 0, 'runs') or diag $r->{err};
my ($temp) = $r->{out} =~ /^temp (.*)$/m;
ok($temp && -d $temp, 'private directory') or diag $r->{out};

my @cases = (
    [ 'libfirst.so', 'first',        'archive member under shlib/' ],
    [ 'libsame.so',  'newer',        'under version and architecture folders, the later member wins' ],
    [ 'libplain',    'plain record', 'FILE record under shlib/ without an extension' ],
    [ "$rec_crc.so", 'crc record',   'FILE record with an extension goes under its CRC' ],
);
for my $case (@cases) {
    my ($file, $content, $label) = @$case;
    is(-f "$temp/$file" ? slurp("$temp/$file") : undef, $content, $label);
}
ok(!-e "$temp/libdeep.so", 'other folders under shlib/ stay in the archive');
ok(!-e "$temp/librec.so", 'a CRC-named record is not also written under its own name');
ok(!-e "$temp/inc/shlib/libfirst.so" && !-e "$temp/inc/shlib/$version/$arch/libsame.so",
   'a placed library is not also copied into the extracted tree');
ok(-e "$temp/inc/shlib/sub/dir/libdeep.so", 'what is not placed is extracted');

like($r->{err}, qr/^Unpacking file "$rec_crc\/shlib\/librec\.so"\.\.\.$/m, 'record messages with KOZ_DEBUG');
like($r->{err}, qr/^SHLIB: \Q$temp\E\/libplain$/m, 'shlib record message');
like($r->{err}, qr/^Extracting "shlib\/libfirst\.so" to "\Q$temp\E\/libfirst\.so"$/m, 'extraction message');
is($r->{out}, "temp $temp\n", 'on standard error: standard output is the program\'s own');

# Later starts find the libraries in place and write none of them again.
my @placed = qw(libfirst.so libsame.so libplain);
my %before = map { $_ => join ':', (lstat "$temp/$_")[1, 9] } @placed;
sleep 1;    # a rewrite would show in the modification times
$r = run([ $app ]);
unlike($r->{out} . $r->{err}, qr/Unpacking|Extracting/, 'quiet without KOZ_DEBUG');
is_deeply({ map { $_ => join ':', (lstat "$temp/$_")[1, 9] } @placed }, \%before,
          'a later start writes no shared library again');

# What a start has written or found whole is noted in the folder's record
# of placed files, with its identity and CRC-32, so that later starts need
# not read it again; a file is noted only once its change time lies in the
# past second, so the record may take another start.
sleep 1;
run([ $app ]);
my %placed = map { /\A(\S+) (.*)\z/ ? ($1 => $2) : () } split /\n/, slurp("$temp/placed");
for ([ 'libfirst.so', 'first' ], [ 'libplain', 'plain record' ]) {
    my ($file, $content) = @$_;
    my @st = lstat "$temp/$file";
    is($placed{$file}, join(' ', @st[1, 7, 9, 10], Archive::Zip::computeCRC32($content)),
       "$file is noted with its identity and CRC-32");
}
ok((lstat "$temp/libfirst.so")[9] > 86400 * 365 * 50, 'its modification time is its own, not a CRC-32');

# A library that changed in the cache is put back, also when its size is
# the same: the change took the mark away.
for my $case ([ 'libfirst.so', 'tampered', 'first' ], [ 'libfirst.so', 'FIRST', 'first' ],
              [ 'libplain', 'plain RECORD', 'plain record' ]) {
    my ($file, $tampered, $content) = @$case;
    KOZTest::spew("$temp/$file", $tampered);
    $r = run([ $app ]);
    is(slurp("$temp/$file"), $content, "$file with other content ($tampered) is written again");
}

done_testing;
