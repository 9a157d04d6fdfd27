#!/usr/local/bin/perl
# KOZ boot script.
#
# The second-stage host hands this text to the embedded interpreter as a
# command-line program; it runs just as well as a plain script file, and
# output mode copies it as the loader of a script-loader executable.  In one
# pass, inside a BEGIN block, it settles the control variables, the argument
# vector, the program path and the private temporary directory; loads the
# modules packed behind the loader from memory; reads the loader options;
# writes a packed executable in output mode; and finally attaches the archive
# and runs the application.
#
# This script must not use any modules at compile time: until its own module
# bootstrap has run there may be no library directory to load them from.  It
# is written in the interpreter's built-ins alone.

package __koz_pl;

# State shared by the routines below and the exit action.
our ($koz_temp, $progname, @tmpfile);
# Set by the host when the program's main script is the interpreter's main
# program, compiled once this procedure is done.
our $main_program;
our ($quiet, %Config, $logfh);
our ($data_pos, $start_pos, @koz_args, $out, $bundle, @record_files, @pending_files, @shlib_records);
my %require_list;

# open(2) flags, Linux values: no Fcntl before the module bootstrap.
sub O_WRONLY   () { 01 }
sub O_CREAT    () { 0100 }
sub O_TRUNC    () { 01000 }
sub O_NOFOLLOW () { 0400000 }

# Settings of the one platform the loader is built for: what separates
# the folders of a search list and of a path, and what executables end in.
sub _platform_config {
    return (path_sep => ':', _exe => '', _delim => '/');
}

# Progress messages go to standard error (or the -L log): standard output
# is the program's own.
sub outs {
    return if $quiet;
    my $line = join(' ', @_) . "\n";
    if ($logfh) { print $logfh $line } else { print STDERR $line }
}

sub init_inc {
    require Config;
    push @INC, grep { defined } @Config::Config{qw(
        archlibexp privlibexp sitearchexp sitelibexp vendorarchexp vendorlibexp
    )};
}

# ---------------------------------------------------------------------------
# Control variables and arguments

sub _koz_init_env {
    my $before = $ENV{KOZ_INITIALIZED};
    $ENV{KOZ_INITIALIZED} = $before + 1;
    return if defined $before and $before == 1;
    $ENV{KOZ_INITIALIZED} = 2;

    delete @ENV{qw(KOZ_SPAWNED KOZ_TEMP KOZ_CLEAN KOZ_DEBUG KOZ_CACHE
                   KOZ_PROGNAME KOZ_ARGC KOZ_ARGV_0 KOZ_LIBPATH KOZ_CHECKED KOZ_HOLD_FD KOZ_BASE_NOTED
                   KOZ_MEMORY_FDS)};
    for my $word (qw(TEMP CLEAN DEBUG)) {
        $ENV{"KOZ_$word"} = $ENV{"KOZ_GLOBAL_$word"}
            if exists $ENV{"KOZ_GLOBAL_$word"};
    }

    if ($ENV{KOZ_TEMP}) {
        # A directory named by the user is never cleaned.
        delete $ENV{KOZ_CLEAN};
    }
    elsif (!exists $ENV{KOZ_GLOBAL_CLEAN}) {
        # The cleaning default stored in the loader; output mode rewrites
        # the text behind the marker in a copied loader.
        my $field = "__ENV_KOZ_CLEAN__               ";
        $ENV{KOZ_CLEAN} = $1 if substr($field, 17) =~ /^KOZ_CLEAN=(\S+)/;
    }
}

# The arguments arrive in the argument vector, exactly as given; argument
# variables in the environment are left over from elsewhere.
sub _restore_argv {
    delete $ENV{$_} for grep { /^KOZ_ARGV_/ } keys %ENV;
}

# ---------------------------------------------------------------------------
# Program path

sub _first_line { my ($text) = $_[0] =~ /^([^\n]*)/; return $text }

sub _set_progname {
    my $delim = $Config{_delim};
    $progname = _first_line($ENV{KOZ_PROGNAME}) if $ENV{KOZ_PROGNAME};
    $progname = $0 unless $progname;

    # The second stage lies in the private directory under the program's
    # own name; such a path says nothing about where the program is.
    if ($ENV{KOZ_TEMP} and index($progname, $ENV{KOZ_TEMP}) >= 0) {
        $progname =~ s/^.*\Q$delim\E//s;
    }

    if (!$ENV{KOZ_PROGNAME} or index($progname, $delim) >= 0) {
        return if open(my $fh, '<', $progname) and -s $fh;
        if (-s $progname . $Config{_exe}) {
            $progname .= $Config{_exe};
            return;
        }
    }

    for my $dir (split /\Q$Config{path_sep}\E/, defined $ENV{PATH} ? $ENV{PATH} : '') {
        next if exists $ENV{KOZ_TEMP} and $dir eq $ENV{KOZ_TEMP};
        $dir =~ s/\Q$delim\E\z//;
        for my $try ("$dir$delim$progname$Config{_exe}", "$dir$delim$progname") {
            if (-s $try) {
                $progname = $try;
                return;
            }
        }
    }
}

sub _fix_progname {
    my $delim = $Config{_delim};
    $progname = $ENV{KOZ_PROGNAME} unless $progname;
    # A main program has its name from the host already, as the script's
    # file name too.
    $0 = $progname unless $main_program;
    $progname = ".$delim$progname" if index($progname, $delim) < 0;
    $ENV{KOZ_PROGNAME} = $progname;
}

# ---------------------------------------------------------------------------
# Private temporary directory

# >>> script/kozprivate.pl
# The private temporary directory's rule, the same as the launcher's: where
# it goes, what it is named, when it counts as private and what happens when
# the shared name is taken.  The boot script and KOZ both hold this text
# between the marker lines, each in its own package; tools/splice-private
# copies it there, and t/launcher/privname.t holds the copies to it and to
# the launcher.  Built-ins only: the boot script runs it before it can load
# any module.

# The login name of the effective user as it goes into the per-user
# directory's name: the password database first, then USER, then USERNAME
# (an empty one counts as unset), else "SYSTEM"; every byte other than an
# ASCII letter or digit becomes "_".
sub _login_name {
    my $name = (getpwuid($>))[0];
    for my $fallback ($ENV{USER}, $ENV{USERNAME}, 'SYSTEM') {
        last if defined $name and length $name;
        $name = $fallback;
    }
    utf8::encode($name) if utf8::is_utf8($name);
    $name =~ s/[^A-Za-z0-9]/_/g;
    return $name;
}

