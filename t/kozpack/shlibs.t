# A packed program carries only shared libraries that no library of the
# machine loads, and never the platform's own (the C library's family, the
# compiler's runtime, zlib, the display, GLib and GTK's drawing stack,
# ImageMagick): its process maps one copy of each library, build/vistrel's
# included.
use strict;
use warnings;
use FindBin;
use lib "$FindBin::Bin/../lib";
use Test::More;
use File::Basename ();
use POSIX ();
use KOZTest qw(root scratch run spew slurp);

my $root = root();
my $kozpack = "$root/build/kozpack";
BAIL_OUT('build/kozpack is missing: run make build') unless -x $kozpack;
plan skip_all => 'the sandbox needs root' if $>;

my $dir = scratch();
my $sandbox = "$root/tools/without-perl";

# The libraries one process maps, by name without the version: name =>
# { file id => path }.  Two file ids under one name are two copies.
sub mapped_libraries {
    my ($maps) = @_;
    my %lib;
    for my $line (split /\n/, $maps) {
        my (undef, undef, undef, $device, $inode, $path) = split ' ', $line, 6;
        next unless defined $path and $path =~ m{^/} and $path =~ m{/[^/]+\.so(?:\.[\d.]+)?(?: \(deleted\))?\z};
        (my $name = File::Basename::basename($path)) =~ s/\.so(?:\.[\d.]+)?(?: \(deleted\))?\z//;
        $lib{$name}{"$device:$inode"} = $path;
    }
    return \%lib;
}

sub twice {
    my ($lib) = @_;
    return map { "$_: " . join(' ', sort values %{ $lib->{$_} }) } sort grep { keys %{ $lib->{$_} } > 1 } keys %$lib;
}

# Loads extensions over the platform's libraries (cairo and, under it,
# fontconfig, freetype, libpng, X11; ImageMagick with libxml2 and ICU) and
# one over a library that a platform library loads too (libexpat, which
# fontconfig needs); then prints its own map.
my $program = spew("$dir/stack.pl", <<'PL');
use strict;
use Cairo;
use XML::Parser;
use Image::Magick;
my $surface = Cairo::ImageSurface->create('argb32', 4, 3);
my $image = Image::Magick->new(size => '4x3');
$image->Read('xc:red');
XML::Parser->new(Handlers => { Start => sub { print "element $_[1]\n" } })->parse('<a/>');
print $surface->get_width, 'x', $surface->get_height, ' ', $image->Get('width'), "\n";
open(my $fh, '<', '/proc/self/maps') or die "maps: $!\n";
print "--- maps\n", <$fh>;
PL

subtest 'the platform stays the machine\'s, and so does what it loads' => sub {
    my $r = run([ $kozpack, '-v', '-o', "$dir/stack", $program ]);
    is($r->{status}, 0, 'packed') or return diag $r->{err};
    my @carried = $r->{out} =~ m{^\s+shlib/(\S+)}mg;
    my @platform = grep { /^lib(?:c|m|stdc\+\+|gcc_s|z|X11|xcb|glib-2\.0|gobject-2\.0|cairo|fontconfig|freetype|png16|pixman-1|MagickCore-[\w.]+|MagickWand-[\w.]+|xml2|icu\w+|expat|lzma|bz2)\.so/ } @carried;
    is_deeply(\@platform, [], 'no library of the platform, nor one that a platform library loads')
        or diag "carried: @carried";
    like($r->{out}, qr/^  shlib libcairo\.so\.2 +not carried: a library of the platform$/m, '-v says why cairo is not carried');
    like($r->{out}, qr/^  shlib libexpat\.so\.1 +not carried: loaded by libfontconfig\.so\.1, the machine's$/m,
         'and why libexpat is not');
    # Those libraries link to the machine's C library, so the program runs
    # on it, and says so.
    like($r->{out}, qr/^kozpack: wrote .*; runs on the machine's C library, \d+\.\d+ or newer \(it loads libMagickCore-[\w.]+\.so\.\d+, libcairo\.so\.2\)$/m,
         'the summary line says where it runs, and why');
    like(run([ "$root/build/koz", '--list', "$dir/stack" ])->{out}, qr/^libc     the machine's: /m,
         'and so does koz --list');
};

