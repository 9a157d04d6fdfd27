#!/usr/bin/perl
# Unpacking never writes outside its folder: archives whose members climb
# out, are absolute, appear twice or lead out through a link are refused
# before anything is written, with the zip library and with the external
# unzip that stands in when the library is missing.
use strict;
use warnings;
use FindBin;
use lib "$FindBin::Bin/../../lib", "$FindBin::Bin/../lib";
use File::Temp qw(tempdir);
use File::Find;
use File::Path qw(make_path);
use File::Basename qw(dirname);
use Archive::Zip qw(:ERROR_CODES);
use Test::More;

use KOZ::Dist;
use KOZTest::Fixture qw(write_file read_file);

my $dir = tempdir(CLEANUP => 1);

# Members: [name, content].  Names are stored as they stand, hostile or not.
sub make_zip {
    my ($file, @members) = @_;
    my $zip = Archive::Zip->new;
    for my $m (@members) {
        my ($name, $content) = @$m;
        my $member = $zip->addString($content, 'placeholder');
        $member->fileName($name);
    }
    $zip->writeToFileNamed($file) == AZ_OK or die "cannot write $file";
    return $file;
}

# Archives with links come from zip -y (the zip library cannot write
# links).  Each group is [name, content] or [name, undef, link target],
# laid out in a folder of its own and added in turn, so a later group can
# put a file below an earlier group's link.
sub make_zip_with_links {
    my ($file, @groups) = @_;
    unlink $file;
    for my $group (@groups) {
        my $stage = tempdir(DIR => $dir);
        for my $m (@$group) {
            my ($name, $content, $target) = @$m;
            if (defined $target) {
                make_path(dirname("$stage/$name"));
                symlink $target, "$stage/$name" or die $!;
            }
            else {
                write_file("$stage/$name", $content);
            }
        }
        system("cd '$stage' && zip -q -y -D -r '$file' .") == 0 or die "zip failed";
    }
    return $file;
}

sub files_in {
    my ($root) = @_;
    my @found;
    find({ no_chdir => 1, wanted => sub { push @found, $File::Find::name if $File::Find::name ne $root } }, $root);
    return @found;
}

my $good = ['lib/A.pm', "1;\n"];
my $have_zip = system('zip -v >/dev/null 2>&1') == 0;
my @bad = (
    [ 'climbing out',           [ $good, ['../escaped.pm', "x"] ],            '../escaped.pm', 'climbs out of the folder' ],
    [ 'climbing out deeper',    [ ['lib/../../escaped.pm', "x"], $good ],     'lib/../../escaped.pm', 'climbs out of the folder' ],
    [ 'an absolute name',       [ $good, ["$dir/absolute.pm", "x"] ],         "$dir/absolute.pm", 'is an absolute path' ],
    [ 'a name twice',           [ $good, ['lib/A.pm', "other\n"] ],           'lib/A.pm', 'appears twice' ],
);
my @bad_links = !$have_zip ? () : (
    [ 'a link to an absolute path', [ [ ['out', undef, $dir], $good ] ], 'out', qq{is a link out of the folder (to "$dir")} ],
    [ 'a link that climbs',     [ [ ['lib/up', undef, '../..'], $good ] ],    'lib/up', 'is a link out of the folder (to "../..")' ],
    [ 'a member below a link',  [ [ ['in', undef, 'lib'], $good ], [ ['in/B.pm', "x"] ] ], 'in/B.pm', 'lies below the link "in"' ],
);

subtest 'with the zip library' => sub {
    for my $case (@bad, @bad_links) {
        my ($what, $members, $member, $reason) = @$case;
        my $archive = $what =~ /link/
            ? make_zip_with_links("$dir/bad.zip", @$members)
            : make_zip("$dir/bad.zip", @$members);
        my $target = tempdir(DIR => $dir);
        ok(!eval { KOZ::Dist::_unzip($archive, $target); 1 }, "$what is refused");
        is($@, qq{Refusing to unpack $archive: member "$member" $reason\n}, "$what: the error names the member");
        is_deeply([files_in($target)], [], "$what: nothing was unpacked");
        ok(!-e "$dir/escaped.pm" && !-e "$dir/absolute.pm", "$what: nothing was written outside");
    }

    SKIP: {
        skip 'zip is not installed', 3 unless $have_zip;
        my $archive = make_zip_with_links("$dir/fine.zip", [ $good, ['lib/B.pm', "2;\n"], ['lib/C.pm', undef, 'B.pm'] ]);
        my $target = tempdir(DIR => $dir);
        ok(eval { KOZ::Dist::_unzip($archive, $target); 1 }, 'an archive with a link inside its folder unpacks') or diag $@;
        is(read_file("$target/lib/A.pm"), "1;\n", 'files are there');
        is(readlink("$target/lib/C.pm"), 'B.pm', 'the link is there');
    }

    write_file("$dir/nozip.koz", "this is no zip archive\n");
    ok(!eval { KOZ::Dist::_unzip("$dir/nozip.koz", tempdir(DIR => $dir)); 1 }, 'a file that is no archive fails');
    is($@, "Cannot read the archive $dir/nozip.koz: it is not a zip archive\n", 'and says so');
};

# The same archives through the external unzip, in a process where the zip
# library cannot be loaded.
subtest 'with the external unzip' => sub {
    plan skip_all => 'unzip is not installed' unless system('unzip -v >/dev/null 2>&1') == 0;
    my $runner = write_file("$dir/unzip-without-library.pl", <<'PERL');
BEGIN { unshift @INC, sub { die "Archive::Zip is not installed\n" if $_[1] =~ m{^Archive/Zip}; return } }
use KOZ::Dist;
eval { KOZ::Dist::_unzip(@ARGV); print "unpacked\n"; 1 } or print $@;
print "library loaded\n" if $INC{'Archive/Zip.pm'};
PERL
    my $lib = "$FindBin::Bin/../../lib";
    my @tool_bad = (@bad, !$have_zip ? () :
        [ 'a link', [ [ ['lib/C.pm', undef, 'A.pm'], $good ] ], 'lib/C.pm', 'is a symbolic link' ]);
    for my $case (@tool_bad) {
        my ($what, $members, $member, $reason) = @$case;
        my $archive = $what =~ /link/
            ? make_zip_with_links("$dir/bad.zip", @$members)
            : make_zip("$dir/bad.zip", @$members);
        my $target = tempdir(DIR => $dir);
        my $out = `$^X -I$lib $runner $archive $target 2>&1`;
        is($out, qq{Refusing to unpack $archive: member "$member" $reason\n}, "$what is refused, naming the member");
        is_deeply([files_in($target)], [], "$what: nothing was unpacked");
        ok(!-e "$dir/escaped.pm" && !-e "$dir/absolute.pm", "$what: nothing was written outside");
    }
    my $archive = make_zip("$dir/fine.zip", $good, ['lib/B.pm', "2;\n"]);
    my $target = tempdir(DIR => $dir);
    is(`$^X -I$lib $runner $archive $target 2>&1`, "unpacked\n", 'a sound archive unpacks');
    is(read_file("$target/lib/B.pm"), "2;\n", 'its files are there');
};

done_testing;