# Nothing is written below a directory that another user could change or
# look into.  Returns what is wrong with DIR, or nothing; ST, when given, is
# what lstat said of it.
sub _private_dir_problem {
    my ($dir, @st) = @_;
    @st = lstat $dir unless @st;
    my $type = @st ? $st[2] & 0170000 : 0;
    return
          !@st                ? "cannot be used ($!)"
        : $type == 0120000    ? "is a symbolic link"
        : $type != 0040000    ? "is not a directory"
        : $st[4] != $>        ? "is not owned by the current user"
        : $st[2] & 077        ? sprintf("is open to group or others (mode %04o)", $st[2] & 07777)
        :                       undef;
}

sub _make_private_dir {
    my ($dir) = @_;
    mkdir $dir, 0700;
    my $problem = _private_dir_problem($dir);
    die "KOZ: private temporary directory $dir $problem\n" if $problem;
}

# Whether a path through DIR could be changed by another user: some folder
# on the way to it belongs to someone other than the user or root, or
# others may rename what is in it (writable, without the sticky bit).
# Anything that cannot be examined counts as open.  The launcher's rule.
sub _crosses_open_folder {
    my ($dir) = @_;
    opendir(my $dh, $dir) or return 1;
    my $real = readlink('/proc/self/fd/' . fileno($dh));
    $real = $dir unless defined $real and $real =~ m{^/};
    return 1 unless $real =~ m{^/};
    my $path = '';
    for my $part ('', grep { length } split m{/}, $real) {
        $path .= "/$part" if length $part;
        my @st = lstat(length $path ? $path : '/');
        return 1 unless @st and ($st[2] & 0170000) == 0040000;
        return 1 if $st[4] != 0 and $st[4] != $>;
        return 1 if ($st[2] & 022) and !($st[2] & 01000);
    }
    return 0;
}

# DIR opened as the directory that lstat found there: whatever a name
# leads to between the look and the opening, the handle is checked to be
# that very directory (device and inode).  Returns the handle and lstat's
# fields, or nothing.
sub _hold_dir {
    my ($dir) = @_;
    my @st = lstat $dir or return;
    return (undef, @st) if ($st[2] & 0170000) != 0040000;
    opendir(my $dh, $dir) or return;
    my @held = stat $dh;
    return unless @held and $held[0] == $st[0] and $held[1] == $st[1];
    return ($dh, @st);
}

# Folders held open for the whole run, reached through /proc.
our @held_dirs;

# The path through the descriptor of the held directory HELD,
# /proc/self/fd/N: no rename of any name can redirect it.  The descriptor
# stays open for the run and passes to the programs it starts, which get
# paths through it.  Nothing when /proc does not lead to HELD.
sub _through_held {
    my ($held) = @_;
    my $fh;
    {
        local $^F = 1 << 30;
        sysopen($fh, '/proc/self/fd/' . fileno($held), 0) or return;
    }
    my @a = stat $held;
    my @b = stat $fh;
    return unless @a and @b and $a[0] == $b[0] and $a[1] == $b[1];
    push @held_dirs, $fh;
    return '/proc/self/fd/' . fileno($fh);
}

# The folder DIR in BASE, made private (mode 0700) unless it is there,
# checked as it is opened and, where OPEN (another user can rename what is
# in BASE), reached from then on through its held descriptor.  Returns the
# path to use, or (undef, what is wrong with it), or nothing when it went
# away in between.
sub _enter_private_dir {
    my ($dir, $base, $open) = @_;
    mkdir $dir, 0700;
    my ($held, @st) = _hold_dir($dir) or return;
    my $problem = _private_dir_problem($dir, @st);
    return (undef, $problem) if $problem;
    return $dir unless $open;
    my $through = _through_held($held);
    die "KOZ: error using directory '$base': other users can rename what is in it, and /proc, through which"
      . " a private folder there is reached safely, is not mounted\n" unless defined $through;
    return $through;
}

# The per-user directory under BASE and LEAF below it, both made private.  A
# cleaning run removes its per-user directory once that is empty, possibly
# between the two steps; it is then made again.  Anyone can make the shared
# name first: when either directory is there but not private, the run works
# in a fresh per-user directory of its own, removed after it.  Where other
# users can rename what lies in BASE, the path returned leads through the
# per-user directory's held descriptor, as the launcher's does.
sub _make_private_dirs {
    my ($base, $user, $leaf) = @_;
    my $userdir = "$base/koz-$user";
    my $dir = "$userdir/$leaf";
    my $open = _crosses_open_folder($base);
    my ($refused, $problem);
    for (1 .. 10_000) {
        my ($through, $wrong) = _enter_private_dir($userdir, $base, $open);
        if (defined $wrong) { ($refused, $problem) = ($userdir, $wrong); last }
        next unless defined $through;
        mkdir "$through/$leaf", 0700;
        next unless lstat "$through/$leaf";
        if ($problem = _private_dir_problem("$through/$leaf")) { $refused = $dir; last }
        return "$through/$leaf";
    }
    die "KOZ: cannot create private temporary directory $dir: $!\n" unless $refused;

    my @chars = ('A' .. 'Z', 'a' .. 'z', '0' .. '9');
    for (1 .. 100) {
        my $fresh = "$userdir." . join('', map { $chars[rand @chars] } 1 .. 6);
        mkdir $fresh, 0700 or next;
        my ($through, $wrong) = _enter_private_dir($fresh, $base, $open);
        die "KOZ: private temporary directory $fresh $wrong\n" if defined $wrong;
        next unless defined $through;
        $ENV{KOZ_CLEAN} = 1;
        _make_private_dir($dir = "$through/temp-$$");
        warn "KOZ: private temporary directory $refused $problem; working in $dir\n";
        return $dir;
    }
    die "KOZ: cannot create a private temporary directory in $base: $!\n";
}

