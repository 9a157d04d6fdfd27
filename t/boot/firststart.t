# The first start in an empty cache: the host writes the program's files
# itself (the extracted tree with a data file, a shared library under its
# own name, the main script's copy) and the program then starts as a warm
# start does, without the boot script.  Fifty first starts at once each find
# a whole tree; a damaged member leaves the start to the boot script, which
# refuses it, and nothing half written behind.
use strict;
use warnings;
use FindBin;
use lib "$FindBin::Bin/../lib";
use Test::More;
use File::Find ();
use POSIX ();
use KOZTest qw(koz scratch run pack_app slurp spew installed_extension);

BAIL_OUT('build/koz is missing: run make build') unless -x koz();

my $dir = scratch();
my $user = getpwuid($>);
my $table = join '', map { "row $_ of the table\n" } 1 .. 3000;
my $main = <<'EOF';
open(my $fh, '<', "$ENV{KOZ_TEMP}/inc/data/table.txt") or die "table: $!\n";
my @rows = <$fh>;
open(my $lib, '<', "$ENV{KOZ_TEMP}/libfirst.so") or die "library: $!\n";
my $library = <$lib>;
require Deep::Module;
print "rows ", scalar(@rows), " library $library ", Deep::Module::hello(), "\n";
print "start by ", (defined &__koz_pl::_compile_later ? 'the host' : 'the boot script'), "\n";
EOF
my @members = (
    'script/main.pl'      => $main,
    'data/table.txt'      => $table,
    'lib/Deep/Module.pm'  => "package Deep::Module;\nsub hello { 'deep' }\n1;\n",
    'shlib/libfirst.so'   => 'first',
    'empty/'              => '',
);
my $app = pack_app("$dir/app", \@members);
my $expected = "rows 3000 library first deep\n";

# What of the cache folder is left over: locks and partial names.
sub leftovers {
    my ($top) = @_;
    my @left;
    File::Find::find({ no_chdir => 1, wanted => sub { push @left, $_ if /\.lock\z|partial/ } }, $top) if -d $top;
    return \@left;
}

subtest 'the first start writes what the program reads and starts as a warm start does' => sub {
    my $base = "$dir/single";
    mkdir $base, 0700;
    my $r = run([ $app ], env => { TMPDIR => $base });
    is($r->{status}, 0, 'runs') or diag $r->{err};
    is($r->{err}, '', 'says nothing');
    is($r->{out}, "${expected}start by the host\n", 'reads its data file and shared library, served by the host');
    my ($cache) = glob("$base/koz-$user/cache-*");
    is(slurp("$cache/inc/data/table.txt"), $table, 'the data file in the tree');
    ok(-d "$cache/inc/empty", 'an empty folder of the archive');
    is((stat "$cache/inc/data/table.txt")[2] & 07777, 0644, 'a member file with mode 0644');
    is((stat "$cache/inc/data")[2] & 07777, 0700, 'a folder with mode 0700');
    ok(!-e "$cache/inc/shlib/libfirst.so", 'a shared library is not copied into the tree');
    is_deeply(leftovers("$base/koz-$user"), [], 'no lock or partial name left');

    my $again = run([ $app ], env => { TMPDIR => $base });
    is($again->{out}, "${expected}start by the host\n", 'the second start is the same');

    # A cleaner of old temporary files took the tree away.
    system('rm', '-rf', "$cache/inc") == 0 or die;
    my $restored = run([ $app ], env => { TMPDIR => $base });
    is($restored->{out}, "${expected}start by the host\n", 'a tree that is gone is written again');
    is(slurp("$cache/inc/data/table.txt"), $table, 'whole');
};

subtest 'fifty first starts at once' => sub {
    my $base = "$dir/fifty";
    mkdir $base, 0700;
    my %started;
    for my $i (1 .. 50) {
        my $pid = fork // die "fork: $!";
        if (!$pid) {
            delete $ENV{$_} for grep { /^(?:KOZ_|PERL5)/ } keys %ENV;
            $ENV{TMPDIR} = $base;
            open STDOUT, '>', "$base/out$i";
            open STDERR, '>', "$base/err$i";
            { no warnings 'exec'; exec { $app } $app; }
            POSIX::_exit(127);
        }
        $started{$pid} = $i;
    }
    my @failed;
    while ((my $pid = wait) > 0) {
        my $i = $started{$pid};
        my ($out, $err) = (slurp("$base/out$i"), slurp("$base/err$i"));
        push @failed, "start $i: status $?, out '$out', err '$err'"
            if $? or $err ne '' or $out !~ /\A\Q$expected\E/;
    }
    is_deeply(\@failed, [], 'every start read the whole tree and ran');
    my ($cache, @more) = glob("$base/koz-$user/cache-*");
    is(scalar @more, 0, 'one cache folder');
    is(slurp("$cache/inc/data/table.txt"), $table, 'the tree is whole');
    is_deeply(leftovers("$base/koz-$user"), [], 'no lock or partial name left');
};

