# A temporary folder without room left: the files that a program's start
# writes into its cache folder (the interpreter library, the host, the
# carried C library, the extension libraries of koz's own modules) cannot
# be written, and the start goes on from memory files instead.  koz --cache
# and koz --cache-clean are how a user makes room, so they above all must
# work on a full disk.  Run as root in a mount namespace of its own, with a
# small tmpfs as TMPDIR that the test fills up.
use strict;
use warnings;
use FindBin;
use lib "$FindBin::Bin/../lib";
use Test::More;
use KOZTest qw(koz scratch run spew slurp pack_app write_packed read_payload);

BAIL_OUT('build/koz is missing: run make build') unless -x koz();
plan skip_all => 'mounting needs root and unshare'
    unless $> == 0 and system('unshare --mount true 2>/dev/null') == 0;

my $dir = scratch();
chmod 0755, $dir;
my $full = "$dir/full";
mkdir $full;

# A program of its own for the cache that is there before the disk fills.
my $other = pack_app("$dir/other", [ 'script/main.pl' => 'print "other ran\n";' ]);
# And one whose first start comes on the full disk, with a module of its
# own and an extension library of koz's.
# It also lists the descriptors that a program it starts is given: none of
# the memory files.
my $fresh = pack_app("$dir/fresh", [ 'script/main.pl' => 'use Mine; use List::Util qw(sum); print "fresh ran: ", sum(1, Mine::two()), "\n"; $| = 1; system q(sh -c \'echo memory files: $(ls -l /proc/$$/fd | grep -c memfd:)\');',
                                      'lib/Mine.pm' => "package Mine; sub two { 2 } 1;\n" ]);

# The same program, run on the machine's C library, as one whose modules
# come from the machine's Perl runs.
sub with_machine_libc {
    my ($from, $to) = @_;
    my $koz = read_payload($from);
    my $marker = '__ENV_KOZ_' . 'LIBC__';
    $koz->{loader} =~ s{\Q$marker\E((?:KOZ_LIBC=\S*)? +)}{$marker . 'KOZ_LIBC=machine' . (' ' x (length($1) - 16))}e
        or die "the loader has no LIBC field\n";
    return write_packed($to, loader => $koz->{loader}, records => $koz->{records}, archive => $koz->{archive});
}
my $machine_koz = with_machine_libc(koz(), "$dir/koz-machine");

# In a namespace of its own: a tmpfs as TMPDIR, the other program's cache
# made there and dated a week back, the copies that programs share taken
# away (so that nothing is had by a link), the rest of the tmpfs filled;
# then the commands given, each as "=== COMMAND" and its status.
sub on_full_disk {
    my (@commands) = @_;
    my $script = 'mount -t tmpfs -o size=24m koz-full "$1" || exit 99; '
               . '"$2" >/dev/null || exit 98; '
               . 'touch -d "7 days ago" "$1"/koz-*/cache-*; rm -rf "$1"/koz-*/shared; '
               . 'dd if=/dev/zero of="$1/fill" bs=1M 2>/dev/null; '
               . 'test "$(df -P "$1" | awk "NR == 2 { print \$4 }")" = 0 || exit 97; '
               . 'shift 2; for c in "$@"; do echo "=== $c"; echo "=== $c" >&2; $c; echo "status $?"; done; '
               . 'echo "=== after"; ls "$TMPDIR"/koz-*';
    my $r = run([ 'unshare', '--mount', '--propagation', 'private', 'sh', '-c', $script,
                  'sh', $full, $other, @commands ], env => { TMPDIR => $full });
    die "mounting the tmpfs failed\n$r->{err}" if $r->{status} == 99;
    die "the other program did not run\n$r->{err}" if $r->{status} == 98;
    die "the tmpfs was not full\n$r->{err}" if $r->{status} == 97;
    my (%out, %err);
    @out{ map { s/\n.*//sr } split /^=== /m, $r->{out} } = map { s/\A[^\n]*\n//r } split /^=== /m, $r->{out};
    @err{ map { s/\n.*//sr } split /^=== /m, $r->{err} } = map { s/\A[^\n]*\n//r } split /^=== /m, $r->{err};
    return (\%out, \%err);
}

my $user = getpwuid($>) =~ s/[^A-Za-z0-9]/_/gr;
my $folders = qr/\Q$full\E\/koz-\Q$user\E: 2 cache folders, [\d.]+ MB; shared copies [\d.]+ MB\n/;
my $cache = qr/cache-[0-9a-f]{40}/;
for my $case ([ 'on the carried C library', koz() ], [ "on the machine's C library", $machine_koz ]) {
    my ($label, $koz) = @$case;
    subtest $label => sub {
        my ($out, $err) = on_full_disk("$koz --cache", "$koz --cache-clean 0");
        my ($show, $clean) = ($out->{"$koz --cache"}, $out->{"$koz --cache-clean 0"});
        is($err->{"$koz --cache"}, '', 'koz --cache says nothing on standard error');
        like($show, qr/\A$folders(?:$cache +[\d.]+ MB  [-\d: ]+  .*\n){2}status 0\n\z/,
             'koz --cache lists both cache folders');
        like($show, qr/^$cache +[\d.]+ MB  [-\d: ]+  \Q$other\E\n/m, "the other program's among them");
        is($err->{"$koz --cache-clean 0"}, '', 'koz --cache-clean says nothing on standard error');
        like($clean, qr/^removed ($cache) \(not used since [-\d: ]+\), [\d.]+ MB\n/m,
             "koz --cache-clean removes the other program's cache folder");
        # Its own, made within the second, is kept: in use, if it was
        # made long enough ago to be a candidate at all.
        is(scalar(() = $clean =~ /^removed $cache /mg), 1, 'and no other');
        like($clean, qr/\nremoved 1 cache folder, freed [\d.]+ MB\nstatus 0\n\z/, 'sums up');
        my ($gone) = $clean =~ /^removed ($cache) /m;
        my @left = grep { /^cache-/ } split /\n/, $out->{after};
        is(scalar @left, 1, 'one cache folder is left');
        isnt($left[0], $gone, 'and it is not the one removed');
    };
}

subtest 'a packed program starts on a full disk' => sub {
    my ($out, $err) = on_full_disk($other, $fresh);
    is($out->{$other}, "other ran\nstatus 0\n", 'one whose cache is there');
    is($err->{$other}, '', 'without a word');
    is($out->{$fresh}, "fresh ran: 3\nmemory files: 0\nstatus 0\n", 'one whose first start it is, and its child gets no memory file');
    is($err->{$fresh}, '', 'without a word');
};

# A kernel without memory files (before 3.17): the start cannot go on, and
# one line names the file that did not fit, and why nothing stood in.
subtest 'no memory files either' => sub {
    my $strace = (grep { -x "$_/strace" } split /:/, $ENV{PATH})[0];
    plan skip_all => 'strace is not installed (tools/install-deps installs it)' unless $strace;
    my $command = "$strace/strace -f -qq -o /dev/null -e trace=memfd_create -e inject=memfd_create:error=ENOSYS "
                . koz() . ' --cache';
    my ($out, $err) = on_full_disk($command);
    is($out->{$command}, "status 2\n", 'status 2, nothing printed');
    my $line = qr{\A\S*koz: error writing '\Q$full\E/koz-[^/]+/cache-[0-9a-f]{40}/[^']+': No space left on device}
             . qr{ \(and no memory file can stand in for it: Function not implemented\)\n\z};
    like($err->{$command}, qr/$line/,
         'one line names the file and both reasons');
};

done_testing;