# The digest of FILE that names its cache, from the first digest module
# there is; nothing when there is none or FILE cannot be read.
sub _program_digest {
    my ($file) = @_;
    for my $try ([ 'Digest::SHA1', [] ], [ 'Digest::SHA', [1] ], [ 'Digest::MD5', [] ]) {
        my ($module, $args) = @$try;
        my $ctx = eval "require $module; $module->new(\@\$args)" or next;
        open(my $fh, '<', $file) or return undef;
        binmode $fh;
        $ctx->addfile($fh);
        return $ctx->hexdigest;
    }
    return undef;
}

# Whether programs may run from files under DIR: the private directory
# holds the host and the extension libraries, which a file system mounted
# noexec refuses to start or map.  Read from the mount table, the mount of
# DIR's device whose mount point leads to DIR (the first of its device
# when none does).  Returns (allowed, mount point).
sub _base_allows_exec {
    my ($dir) = @_;
    my $dev = (stat $dir)[0];
    return (1, '?') unless defined $dev and open(my $table, '<', '/proc/self/mountinfo');
    my $major = (($dev >> 8) & 0xfff) | (($dev >> 32) & ~0xfff);
    my $minor = ($dev & 0xff) | (($dev >> 12) & ~0xff);
    my ($best, $options);
    while (my $line = <$table>) {
        my (undef, undef, $number, undef, $point, $opts) = split ' ', $line;
        next unless defined $opts and $number eq "$major:$minor";
        $point =~ s/\\([0-7]{3})/chr oct $1/ge;
        my $leads = $point eq '/' || index("$dir/", "$point/") == 0;
        next if defined $best and !($leads and length $point >= length $best);
        ($best, $options) = ($point, $opts) if $leads or !defined $best;
    }
    return (1, '?') unless defined $best;
    return ((grep { $_ eq 'noexec' } split /,/, $options) ? 0 : 1, $best);
}

# Whether DIR is a directory that can be written to as the system decides
# it (access(2), as the launcher asks): a read-only file system refuses
# even root, whom a check of the mode lets through.
sub _writable_dir {
    my ($dir) = @_;
    BEGIN { $^H |= 0x00400000 }    # use filetest 'access', without loading it
    return -d $dir && -w $dir;
}

# The first base directory that is writable and allows running programs,
# or nothing.  One that is writable but mounted noexec is passed over with
# a note, or named in the error when no other will do.  A name with a line
# break is passed over with a note: the private folder's path is handed
# from stage to stage as one line.  A note is given once per start: a
# stage before this one (the launcher) that gave it says so in
# KOZ_BASE_NOTED.
sub _base_note {
    my ($text) = @_;
    warn $text unless $ENV{KOZ_BASE_NOTED};
    $ENV{KOZ_BASE_NOTED} = 1;
}

sub _private_base {
    my $noexec;
    for my $base (@ENV{qw(TMPDIR TEMP TMP)}, '/tmp', '.') {
        next unless defined $base and length $base;
        if ($base =~ /\n/) {
            (my $shown = $base) =~ s/\n/\\n/g;
            _base_note("KOZ: note: not using directory '$shown' (its name holds a line break)\n");
            next;
        }
        next unless _writable_dir($base);
        my ($allowed, $point) = _base_allows_exec($base);
        if (!$allowed) {
            $noexec ||= [ $base, $point ];
            next;
        }
        _base_note("KOZ: note: not using directory '$noexec->[0]' (its file system, mounted at '$noexec->[1]',"
                 . " is mounted noexec: no program can run from it); working in '$base'\n") if $noexec;
        return $base;
    }
    die "KOZ: error choosing a directory for temporary files: '$noexec->[0]' is on a file system mounted"
      . " noexec at '$noexec->[1]', where no program can run, and none of TMPDIR, TEMP, TMP, /tmp and ."
      . " is another writable directory\n" if $noexec;
    return undef;
}

# The private directory of PROGRAM in the first writable base: its cache,
# named after its digest (or, without a digest module, its modification
# time), or, for a cleaning run or a program that cannot be found, a
# directory of this process's own.  Nothing when there is no base.
sub _private_temp_dir {
    my ($program) = @_;
    for my $base (grep { defined } _private_base()) {
        my ($leaf, $mtime);
        if (!$ENV{KOZ_CLEAN} and $mtime = (stat $program)[9]) {
            my $digest = _program_digest($program);
            $leaf = 'cache-' . (defined $digest ? $digest : $mtime);
        }
        else {
            $ENV{KOZ_CLEAN} = 1;
            $leaf = "temp-$$";
        }
        return _make_private_dirs($base, _login_name(), $leaf);
    }
    return undef;
}
# <<< script/kozprivate.pl

sub _set_koz_temp {
    if (!defined $ENV{KOZ_TEMP} or !length $ENV{KOZ_TEMP}) {
        my $dir = _private_temp_dir($progname);
        $ENV{KOZ_TEMP} = $dir if defined $dir;
    }
    elsif (!$ENV{KOZ_SPAWNED}) {
        # A launcher start has made and checked it already.
        _make_private_dir(_first_line($ENV{KOZ_TEMP}));
    }
    $koz_temp = _first_line($ENV{KOZ_TEMP}) if $ENV{KOZ_TEMP};
}

sub _finish_tempfile {
    my ($fh, $path, $partial, $mode) = @_;
    close $fh or _write_failed($fh, $partial);
    chmod $mode, $partial if defined $mode;
    rename $partial, $path or die "KOZ: cannot rename $partial to $path: $!\n";
}

# Writes CONTENT to PATH through a sibling name and a rename: a library that
# a running process has mapped is replaced, never truncated under it.
sub _write_file {
    my ($path, $content, $mode) = @_;
    my $partial = "$path.$$.partial";
    sysopen(my $fh, $partial, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW, 0644)
        or die "KOZ: cannot write $partial: $!\n";
    binmode $fh;
    print $fh $content or _write_failed($fh, $partial);
    _finish_tempfile($fh, $path, $partial, $mode);
}

# A full disk leaves no partial file behind.
sub _write_failed {
    my ($fh, $partial) = @_;
    my $error = $!;
    my $errno = $! + 0;
    close $fh;
    unlink $partial;
    # The caller tells a full disk by it.
    $! = $errno;
    die "KOZ: cannot write $partial: $error\n";
}

# ---------------------------------------------------------------------------
# Payload

