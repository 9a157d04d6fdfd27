# The launcher remembers the digest of a program file by the file's
# identity (device, inode, size, modification and change time) in the
# user's folder, and a start of the same identity takes the digest from
# there instead of reading the whole file.  Anything else is read in full.
use strict;
use warnings;
use FindBin;
use lib "$FindBin::Bin/../lib";
use Cwd ();
use Time::HiRes ();
use Digest::SHA ();
use Test::More;
use KOZTest qw(scratch run slurp spew pack_app);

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
    my @st = Time::HiRes::stat($app);
    like(slurp($record), qr/\AKOZID 1 $st[7] \d+ \d+ $digest 0 \Q${\ Cwd::realpath($app)}\E\n\z/,
         'with size, times, digest and path');
    is($checked, 'unset', 'no verified identity is passed on');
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
        like(slurp($record), qr/ $digest 0 /, 'with the digest read');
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

subtest 'an inherited KOZ_CHECKED is dropped' => sub {
    my ($temp, $checked) = start(env => { KOZ_CHECKED => join(':', (stat $app)[0, 1, 7], 1, 1) });
    is($checked, 'unset', 'the program does not see it');
};

done_testing;
