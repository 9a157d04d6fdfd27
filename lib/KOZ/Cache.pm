package KOZ::Cache;

# koz --cache and koz --cache-clean [DAYS]: the user's cache folders.
#
# Every packed program that keeps its cache has a folder cache-SHA1 in the
# per-user folder koz-USER.  The launcher keeps a shared lock on the folder
# for as long as the program runs, keeps the folder's modification time
# within an hour of its last start, and writes a record id-DEV-INODE beside
# it that names the program file and the folder it belongs to (see
# myldr/cachenote.cpp).  Cleaning takes the lock exclusively, without
# waiting, and removes nothing it cannot lock.  Loaded only for these
# commands.

use strict;
use warnings;
use Fcntl qw(O_RDONLY O_NOFOLLOW LOCK_EX LOCK_NB);

sub O_DIRECTORY () { 0200000 }    # Linux; Fcntl exports it only on request

# A routine of the private folder's rule: the boot script's own copy when
# the boot script has run (these commands run in the host), else KOZ's.
sub _rule {
    my ($name) = @_;
    no strict 'refs';
    return \&{"__koz_pl::$name"} if defined &{"__koz_pl::$name"};
    require KOZ;
    return \&{"KOZ::$name"};
}

# The per-user folder, chosen as the launcher chooses it.
sub user_dir {
    my $user = _rule('_login_name')->();
    # Programs skip a base mounted noexec (and say so); here that is said
    # only by the programs themselves.
    my $base = do { local $SIG{__WARN__} = sub { }; _rule('_private_base')->() };
    return "$base/koz-$user" if defined $base;
    die "KOZ: none of TMPDIR, TEMP, TMP, /tmp and . is a writable folder\n";
}

sub _mb { sprintf '%.1f MB', $_[0] / 1e6 }

sub _date {
    my @t = localtime $_[0];
    return sprintf '%04d-%02d-%02d %02d:%02d', $t[5] + 1900, $t[4] + 1, @t[3, 2, 1];
}

# The identity records, as { file, dev, ino, size, mtime, ctime, digest,
# verified, path }; a damaged record is left out (the launcher writes it
# anew at the program's next start).
sub _records {
    my ($dir) = @_;
    opendir(my $dh, $dir) or return;
    my @records;
    for my $name (sort grep { /^id-\d+-\d+\z/ } readdir $dh) {
        my ($dev, $ino) = $name =~ /^id-(\d+)-(\d+)\z/;
        sysopen(my $fh, "$dir/$name", O_RDONLY | O_NOFOLLOW) or next;
        my @st = stat $fh;
        next unless -f _ and $st[4] == $> and $st[7] < 1 << 16;
        local $/;
        my $text = <$fh>;
        next unless defined $text
            and $text =~ /\AKOZID (?:1|2 [0-9a-f]{40} \d+) (\d+) (\d+) (\d+) ([0-9a-f]{40}) ([01]) (.+)\n\z/s;
        push @records, { file => "$dir/$name", dev => $dev, ino => $ino, size => $1,
                         mtime => $2, ctime => $3, digest => $4, verified => $5, path => $6 };
    }
    return @records;
}

# Whether the program file of RECORD is still there as the file the record
# names: the same file (device and inode), size and times.  The file is
# never read: a file changed since has a new change time, one put in its
# place a new inode, and either is another program as far as this record
# goes (a start of it writes a record of its own).
sub _program_present {
    my ($record) = @_;
    my @st = stat $record->{path};
    return 0 unless @st and -f _;
    my $second = sub { substr($_[0], 0, -9) || 0 };    # of a time in nanoseconds
    return $st[0] == $record->{dev} && $st[1] == $record->{ino} && $st[7] == $record->{size}
        && $st[9] == $second->($record->{mtime}) && $st[10] == $second->($record->{ctime});
}

# Blocks that removing the files below DIR would free: files linked from
# elsewhere too (the shared copies) free nothing.
# With ALL, every file counts.
sub _usage_of {
    my ($dir, $all) = @_;
    my $bytes = 0;
    opendir(my $dh, $dir) or return 0;
    for my $entry (grep { !/^\.\.?\z/ } readdir $dh) {
        my @st = lstat "$dir/$entry" or next;
        $bytes += -d _ ? _usage_of("$dir/$entry", $all) : $all || $st[3] == 1 ? $st[12] * 512 : 0;
    }
    return $bytes;
}

# Removes DIR and everything below it, never following a link; returns the
# bytes freed, or dies naming what could not be removed.
sub _remove_tree {
    my ($dir) = @_;
    my $freed = 0;
    opendir(my $dh, $dir) or die "KOZ: cannot read $dir: $!\n";
    for my $entry (grep { !/^\.\.?\z/ } readdir $dh) {
        my $path = "$dir/$entry";
        my @st = lstat $path or next;
        if (-d _) {
            $freed += _remove_tree($path);
            next;
        }
        unlink $path or die "KOZ: cannot remove $path: $!\n";
        $freed += $st[12] * 512 if $st[3] == 1;
    }
    closedir $dh;
    rmdir $dir or die "KOZ: cannot remove $dir: $!\n";
    return $freed;
}

# A handle on DIR that holds its lock exclusively, or nothing while a
# running program holds it.
sub _lock {
    my ($dir) = @_;
    sysopen(my $fh, $dir, O_RDONLY | O_DIRECTORY | O_NOFOLLOW) or return;
    return flock($fh, LOCK_EX | LOCK_NB) ? $fh : ();
}

