# Modules of the FILE records load from memory, their shared libraries from
# files named by CRC; extension modules that live only in the archive load
# through the archive runtime, their libraries extracted with companions.
use strict;
use warnings;
use FindBin;
use lib "$FindBin::Bin/../lib";
use Test::More;
use Archive::Zip ();
use KOZTest qw(koz scratch run pack_app slurp installed_extension);

BAIL_OUT('build/koz is missing: run make build') unless -x koz();

# Extension modules as the installed Perl has them, to put into archives.
my %md5   = installed_extension('Digest::MD5');
my %posix = installed_extension('POSIX');
my $companion = "not really a library\n";

my @members = (
    'script/main.pl' => <<'EOF',
use List::Util qw(sum);
use Compress::Raw::Zlib ();
use Digest::MD5 qw(md5_hex);
use POSIX ();
print "temp $ENV{KOZ_TEMP}\n";
print "carp $INC{'Carp.pm'}\n";
print "sum ", sum(1 .. 4), "\n";
print "crc ", sprintf('%08x', Compress::Raw::Zlib::crc32('abc')), "\n";
print "md5 ", md5_hex('abc'), "\n";
print "floor ", POSIX::floor(2.5), "\n";
print "so $_\n" for @DynaLoader::dl_shared_objects;
EOF
    map({ ("lib/$_" => $md5{$_}) } sort keys %md5),
    map({ ("lib/$_" => $posix{$_}) } sort keys %posix),
    'lib/auto/Digest/MD5/companion.so.1' => $companion,
    'lib/auto/Digest/MD5/sub/deeper.so'  => $companion,
    'lib/auto/Digest/MD5/notes.txt'      => "not a library\n",
);

my $dir = scratch();
my $app = pack_app("$dir/app", \@members);

sub crc_of { sprintf '%08x', Archive::Zip::computeCRC32($_[0]) }

for my $mode ([ 'cache directory', {} ], [ 'cleaning run', { KOZ_GLOBAL_CLEAN => 1 } ]) {
    my ($label, $env) = @$mode;
    subtest $label => sub {
        my $r = run([ $app ], env => $env);
        is($r->{status}, 0, 'runs') or diag $r->{err};
        my %got;
        push @{ $got{$1} }, $2 while $r->{out} =~ /^(\w+) (.*)$/mg;
        my $temp = $got{temp}[0];

        like($got{carp}[0], qr{\A/loader/HASH\(0x[0-9a-f]+\)/Carp\.pm\z}, 'Carp served from memory');
        is($got{sum}[0], 10, 'List::Util works');
        is($got{crc}[0], '352441c2', 'Compress::Raw::Zlib works');
        is($got{md5}[0], '900150983cd24fb0d6963f7d28e17f72', 'Digest::MD5 from the archive works');
        is($got{floor}[0], 2, 'POSIX from the archive works');

        my @so = @{ $got{so} || [] };
        ok(!(grep { !/^\Q$temp\E\// } @so), 'every shared library comes from the private directory')
            or diag explain \@so;

        my ($record) = grep { $_->[0] =~ m{/auto/List/Util/Util\.so\z} }
                       @{ KOZTest::read_payload(koz())->{records} };
        my ($crc) = $record->[0] =~ /^([0-9a-f]{8})/;
        ok((grep { $_ eq "$temp/$crc.so" } @so), 'List::Util library loaded from its CRC-named file');

        my $md5_crc = crc_of($md5{'auto/Digest/MD5/MD5.so'});
        if ($label eq 'cache directory') {
            ok((grep { $_ eq "$temp/$md5_crc.so" } @so), 'archive library extracted under its CRC');
            ok(-f "$temp/$md5_crc.so", 'and kept for the next start');
            is((stat "$temp/$md5_crc.so")[2] & 07777, 0755, 'mode 0755');
            is(slurp("$temp/companion.so.1"), $companion, 'companion written under its own name');
            is(slurp("$temp/deeper.so"), $companion, 'companion of a subfolder too');
            ok(-f "$temp/MD5.so", 'the library itself also under its own name');
            ok(!-e "$temp/notes.txt", 'files that are no libraries stay in the archive');
        }
        else {
            ok(!(grep { $_ eq "$temp/$md5_crc.so" } @so), 'archive library goes to an anonymous file');
            ok(!-e $temp, 'nothing is left of the private directory');
        }
    };
}

done_testing;
