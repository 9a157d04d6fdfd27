# The launcher remembers the digest of a program file by the file's
# identity (device, inode, size, modification and change time) in the
# user's folder, and a start of the same identity takes the digest from
# there instead of reading the whole file.  Anything else is read in full,
# and its FILE records are checked: the host skips its own check only for
# the identity the launcher names in KOZ_CHECKED.
use strict;
use warnings;
use FindBin;
use lib "$FindBin::Bin/../lib";
use Cwd ();
use Time::HiRes ();
use Digest::SHA ();
use Test::More;
use KOZTest qw(scratch run slurp spew pack_app read_payload write_packed make_zip);

my $dir = scratch();
my $userdir = "$dir/koz-" . getpwuid($>);
my $app = pack_app("$dir/app", [
    'script/main.pl' => 'print "$ENV{KOZ_TEMP}\n", $ENV{KOZ_CHECKED} // "unset", "\n";',
]);
my $digest = Digest::SHA->new(1)->addfile($app)->hexdigest;

sub record_of {
    my ($file) = @_;
    my @st = stat $file or die "$file: $!";
    return "$userdir/id-$st[0]-$st[1]";
}

sub start {
    my $r = run([ $app ], @_);
    is($r->{status}, 0, 'runs') or diag $r->{err};
    my ($temp, $checked) = split /\n/, $r->{out};
    return ($temp // '', $checked // '');
}

# The kernel stamps changes with a clock of a few milliseconds; a file
# changed within the tick of its start is not remembered yet.
sub settle { select undef, undef, undef, 0.05 }

settle();
subtest 'a first start remembers the file' => sub {
    my ($temp, $checked) = start();
    is($temp, "$userdir/cache-$digest", 'the cache folder is named by the digest');
    my $record = record_of($app);
    ok(-f $record, 'the record is there');
    is((lstat $record)[2] & 07777, 0600, 'closed to others');
    my @st = stat $app;
    my ($times) = slurp($record) =~ /\AKOZID 2 [0-9a-f]{40} \d+ $st[7] (\d+ \d+) $digest 1 \Q${\ Cwd::realpath($app)}\E\n\z/;
    ok($times, 'with size, times, digest, records checked, and path') or diag slurp($record);
    is($checked, join(':', @st[0, 1, 7], split(' ', $times // '')),
       'the checked identity is passed on to the host');
};

subtest 'a later start takes the digest from the record' => sub {
    my $record = record_of($app);
    (my $text = slurp($record)) =~ s/ $digest / ${\ ('0' x 40)} /;
    spew($record, $text, 0600);
    my ($temp) = start();
    is($temp, "$userdir/cache-" . ('0' x 40), 'the remembered digest names the folder');
    is(slurp($record), $text, 'and the record is left as it is');
};

my @cases = (
    [ 'the file changed (its times)', sub { my $t = time + 100; utime $t, $t, $app or die } ],
    [ 'a damaged record', sub { spew(record_of($app), "KOZID 1 12 garbage\n", 0600) } ],
    [ 'a record that is a link', sub {
        my $record = record_of($app);
        my $elsewhere = "$dir/elsewhere-record";
        rename $record, $elsewhere or die $!;
        symlink $elsewhere, $record or die $!;
    } ],
);
for my $case (@cases) {
    my ($label, $prepare) = @$case;
    subtest $label => sub {
        # A record that names another digest shows which path was taken.
        my $record = record_of($app);
        unlink "$dir/elsewhere-record";
        (my $text = slurp($record)) =~ s/ [0-9a-f]{40} / ${\ ('1' x 40)} /;
        spew($record, $text, 0600);
        $prepare->();
        settle();
        my ($temp) = start();
        is($temp, "$userdir/cache-$digest", 'the file is read in full');
        ok(!-l $record && -f _, 'the record is written anew, as a file of its own');
        like(slurp($record), qr/ $digest 1 /, 'with the digest read, records checked');
        ok(!-e "$dir/elsewhere-record" || slurp("$dir/elsewhere-record") =~ / 1{40} /,
           'nothing is written through a link');
    };
}

subtest 'a cleaning run remembers nothing' => sub {
    my $other = pack_app("$dir/other", [ 'script/main.pl' => 'print "other\n";' ]);
    settle();
    my $r = run([ $other ], env => { KOZ_GLOBAL_CLEAN => 1 });
    is($r->{out}, "other\n", 'runs');
    ok(!-e record_of($other), 'no record');
};

subtest 'damaged FILE records are not taken as checked' => sub {
    my $payload = read_payload($app);
    my @records = @{ $payload->{records} };
    $records[-1] = [ $records[-1][0], $records[-1][1] . ' ' ];    # no longer its CRC-32
    my $bad = write_packed("$dir/bad", loader => $payload->{loader}, records => \@records,
                           archive => make_zip('script/main.pl' => 'print "ran\n";'));
    settle();
    my $r = run([ $bad ]);
    isnt($r->{status}, 0, 'the program is refused');
    like($r->{err}, qr/is damaged/, 'as damaged');
    like(slurp(record_of($bad)), qr/ [0-9a-f]{40} 0 /, 'the record says the records were not found sound');
};

subtest 'an inherited KOZ_CHECKED is dropped' => sub {
    # A folder of the user's own: no digest, nothing checked by the launcher.
    mkdir "$dir/own", 0700;
    my ($temp, $checked) = start(env => { KOZ_CHECKED => join(':', (stat $app)[0, 1, 7], 1, 1),
                                          KOZ_GLOBAL_TEMP => "$dir/own" });
    is($temp, "$dir/own", 'a start in a folder of its own');
    is($checked, 'unset', 'does not see it');
};

done_testing;