# The cache folders, each as { name, path, digest, used, bytes, records,
# programs (the paths that still hold it), busy }.
sub _folders {
    my ($dir) = @_;
    my %records;
    push @{ $records{ $_->{digest} } }, $_ for _records($dir);
    opendir(my $dh, $dir) or die "KOZ: cannot read $dir: $!\n";
    my @folders;
    for my $name (sort grep { /^cache-/ } readdir $dh) {
        my $path = "$dir/$name";
        my @st = lstat $path;
        next unless @st and -d _ and $st[4] == $>;
        my ($digest) = $name =~ /^cache-([0-9a-f]{40})\z/;
        my @records = $digest && $records{$digest} ? @{ $records{$digest} } : ();
        my %seen;
        push @folders, {
            name     => $name,
            path     => $path,
            used     => $st[9],
            bytes    => _usage_of($path) + $st[12] * 512,
            records  => \@records,
            programs => [ grep { !$seen{$_}++ } map { $_->{path} } grep { _program_present($_) } @records ],
            busy     => !_lock($path),
        };
    }
    return @folders;
}

sub _program_text {
    my ($folder) = @_;
    return join(', ', @{ $folder->{programs} }) if @{ $folder->{programs} };
    return 'program unknown' unless @{ $folder->{records} };
    my %seen;
    return 'program gone: ' . join(', ', grep { !$seen{$_}++ } map { $_->{path} } @{ $folder->{records} });
}

# The per-user folder, checked as it is opened and held open: everything
# below it is reached through the held descriptor (/proc/self/fd/N), so that
# no rename of its name in a folder that other users can write (no sticky
# bit) leads these commands into another user's folder between the check
# and the use.  Returns the path to use and the folder's own name for what
# is printed; nothing when it does not exist.
sub _open_user_dir {
    my $dir = user_dir();
    return unless lstat $dir;
    my ($held, @st) = _rule('_hold_dir')->($dir);
    die "KOZ: the per-user folder $dir changed while it was opened; it is not used\n" unless @st;
    my $problem = _rule('_private_dir_problem')->($dir, @st);
    die "KOZ: the per-user folder $dir $problem; it is not used\n" if $problem;
    my $through = _rule('_through_held')->($held);
    unless (defined $through) {
        my ($base) = $dir =~ m{\A(.*)/[^/]*\z}s;
        die "KOZ: error using directory '$base': other users can rename what is in it, and /proc, through"
          . " which a private folder there is reached safely, is not mounted\n"
            if _rule('_crosses_open_folder')->($base);
        $through = $dir;
    }
    return ($through, $dir);
}

# TEXT with the held folder's path (THROUGH) given as the folder's own name
# (DIR), for messages.
sub _shown {
    my ($text, $through, $dir) = @_;
    $text =~ s{/proc/self/fd/\d+}{$dir}g if $through ne $dir;
    return $text;
}

# koz --cache
sub show {
    my ($dir, $shown) = _open_user_dir();
    unless ($dir) {
        print "no cache folders: ", user_dir(), " does not exist\n";
        return 1;
    }
    my @folders;
    eval { @folders = _folders($dir); 1 } or die _shown($@, $dir, $shown);
    my $total = 0;
    $total += $_->{bytes} for @folders;
    my $shared = -d "$dir/shared" ? _usage_of("$dir/shared", 1) : 0;
    printf "%s: %d cache folder%s, %s; shared copies %s\n", $shown, scalar @folders,
        @folders == 1 ? '' : 's', _mb($total), _mb($shared);
    for my $f (@folders) {
        printf "%-46s %9s  %s  %s%s\n", $f->{name}, _mb($f->{bytes}), _date($f->{used}),
            _program_text($f), $f->{busy} ? ' (in use)' : '';
    }
    return 1;
}

# koz --cache-clean [DAYS]
sub clean {
    my ($days) = @_;
    my ($dir, $shown) = _open_user_dir();
    unless ($dir) {
        print "nothing to clean: ", user_dir(), " does not exist\n";
        return 1;
    }
    my $before = time - $days * 86400;
    my ($freed, $removed, $failed) = (0, 0, 0);
    my %gone;
    my @folders;
    eval { @folders = _folders($dir); 1 } or die _shown($@, $dir, $shown);
    for my $f (@folders) {
        my $why = $f->{used} < $before ? sprintf('not used since %s', _date($f->{used}))
                : @{ $f->{records} } && !@{ $f->{programs} } ? _program_text($f)
                : next;
        my $lock = _lock($f->{path});
        unless ($lock) {
            print "kept $f->{name} ($why): a running program uses it\n";
            next;
        }
        my $bytes = eval { _remove_tree($f->{path}) };
        unless (defined $bytes) {
            print STDERR _shown($@, $dir, $shown);
            $failed++;
            next;
        }
        $freed += $bytes;
        $removed++;
        $gone{ $f->{path} } = 1;
        printf "removed %s (%s), %s\n", $f->{name}, $why, _mb($bytes);
    }
    # Records of folders that are gone, or of program files that are.
    for my $record (_records($dir)) {
        next if -d "$dir/cache-$record->{digest}" and _program_present($record);
        unlink $record->{file};
    }
    # Shared copies that no cache folder links to any longer.  One being
    # written has a name of its own until it is complete; a start that
    # finds its copy gone writes the file itself.
    if (opendir(my $dh, "$dir/shared")) {
        for my $entry (grep { !/^\.\.?\z/ and !/\.part-\d+\z/ } readdir $dh) {
            my @st = lstat "$dir/shared/$entry";
            next unless @st and -f _ and $st[3] == 1;
            $freed += $st[12] * 512 if unlink "$dir/shared/$entry";
        }
    }
    printf "removed %d cache folder%s, freed %s\n", $removed, $removed == 1 ? '' : 's', _mb($freed);
    return !$failed;
}

1;