# The zip CRC-32 as eight lower-case hexadecimal digits.
sub _crc32 { return sprintf '%08x', _crc32_more($_[0]) }

# The CRC-32 of DATA as a number; given CRC, the CRC-32 of the bytes before
# DATA, that of both together.  The host computes it; a plain interpreter
# has only the table below, at a fraction of the speed.
my @crc_table;
sub _crc32_more {
    my ($data, $crc) = @_;
    return Internals::KOZ::CRC32($data, $crc || 0) if defined &Internals::KOZ::CRC32;
    unless (@crc_table) {
        for my $n (0 .. 255) {
            my $c = $n;
            $c = $c & 1 ? 0xEDB88320 ^ ($c >> 1) : $c >> 1 for 1 .. 8;
            $crc_table[$n] = $c;
        }
    }
    $crc = ($crc || 0) ^ 0xFFFFFFFF;
    $crc = $crc_table[($crc ^ $_) & 0xFF] ^ ($crc >> 8) for unpack 'C*', $data;
    return $crc ^ 0xFFFFFFFF;
}

sub _damaged {
    my ($what) = @_;
    die "KOZ: $progname is damaged: $what\n";
}

# A name from a damaged or hostile file, fit for one line of a message:
# bytes outside printable ASCII (and the quote and backslash that would end
# or confuse a quoted name) are escaped, and a long name is cut short.  The
# runtime has the same rule (KOZ::Heavy::_printable) for the names it prints.
sub _printable {
    my ($text) = @_;
    my $cut = length($text) > 80;
    $text = substr($text, 0, 80) if $cut;
    $text =~ s/([^\x20-\x7e]|["\\])/sprintf('\\x%02x', ord $1)/ge;
    return $cut ? "$text..." : $text;
}

# Output mode marks every program that it writes with a payload, in the
# loader, where the mark survives when the end of the file is cut off or
# damaged: how its start gets its modules ("all": every module the start
# needs is among its FILE records; "site": the interpreter's own library
# comes from the machine; "archive": no FILE records), and the CRC-32 of the
# heads of its FILE records (tags, names and lengths), which nothing else
# covers.
sub _packed_mark {
    my $field = "__ENV_KOZ_PACKED__                                ";
    return substr($field, 18) =~ /^KOZ_PACKED=([a-z]+):([0-9a-f]{8})(?: |\z)/ ? ($1, $2) : ();
}

# Reads LENGTH bytes at the current position of _FH; the caller has checked
# LENGTH against the file size.
sub _read_exact {
    my ($length, $what) = @_;
    my $buf = '';
    while (length $buf < $length) {
        my $got = read _FH, $buf, $length - length $buf, length $buf;
        _damaged("$what is truncated") unless $got;
    }
    return $buf;
}

# LENGTH bytes at OFFSET of the program, read without disturbing _FH.  A new
# thread or process has its own descriptor of the program, opened afresh on
# first use: threads and forked processes share the offset of an inherited
# one, and would read each other's data.
our ($payload_fh, $payload_owner, $clone_generation);
sub CLONE { $clone_generation++ }
sub _read_payload {
    my ($offset, $length, $what) = @_;
    my $owner = "$$/" . ($clone_generation || 0);
    if (!$payload_fh or $payload_owner ne $owner) {
        undef $payload_fh;
        my $proc = '/proc/self/fd/' . fileno(_FH);
        open($payload_fh, '<', -e $proc ? $proc : $progname)
            or die "KOZ: cannot read $progname: $!\n";
        binmode $payload_fh;
        $payload_owner = $owner;
    }
    sysseek($payload_fh, $offset, 0) or _damaged("$what cannot be read: $!");
    my $buf = '';
    while (length $buf < $length) {
        my $got = sysread $payload_fh, $buf, $length - length $buf, length $buf;
        _damaged("$what is truncated") unless $got;
    }
    return $buf;
}

# Opens the program and finds its payload.  Returns the position just behind
# the FILE records, or nothing when the program carries no payload.
sub _open_payload {
    unless (open(_FH, '<', $progname)) {
        die "KOZ: cannot read $progname: $!\n" if _packed_mark();
        return;
    }
    binmode _FH;
    my $size = -s _FH;
    my $magic = $size && $size >= 8 && seek(_FH, $size - 8, 0) ? _read_exact(8, 'trailer') : '';
    unless ($magic eq "\nKOZ.pm\n") {
        # A packed program without its payload would run its arguments as
        # a script, or read them as loader options.
        _damaged('the end of the file, with the payload behind the loader, is cut off or damaged')
            if _packed_mark();
        return;
    }

    _damaged('trailer is incomplete') if $size < 12;
    seek _FH, $size - 12, 0;
    my $n = unpack 'N', _read_exact(4, 'trailer');
    _damaged("payload length $n runs past the start of the file") if $n > $size - 12;
    $data_pos = $size - 12 - $n;
    return $size - 8;
}

# Walks the FILE records in one pass over the file: each record's head is
# taken and its content checked against the CRC-32 in its name as the walk
# goes by, so that a damaged record never waits until the program asks for
# it, halfway through its work.  The file is read in pieces of 64 KB that
# reuse the same memory: fresh memory for the whole region costs more than
# reading and checking it.  The contents stay in the file until they are
# needed.
sub _read_records {
    my ($end) = @_;
    my $payload_end = $end - 4;
    my ($buf, $buf_at) = ('', $data_pos);
    # LENGTH bytes at POS of the file; the caller has checked that they lie
    # inside the payload.
    my $bytes = sub {
        my ($pos, $length) = @_;
        if ($pos < $buf_at or $pos + $length > $buf_at + length $buf) {
            my $want = $length > 1 << 16 ? $length : 1 << 16;
            $want = $payload_end - $pos if $want > $payload_end - $pos;
            ($buf, $buf_at) = (_read_payload($pos, $want, 'FILE records'), $pos);
        }
        return substr($buf, $pos - $buf_at, $length);
    };
    my $content_crc = sub {
        my ($pos, $length) = @_;
        my $crc = 0;
        while ($length > 0) {
            my $n = $length > 1 << 16 ? 1 << 16 : $length;
            $crc = _crc32_more($bytes->($pos, $n), $crc);
            ($pos, $length) = ($pos + $n, $length - $n);
        }
        return sprintf '%08x', $crc;
    };

    my $pos = $data_pos;
    my ($heads, $bad, @records) = ('');
    my $tag = $pos + 4 <= $payload_end ? $bytes->($pos, 4) : '';
    while ($tag eq 'FILE') {
        my $offset = $pos;
        $pos += 4;
        _damaged("FILE record at offset $offset is truncated") if $pos + 4 > $payload_end;
        my $name_len = unpack 'N', $bytes->($pos, 4);
        _damaged("FILE record name at offset $offset runs past the end")
            if $pos + 4 + $name_len + 4 > $payload_end;
        my $head = $bytes->($pos + 4, $name_len + 4);
        my $name = substr($head, 0, $name_len);
        my $content_len = unpack 'N', substr($head, $name_len);
        $pos += 4 + $name_len + 4;
        _damaged(sprintf 'FILE record "%s" at offset %d runs past the end', _printable($name), $offset)
            if $pos + $content_len > $payload_end;
        $heads .= 'FILE' . pack('N', $name_len) . $head;
        # Reported once the heads as a whole are known to be sound.
        if (!defined $bad and my ($crc) = $name =~ m{^([0-9a-f]{8})/}s) {
            $bad = sprintf 'FILE record "%s" at offset %d does not match the CRC-32 in its name',
                           _printable($name), $offset
                unless $content_crc->($pos, $content_len) eq $crc;
        }
        push @records, [ $name, $pos, $content_len, $offset ];
        $pos += $content_len;
        $tag = $pos + 4 <= $payload_end ? $bytes->($pos, 4) : '';
    }

    # The records end where the archive begins, or where the payload ends.
    if ($tag eq "PK\003\004") {
        $start_pos = $pos;
    }
    elsif ($pos != $payload_end and $tag ne "PK\005\006") {
        _damaged("unknown data at offset $pos, where a FILE record or the archive should begin");
    }
    if (my ($mode, $crc) = _packed_mark()) {
        _damaged('it carries neither FILE records nor an archive') if !@records and !defined $start_pos;
        _damaged('the names and lengths of its FILE records are not those it was packed with')
            unless _crc32($heads) eq $crc;
    }
    _damaged($bad) if defined $bad;
    _take_record(@$_) for @records;
    return $pos > $data_pos;
}

# The content of an entry of the FILE records, checked against the CRC-32
# that its name carries before anything is written or loaded from it.
sub _record_content {
    my ($entry) = @_;
    my $content = _read_payload($entry->{pos}, $entry->{len},
                                sprintf 'FILE record "%s"', _printable($entry->{name}));
    if (defined $entry->{crc} and !$entry->{checked}) {
        _damaged(sprintf 'FILE record "%s/%s" at offset %d does not match the CRC-32 in its name',
                 $entry->{crc}, _printable($entry->{name}), $entry->{offset})
            unless _crc32($content) eq $entry->{crc};
        $entry->{checked} = 1;
    }
    return $content;
}

sub _take_record {
    my ($name, $pos, $len, $offset) = @_;
    outs(sprintf 'Unpacking file "%s"...', _printable($name)) unless $quiet;
    my ($crc, $path) = $name =~ m{^([0-9a-f]{8})/(.*)\z}s ? ($1, $2) : (undef, $name);
    my ($last) = $path =~ m{([^/]*)\z};
    my ($base, $ext) = $last =~ /^(.*)(\.[^.]*)\z/s ? ($1, $2) : ($last, '');
    # Checked already (_read_records).
    my $entry = { pos => $pos, len => $len, crc => $crc, name => $path, offset => $offset, checked => 1 };

    if (length $ext and $ext !~ /^\.(?:pm|ix|al|pl)\z/i) {
        # A file for the file system (shared libraries among them), named
        # by the CRC of its content; written once the runtime's file
        # placing is loaded.
        $crc = _crc32(_record_content($entry)) unless defined $crc;
        die "KOZ: no private temporary directory to write to\n" unless defined $koz_temp;
        my $file = "$koz_temp/$crc$ext";
        push @pending_files, [ $entry, $file ];
        $KOZ::Heavy::FullCache{$path} = $file;
        $KOZ::Heavy::FullCache{$file} = $path;
        push @record_files, $file;
    }
    elsif ($path =~ m{^/?shlib/} and defined $ENV{KOZ_TEMP}) {
        _damaged(sprintf 'FILE record "%s" has no usable file name', _printable($name))
            if $last eq '' or $last eq '.' or $last eq '..';
        # Written once the runtime that knows its own file names is loaded,
        # and before any extension library that may link against it.
        push @shlib_records, [ $name, $last, $entry ];
    }
    else {
        $KOZ::Heavy::ModuleCache{$path} = $entry;
        $require_list{$path} = $entry;
    }
}

# The module-search hook that serves the FILE records' modules.  It stays
# at the head of @INC for the whole run: a module is read from the program
# only when it is first asked for.  While the boot loads its own modules a
# request may also be served by a record whose path ends in it.
our $boot_matching;
sub _bootstrap_resolver {
    my ($self, $name) = @_;
    return if ref $name or !$name;

    my $entry = delete $require_list{$name};
    if (!$entry and $boot_matching) {
        my ($key) = sort grep { substr($_, -length($name) - 1) eq "/$name" } keys %require_list;
        return unless defined $key;
        $entry = delete $require_list{$key};
    }
    return unless $entry;
    $INC{$name} = "/loader/$entry/$name";

    my $text = _record_content($entry);
    # A module with a __DATA__ section reads it from the handle that it was
    # compiled from; every other module compiles from memory.
    return \$text unless $text =~ /^__DATA__\r?$/m;
    open(my $fh, '+>', undef) or die "KOZ: cannot create a temporary file: $!\n";
    binmode $fh;
    print $fh $text;
    seek $fh, 0, 0;
    return $fh;
}

sub _load_packed_modules {
    local $SIG{__WARN__} = sub { };
    my $end = _open_payload() or return;
    # A payload without records (N = 0, or an archive alone) leaves the
    # program a plain loader.
    _read_records($end) or return;

    unshift @INC, \&_bootstrap_resolver;
    local $boot_matching = 1;
    # Extensions load through the runtime's loader from here on; everything
    # else loads when it is first asked for.
    require KOZ::Heavy;
    _write_shlib_records();
    _write_record_files();
    KOZ::Heavy::_init_dynaloader();
}

# Shared libraries of FILE records under their own names.  One that is
# already there with this content is left alone: once it has been written
# or found whole the folder's record of placed files notes it
# (KOZ::Heavy::_stamp), and only a file the record does not vouch for is
# read and compared.
sub _write_shlib_records {
    for my $record (@shlib_records) {
        my ($name, $last, $entry) = @$record;
        die sprintf(qq(KOZ: FILE record "%s" of %s would replace the runtime's own file %s\n),
                    _printable($name), $progname, _printable($last))
            if KOZ::Heavy::_reserved_name($last);
        my $file = "$ENV{KOZ_TEMP}/$last";
        outs("SHLIB: $file");
        my $crc = defined $entry->{crc} ? hex $entry->{crc} : undef;
        next if defined $crc and KOZ::Heavy::_marked($file, $entry->{len}, $crc);
        my $content = _record_content($entry);
        _write_file($file, $content, 0755) unless _holds($file, $content);
        $crc = _crc32_more($content) unless defined $crc;
        KOZ::Heavy::_stamp($file, $crc);
    }
    @shlib_records = ();
}

# Whether FILE is a plain file that holds exactly CONTENT.
sub _holds {
    my ($file, $content) = @_;
    my @st = lstat $file;
    return 0 unless @st and -f _ and $st[7] == length $content;
    open(my $fh, '<', $file) or return 0;
    binmode $fh;
    local $/;
    my $have = <$fh>;
    return defined $have && $have eq $content;
}

# A file that is there already is the same: its name carries the CRC of its
# content.  A cleaning run writes its own and removes it at the end.
sub _write_record_files {
    for my $pending (@pending_files) {
        my ($entry, $file) = @$pending;
        if ($ENV{KOZ_CLEAN}) {
            unlink $file;
            push @tmpfile, $file;
        }
        elsif (-r $file) {
            next;
        }
        my $placed = KOZ::Heavy::_place_file($file, _record_content($entry), 0755, \&_write_file);
        # A full disk's memory file stands for it.
        if ($placed ne $file) {
            delete $KOZ::Heavy::FullCache{$file};
            $KOZ::Heavy::FullCache{$entry->{name}} = $placed;
            $KOZ::Heavy::FullCache{$placed} = $entry->{name};
        }
    }
    @pending_files = ();
}

# ---------------------------------------------------------------------------
# Loader options

# Everything here runs in the compile phase, before any run-time
# assignment: fixed tables are subs.
sub _dist_function {
    return {
        p => 'blib_to_koz',
        i => 'install_koz',
        u => 'uninstall_koz',
        s => 'sign_koz',
        v => 'verify_koz',
    }->{$_[0]};
}

sub _read_options {
    my $asked = @ARGV && $ARGV[0] eq '--koz-options';
    return if $start_pos and !$asked;
    shift @ARGV if $asked;

    while (@ARGV) {
        _run_command(shift @ARGV) if !$start_pos and $ARGV[0] =~ /^--(?:version|help|list|cache|cache-clean)\z/;
        # As perl's "Unrecognized switch": an option of no one's is no
        # script to try to open, unless a file has that name.
        _usage_error("unknown option $ARGV[0]") if !$start_pos and $ARGV[0] =~ /^--./ and !-e $ARGV[0];
        last unless $ARGV[0] =~ /^-([AIMOBLbqpiusv])(.*)\z/s;
        my ($letter, $value) = ($1, $2);
        shift @ARGV;
        if    ($letter eq 'A') { unshift @koz_args, $value }
        elsif ($letter eq 'I') { unshift @INC, $value }
        elsif ($letter eq 'M') { eval "use $value; 1" }
        elsif ($letter eq 'O') { $out = $value }
        elsif ($letter eq 'b') { $bundle = 'site' }
        elsif ($letter eq 'B') { $bundle = 'all' }
        elsif ($letter eq 'q') { $quiet = 1 }
        elsif ($letter eq 'L') {
            open($logfh, '>>', $value) or die "KOZ: cannot open the log $value: $!\n";
        }
        else { _run_dist_command(_dist_function($letter)) }
    }
}

# Without MESSAGE: the loader was started without anything to do.
sub _usage_error {
    my ($message) = @_;
    print STDERR defined $message ? "KOZ: $message\n" : '', _usage();
    exit 2;
}

# The loader's own commands; each but the first two lives in a module of
# its own, loaded only when asked for, and each ends the process.
sub _run_command {
    my ($command) = @_;
    if ($command eq '--help') {
        print _usage();
        exit 0;
    }
    my $module = $command eq '--version' ? 'KOZ' : $command eq '--list' ? 'KOZ::List' : 'KOZ::Cache';
    (my $file = "$module.pm") =~ s{::}{/}g;
    unless (eval { require $file; 1 }) {
        init_inc();
        require $file;
    }
    if ($command eq '--version') {
        print "koz $KOZ::VERSION\n";
        exit 0;
    }
    my $run;
    if ($command eq '--list') {
        _usage_error('--list needs one program file') unless @ARGV == 1;
        $run = sub { KOZ::List::list($ARGV[0]) };
    }
    elsif ($command eq '--cache') {
        _usage_error("--cache takes no arguments") if @ARGV;
        $run = \&KOZ::Cache::show;
    }
    else {
        _usage_error('--cache-clean takes at most one number of days') if @ARGV > 1;
        my $days = @ARGV ? $ARGV[0] : 30;
        _usage_error("--cache-clean: $days is not a number of days") unless $days =~ /^\d+(?:\.\d+)?\z/;
        $run = sub { KOZ::Cache::clean($days) };
    }
    # A command that fails says why and ends with status 1.
    my $ok = eval { $run->() };
    print STDERR $@ unless defined $ok;
    exit($ok ? 0 : 1);
}

# Runs one distribution command and ends the process; a command that
# reports failure ends it with a failing status.
sub _run_dist_command {
    my ($function) = @_;
    delete $ENV{KOZ_TEMP};
    init_inc();
    require KOZ::Dist;
    my $code = KOZ::Dist->can($function)
        or die "KOZ: KOZ::Dist has no $function\n";
    # A command that fails, by its status or by an error, ends with 1.
    my $run = sub {
        my $done = eval { $code->(@_) };
        return $done if defined $done or !$@;
        print STDERR $@;
        return 0;
    };
    my $ok = 1;
    if (@ARGV) {
        for my $arg (@ARGV) { $ok = 0 unless $run->($arg) }
    }
    else {
        $ok = 0 unless $run->();
    }
    exit($ok ? 0 : 1);
}

# ---------------------------------------------------------------------------
# Output mode

# Output mode lives in a file of its own, compiled into this package only
# when -O asks for it: every other start would compile it for nothing.  A
# loader that packs carries that file among its modules; a plain script
# run by perl finds it beside the runtime, as it finds the rest.
sub _run_output_mode {
    unless (eval { require KOZ::Output; 1 }) {
        init_inc();
        require KOZ::Output;
    }
    _output_mode();
}

# ---------------------------------------------------------------------------
# Archive attach and script run

# The runtime.  A loader output made without -B carries none and finds it
# in the machine's Perl, where KOZ's `make install` puts it.
sub _require_runtime {
    return 1 if eval { require KOZ; 1 };
    my $error = $@;
    die $error unless $error =~ /^Can't locate KOZ(?:\/\w+)*\.pm in \@INC/;
    die "KOZ: $progname carries no KOZ runtime and this machine's Perl has none: install KOZ"
      . " where perl finds it (make install in KOZ's source tree puts it into Perl's site library),"
      . " or pack the program again with koz -B\n";
}

sub _attach_archive {
    _fix_progname();
    _require_runtime();
    KOZ::Heavy::_init_dynaloader();
    # The runtime's own reader: Archive::Zip loads only when the program
    # asks the archive object for more than its members.
    my $zip = eval { KOZ::Zip->new(\*_FH, $progname) };
    unless ($zip) {
        my $error = $@;
        die $error unless $error =~ /is not a zip archive/;
        _damaged('its archive cannot be read: it has no end of central directory');
    }
    push @KOZ::LibCache, $zip;
    $KOZ::LibCache{$progname} = $zip;

    $quiet = !$ENV{KOZ_DEBUG};
    outs(qq(\$ENV{KOZ_TEMP} = "$ENV{KOZ_TEMP}"));
    _extract_shlibs($zip) if $ENV{KOZ_TEMP};
}

# Shared libraries of the archive's shlib/ folder, under their own names.
# Of members that give the same name the last one counts; a file that
# already holds a member's content is not written again.
sub _extract_shlibs {
    my ($zip) = @_;
    my ($version, $archname) = @Config::Config{qw(version archname)};
    my (%member, @order);
    for my $name ($zip->names) {
        next unless $name =~ m{^/?shlib/(?:\Q$version\E/)?(?:\Q$archname\E/)?([^/]+)\z}s;
        my $last = $1;
        my $member = $zip->member($name);
        next if $member->isDirectory;
        my $shown = _printable($name);
        die qq(KOZ: archive member "$shown" of $progname has no usable file name\n)
            if $last eq '.' or $last eq '..';
        die qq(KOZ: archive member "$shown" of $progname is a symbolic link\n)
            if $member->isSymbolicLink;
        die sprintf(qq(KOZ: archive member "%s" of %s would replace the runtime's own file %s\n),
                    $shown, $progname, _printable($last))
            if KOZ::Heavy::_reserved_name($last);
        push @order, $last unless $member{$last};
        $member{$last} = $member;
    }
    for my $last (@order) {
        my $member = $member{$last};
        my $dest = "$ENV{KOZ_TEMP}/$last";
        next if KOZ::Heavy::_file_matches($dest, $member);
        KOZ::Heavy::_extract_member($member, $dest, 0755);
        KOZ::Heavy::_stamp($dest, $member->crc32);
        outs(sprintf 'Extracting "%s" to "%s"', _printable($member->fileName), $dest);
    }
}

# One line for each option and each environment variable that steers the
# loader.
sub _usage {
    return <<"USAGE";
Usage: $0 [ -Alib.koz ] [ -Idir ] [ -Mmodule ] [ src.koz ] [ program.pl ]
       $0 [ -B|-b ] [-Ooutfile] src.koz
       $0 -p|-i|-u|-s|-v [ archive.koz | dir ]...
Options take their values attached (-Ilib, not -I lib); reading them stops
at the first other argument, which is the script or archive to run.
  -Aarchive  attach an archive (path, URL or pattern) that serves modules
  -Idir      put dir at the front of the module search path
  -Mmodule   load module (use module) in the loader before the script runs
  -Ooutfile  write a packed executable: this loader, then src.koz if given
  -b         with -O: also pack the modules loaded, except Perl's own library
  -B         with -O: also pack every module loaded; runs where no Perl is
  -q         quiet: no progress messages
  -Llogfile  append progress messages to logfile
  -p         build a distribution archive from ./blib, or from dir's blib
  -i         install an archive into Perl's site folders (or PERL_MM_OPT's)
  -u         uninstall what an archive installed (same folders as -i)
  -s         sign an archive with Module::Signature
  -v         verify an archive's signature
  --koz-options  as a packed program's first argument: read the options
  --list program  list a packed program's FILE records, members and marks
  --cache    list this user's cache folders: size, last use, program
  --cache-clean [days]  remove cache folders unused for days (30) or whose
             program is gone, except those in use
  --version  print the version;  --help  print this text
Environment:
  KOZ_GLOBAL_TEMP   use this folder as the private folder; never removed
  KOZ_GLOBAL_CLEAN  1: a fresh private folder, removed after the run
  KOZ_GLOBAL_DEBUG  1: print progress messages while starting
  KOZ_VERBATIM      1: -O keeps the documentation in packed modules
  KOZ_CPAN_MIRROR   host that serves cpan:// archive names
  TMPDIR            where the private folder koz-USER is made (else /tmp)
  PERL_MM_OPT       INSTALL_BASE=dir: where -i installs and -u removes
USAGE
}

# A program packed sealed (output mode sets this field from the archive's
# "seal" setting) looks for modules only in what it carries: one that runs
# here must run on any other machine.
sub _sealed {
    my $field = "__ENV_KOZ_SEAL__               ";
    return substr($field, 16) =~ /^KOZ_SEAL=(\S+)/ && $1;
}

# What serves the packed modules, in order.  The host puts it back at the
# head of @INC before every require of the program, so that a folder the
# program adds (use lib, unshift @INC) serves only what was not packed.
our @packed_inc;
sub _packed_first {
    my %packed = map { (ref $_ ? 0 + $_ : $_) => 1 } @packed_inc;
    @INC = (@packed_inc, grep { !$packed{ ref $_ ? 0 + $_ : $_ } } @INC);
}

# Whether the program's archive may hold NAME: here the runtime that
# answers it is loaded already.  (A warm start asks the host, which reads
# the archive's directory, before it compiles the runtime.)
sub _archive_holds { 1 }

sub _seal_inc {
    @INC = ((grep { ref } @INC), \&_not_packed);
}

# The last place a sealed program looks.  Directories that the program
# itself put behind it are still searched; otherwise the message names what
# is missing and how to pack it, and begins as the interpreter's own does,
# for code that tests for it.
sub _not_packed {
    my ($self, $file) = @_;
    # Only a module's name is ours to explain.  Any other name (a path, a
    # file of code) is declined as perl declines it: its require says
    # "Can't locate", and its do FILE, the idiom of an optional
    # configuration file, returns undef with $! set.
    return if ref $file or !defined $file or $file !~ m{^\w+(?:/\w+)*\.pm\z};
    my $behind;
    for my $dir (@INC) {
        if (!$behind) { $behind = ref $dir && $dir == $self; next }
        return if !ref $dir and -f "$dir/$file";
    }
    # Packed, but its copy in the extracted tree is gone: put back.
    if (_archive_holds("lib/$file") and my @served = KOZ::_restore_module($file)) {
        return @served;
    }
    (my $module = $file) =~ s{/}{::}g;
    $module =~ s/\.pm\z//;
    my (undef, $where, $line) = caller;
    die "Can't locate $file in \@INC (module $module is not packed into $progname;"
      . " pack the program again with kozpack -M $module)"
      . (defined $where ? " at $where line $line.\n" : ".\n");
}

sub _run_application {
    my $sealed = defined $start_pos && _sealed();
    _attach_archive() if defined $start_pos;
    _seal_inc() if $sealed;

    unless ($KOZ::LibCache{$progname}) {
        _usage_error() unless @ARGV;
        if ($ARGV[0] =~ /^(?:-h|--help)\z/ and !-e $ARGV[0]) {
            print _usage();
            exit 0;
        }
        $progname = shift @ARGV;
        $0 = $progname;
        $ENV{KOZ_PROGNAME} = $progname;
    }
    _release_boot_code();
    if ($main_program) {
        _require_runtime();
        KOZ::_unshift_inc(\&KOZ::find_koz);
        $KOZ::MainProgram = 1;
        KOZ->import(@koz_args);
        @packed_inc = grep { !ref $_ or $_ != \&_not_packed } @INC if $sealed;
        return;
    }
    main::__koz_run_script($progname, @koz_args);
}

# The procedure's own steps are done once the program runs.  Their code and
# the lists they worked through are released: every thread the program
# makes would copy them.  What serves the packed modules stays.
sub _release_boot_code {
    # The two running now cannot be released.
    my %keep = map { $_ => 1 } qw(
        _bootstrap_resolver _record_content _read_payload _damaged _printable
        _crc32 _crc32_more _not_packed _archive_holds outs _run_application _release_boot_code
        _packed_first _require_runtime
    );
    for my $name (keys %__koz_pl::) {
        next if $keep{$name} or $name =~ /^[A-Z]+\z/ or !defined &{"__koz_pl::$name"};
        undef &{"__koz_pl::$name"};
    }
    @record_files = @pending_files = @shlib_records = ();
}

package main;

sub __koz_run_script {
    my ($script, @archives) = @_;
    # A loader that carries no modules can still run a plain script on a
    # machine that has Perl but not the runtime; archives need the runtime.
    if (@archives or eval { require KOZ; 1 }) {
        __koz_pl::_require_runtime();
        KOZ::_unshift_inc(\&KOZ::find_koz);
        KOZ->import(@archives);
    }

    die qq(Can't open perl script "$script": No such file or directory\n)
        unless -e $script;
    # do-file searches @INC for a bare relative name; the script is named
    # relative to the current directory.
    my $path = $script =~ m{^(?:/|\.\.?/)} ? $script : "./$script";
    do $path;
    if (my $error = $@) {
        # The program's own failure status, as perl gives it: the boot
        # reports the error later, when errno means something else.
        $KOZ::ScriptFailure = [ $error, $! + 0, $? ];
        die $error;
    }
}

package __koz_pl;

# ---------------------------------------------------------------------------
# Exit action: the files of a cleaning run and, once empty, the private
# directory and the user directory above it.

END {
    if ($ENV{KOZ_CLEAN}) {
        unlink @tmpfile;
        if (defined $koz_temp and length $koz_temp) {
            rmdir $koz_temp;
            (my $user = $koz_temp) =~ s{[^\\/]*[\\/]?\z}{};
            rmdir $user if length $user;
        }
    }
}

# The boot unit.  The whole procedure, the application included, runs here
# in the compile phase; its error is kept and raised once more at run time,
# so that it reaches standard error as it was raised.
BEGIN {
    Internals::KOZ::BOOT() if defined &Internals::KOZ::BOOT;
    eval {
        _koz_init_env();
        _restore_argv();
        $quiet = !$ENV{KOZ_DEBUG};
        %Config = _platform_config();
        _set_progname();
        _set_koz_temp();
        _load_packed_modules();
        $quiet = 0;
        _read_options();
        _run_output_mode() if $out;
        _run_application();
        1;
    } or $::__ERROR = length $@ ? $@ : "KOZ: boot failed\n";
}

# Perl's status for a fatal error follows errno, which the procedure leaves
# at whatever its last system call set: a failed boot ends with 255, and a
# failed program with the status it had when it died.
if ($::__ERROR) {
    my $failure = $KOZ::ScriptFailure;
    if ($failure and $failure->[0] eq $::__ERROR) {
        ($!, $?) = @$failure[1, 2];
    }
    else {
        ($!, $?) = (0, 0);
    }
    die $::__ERROR;
}

__END__
