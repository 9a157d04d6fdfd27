# A TMPDIR on a file system mounted noexec (a common hardening) cannot hold
# the private folder: the host and the extension libraries are started and
# mapped from there.  The launcher, the boot script and KOZ pass it over
# for the next base folder that allows running programs, with one note
# that names the folder and its mount, and the program runs; where no base
# will do, one line says so.  Run as root in a mount namespace of its own,
# with a tmpfs mounted noexec.
use strict;
use warnings;
use FindBin;
use lib "$FindBin::Bin/../lib";
use Test::More;
use File::Copy ();
use File::Temp ();
use KOZTest qw(koz root scratch run spew pack_app);

BAIL_OUT('build/koz is missing: run make build') unless -x koz();
plan skip_all => 'mounting needs root and unshare'
    unless $> == 0 and system('unshare --mount true 2>/dev/null') == 0;

my $dir = scratch();
chmod 0755, $dir;
my $noexec = "$dir/noexec";
my $other = "$dir/other";
mkdir $_ for $noexec, $other;
my $app = pack_app("$dir/app", [ 'script/main.pl' => 'print "ran in $ENV{KOZ_TEMP}\n";' ]);
my $show = spew("$dir/show.pl", 'print "ran in $ENV{KOZ_TEMP}\n";');

# Runs SCRIPT (sh) in a mount namespace where $noexec is a tmpfs mounted
# noexec; $1 is that folder.
sub in_namespace {
    my ($script, %env) = @_;
    return run([ 'unshare', '--mount', '--propagation', 'private', 'sh', '-c',
                 'mount -t tmpfs -o noexec,size=64m koz-noexec "$1" || exit 99; shift; ' . $script,
                 'sh', $noexec ], env => \%env, dir => $dir);
}

my $note = qr/note: not using directory '\Q$noexec\E' \(its file system, mounted at '\Q$noexec\E', is mounted noexec: no program can run from it\); working in '\Q$other\E'\n/;
my @stages = (
    [ 'a packed program (the launcher)', [ $app ],                                   qr/\A\Q$app\E: / ],
    [ 'the boot script',                 [ $^X, root() . '/script/koz.pl', $show ],  qr/\AKOZ: / ],
    [ 'KOZ under perl',                  [ $^X, '-I' . root() . '/lib', '-MKOZ', $show ], qr/\AKOZ: / ],
);
for my $stage (@stages) {
    my ($label, $command, $who) = @$stage;
    subtest $label => sub {
        my $r = in_namespace(join(' ', map { "'$_'" } @$command), TMPDIR => $noexec, TEMP => $other);
        is($r->{status}, 0, 'runs') or diag $r->{err};
        like($r->{out}, qr/^ran in \Q$other\E\/koz-[^\/]+\/\S+$/m, 'in the next base folder');
        like($r->{err}, qr/$who$note\z/, 'with one note that names the folder and its mount');
    };
}

# Every stage applies the rule, and a start may pass through several (the
# launcher, the boot script, KOZ, the cache commands): the note is given
# once per start, by the first stage that passes the folder over.
subtest 'one note per start' => sub {
    my @starts = (
        [ 'a packed program',                   $app ],
        [ 'a packed program, cleaning',         "KOZ_GLOBAL_CLEAN=1 '$app'" ],
        [ 'a script run by koz',                "'" . koz() . "' '$show'" ],
        [ 'koz --cache',                        "'" . koz() . "' --cache" ],
        [ 'koz --cache-clean',                  "'" . koz() . "' --cache-clean" ],
    );
    for my $start (@starts) {
        my ($label, $command) = @$start;
        my $r = in_namespace($command, TMPDIR => $noexec, TEMP => $other);
        is($r->{status}, 0, "$label: runs") or diag $r->{err};
        my $notes = () = $r->{err} =~ /note: not using directory/g;
        is($notes, 1, "$label: the note once") or diag $r->{err};
    }
};

subtest 'no base folder allows running programs' => sub {
    # The namespace's /tmp is noexec too, and "." (the noexec folder) as
    # well; the program lies outside /tmp, on a file system that runs it.
    my $outside = File::Temp::tempdir('koz-noexec-XXXXXX', DIR => '/var/tmp', CLEANUP => 1);
    my $prog = "$outside/app";
    File::Copy::copy($app, $prog) or die "copy: $!";
    chmod 0755, $prog;
    my $r = run([ 'unshare', '--mount', '--propagation', 'private', 'sh', '-c',
                  'mount -t tmpfs -o noexec,size=64m koz-noexec "$1" && cd "$1"'
                  . ' && mount -t tmpfs -o noexec,size=1m koz-noexec-tmp /tmp && "$2"',
                  'sh', $noexec, $prog ], env => { TMPDIR => $noexec, TEMP => undef, TMP => undef });
    is($r->{status}, 2, 'status 2');
    # TMPDIR lay under /tmp, and is gone from sight: /tmp is named.
    is($r->{err}, "$prog: error choosing a directory for temporary files: '/tmp' is on a file system mounted noexec"
                . " at '/tmp', where no program can run, and none of TMPDIR, TEMP, TMP, /tmp and . is another"
                . " writable directory\n", 'one line that says so');
    is($r->{out}, '', 'and the program did not run');
};

done_testing;
