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
