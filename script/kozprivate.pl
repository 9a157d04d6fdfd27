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
# look into.  Returns what is wrong with DIR, or nothing.
sub _private_dir_problem {
    my ($dir) = @_;
    my @st = lstat $dir;
    return
          !@st                ? "cannot be used ($!)"
        : -l _                ? "is a symbolic link"
        : !-d _               ? "is not a directory"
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

# The per-user directory under BASE and LEAF below it, both made private.  A
# cleaning run removes its per-user directory once that is empty, possibly
# between the two steps; it is then made again.  Anyone can make the shared
# name first: when either directory is there but not private, the run works
# in a fresh per-user directory of its own, removed after it.
sub _make_private_dirs {
    my ($base, $user, $leaf) = @_;
    my $userdir = "$base/koz-$user";
    my $dir = "$userdir/$leaf";
    my ($refused, $problem);
    for (1 .. 10_000) {
        mkdir $userdir, 0700;
        next unless lstat $userdir;
        if ($problem = _private_dir_problem($userdir)) { $refused = $userdir; last }
        mkdir $dir, 0700;
        next unless lstat $dir;
        if ($problem = _private_dir_problem($dir)) { $refused = $dir; last }
        return $dir;
    }
    die "KOZ: cannot create private temporary directory $dir: $!\n" unless $refused;

    my @chars = ('A' .. 'Z', 'a' .. 'z', '0' .. '9');
    for (1 .. 100) {
        my $fresh = "$userdir." . join('', map { $chars[rand @chars] } 1 .. 6);
        mkdir $fresh, 0700 or next;
        $ENV{KOZ_CLEAN} = 1;
        _make_private_dir($dir = "$fresh/temp-$$");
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

# The private directory of PROGRAM in the first writable base: its cache,
# named after its digest (or, without a digest module, its modification
# time), or, for a cleaning run or a program that cannot be found, a
# directory of this process's own.  Nothing when there is no base.
sub _private_temp_dir {
    my ($program) = @_;
    for my $base (@ENV{qw(TMPDIR TEMP TMP)}, '/tmp', '.') {
        next unless defined $base and length $base and -d $base and -w _;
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
