# The rule that names the private directory is written twice: in the
# launcher, and in Perl in script/kozprivate.pl, which the boot script and
# KOZ each hold a copy of.  The copies must be that text; then each case
# gives the launcher, the boot script and KOZ the same environment and user
# and holds them to the same per-user directory (the cache directory below
# it is named after each one's own program file), and to the same answer
# when that directory is not private.
use strict;
use warnings;
use FindBin;
use lib "$FindBin::Bin/../lib";
use Test::More;
use File::Temp ();
use POSIX ();
use KOZTest qw(koz root slurp spew);

BAIL_OUT('build/koz is missing: run make build') unless -x koz();

# The Perl rule, and each copy of it between its marker lines.
subtest 'the boot script and KOZ hold the Perl rule unchanged' => sub {
    my $source = 'script/kozprivate.pl';
    my $rule = slurp(root() . "/$source");
    like($rule, qr/^sub _private_temp_dir \{/m, "$source holds the rule");
    for my $copy ('script/koz.pl', 'lib/KOZ.pm') {
        my @held = slurp(root() . "/$copy") =~ /^# >>> \Q$source\E\n(.*?)^# <<< \Q$source\E\n/msg;
        is(scalar @held, 1, "$copy: one copy");
        ok(defined $held[0] && $held[0] eq $rule, "$copy: the copy is $source (tools/splice-private copies it)");
    }
};

my $own_user = getpwuid($>);
# A user the password database does not know: only the environment can
# name it.  Only root can become it.
my $unknown_uid = 54321;
$unknown_uid++ while defined getpwuid($unknown_uid);

# World-traversable scratch, so that the unknown user can work in it too.
my $scratch = File::Temp::tempdir('koz-privname-XXXXXX', TMPDIR => 1, CLEANUP => 1);
chmod 0755, $scratch;
my $show = spew("$scratch/show.pl", 'print "$ENV{KOZ_TEMP}\n";', 0644);

# The three copies, each with the file whose digest names its cache.
my %copies = (
    launcher => { command => [ koz(), $show ],                            program => koz() },
    boot     => { command => [ $^X, root() . '/script/koz.pl', $show ],  program => root() . '/script/koz.pl' },
    KOZ      => { command => [ $^X, '-I' . root() . '/lib', '-MKOZ', $show ], program => $show },
);

sub sha1_of {
    my ($file) = @_;
    my ($sum) = split ' ', `sha1sum '$file'`;
    return $sum;
}

# Runs COMMAND as UID with exactly the environment ENV; returns status,
# output and errors.
sub run_as {
    my ($uid, $env, @command) = @_;
    my $io = File::Temp::tempdir(CLEANUP => 1);
    chmod 0777, $io;
    my $pid = fork // die "fork: $!";
    if (!$pid) {
        open STDIN, '<', '/dev/null';
        open STDOUT, '>', "$io/out";
        open STDERR, '>', "$io/err";
        %ENV = (PATH => '/usr/bin:/bin', %$env);
        if ($uid != $>) {
            POSIX::setgid(65534);
            POSIX::setuid($uid) or POSIX::_exit(126);
        }
        { no warnings 'exec'; exec { $command[0] } @command; }
        POSIX::_exit(127);
    }
    waitpid $pid, 0;
    return { status => $? >> 8, out => slurp("$io/out"), err => slurp("$io/err") };
}

sub fresh_dir {
    my ($mode) = @_;
    my $dir = File::Temp::tempdir('base-XXXXXX', DIR => $scratch);
    chmod $mode, $dir;
    return $dir;
}

# A folder whose name holds a line break, and one on a file system mounted
# read-only (which root's permissions do not get past).
my $line_break = "$scratch/a\nb";
mkdir $line_break, 0777 or die $!;
my $read_only = "$scratch/read-only";
mkdir $read_only, 0777 or die $!;
my $mounted = $> == 0 && system('mount', '-t', 'tmpfs', '-o', 'ro,mode=0777', 'koz-read-only', $read_only) == 0;
END { local $?; system('umount', $read_only) if $mounted }

my @cases = (
    # label, as the unknown user, environment (BASE is replaced), per-user directory
    [ 'the password database comes first', 0,
      { TMPDIR => 'BASE', USER => 'someone', USERNAME => 'other' }, "koz-$own_user" ],
    [ 'then USER', 1,
      { TMPDIR => 'BASE', USER => 'a.b c', USERNAME => 'other' }, 'koz-a_b_c' ],
    [ 'then USERNAME', 1,
      { TMPDIR => 'BASE', USERNAME => "caf\xc3\xa9-1" }, 'koz-caf___1' ],
    [ 'an empty USER counts as unset', 1,
      { TMPDIR => 'BASE', USER => '', USERNAME => 'u_2' }, 'koz-u_2' ],
    [ 'neither: SYSTEM', 1,
      { TMPDIR => 'BASE' }, 'koz-SYSTEM' ],
    [ 'TEMP when TMPDIR is missing', 0,
      { TMPDIR => 'BASE/none', TEMP => 'BASE' }, "koz-$own_user" ],
    [ 'TMP when TMPDIR is a file', 0,
      { TMPDIR => "$show", TMP => 'BASE' }, "koz-$own_user" ],
    [ 'TEMP when TMPDIR holds a line break', 0,
      { TMPDIR => $line_break, TEMP => 'BASE' }, "koz-$own_user" ],
    [ 'TEMP when TMPDIR is on a read-only file system, even for root', 0,
      { TMPDIR => $read_only, TEMP => 'BASE' }, "koz-$own_user" ],
);
for my $case (@cases) {
    my ($label, $unknown, $env, $user_dir) = @$case;
    subtest $label => sub {
        plan skip_all => 'only root can run as a user without a name' if $unknown and $> != 0;
        plan skip_all => 'only root can mount a read-only file system'
            if $env->{TMPDIR} eq $read_only and !$mounted;
        my $uid = $unknown ? $unknown_uid : $>;
        my %seen;
        for my $copy (sort keys %copies) {
            my $base = fresh_dir(01777);
            my %env = map { my $v = $env->{$_}; $v =~ s/^BASE/$base/; ($_ => $v) } keys %$env;
            my $r = run_as($uid, \%env, @{ $copies{$copy}{command} });
            is($r->{status}, 0, "$copy: status") or diag $r->{err};
            my $expected = "$base/$user_dir/cache-" . sha1_of($copies{$copy}{program});
            is($r->{out}, "$expected\n", "$copy: directory");
            (my $relative = $r->{out}) =~ s{\A\Q$base\E/([^/]*)/.*\z}{$1}s;
            $seen{$copy} = $relative;
        }
        is(scalar(keys %{ { reverse %seen } }), 1, 'all three name the same per-user directory')
            or diag explain \%seen;
    };
}

# Group or other access to the per-user directory is refused alike; each
# copy then works in a fresh per-user directory of its own, says so in one
# line and leaves nothing behind.
my @refused = (
    [ 'readable by others', sub { mkdir $_[0], 0700; chmod 0755, $_[0] }, qr/mode 0755/ ],
    [ 'a symbolic link', sub { mkdir "$_[0]-x", 0700; symlink "$_[0]-x", $_[0] }, qr/symbolic link/ ],
);
for my $case (@refused) {
    my ($label, $prepare, $problem) = @$case;
    subtest "per-user directory $label" => sub {
        for my $copy (sort keys %copies) {
            my $base = fresh_dir(0700);
            my $user_dir = "$base/koz-$own_user";
            $prepare->($user_dir);
            my $r = run_as($>, { TMPDIR => $base }, @{ $copies{$copy}{command} });
            is($r->{status}, 0, "$copy: status") or diag $r->{err};
            like($r->{out}, qr{\A\Q$user_dir\E\.[A-Za-z0-9]{6}/temp-[0-9]+\n\z}, "$copy: a fresh directory");
            like($r->{err}, qr{\A[^\n]*'?\Q$user_dir\E'? [^\n]*$problem[^\n]*\n\z}, "$copy: one line names the refused one");
            is_deeply([ grep { !/-x\z/ } glob("$base/*") ], [ $user_dir ], "$copy: nothing left behind");
        }
    };
}

# In a base where other users can rename what lies there (writable by
# all, no sticky bit), a path through the per-user directory's name would
# be theirs to redirect between any check and any use: each copy hands on
# a path through the descriptor it holds on the per-user directory that it
# checked, which leads to the same cache directory as the name did.
subtest 'a base open to renames is reached through a held descriptor' => sub {
    my $where = spew("$scratch/where.pl", 'use Cwd (); print "$ENV{KOZ_TEMP}\n", Cwd::abs_path($ENV{KOZ_TEMP}), "\n";', 0644);
    for my $copy (sort keys %copies) {
        my $base = fresh_dir(0777);
        my @command = @{ $copies{$copy}{command} };
        $command[-1] = $where;
        my $r = run_as($>, { TMPDIR => $base }, @command);
        is($r->{status}, 0, "$copy: status") or diag $r->{err};
        my ($handed, $real) = split /\n/, $r->{out};
        like($handed // '', qr{\A/proc/self/fd/\d+/cache-[0-9a-f]{40}\z}, "$copy: the path leads through a descriptor");
        like($real // '', qr{\A\Q$base\E/koz-\Q$own_user\E/cache-[0-9a-f]{40}\z}, "$copy: to the per-user directory");
    }
};

# koz --cache and --cache-clean refuse a per-user folder that is not
# private, whatever stands in its place, and touch nothing there; in a base
# open to renames they work through the folder they checked.
subtest 'the cache commands and the per-user folder' => sub {
    my @cases = (
        [ 'a symbolic link to a folder of the user', sub { mkdir "$_[0]-x", 0700; mkdir "$_[0]-x/cache-a", 0700; symlink "$_[0]-x", $_[0] },
          qr/is a symbolic link/ ],
        [ 'a folder of another user', sub { mkdir $_[0], 0700; mkdir "$_[0]/cache-a", 0700; chown 65534, 65534, $_[0] },
          qr/is not owned by the current user/ ],
        [ 'open to others', sub { mkdir $_[0], 0700; mkdir "$_[0]/cache-a", 0700; chmod 0777, $_[0] },
          qr/is open to group or others \(mode 0777\)/ ],
    );
    for my $case (@cases) {
        my ($label, $prepare, $problem) = @$case;
        next if $label =~ /another user/ and $> != 0;
        my $base = fresh_dir(0777);
        my $user_dir = "$base/koz-$own_user";
        $prepare->($user_dir);
        utime 0, 0, glob("$user_dir*/cache-a");
        for my $command ('--cache', '--cache-clean') {
            my $r = run_as($>, { TMPDIR => $base }, koz(), $command, $command eq '--cache' ? () : 0);
            isnt($r->{status}, 0, "$label: $command fails");
            # The launcher passes it over with a warning of its own.
            like($r->{err}, qr{^KOZ: the per-user folder \Q$user_dir\E $problem; it is not used\n\z}m, "$label: $command says why");
        }
        ok(-d (glob("$user_dir*/cache-a"))[0], "$label: nothing removed");
    }
    my $base = fresh_dir(0777);
    my $r = run_as($>, { TMPDIR => $base }, koz(), '--version');
    mkdir "$base/koz-$own_user/cache-" . ('0' x 40), 0700;
    utime 0, 0, "$base/koz-$own_user/cache-" . ('0' x 40);
    $r = run_as($>, { TMPDIR => $base }, koz(), '--cache');
    is($r->{status}, 0, 'open base: --cache works') or diag $r->{err};
    like($r->{out}, qr{\A\Q$base\E/koz-\Q$own_user\E: 2 cache folders}, 'open base: and names the folder itself');
    $r = run_as($>, { TMPDIR => $base }, koz(), '--cache-clean');
    is($r->{status}, 0, 'open base: --cache-clean works') or diag $r->{err};
    like($r->{out}, qr{^removed cache-0{40} \(not used since}m, 'open base: and removes what it should');
    ok(!-e "$base/koz-$own_user/cache-" . ('0' x 40), 'open base: it is gone');
};

done_testing;