subtest 'a packed program maps one copy of each library' => sub {
    my $under_perl = run([ $^X, $program ]);
    my ($out) = split /^--- maps\n/m, $under_perl->{out};
    my $r = run([ $sandbox, "$dir/stack" ], dir => '/');
    my ($packed_out, $maps) = split /^--- maps\n/m, $r->{out};
    is($packed_out, $out, 'the same output as under perl') or diag $r->{err};
    my $lib = mapped_libraries($maps // '');
    ok($lib->{$_}, "$_ is mapped") for qw(libcairo libMagickCore-6.Q16 libexpat);
    # The interpreter is the host's own, also for Image::Magick's library,
    # which names libperl.so.
    ok(!$lib->{libperl}, 'no second interpreter (libperl) is mapped');
    is_deeply([ twice($lib) ], [], 'no library twice');
};

SKIP: {
    my $vistrel = "$root/build/vistrel";
    skip 'build/vistrel is missing', 1 unless -x $vistrel;
    skip 'chromium is not installed', 1 unless -x '/usr/bin/chromium';

    subtest 'build/vistrel maps one copy of each library while it captures' => sub {
        my $page = spew("$dir/page.html", "<html><body style='height:3000px'><h1>maps</h1></body></html>\n");
        my $png = "$dir/page.png";
        my $pid = fork // die "fork: $!";
        if (!$pid) {
            open(STDOUT, '>', "$dir/vistrel.out");
            open(STDERR, '>', "$dir/vistrel.err");
            $ENV{TMPDIR} = $dir;
            { no warnings 'exec'; exec $sandbox, $vistrel, '--uri', "file://$page", '--save', $png; }
            POSIX::_exit(127);
        }
        # Reads the maps of every process of the run but the browser's, over
        # and over until the run ends (each read is one moment of it).
        my (%seen, @twice, $reads);
        while (waitpid($pid, POSIX::WNOHANG()) == 0) {
            for my $process (descendants($pid)) {
                my $exe = readlink "/proc/$process/exe" // next;
                next if $exe =~ m{/chromium/|/chrome};
                my $maps = eval { slurp("/proc/$process/maps") } // next;
                my $lib = mapped_libraries($maps);
                $reads++;
                push @twice, twice($lib);
                for my $name (keys %$lib) { $seen{$name}{$_} = 1 for values %{ $lib->{$name} } }
            }
            select undef, undef, undef, 0.05;
        }
        is($? >> 8, 0, 'the capture succeeded') or diag slurp("$dir/vistrel.err");
        ok($reads, 'its maps were read while it ran');
        my @magick = sort keys %{ $seen{'libMagickCore-6.Q16'} || {} };
        ok(@magick, 'ImageMagick was mapped');
        is_deeply([ grep { !m{^/usr/lib/} } @magick ], [], 'the machine\'s own ImageMagick');
        my %unique = map { $_ => 1 } @twice;
        is_deeply([ sort keys %unique ], [], 'no library twice');
    };
}

# Every process started below PID, now.
sub descendants {
    my ($pid) = @_;
    my %children;
    opendir(my $dh, '/proc') or return;
    for my $p (grep { /^\d+\z/ } readdir $dh) {
        my $stat = eval { slurp("/proc/$p/stat") } // next;
        my ($ppid) = $stat =~ /\)\s+\S+\s+(\d+)/ or next;
        push @{ $children{$ppid} }, $p;
    }
    my @all;
    my @todo = ($pid);
    while (defined(my $p = shift @todo)) {
        push @all, $p;
        push @todo, @{ $children{$p} || [] };
    }
    return @all;
}

done_testing;