subtest 'a damaged member of the tree' => sub {
    my $bytes = slurp($app);
    # A byte in the middle of the table's compressed data.
    my $at = index($bytes, "data/table.txt");
    substr($bytes, $at + 40, 1) = chr(ord(substr($bytes, $at + 40, 1)) ^ 0x55);
    my $damaged = "$dir/damaged";
    spew($damaged, $bytes);
    chmod 0755, $damaged;
    my $base = "$dir/damaged-cache";
    mkdir $base, 0700;
    for my $start ('first', 'second') {
        my $r = run([ $damaged ], env => { TMPDIR => $base });
        isnt($r->{status}, 0, "$start start: failure status");
        is($r->{signal}, 0, "$start start: no crash");
        like($r->{err}, qr/\A[^\n]*data\/table\.txt[^\n]*\n\z/, "$start start: one line that names the member")
            or diag $r->{err};
        is($r->{out}, '', "$start start: the application did not run");
    }
    ok(!glob("$base/koz-$user/cache-*/inc"), 'no tree');
    is_deeply(leftovers("$base/koz-$user"), [], 'no lock or partial name left');
};

# An extension library of the archive is written into the tree when the
# program first loads it, by XSLoader or by DynaLoader, and checked as it
# is; one that the program never loads is never written.
subtest 'extension libraries are written as they are loaded' => sub {
    my %md5 = installed_extension('Digest::MD5', 'lib/');
    my %base64 = installed_extension('MIME::Base64', 'lib/');
    my $so = 'lib/auto/Digest/MD5/MD5.so';
    my $by_dynaloader = "package Digest::MD5;\nrequire DynaLoader;\nour \@ISA = ('DynaLoader');\n"
                      . "bootstrap Digest::MD5;\n1;\n";
    my $use = "require Digest::MD5;\nprint Digest::MD5::md5_hex('koz'), qq(\\n);\n";
    my @cases = (
        [ 'by XSLoader',   \%md5 ],
        [ 'by DynaLoader', { %md5, 'lib/Digest/MD5.pm' => $by_dynaloader } ],
    );
    my $i = 0;
    for my $case (@cases) {
        my ($label, $members) = @$case;
        my $app = pack_app("$dir/ext" . ++$i, [ 'script/main.pl' => $use, %$members, %base64 ]);
        my $base = "$dir/ext-cache$i";
        mkdir $base, 0700;
        my $r = run([ $app ], env => { TMPDIR => $base });
        is($r->{out}, "68c7e89dd0cbf3fa7bac7ac6a433c5ee\n", "$label: the library loads on the first start")
            or diag $r->{err};
        my ($cache) = glob("$base/koz-$user/cache-*");
        is(slurp("$cache/inc/$so"), $members->{$so}, "$label: written into the tree whole");
        ok(!-e "$cache/inc/lib/auto/MIME/Base64/Base64.so", "$label: a library never loaded is not written");
        is(run([ $app ], env => { TMPDIR => $base })->{out}, $r->{out}, "$label: the second start loads it too");
    }

    my $app = pack_app("$dir/ext-damaged", [ 'script/main.pl' => $use, %md5 ]);
    my $bytes = slurp($app);
    my $at = index($bytes, "MD5.so") + 6 + 200;
    substr($bytes, $at, 1) = chr(ord(substr($bytes, $at, 1)) ^ 0x55);
    spew("$dir/ext-damaged", $bytes);
    my $base = "$dir/ext-damaged-cache";
    mkdir $base, 0700;
    my $r = run([ "$dir/ext-damaged" ], env => { TMPDIR => $base });
    isnt($r->{status}, 0, 'a damaged library: failure status');
    like($r->{err}, qr/\AKOZ: \S+ is damaged: member "lib\/auto\/Digest\/MD5\/MD5\.so" does not match its CRC-32\n/,
         'a damaged library: refused by name as it is loaded') or diag $r->{err};
    is($r->{out}, '', 'a damaged library: nothing ran past it');
    my ($cache) = glob("$base/koz-$user/cache-*");
    ok(!-e "$cache/inc/$so", 'a damaged library: not in the tree');
    is_deeply(leftovers("$base/koz-$user"), [], 'a damaged library: no partial name left');
};

done_testing;
