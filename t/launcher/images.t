# Read-only images (squashfs, as container and application images are
# made) give every build of a program the same device, inode, size and
# times when they are mounted in turn at one place: a start must still run
# the build that is there, never the code of the build it ran before.  The
# ways a build differs: a module of its archive (extracted into the cache),
# one whose entry lies early in a long archive directory, and a packed
# module alone (a FILE record ahead of a large archive).
use strict;
use warnings;
use FindBin;
use lib "$FindBin::Bin/../lib";
use Test::More;
use Archive::Zip ();
use File::Temp ();
use KOZTest qw(koz run pack_app);

BAIL_OUT('build/koz is missing: run make build') unless -x koz();
plan skip_all => 'needs root, to mount images' unless $> == 0;
for my $tool (qw(mksquashfs losetup mount umount)) {
    plan skip_all => "needs $tool" unless grep { -x "$_/$tool" } qw(/usr/bin /usr/sbin /bin /sbin);
}

my $dir = File::Temp::tempdir('koz-images-XXXXXX', TMPDIR => 1, CLEANUP => 1);
my $mnt = "$dir/mnt";
mkdir $mnt or die $!;
my $loop;
END {
    local $?;
    system("umount '$mnt' 2>/dev/null") if defined $mnt and -e "$mnt/prog";
    system("losetup -d '$loop' 2>/dev/null") if defined $loop;
}

sub record {
    my ($name, $text) = @_;
    return [ sprintf('%08x/%s', Archive::Zip::computeCRC32($text), $name), $text ];
}

# The same bytes in both builds, larger than what a start reads of the end.
my $filler = join '', map { chr(($_ * 7919 + ($_ >> 3) * 31) % 256) } 1 .. 200_000;

my @cases = (
    [ 'a module in the archive', sub {
        my ($out, $word) = @_;
        pack_app($out, [ 'script/main.pl' => qq(use Build; print "build ", Build::word(), "\\n";\n),
                         'lib/Build.pm' => qq(package Build; sub word { "$word" } 1;\n) ]);
    } ],
    [ 'a module ahead of a long archive directory', sub {
        my ($out, $word) = @_;
        pack_app($out, [ 'lib/Build.pm' => qq(package Build; sub word { "$word" } 1;\n),
                         'script/main.pl' => qq(use Build; print "build ", Build::word(), "\\n";\n),
                         map { ("data/member-$_" => $_) } 1 .. 2000 ]);
    } ],
    [ 'a packed module alone', sub {
        my ($out, $word) = @_;
        pack_app($out, [ 'script/main.pl' => qq(use Build; print "build ", Build::word(), "\\n";\n),
                         'data/filler' => $filler ],
                 extra => [ record('Build.pm', qq(package Build; sub word { "$word" } 1;\n)) ]);
    } ],
);

# Mounts IMAGE read-only at the mount point, on the same loop device each
# time; returns the program's identity there, or nothing when another
# process took the device meanwhile.
sub mount_image {
    my ($image) = @_;
    if (defined $loop) {
        return unless system("losetup '$loop' '$image' 2>/dev/null") == 0;
    } else {
        chomp($loop = `losetup --find --show '$image'`);
        die 'losetup failed' unless $loop;
    }
    system('mount', '-t', 'squashfs', '-o', 'ro', $loop, $mnt) == 0 or die 'mount failed';
    return join ' ', (stat "$mnt/prog")[0, 1, 7, 9, 10];
}

sub unmount_image {
    system('umount', $mnt) == 0 or die 'umount failed';
    system('losetup', '-d', $loop) == 0 or die 'losetup -d failed';
}

for my $case (@cases) {
    my ($label, $build) = @$case;
    subtest "two builds that differ in $label" => sub {
        my %image;
        for my $word (qw(one two)) {
            my $tree = "$dir/$word";
            mkdir $tree or die $!;
            $build->("$tree/prog", $word);
            chmod 0755, "$tree/prog";
            $image{$word} = "$dir/$word.img";
            system("mksquashfs '$tree' '$image{$word}' -noappend -all-root -all-time 1700000000 "
                   . "-mkfs-time 1700000000 -quiet >/dev/null") == 0 or die 'mksquashfs failed';
            system('rm', '-rf', $tree);
        }
        my $base = File::Temp::tempdir(DIR => $dir);
        my @seen;
        for my $word (qw(one two one)) {
            my $identity = mount_image($image{$word});
            if (!defined $identity) {
                undef $loop;
                SKIP: { skip 'another process took the loop device between two mounts', 1 }
                return;
            }
            push @seen, $identity;
            for my $start (1, 2) {
                my $r = run([ "$mnt/prog" ], env => { TMPDIR => $base });
                is($r->{out}, "build $word\n", "build $word, start $start") or diag $r->{err};
            }
            unmount_image();
        }
        is($seen[1], $seen[0], 'both builds show one identity');
    };
}

done_testing();
