package KOZ;

# The archive runtime: registers zip archives, serves modules, scripts and
# data files out of them, and runs an archive's main script.
#
# In a packed executable the boot script has attached the program's own
# archive and registered it under the program's path before it calls
# import; a plain Perl program can load archives with
#
#     use KOZ 'lib/*.koz', 'other';

use strict;
use warnings;
use Config ();
use KOZ::Heavy ();
use KOZ::Zip ();

our $VERSION = '0.85';

our @KOZ_INC;            # archives to search for modules, in order
our %KOZ_INC;            # archive => { module file => 1 } served from it
our @LibCache;           # every opened archive object
our %LibCache;           # archive name as asked for => archive object
our $LastAccessedKOZ;    # archive of the latest successful lookup
our $LastTempFile;       # file that holds the module served last
our ($__import, $__unkoz);
our $ScriptFailure;      # [error, errno, $?] of the main script that died
our $MainProgram;        # the main script is the interpreter's main program
our $ScriptFile;         # a file that holds the main script's text
our $ProgramAttached;    # the running program's own archive is registered

my $ver  = $Config::Config{version};
my $arch = $Config::Config{archname};
our $progname = $ENV{KOZ_PROGNAME} || $0;
my $case_insensitive = KOZ::Heavy::_case_insensitive($progname);
my $koz_temp;
our ($made_temp, $made_by);  # a cleaning run's directory and the process that made it
my %nested;              # archive object => what its nested archives yield
our $nested_label;       # names the nested archive being opened, in messages

