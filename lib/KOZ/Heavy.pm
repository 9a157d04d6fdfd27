package KOZ::Heavy;

# Extension modules out of the packed executable and out of archives.
#
# DynaLoader's bootstrap is replaced so that a shared library that the boot
# procedure wrote out from a FILE record loads from that file, and one that
# lives in a registered archive is extracted (with the other libraries of
# its folder) into the private temporary directory first.  Everything else
# is left to DynaLoader's own search.

use strict;
use warnings;

our $VERSION = '0.08';

# Libraries on disk, both ways: archive name => file, file => archive name.
our %FullCache;
# Module FILE records kept in memory: name => { buf, crc, name }.
our %ModuleCache;

# The relative path of the library being loaded, read by _dl_findfile while
# a bootstrap runs and by nothing else.
our $cache_key;

my ($dl_bootstrap, $dl_findfile);
my $dl_ext;
my $case_insensitive = _case_insensitive($0);

# DynaLoader knows the extension by the time a library loads; Config is
# asked only where DynaLoader does not say.
sub _dl_ext {
    $dl_ext = defined $DynaLoader::dl_dlext ? $DynaLoader::dl_dlext
            : exists $INC{'Config.pm'}      ? $Config::Config{dlext}
            :                                 ''
        unless defined $dl_ext;
    return $dl_ext;
}

# A file system counts as case-insensitive when the program is found, with
# its own size, under both its lower-cased and its upper-cased name.
sub _case_insensitive {
    my ($path) = @_;
    return 0 unless defined $path;
    my $size = -s $path or return 0;
    my $lower = -e lc $path ? -s _ : -1;
    my $upper = -e uc $path ? -s _ : -1;
    return $lower == $size && $upper == $size ? 1 : 0;
}

sub _init_dynaloader {
    return if $dl_bootstrap;
    eval { require DynaLoader; DynaLoader::dl_findfile(); 1 } or return;
    $dl_bootstrap = \&DynaLoader::bootstrap;
    $dl_findfile  = \&DynaLoader::dl_findfile;
    no warnings 'redefine';
    *DynaLoader::dl_expandspec = sub { return };
    *DynaLoader::bootstrap     = \&_bootstrap;
    *DynaLoader::dl_findfile   = \&_dl_findfile;
    return;
}

sub _bootstrap {
    my ($module) = @_;
    return unless $module;

    my @parts = split /::/, $module;
    my $base = $parts[-1];
    $base = DynaLoader::mod2fname(\@parts) if defined &DynaLoader::mod2fname;
    my $ext = _dl_ext();
    local $cache_key = 'auto/' . join('/', @parts) . "/$base.$ext";

    return _bootstrap_cached(@_) if $FullCache{$cache_key};

    my $member = defined &KOZ::find_koz ? KOZ::find_koz(undef, $cache_key, 1) : undef;
    return $dl_bootstrap->(@_) unless $member;

    $FullCache{$cache_key} = _dl_extract($member, $cache_key);

    # The libraries beside it (and below it) may be what it links against;
    # they are written under their own names.
    my $zip = $KOZ::LastAccessedKOZ;
    my ($prefix) = $member->fileName =~ m{^/?(.*/)};
    $prefix = '' unless defined $prefix;
    for my $companion ($zip ? map { $zip->member($_) } $zip->names : ()) {
        next if $companion->isDirectory;
        (my $name = $companion->fileName) =~ s{^/}{};
        next unless substr($name, 0, length $prefix) eq $prefix;
        my ($last) = $name =~ m{([^/]*)\z};
        next unless index($last, ".$ext") >= 0;
        _dl_extract($companion, $cache_key, $last);
    }

    return _bootstrap_cached(@_);
}

# DynaLoader's own bootstrap, kept from probing the library directories so
# that it asks dl_findfile, which answers from the cache.  A library of the
# same name in an installed Perl must not win over the packed one.
sub _bootstrap_cached {
    local @INC = grep { ref } @INC;
    return $dl_bootstrap->(@_);
}

sub _dl_findfile {
    if (defined $cache_key) {
        return $FullCache{$cache_key} if exists $FullCache{$cache_key};
        if ($case_insensitive) {
            for my $key (sort keys %FullCache) {
                return $FullCache{$key} if lc $key eq lc $cache_key;
            }
        }
    }
    return $dl_findfile->(@_);
}

