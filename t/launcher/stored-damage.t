# Damage to the files the launcher carries never ends in a signal from the
# loader: a program whose stored C library or host was damaged says
# so in one line, and a copy in the cache damaged in place (same size) is put back
# by the next start.
use strict;
use warnings;
use FindBin;
use lib "$FindBin::Bin/../lib";
use Test::More;
use Cwd ();
use File::Temp ();
use KOZTest qw(koz run slurp spew);

BAIL_OUT('build/koz is missing: run make build') unless -x koz();

my $dir = File::Temp::tempdir('koz-stored-damage-XXXXXX', TMPDIR => 1, CLEANUP => 1);
my $script = spew("$dir/p.pl", qq(print "ran\\n";\n));
chomp(my $libc = `cc -print-file-name=libc.so.6`);
$libc = Cwd::realpath($libc);
plan skip_all => 'no libc.so.6 to find in the program' unless $libc && -f $libc;

# Each case: a stored file, where in it a byte is damaged, and the name
# the message gives it.  The host's bytes hold fields that every packing
# rewrites; damage anywhere else in them is found all the same.
my $host = "$FindBin::Bin/../../build/myldr/koz-host";
for my $case ([ 'C library', $libc, 100_000, 'libc.so.6' ],
              [ 'host', $host, 20_000, 'koz' ]) {
    my ($what, $file, $offset, $name) = @$case;
    subtest "a damaged stored $what is said to be damaged" => sub {
        my $bytes = slurp(koz());
        my $at = index($bytes, substr(slurp($file), $offset, 64));
        ok($at > 0, "the $what is found in the program") or return;
        substr($bytes, $at + 10, 1) ^= "\x01";
        my $damaged = spew("$dir/damaged", $bytes, 0755);
        my $r = run([ $damaged, $script ], env => { TMPDIR => File::Temp::tempdir(DIR => $dir) });
        is($r->{signal}, 0, 'no signal');
        is($r->{status}, 2, 'status 2');
        is($r->{out}, '', 'nothing ran');
        like($r->{err}, qr/\A\S+: error starting '\Q$damaged\E': its stored copy of \Q$name\E is damaged [^\n]*\n\z/,
             'one line that says so');
    };
}

# Each case: a file of the cache folder, damaged in place by the same number
# of bytes.
for my $name ('koz', 'libc/libc.so.6') {
    subtest "$name damaged in place in the cache is put back" => sub {
        my $base = File::Temp::tempdir(DIR => $dir);
        my $first = run([ koz(), $script ], env => { TMPDIR => $base });
        is($first->{out}, "ran\n", 'a first start');
        my ($copy) = glob("$base/koz-*/cache-*/$name");
        ok($copy && -f $copy, 'the copy is there') or return;
        my $whole = slurp($copy);
        open(my $fh, '+<', $copy) or die $!;
        binmode $fh;
        seek $fh, 5000, 0;
        print $fh 'X' x 64;
        close $fh;
        isnt(slurp($copy), $whole, 'damaged');
        my $r = run([ koz(), $script ], env => { TMPDIR => $base });
        is($r->{signal}, 0, 'no signal');
        is($r->{out}, "ran\n", 'the next start runs') or diag $r->{err};
        ok(slurp($copy) eq $whole, 'the copy is whole again');
    };
}

done_testing();
