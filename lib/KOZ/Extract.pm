package KOZ;

# Writing a program's archive out as its inc tree, which happens once for
# each cache folder: the runtime loads this file only when the tree is
# missing, so that every later start compiles none of it.

use strict;
use warnings;

our %LibCache;

# A lock between the starts that share a private directory.  The kernel
# releases it when its holder ends, however it ends, so a start that was
# killed holds up no other.  A holder that is alive but stopped is waited
# for 10 seconds; the inc tree is written under a partial name and renamed
# into place, so extracting without the lock is slower but still safe.
sub _lock {
    my ($file) = @_;
    require Fcntl;
    # A lock folder of an earlier runtime, left by a start that died.
    rmdir $file if -d $file and !-l $file;
    sysopen(my $fh, $file, Fcntl::O_RDWR() | Fcntl::O_CREAT() | Fcntl::O_NOFOLLOW(), 0600)
        or return undef;
    for (1 .. 100) {
        return $fh if flock $fh, Fcntl::LOCK_EX() | Fcntl::LOCK_NB();
        select undef, undef, undef, 0.1;
    }
    close $fh;
    return undef;
}

# Whether process PID still runs.  A process that was killed a moment ago
# may linger as a zombie until its parent, or init, collects it.
sub _alive {
    my ($pid) = @_;
    # Errno only here: naming %! anywhere in the runtime would load it at
    # every start.
    if (!kill(0, $pid)) {
        my $error = $! + 0;
        require Errno;
        return 0 if $error == Errno::ESRCH();
    }
    if (open(my $fh, '<', "/proc/$pid/stat")) {
        my $stat = <$fh>;
        return 0 if defined $stat and $stat =~ /\)\s+Z\s/;
    }
    return 1;
}

# Partial files and trees of starts that ended before they could rename
# them into place.  A process number that is in use again keeps its
# partial until a later start.
sub _remove_dead_partials {
    my ($dir) = @_;
    opendir(my $dh, $dir) or return;
    my @partial = grep { /\.([0-9]+)\.partial\z/ and $1 != $$ and !_alive($1) } readdir $dh;
    closedir $dh;
    require File::Path;
    for my $name (@partial) {
        my $path = "$dir/$name";
        if (-d $path and !-l $path) { File::Path::rmtree($path) }
        else { unlink $path }
    }
}

# The tree is written under a partial name and renamed into place, so a
# concurrent start sees either no inc directory or a complete one.  Member
# data streams to the disk; a member that cannot be written, or is damaged,
# ends the start and leaves no partial tree.
sub _extract_tree {
    my ($path, $inc) = @_;
    # The archive was opened and registered under this name just before.
    my $zip = $LibCache{$path} or return;

    # Shared libraries that are placed under their own names beside the
    # tree are not copied into it as well.
    my ($ver, $arch) = @Config::Config{qw(version archname)};
    my @members = grep { $_->fileName !~ m{^/?shlib/(?:\Q$ver\E/)?(?:\Q$arch\E/)?[^/]+\z}s }
                  map { $zip->member($_) } $zip->names;
    my (%file, @names);
    for my $member (@members) {
        my $name = $member->fileName;
        my $shown = KOZ::Heavy::_printable($name);
        # A leading "/" is allowed for shlib/ members only.
        die qq(KOZ: archive member "$shown" of $path would be written outside $inc\n)
            if ($name =~ m{^/} and $name !~ m{^/shlib/}) or grep { $_ eq '..' } split m{/}, $name;
        die qq(KOZ: archive member "$shown" of $path is a symbolic link\n)
            if $member->isSymbolicLink;
        (my $clean = $name) =~ s{^/+}{};
        $clean =~ s{/+\z}{};
        $clean =~ s{/+}{/}g;
        next if $clean eq '' or $clean eq '.';
        push @names, $clean;
        $file{$clean} = $member unless $member->isDirectory;
    }
    # A file where a folder must go: neither could be written.
    for my $name (@names) {
        my @parts = split m{/}, $name;
        for my $i (0 .. $#parts - 1) {
            my $folder = join '/', @parts[0 .. $i];
            die sprintf(qq(KOZ: archive member "%s" of %s is a file where "%s" needs a folder\n),
                        KOZ::Heavy::_printable($file{$folder}->fileName), $path,
                        KOZ::Heavy::_printable($name))
                if $file{$folder};
        }
    }

    my $partial = "$inc.$$.partial";
    require File::Path;
    File::Path::rmtree($partial) if -d $partial;
    mkdir $partial, 0700 or die "KOZ: cannot create $partial: $!\n";
    my $ok = eval {
        for my $member (@members) {
            (my $name = $member->fileName) =~ s{^/+}{};
            $name =~ s{/+}{/}g;
            next if $name eq '' or $name eq '.' or $name eq './';
            my $dest = "$partial/$name";
            if ($member->isDirectory) {
                _make_folder($dest);
                next;
            }
            (my $dir = $dest) =~ s{/[^/]*\z}{};
            _make_folder($dir);
            KOZ::Heavy::_extract_member($member, $dest, 0644);
        }
        1;
    };
    unless ($ok) {
        my ($error, $errno) = ($@, $! + 0);
        File::Path::rmtree($partial);
        # The caller tells a full disk by it.
        $! = $errno;
        die $error;
    }
    unless (rename $partial, $inc) {
        # Another start finished first; its tree is as good as ours.
        File::Path::rmtree($partial);
    }
}

sub _make_folder {
    my ($dir) = @_;
    return if -d $dir;
    File::Path::make_path($dir, { mode => 0700, error => \my $errors });
    return if -d $dir;
    my ($failed, $reason) = map { %$_ } @{ $errors || [] };
    $reason = $! unless defined $reason;
    die "KOZ: cannot create " . (defined $failed && length $failed ? $failed : $dir) . ": $reason\n";
}

1;