sub import {
    my ($class, @patterns) = @_;
    _set_progname();
    _set_koz_temp();

    my $program = $ENV{KOZ_PROGNAME};
    $program = $ENV{KOZ_PROGNAME} = $0 unless defined $program and length $program;
    $case_insensitive = KOZ::Heavy::_case_insensitive($program);

    for my $pattern (@patterns) {
        if ($pattern =~ /[?*{}\[\]]/) {
            require File::Glob;
            push @KOZ_INC, unkoz($_, undef, undef, 1) for File::Glob::bsd_glob($pattern);
        }
        else {
            push @KOZ_INC, unkoz($pattern, undef, undef, 1);
        }
    }

    # A nested import only registers archives, and so does a program's own
    # `use KOZ` once the program's archive is attached.
    return if $__import or $ProgramAttached;
    local $__import = 1;

    _unshift_inc(\&find_koz) unless grep { ref $_ and $_ == \&find_koz } @INC;
    KOZ::Heavy::_init_dynaloader();

    return unless unkoz($program);
    $ProgramAttached = 1;
    push @KOZ_INC, unkoz($program, undef, undef, 1);
    _extract_inc($program) unless $ENV{KOZ_CLEAN};

    my $zip = $LibCache{$program};
    my $member = _first_member($zip, 'script/main.pl', 'main.pl');
    if ($MainProgram) {
        # The host compiles it as its main program once this returns.
        _main_script_file($member) if $member;
        return;
    }
    if (!$member and @ARGV) {
        my $arg = $ARGV[0];
        $member = _first_member($zip, "script/$arg", "script/$arg.pl", $arg, "$arg.pl")
            or die qq(Can't open perl script "$arg": No such file or directory);
        shift @ARGV;
    }
    die "Usage: $0 script_file_name.\n" unless $member;
    _run_member($member);
}

# The module-search hook: serves FILE out of the registered archives.
sub find_koz {
    my ($self, $file, $member_only) = @_;
    return unless defined $file and !ref $file;
    for my $place (@KOZ_INC ? @KOZ_INC : @INC) {
        next if ref $place and ref $place ne 'SCALAR';
        my @result = unkoz($place, $file, $member_only, 1) or next;
        $KOZ_INC{$place}{$file} = 1;
        $INC{$file} = $LastTempFile
            if lc($file) =~ /\.pm\z/ and lc($file) !~ /^tk/ and !$member_only;
        return $result[0];
    }
    return;
}

sub unkoz {
    my ($archive, $file, $member_only, $allow_other_ext) = @_;
    return unless defined $archive;
    my $zip = $LibCache{$archive};
    my @result = ($archive);

    # Opening an archive loads modules (the zip library, the HTTP client);
    # those loads must not come back here.
    return if $__unkoz;
    local $__unkoz = 1;

    unless ($zip) {
        $zip = _open_archive($archive, $file, $allow_other_ext) or return;
        push @LibCache, $zip;
        $LibCache{$archive} = $zip;
    }

    # Archives nested under koz/ are opened the first time their parent is
    # met, also when the boot procedure opened the parent.
    $nested{$zip} ||= do {
        local $__unkoz = 0;
        my @inner;
        for my $name (grep { m{^koz/} } $zip->names) {
            my $member = $zip->member($name);
            next if $member->isDirectory;
            my $content = $member->contents;
            next unless defined $content and substr($content, 0, 4) eq "PK\003\004";
            local $nested_label = sprintf(q(archive member "%s" of ), KOZ::Heavy::_printable($name)) . $zip->label;
            push @inner, unkoz(\$content, undef, undef, 1);
        }
        \@inner;
    };
    push @result, @{ $nested{$zip} };

    $LastAccessedKOZ = $zip;
    return @result unless defined $file;

    my $member = _first_member($zip, map { ("lib/$_", "arch/$_", "$arch/$_", "$ver/$_", "$ver/$arch/$_", $_) } $file)
        or return;
    return $member if $member_only;

    my $content = $member->contents;
    my ($fh, $is_new, $path) = _tempfile($member->crc32String . '.pm', \$content);
    $LastTempFile = $path;
    die "Bad Things Happened..." unless $fh;
    return $fh;
}

sub _open_archive {
    my ($archive, $file, $allow_other_ext) = @_;
    my ($path, $fh);
    if (!ref $archive and $archive =~ m{^\w+://}) {
        require File::Spec;
        require KOZ::Dist;
        $path = KOZ::Dist::mirror_verified($archive, $file) or return;
    }
    elsif (ref $archive eq 'SCALAR') {
        ($fh) = _tempfile();
        print $fh $$archive or die "Cannot create temporary file: $!";
        seek $fh, 0, 0;
    }
    elsif (ref $archive) {
        return;
    }
    elsif (-f $archive and ($allow_other_ext or $archive =~ /\.koz\z/i)) {
        $path = $archive;
    }
    else {
        $path = "$archive.koz";
        return unless -f $path;
    }

    # Something that is no zip archive is no archive to serve from; damage
    # found later, in a member, is reported when the member is read.
    return eval { KOZ::Zip->new($fh || $path, ref $archive ? ($nested_label || "an archive in memory") : $path) };
}

sub _first_member {
    my ($zip, @names) = @_;
    return unless $zip;
    for my $name (@names) {
        my $member = $zip->member($name);
        return $member if $member;
        if ($case_insensitive) {
            $member = $zip->member_ignoring_case($name);
            return $member if $member;
        }
    }
    return;
}

# Puts directories or hooks at the head of @INC, behind the boot
# procedure's resolver: the modules that the program carries in its FILE
# records are the ones it was packed with, and come first.
sub _unshift_inc {
    my $at = 0;
    if (defined &__koz_pl::_bootstrap_resolver) {
        my $resolver = \&__koz_pl::_bootstrap_resolver;
        $at++ while $at < @INC and ref $INC[$at] and $INC[$at] == $resolver;
    }
    splice @INC, $at, 0, @_;
}

# The text of the main script as a file, for what reads a script's own
# file: Pod::Usage looks for the program's documentation in $0, which is
# the executable.  Named by its CRC, it is written once per cache.
sub _main_script_file {
    my ($member) = @_;
    my $text = $member->contents;
    my ($fh, $is_new, $path) = _tempfile($member->crc32String . '.pl', \$text);
    close $fh;
    $ENV{KOZ_0} = $ScriptFile = $path;
}

sub _run_member {
    my ($member, $clear_stack) = @_;
    my $text = "package main;\n";
    $text .= "Internals::KOZ::CLEARSTACK();\n"
        if $clear_stack and defined &Internals::KOZ::CLEARSTACK;
    $text .= '#line 1 "' . $member->fileName . qq("\n) . $member->contents;
    my ($fh, $is_new, $path) = _tempfile($member->crc32String . '.pl', \$text);
    # The program runs inside this call: a copy of its text left here would
    # be copied again into every thread it makes.
    undef $text;

    # Answers the do-file below once; it declines every other request, so
    # the script's own module loads go on along @INC.
    my $served;
    unshift @INC, sub { return if $served or $_[1] ne 'main'; $served = 1; return $fh };
    $ENV{KOZ_0} = $path;

    package main;
    do 'main';
    if (my $error = $@) {
        # Whoever reports the error at the top ends the process with the
        # status perl gives a script that dies: from errno and $? as they
        # were when it died.
        $KOZ::ScriptFailure = [ $error, $! + 0, $? ];
        die $error;
    }
    exit 0;
}

# Extracts the program's archive into the inc directory once, so that its
# modules load from disk; later starts find the directory and add it to
# @INC.
sub _extract_inc {
    my ($path) = @_;
    my $inc = "$koz_temp/" . _inc_name($path);

    unless (-d $inc) {
        require KOZ::Extract;
        my $lock = _lock("$inc.lock");
        my $ok = eval {
            unless (-d $inc) {
                _remove_dead_partials($koz_temp);
                _extract_tree($path, $inc);
            }
            1;
        };
        my ($error, $errno) = ($@, $! + 0);
        # Removed while still held: a start that waits on it finds the tree
        # (or extracts it itself), one that comes later makes a new lock.
        unlink "$inc.lock" if $lock;
        close $lock if $lock;
        # Where the disk has no room for the tree, the modules are served
        # out of the archive (find_koz) for this run.
        return if !$ok and defined &Internals::KOZ::NOROOM and Internals::KOZ::NOROOM($errno);
        die $error unless $ok;
    }
    elsif (-e "$inc.lock" or -l "$inc.lock") {
        # Left by a start that ended between placing the tree and removing
        # its lock; whoever might still wait on it finds the tree.
        unlink "$inc.lock" or rmdir "$inc.lock";
    }

    _unshift_inc(_tree_dirs($inc));
}

# The folders of the extracted tree that go on @INC.  None lies inside
# another: a program that walks @INC (File::Find with follow) would meet
# the same files twice and die.  So the tree's root goes on only when it
# has no module folder; modules at the root of such an archive are served
# out of the archive itself.
sub _tree_dirs {
    my ($inc) = @_;
    my @dirs;
    for my $dir (grep { -d } map { "$inc/$_" } 'lib', 'arch', $arch, $ver, "$ver/$arch") {
        push @dirs, $dir unless grep { index("$dir/", "$_/") == 0 or index("$_/", "$dir/") == 0 } @dirs;
    }
    push @dirs, $inc if !@dirs and -d $inc;
    return @dirs;
}

# A module of the program's archive whose extracted copy is gone from the
# tree (cleaners of old temporary files remove what looks unused): written
# back from the archive for later starts, and served.  Nothing when the
# archive holds no such module.
sub _restore_module {
    my ($file) = @_;
    return unless defined $file and defined $progname;
    my $member = _first_member($LibCache{$progname}, "lib/$file") or return;
    my $content = $member->contents;
    my $tree = defined $koz_temp ? "$koz_temp/" . _inc_name($progname) . '/lib' : undef;
    if (defined $tree and !$ENV{KOZ_CLEAN} and -d $tree and !-l $tree) {
        my $path = "$tree/$file";
        my $made = eval {
            my $dir = $tree;
            for my $part (split m{/}, $file =~ s{/?[^/]+\z}{}r) {
                $dir .= "/$part";
                mkdir $dir, 0755 unless -d $dir;
                die "$dir is not a folder\n" if -l $dir or !-d $dir;
            }
            KOZ::Heavy::_write_file($path, $content, 0644);
        };
        if ($made and open(my $fh, '<', $path)) {
            binmode $fh;
            $INC{$file} = $path;
            return $fh;
        }
    }
    my ($fh) = _tempfile(undef, \$content);
    return $fh;
}

# The private directory is named after the program's file.  When that file
# carries the archive, "inc" is the archive's own; an archive file run by a
# plain loader gets a directory named after its contents, so that two
# archives run by one loader never share a tree.
sub _inc_name {
    my ($path) = @_;
    return 'inc' if defined $__koz_pl::start_pos;
    my $zip = $LibCache{$path} or return 'inc';
    my $listing = join '', map { $_ . "\0" . $zip->member($_)->crc32String . "\n" } $zip->names;
    return 'inc-' . KOZ::Zip::crc32_string($listing);
}

# A warm start leaves the program's archive to the runtime, which compiles
# only when the program first asks for it.
sub _attach_main_program {
    _set_progname();
    _set_koz_temp();
    my $program = $ENV{KOZ_PROGNAME};
    return unless defined $program and length $program;
    my @archives = unkoz($program, undef, undef, 1) or return;
    push @KOZ_INC, @archives;
    $ProgramAttached = 1;
}

sub read_file {
    my $name = pop;
    for my $zip (@LibCache) {
        my $member = _first_member($zip, $name) or next;
        return scalar $member->contents;
    }
    return undef;
}

# The path of a real file that holds the member NAME, for code that wants
# a file rather than its bytes: in the extracted tree where there is one,
# else written once into the private folder under the CRC of its content
# (in a cleaning run, a file removed when the program ends).
sub data_file {
    my $name = pop;
    return undef unless defined $name and length $name;
    for my $zip (@LibCache) {
        my $member = _first_member($zip, $name) or next;
        if (defined $koz_temp and !$ENV{KOZ_CLEAN} and $zip == ($LibCache{$progname} || 0)) {
            my $path = "$koz_temp/" . _inc_name($progname) . "/$name";
            return $path if -f $path and -s _ == $member->uncompressedSize;
        }
        my ($ext) = $name =~ m{(\.[^./]+)\z};
        my $content = $member->contents;
        my ($fh, $is_new, $path) = _tempfile($member->crc32String . ($ext // '.dat'), \$content);
        close $fh;
        return $path;
    }
    return undef;
}

sub koz_handle {
    my $name = pop;
    return $LibCache{$name};
}

sub reload_libs {
    my @archives = @_ ? @_ : sort keys %LibCache;
    for my $archive (@archives) {
        my $files = $KOZ_INC{$archive} or next;
        delete $LibCache{$archive};
        for my $file (sort keys %$files) {
            delete $INC{$file};
            require $file;
        }
    }
}

# ---------------------------------------------------------------------------
# Private temporary directory and program name, when no launcher has set
# them.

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
    if (defined $ENV{KOZ_TEMP} and length $ENV{KOZ_TEMP}) {
        ($koz_temp) = $ENV{KOZ_TEMP} =~ /^([^\n]*)/;
        _make_private_dir($koz_temp);
        return;
    }
    # No launcher has made one: KOZ runs under a plain perl.
    require KOZ::Setup;
    _make_koz_temp();
    ($koz_temp) = $ENV{KOZ_TEMP} =~ /^([^\n]*)/ if defined $ENV{KOZ_TEMP};
}

sub _set_progname {
    # exe_ext is _exe by another name, one that Config answers without
    # loading its whole table.
    my ($exe, $path_sep) = @Config::Config{qw(exe_ext path_sep)};
    $exe = '' unless defined $exe;
    if (defined $ENV{KOZ_PROGNAME} and length $ENV{KOZ_PROGNAME}) {
        ($progname) = $ENV{KOZ_PROGNAME} =~ /^([^\n]*)/;
    }
    else {
        $progname = $0 unless defined $progname and length $progname;
    }

    if ($progname =~ m{/} or !defined $ENV{KOZ_PROGNAME}) {
        return if open(my $fh, '<', $progname) and -s $progname;
        if (length $exe and -s "$progname$exe") {
            $progname .= $exe;
            return;
        }
    }

    for my $dir (split /\Q$path_sep\E/, defined $ENV{PATH} ? $ENV{PATH} : '') {
        next if defined $ENV{KOZ_TEMP} and $dir eq $ENV{KOZ_TEMP};
        $dir =~ s{/\z}{};
        for my $try ("$dir/$progname$exe", "$dir/$progname") {
            if (-s $try) {
                $progname = $try;
                return;
            }
        }
    }
}

# A cleaning run's directory goes when the process that made it ends and its
# files are gone (temporary files are unlinked by then), and so does the
# per-user directory above it once that is empty.
END {
    if (defined $made_temp and $made_by == $$) {
        rmdir $made_temp;
        my ($userdir) = $made_temp =~ m{\A(.*)/[^/]*\z}s;
        rmdir $userdir if defined $userdir and $userdir =~ m{(?:\A|/)koz-[^/]*\z};
    }
}

# Returns (handle, new, path).  Without a name the file is anonymous and has
# no path; in a cleaning run it goes away with the process.  A named file is reused
# when it is there: its name carries the CRC of its content.  With CONTENT
# (a reference) a new file is filled and the handle is positioned at its
# start for reading.
sub _tempfile {
    my ($name, $content) = @_;
    if (!defined $name) {
        # Unlinked as soon as it is made: nothing ever shows in a directory.
        open(my $fh, '+>', undef) or die "Cannot create temporary file: $!";
        binmode $fh;
        if ($content) {
            print $fh $$content;
            seek $fh, 0, 0;
        }
        return ($fh, 1, undef);
    }
    if ($ENV{KOZ_CLEAN}) {
        require File::Temp;
        my ($fh, $path) = eval {
            File::Temp::tempfile(defined $koz_temp ? (DIR => $koz_temp) : (TMPDIR => 1), UNLINK => 1);
        };
        die "Cannot create temporary file: $!" unless $fh;
        binmode $fh;
        if ($content) {
            print $fh $$content;
            seek $fh, 0, 0;
        }
        return ($fh, 1, $path);
    }

    my $path = "$koz_temp/$name";
    my $new = 0;
    unless (-r $path) {
        $path = KOZ::Heavy::_write_or_hold($path, defined $content ? $$content : '', 0644);
        $new = 1;
    }
    open(my $fh, '<', $path) or die "$path: $!";
    binmode $fh;
    return ($fh, $new, $path);
}

_attach_main_program() if $MainProgram and !@LibCache;

1;

__END__

=head1 NAME

KOZ - load modules, scripts and data files out of zip archives

=head1 SYNOPSIS

    # Modules are found in these archives too: lib/*.koz and extra.koz.
    use KOZ 'lib/*.koz', 'extra';

    my $text = KOZ::read_file('README');     # a member's bytes, or undef
    my $zip  = KOZ::koz_handle('extra');     # its Archive::Zip object, or undef

=head1 DESCRIPTION

KOZ is the archive runtime of a packed program.  An archive is a zip file
(extension F<.koz>) with modules under F<lib/>, scripts under F<script/>,
shared libraries under F<shlib/> and data files anywhere.  KOZ registers
archives, puts a hook at the front of C<@INC> that serves modules out of
them, and, when the running program is itself an archive, runs that
archive's main script.

In a packed executable nothing needs to be done: the loader has attached the
program's own archive before the application starts, and C<KOZ> runs
F<script/main.pl> (or F<main.pl>) of it.  When an archive has neither, the
first command-line argument names the script: F<script/ARG>,
F<script/ARG.pl>, F<ARG> or F<ARG.pl>.

=head2 Where a packed program's files live when it runs

Every start works in a private folder, published in C<$ENV{KOZ_TEMP}>:
F<$TMPDIR/koz-USER/cache-SHA1> (or F</tmp/...> when C<TMPDIR> is unset), where
SHA1 is the digest of the program file, so every build of a program has a
folder of its own and later starts reuse it.  When cleaning is on
(C<KOZ_GLOBAL_CLEAN=1>, or C<clean: 1> in the archive's META.yml) the
folder is F<temp-PID> instead, and it is removed when the program ends.  The
folder is made with mode 0700, and refused unless it is a real folder owned
by the user and closed to others.  Where another user could rename what
lies in the temporary folder (one open to others without the sticky bit),
C<$ENV{KOZ_TEMP}> leads through a descriptor that the launcher holds on
F<koz-USER> instead, F</proc/self/fd/N/cache-SHA1>, so that nobody can swap
the folder under the program; the program's child processes inherit that
descriptor, so the path works for them too.  KOZ under a plain perl does the
same, and so do B<koz --cache> and B<--cache-clean>, which reach the
folders below F<koz-USER> through the folder they checked.  It holds:

=over

=item *

the second-stage host, with the Perl interpreter linked into it, under the
program's own name (a hard link to one copy per user in
F<koz-USER/shared>);

=item *

the carried C library in the folder F<libc>: the GNU C library's dynamic
loader (under the program's own name, so that process lists show the
program), F<libc.so.6> and its family.  The launcher starts the host
through that loader, which searches F<libc> and then the private folder,
never the machine's loader cache; a program packed with C<libc: machine>
runs on the machine's loader and C library instead, and gets no F<libc>
folder;

=item *

the packed modules and extension libraries, under names made of the CRC-32
of their content (F<1a2b3c4d.pm>, F<5e6f7a8b.so>), and F<records>, the
index of the program's FILE records that a later start reads instead of
walking them in the program file;

=item *

the members of F<shlib/>, under their own names, where the dynamic linker
finds them (the carried loader is given the folder as its search path;
on the machine's loader, the launcher puts the folder in front of
C<LD_LIBRARY_PATH> for the program's own process; the processes it starts
get the search path the user had).  They are not copied into F<inc/> as well.
The folder's record of placed files, F<placed>, notes each one's identity
(inode, size, modification and change time) and the CRC-32 of its content,
which tells later starts that it need not be read and written again; a file
changed since no longer has its noted identity and is put back;

=item *

F<inc/>, the whole archive extracted once (not when cleaning), but for
its extension libraries (F<auto/.../NAME.so>), each written there when the
program first loads it; its
F<lib/> folder is put in front of C<@INC> (the folder itself only when it
has no F<lib/>: no folder on C<@INC> lies inside another): a packed
program that needs a data file as a real file finds it under
C<"$ENV{KOZ_TEMP}/inc/NAME">.

=back

C<$ENV{KOZ_PROGNAME}> is the full path of the running program, and
C<$ENV{KOZ_0}> the file that holds the text of the running main script.
C<$0> and C<__FILE__> of the main script are the name the program was
started by, as perl gives them to a script started by its C<#!> line (the
path as given, or for a bare name found along C<PATH> that full path,
never resolved).  These variables are the program's own: they are in its
C<%ENV>, but the processes it starts do not get them.

=head2 A data file, under perl and packed

A program says C<use KOZ ();> to call KOZ's functions: a packed program
always has KOZ, and under a plain perl during development KOZ comes from
Perl's site library, where C<make install> of KOZ puts it.  Under perl no
archive is registered, so L</read_file> returns C<undef>, and the program
reads the file beside itself; packed (with C<kozpack -a table.txt>), it
reads the member:

    use FindBin ();
    use KOZ ();

    sub data {
        my ($name) = @_;
        my $bytes = KOZ::read_file($name);
        return $bytes if defined $bytes;
        open(my $fh, '<:raw', "$FindBin::Bin/$name") or die "$name: $!\n";
        local $/;
        return scalar <$fh>;
    }

    print data('table.txt');

Code that needs a file to open rather than its bytes takes
C<KOZ::data_file($name) // "$FindBin::Bin/$name"> the same way.

=head1 FUNCTIONS

=head2 import

    use KOZ @patterns;
    KOZ->import(@patterns);

Registers archives for module loading, in the order given.  A pattern is an
archive's path (F<.koz> is appended when the name does not end in it and
the name itself is not a file), a file-name pattern with C<* ? [ ] { }>
(every match is registered), or a URL (C<http://>, C<https://>,
C<cpan://AUTHOR/FILE>).  An archive named by URL is downloaded into the
folder named by C<$ENV{KOZ_CACHE}> (F<_koz> in the current folder when
unset, else F<koz> under the temporary folder) and used only when its
SIGNATURE verifies (see L<KOZ::Dist>).  Names that match no archive are
skipped without an error.  Archives nested in an archive under F<koz/> are
registered with it.

When the running program is itself an archive (a packed executable, or an
archive file given to the loader), the first import also runs its main
script and never returns: the process ends with the script's status.

=head2 find_koz

    unshift @INC, \&KOZ::find_koz;     # import does this
    my $fh = KOZ::find_koz(undef, 'Foo/Bar.pm');

The C<@INC> hook.  Given a module's file name (F<Foo/Bar.pm>) it searches
the registered archives in order, in each under F<lib/>, F<arch/>,
F<ARCHNAME/>, F<VERSION/>, F<VERSION/ARCHNAME/> and the root, and returns a
handle that reads the module's text, or nothing, so that Perl goes on along
C<@INC>.  C<%INC> records the module as the file it was served from.  With a
true third argument it returns the L<Archive::Zip::Member> instead.

=head2 unkoz

    my @registered = KOZ::unkoz('extra.koz');
    my $fh = KOZ::unkoz('extra.koz', 'Foo/Bar.pm');

Opens an archive (a path, a URL, or a reference to the bytes of a zip
archive) and registers it, once; later calls use the registered object.
Without a file name it returns the archive as named followed by the
archives nested in it, or nothing when there is no such archive.  With a
module's file name it returns a handle on the module's text from that
archive, as L</find_koz> does, or nothing.

=head2 read_file

    my $bytes = KOZ::read_file('data/table.txt');
    my $bytes = KOZ->read_file('data/table.txt');

Returns the content of the member of that name, as bytes, from the first
registered archive that holds it (the program's own archive first), or
C<undef> when none does.  The name is relative to the archive's root and
uses "/".

=head2 data_file

    my $path = KOZ::data_file('data/table.txt');

Returns the path of a real file that holds the member of that name, for
code that needs a file to open rather than its bytes: the file in the
extracted tree (F<inc/>) where there is one, else a copy written once into
the private folder (in a cleaning run it goes when the program ends).
Returns C<undef> when no registered archive holds it.

=head2 koz_handle

    my $zip = KOZ::koz_handle($ENV{KOZ_PROGNAME});

Returns the L<Archive::Zip> object of an archive that is registered under
that name (as it was given to L</import>, or the program's path for the
program's own archive), or C<undef>.

=head2 reload_libs

    KOZ::reload_libs();            # every archive
    KOZ::reload_libs('extra');     # the modules served from extra.koz

Loads again every module that was served from the named archives, reading
the archives afresh.

=head1 ENVIRONMENT

=over

=item KOZ_TEMP

The private folder described above.  Set by the loader; a plain Perl
program that loads KOZ without it gets one made the same way.

=item KOZ_PROGNAME

The path of the running program.

=item KOZ_CLEAN

True when the private folder is removed at the end of the run.

=item KOZ_CACHE

The download folder of archives named by URL.

=back

=head1 SEE ALSO

L<KOZ::Dist>, L<koz(1)>, L<Archive::Zip>

=cut
