package KOZ;

# The private temporary directory, when no launcher has made one: KOZ was
# loaded by a plain perl.  A packed program never compiles this file.

use strict;
use warnings;

our ($progname, $made_temp, $made_by);

# The login name of the effective user as it goes into the per-user
# directory's name: the password database first, then USER, then USERNAME
# (an empty one counts as unset), else "SYSTEM"; every byte other than an
# ASCII letter or digit becomes "_".  The launcher and the boot script follow
# the same rule.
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

# The per-user directory under BASE and LEAF below it, both made private.  A
# cleaning run removes its per-user directory once that is empty, possibly
# between the two steps; it is then made again.  Anyone can make the shared
# name first: when either directory is there but not private, the run works
# in a fresh per-user directory of its own, removed after it.
sub _make_private_dirs {
    my ($base, $user, $leaf) = @_;
    my $userdir = File::Spec->catdir($base, "koz-$user");
    my $dir = File::Spec->catdir($userdir, $leaf);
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
        $dir = File::Spec->catdir($fresh, "temp-$$");
        mkdir $dir, 0700;
        _check_private_dir($dir);
        warn "KOZ: private temporary directory $refused $problem; working in $dir\n";
        return $dir;
    }
    die "KOZ: cannot create a private temporary directory in $base: $!\n";
}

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

sub _make_koz_temp {
    require File::Spec;
    for my $base (@ENV{qw(TMPDIR TEMP TMP)}, '/tmp', '.') {
        next unless defined $base and length $base and -d $base and -w _;
        my $leaf;
        my $mtime = (stat $progname)[9];
        if (!$ENV{KOZ_CLEAN} and $mtime) {
            my $digest = _program_digest($progname);
            $leaf = 'cache-' . (defined $digest ? $digest : $mtime);
        }
        else {
            $ENV{KOZ_CLEAN} = 1;
            $leaf = "temp-$$";
        }
        $ENV{KOZ_TEMP} = _make_private_dirs($base, _login_name(), $leaf);
        ($made_temp, $made_by) = ($ENV{KOZ_TEMP}, $$) if $ENV{KOZ_CLEAN};
        last;
    }
}

1;
