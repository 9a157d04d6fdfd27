# The core promise: on a machine without Perl the loader runs scripts, packs
# archives, and what it packs runs, extension modules included.
use strict;
use warnings;
use FindBin;
use lib "$FindBin::Bin/../lib";
use Test::More;
use Digest::MD5 ();
use KOZTest qw(root koz scratch run make_zip slurp spew);

BAIL_OUT('build/koz is missing: run make build') unless -x koz();
plan skip_all => 'the sandbox needs root' if $>;

my $dir = scratch();
my $sandbox = root() . '/tools/without-perl';
sub in_sandbox { my ($cmd, %opt) = @_; run([ $sandbox, @$cmd ], %opt) }

subtest 'the sandbox hides Perl' => sub {
    my $r = in_sandbox([ 'sh', '-c', 'perl -e 1; echo "perl=$?"; for d in /usr/share/perl /usr/lib/x86_64-linux-gnu/perl-base; do ls "$d" | wc -l; done' ]);
    is($r->{status}, 0, 'sandbox starts') or diag $r->{err};
    like($r->{out}, qr/^perl=(?!0\n)\d+$/m, 'perl cannot run');
    like($r->{out}, qr/\Aperl=\d+\n0\n0\n\z/, 'library directories are empty');
    $r = in_sandbox([ 'sh', '-c', 'test -e /usr/share/perl/5.36/Carp.pm || test -e /usr/lib/x86_64-linux-gnu/perl-base/Carp.pm' ]);
    isnt($r->{status}, 0, 'Carp cannot be found');
};

subtest 'the loader runs scripts and prints its usage' => sub {
    spew("$dir/script.pl", <<'EOF');
use strict;
use Carp ();
use List::Util qw(max);
print join('|', @ARGV), "\n$0\n", max(3, 9, 4), "\n";
exit 5;
EOF
    my $r = in_sandbox([ koz(), "$dir/script.pl", 'a b', '' ]);
    is($r->{out}, "a b|\n$dir/script.pl\n9\n", 'script ran with its arguments') or diag $r->{err};
    is($r->{status}, 5, 'exit status');

    $r = in_sandbox([ koz() ]);
    like($r->{err}, qr/\AUsage: \Q@{[ koz() ]}\E \[ -Alib\.koz \]/, 'usage text');
};

subtest 'packed applications run, extension modules from the archive included' => sub {
    my @members = ('script/main.pl' => <<'EOF');
use POSIX ();
use List::Util qw(sum);
use Digest::MD5 qw(md5_hex);
use Storable qw(freeze thaw);
use Compress::Zlib ();
use Time::HiRes ();
print join('|', map { "[$_]" } @ARGV), "\n$0\n";
print 'floor ', POSIX::floor(7.9), "\n";
print 'sum ', sum(1 .. 10), "\n";
print 'md5 ', md5_hex('koz'), "\n";
print 'storable ', thaw(freeze([ 42 ]))->[0], "\n";
print 'zlib ', Compress::Zlib::uncompress(Compress::Zlib::compress('round trip')), "\n";
print 'hires ', (Time::HiRes::time() > 1e9 ? 'ok' : 'bad'), "\n";
exit 6;
EOF
    # What the bundle does not carry travels in the archive: the modules
    # that POSIX and Digest::MD5 load, with their shared libraries.
    my %carried = map { (split m{/}, $_->[0], 2)[1] => 1 } @{ KOZTest::read_payload(koz())->{records} };
    my $listing = `$^X -e 'my %before = %INC; require POSIX; require Digest::MD5;
                           print "\$_=\$INC{\$_}\n" for grep { !\$before{\$_} } sort keys %INC'`;
    for my $line (split /\n/, $listing) {
        my ($pm, $path) = split /=/, $line, 2;
        next if $carried{$pm};
        push @members, "lib/$pm" => slurp($path);
        (my $auto = $pm) =~ s/\.pm\z//;
        my ($base) = $auto =~ m{(\w+)\z};
        my ($so) = grep { -f } map { "$_/auto/$auto/$base.so" } @INC;
        push @members, "lib/auto/$auto/$base.so" => slurp($so) if $so;
    }
    make_zip(@members)->writeToFileNamed("$dir/app.koz");

    my $r = in_sandbox([ koz(), '-q', '-B', "-O$dir/app", "$dir/app.koz" ]);
    is($r->{status}, 0, 'packed inside the sandbox') or diag $r->{err};

    $r = in_sandbox([ "$dir/app", 'x y', '', '=z' ]);
    is($r->{status}, 6, 'exit status') or diag $r->{err};
    is($r->{out}, join("\n",
        '[x y]|[]|[=z]', "$dir/app", 'floor 7', 'sum 55',
        'md5 ' . Digest::MD5::md5_hex('koz'), 'storable 42', 'zlib round trip', 'hires ok', ''),
       'arguments, program name and every module');

    $r = in_sandbox([ "$dir/app" ], env => { KOZ_GLOBAL_CLEAN => 1 });
    is($r->{status}, 6, 'runs in cleaning mode too') or diag $r->{err};
};

done_testing;