sub _dl_extract {
    my ($member, $file, $name) = @_;
    my $temp = $ENV{KOZ_TEMP};
    my $dir;
    if (defined $temp and length $temp) {
        if (-e $temp and !-d _) {
            # A file left where the directory belongs by an earlier runtime.
            unlink $temp;
            mkdir $temp, 0700;
        }
        $dir = $temp;
    }
    else {
        # Without a private directory the libraries go to a fresh private
        # one: names in a shared temporary folder could be planted.
        require File::Temp;
        $dir = File::Temp::tempdir('kozXXXXXX', TMPDIR => 1, CLEANUP => 1);
    }

    my $ext = _dl_ext();
    my $shown = _printable($member->fileName);
    die qq(KOZ: archive member "$shown" is a symbolic link\n)
        if $member->isSymbolicLink;

    if ($ENV{KOZ_CLEAN} and !defined $name) {
        require File::Temp;
        my ($fh, $path) = File::Temp::tempfile(DIR => $dir, SUFFIX => ".$ext", UNLINK => 1);
        binmode $fh;
        my $ok = eval {
            _stream_member($member, sub { print $fh ${ $_[0] } or die "KOZ: cannot write $path: $!\n" });
            close $fh or die "KOZ: cannot write $path: $!\n";
            1;
        };
        unless ($ok) {
            my $error = $@;
            unlink $path;
            die $error;
        }
        chmod 0755, $path;
        return $path;
    }

    $name = $member->crc32String . ".$ext" unless defined $name;
    die qq(KOZ: archive member "$shown" has no usable file name\n)
        if $name eq '' or $name eq '.' or $name eq '..' or $name =~ m{/};
    die sprintf(qq(KOZ: archive member "%s" would replace the runtime's own file %s\n), $shown, _printable($name))
        if _reserved_name($name) and $name ne $member->crc32String . ".$ext";
    my $path = "$dir/$name";
    return $path if -f $path and -r _ and (-s _ || 0) == $member->uncompressedSize;
    return _place_file($path, scalar $member->contents, 0755);
}

# Names in the private directory that belong to the runtime itself: the
# host that the launcher stores there and the interpreter library's name,
# which the host answers to, the
# folder of the carried C library, files named by their CRC, the inc trees
# and their lock, the shared folder, the index of the FILE records, and
# partial files.  A file taken from an archive under its own name must
# never replace one.
sub _reserved_name {
    my ($name) = @_;
    my @own = map { defined && m{([^/]+)\z} ? $1 : () } $ENV{KOZ_PROGNAME}, $0;
    # The library's name is asked of Config only for a name that may be it:
    # answering it loads Config's whole table, which every program and every
    # thread it makes would carry from then on.
    if ($name =~ /\Alibperl/) {
        require Config;
        push @own, $Config::Config{libperl};
    }
    return 1 if grep { defined and length and $_ eq $name } @own;
    return $name =~ /\A(?:[0-9a-f]{8}\.[^.\/]*|inc(?:-[0-9a-f]{8})?(?:\.lock)?|shared|placed|records|libc)\z/
        || $name =~ /\.(?:partial|part-[0-9]+)\z/;
}

# A name from a damaged or hostile file, fit for one line of a message:
# bytes outside printable ASCII (and the quote and backslash that would end
# or confuse a quoted name) are escaped, and a long name is cut short.  The
# boot script has the same rule for what it prints before this module loads.
sub _printable {
    my ($text) = @_;
    return '' unless defined $text;
    my $cut = length($text) > 80;
    $text = substr($text, 0, 80) if $cut;
    $text =~ s/([^\x20-\x7e]|["\\])/sprintf('\\x%02x', ord $1)/ge;
    return $cut ? "$text..." : $text;
}

# Hands MEMBER's content to SINK piece by piece where the archive can stream
# it, whole otherwise; either way it has been checked against its CRC-32.
sub _stream_member {
    my ($member, $sink) = @_;
    return $member->stream($sink) if $member->can('stream');
    my $content = $member->contents;
    $sink->(\$content);
}

# Whether PATH is a plain file that already holds MEMBER's content, by the
# size and the CRC-32 that the archive records for it.  A file once found or
# written whole is noted in the folder's record of placed files (_stamp): a
# later start then need not read it again, which for the shared libraries
# of a large program is tens of megabytes at every start.
sub _file_matches {
    my ($path, $member) = @_;
    return 1 if _marked($path, $member->uncompressedSize, $member->crc32);
    my @st = lstat $path;
    return 0 unless @st and -f _ and $st[7] == $member->uncompressedSize;
    open(my $fh, '<', $path) or return 0;
    binmode $fh;
    require Compress::Raw::Zlib;
    my $crc = 0;
    while (read $fh, my $chunk, 1 << 16) {
        $crc = Compress::Raw::Zlib::crc32($chunk, $crc);
    }
    return 0 unless $crc == $member->crc32;
    _stamp($path, $crc);
    return 1;
}

# The record of placed files: the file "placed" in the private folder, one
# line per file placed there under its own name, with the file's identity
# (inode, size, modification and change time) and the CRC-32 of the
# content it was found to hold.  A file whose identity is still the one
# recorded holds that content: no one else can write in the folder, and any
# change of a file changes its change time.  The host reads the same record.
my $PLACED = 'placed';

sub _identity_of {
    my (@st) = @_;
    return join ' ', @st[1, 7, 9, 10];
}

sub _read_placed {
    my ($dir) = @_;
    my %placed;
    # Only a plain file is a record: opening a FIFO would wait for a writer.
    lstat "$dir/$PLACED";
    return \%placed unless -f _;
    open(my $fh, '<', "$dir/$PLACED") or return \%placed;
    return \%placed unless -f $fh;
    my $head = <$fh>;
    return \%placed unless defined $head and $head eq "KOZPLACED 1\n";
    while (my $line = <$fh>) {
        my ($name, $identity, $crc) = $line =~ /\A(\S+) (\d+ \d+ \d+ \d+) (\d+)\n\z/ or next;
        $placed{$name} = "$identity $crc";
    }
    return \%placed;
}

# Whether PATH is a plain file of SIZE bytes that the record notes as
# holding the content whose CRC-32 is CRC.
sub _marked {
    my ($path, $size, $crc) = @_;
    my ($dir, $name) = $path =~ m{\A(.*)/([^/]+)\z}s or return 0;
    my @st = lstat $path;
    return 0 unless @st and -f _ and $st[7] == $size;
    my $noted = _read_placed($dir)->{$name};
    return defined $noted && $noted eq _identity_of(@st) . " $crc";
}

# Notes PATH in the record as holding the content whose CRC-32 is CRC.  A
# file changed within the current second could change again without a new
# change time: such a file is left for a later start to note, as version
# control systems do with their index.
sub _stamp {
    my ($path, $crc) = @_;
    my ($dir, $name) = $path =~ m{\A(.*)/([^/]+)\z}s or return;
    my @st = lstat $path;
    return unless @st and -f _ and $st[10] < time;
    my $placed = _read_placed($dir);
    $placed->{$name} = _identity_of(@st) . " $crc";
    my $text = "KOZPLACED 1\n" . join '', map { "$_ $placed->{$_}\n" } sort keys %$placed;
    # Written whole under a name of this process, then renamed; a start that
    # cannot note it only reads the file again next time.
    my $partial = "$dir/$PLACED.$$.partial";
    require Fcntl;
    sysopen(my $fh, $partial, Fcntl::O_WRONLY() | Fcntl::O_CREAT() | Fcntl::O_EXCL() | Fcntl::O_NOFOLLOW(), 0600)
        or return;
    my $ok = print $fh $text;
    $ok = close($fh) && $ok;
    rename $partial, "$dir/$PLACED" if $ok;
    unlink $partial;
}

# Writes MEMBER to PATH as _write_file writes a text; the data streams.
# Damaged data or a full disk leave no partial file behind.
sub _extract_member {
    my ($member, $path, $mode) = @_;
    return _write_through_partial($path, $mode, sub {
        my ($fh, $partial) = @_;
        _stream_member($member, sub { print $fh ${ $_[0] } or die "KOZ: cannot write $partial: $!\n" });
    });
}

# Puts CONTENT at PATH (mode MODE) as a hard link to the user's shared copy
# of the same content, writing that copy first when it is missing: the
# extension libraries of many programs are the same files.  A copy is
# named by the SHA-1 of its content, which only the host computes; without
# it, outside a private per-user directory or in a cleaning run, the file is
# written as it is.  WRITER writes a file (this module's _write_file unless
# given: the boot procedure writes before Fcntl can load).
#
# Returns where the file is: PATH, or, where the disk has no room for it, a
# sealed memory file (/proc/self/fd/N) of the host's that holds CONTENT for
# the rest of the run, so that a program still starts on a full disk (koz
# --cache-clean above all, which is how a user makes room).
sub _place_file {
    my ($path, $content, $mode, $writer) = @_;
    my $placed = eval { _place_on_disk($path, $content, $mode, $writer) };
    return $placed if defined $placed;
    return _held_in_memory($path, $content, $@, $! + 0);
}

# Writes CONTENT to PATH as _write_file does, or where the disk has no room
# for it holds it in a memory file as _place_file does; returns where it is.
sub _write_or_hold {
    my ($path, $content, $mode) = @_;
    my $written = eval { _write_file($path, $content, $mode) };
    return $written if defined $written;
    return _held_in_memory($path, $content, $@, $! + 0);
}

# The memory file that stands for PATH, which could not be written for
# ERROR (errno ERRNO), when the disk had no room; dies with ERROR otherwise.
sub _held_in_memory {
    my ($path, $content, $error, $errno) = @_;
    if (defined &Internals::KOZ::NOROOM and Internals::KOZ::NOROOM($errno)) {
        my ($name) = $path =~ m{([^/]*)\z};
        my $memory = Internals::KOZ::MEMFILE($content, $name);
        return $memory if defined $memory;
    }
    die $error;
}

sub _place_on_disk {
    my ($path, $content, $mode, $writer) = @_;
    $writer ||= \&_write_file;
    my $shared = defined &Internals::KOZ::SHA1 ? _shared_dir($path) : undef;
    if (defined $shared) {
        my ($ext) = $path =~ m{(\.[^./]*)\z};
        my $copy = "$shared/" . Internals::KOZ::SHA1($content) . sprintf('-%04o', $mode || 0)
                 . (defined $ext ? $ext : '');
        my @st = lstat $copy;
        $writer->($copy, $content, $mode) unless @st and -f _ and $st[7] == length $content;
        # Linked under a sibling name and renamed, as a written file is.  A
        # rename onto another link of the same file leaves the sibling.
        my $partial = "$path.$$.partial";
        unlink $partial;
        my $placed = link($copy, $partial) && rename($partial, $path);
        unlink $partial;
        return $path if $placed;
    }
    $writer->($path, $content, $mode);
    return $path;
}

# The directory "shared" beside the cache directory that holds PATH, when
# that lies in a per-user directory "koz-<user>" that is private in fact;
# nothing otherwise.  A cleaning run leaves nothing behind, and a directory
# named by the user may lie anywhere, so they share nothing.
my %shared_dir;
sub _shared_dir {
    my ($path) = @_;
    return if defined $ENV{KOZ_GLOBAL_TEMP};
    my ($parent) = $path =~ m{\A(.*/koz-[^/]+)/cache-[^/]+/[^/]+\z}s or return;
    return $shared_dir{$parent} if exists $shared_dir{$parent};
    my $shared = "$parent/shared";
    mkdir $shared, 0700;
    my $private = 1;
    for my $dir ($parent, $shared) {
        my @st = lstat $dir;
        $private &&= @st && -d _ && !-l _ && $st[4] == $> && !($st[2] & 077);
    }
    return $shared_dir{$parent} = $private ? $shared : undef;
}

# Writes CONTENT to PATH through a sibling name and a rename: readers of a
# shared directory never see a half-written file, a library that a running
# process has mapped is replaced rather than truncated under it, and a
# symbolic link at PATH is replaced, never followed.  A failed write leaves
# no partial file.
sub _write_file {
    my ($path, $content, $mode) = @_;
    return _write_through_partial($path, $mode, sub {
        my ($fh, $partial) = @_;
        print $fh $content or die "KOZ: cannot write $partial: $!\n";
    });
}

# Opens a partial file beside PATH, has FILL write it (given the handle and
# the partial name), and renames it to PATH with MODE.  Whatever fails
# takes the partial file away and dies with the first error.
sub _write_through_partial {
    my ($path, $mode, $fill) = @_;
    my ($fh, $partial) = _open_partial($path);
    my $ok = eval {
        $fill->($fh, $partial);
        _close_partial($fh, $partial, $path, $mode);
        1;
    };
    unless ($ok) {
        my ($error, $errno) = ($@, $! + 0);
        close $fh;
        unlink $partial;
        # The caller tells a full disk by it.
        $! = $errno;
        die $error;
    }
    return $path;
}

sub _open_partial {
    my ($path) = @_;
    require Fcntl;
    my $partial = "$path.$$.partial";
    sysopen(my $fh, $partial,
            Fcntl::O_WRONLY() | Fcntl::O_CREAT() | Fcntl::O_TRUNC() | Fcntl::O_NOFOLLOW(), 0644)
        or die "KOZ: cannot write $partial: $!\n";
    binmode $fh;
    return ($fh, $partial);
}

sub _close_partial {
    my ($fh, $partial, $path, $mode) = @_;
    close $fh or die "KOZ: cannot write $partial: $!\n";
    chmod $mode, $partial if defined $mode;
    rename $partial, $path or die "KOZ: cannot rename $partial to $path: $!\n";
}

1;
