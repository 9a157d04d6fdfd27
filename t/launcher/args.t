# What the application receives from the launcher: its arguments exactly as
# given (in the argument vector only, however many and however long), the
# interpreter's name; and what comes back: its exit status, unchanged.
use strict;
use warnings;
use FindBin;
use lib "$FindBin::Bin/../lib";
use Test::More;
use File::Temp ();
use Digest::MD5 ();
use POSIX ();
use KOZTest qw(koz run slurp spew);

BAIL_OUT('build/koz is missing: run make build') unless -x koz();

my $dir = File::Temp::tempdir('koz-launcher-XXXXXX', TMPDIR => 1, CLEANUP => 1);
my $show = spew("$dir/show.pl", <<'EOF');
print join('|', map { "[$_]" } @ARGV), "\n";
print "0=$0\n";
print "env=", join(',', sort grep { /^KOZ_ARGV?/ } keys %ENV), "\n";
print "x=$^X\n";
EOF

subtest 'arguments arrive intact' => sub {
    my @cases = (
        [ 'no arguments',        [] ],
        [ 'plain words',         [ 'a', 'b' ] ],
        [ 'empty arguments',     [ '', 'x', '' ] ],
        [ 'leading equals',      [ '=x', '==y', '=' ] ],
        [ 'blanks',              [ 'b c', ' lead', 'trail ', ' ' ] ],
        [ 'options and quotes',  [ '-e', '--', q{"'}, '*' ] ],
        [ 'line feed and bytes', [ "two\nlines", "\xe9t\xe9" ] ],
    );
    for my $case (@cases) {
        my ($label, $args) = @$case;
        my $r = run([ koz(), $show, @$args ]);
        is($r->{status}, 0, "$label: status") or diag $r->{err};
        my $expected = join('', join('|', map { "[$_]" } @$args), "\n",
                            "0=$show\n", "env=\n", "x=perl\n");
        is($r->{out}, $expected, "$label: \@ARGV, \$0, no copy in the environment, \$^X");
    }
};

subtest 'inherited argument variables do not leak into the arguments' => sub {
    my $r = run([ koz(), $show, 'new' ],
                env => { KOZ_ARGV_0 => 'other', KOZ_ARGV_2 => 'old', KOZ_ARGV_5 => 'stale',
                         KOZ_ARGC => '9' });
    is($r->{status}, 0, 'status') or diag $r->{err};
    is($r->{out}, "[new]\n0=$show\nenv=\nx=perl\n", 'arguments and $0 are this run\'s');
};

# Large argument lists, compared by count, total length and digest: each one
# must arrive whole, as it does for a plain interpreter given the same list.
my $digest = spew("$dir/digest.pl", <<'EOF');
use Digest::MD5 ();
print scalar(@ARGV), ' ', length(join '', @ARGV), ' ', Digest::MD5::md5_hex(join "\0", @ARGV), "\n";
EOF
subtest 'large argument lists arrive whole' => sub {
    my @cases = (
        [ '40,000 arguments',           [ map { "a$_" } 1 .. 40_000 ] ],
        [ '100,000 arguments',          [ map { "arg-$_" } 1 .. 100_000 ] ],
        [ '16 arguments of 100 KB',     [ map { chr(64 + $_) x 100_000 } 1 .. 16 ] ],
        [ 'one argument of 128 KB - 1', [ 'z' x (128 * 1024 - 1) ] ],
    );
    for my $case (@cases) {
        my ($label, $args) = @$case;
        my $reference = run([ $^X, $digest, @$args ]);
        is($reference->{status}, 0, "$label: the plain interpreter takes them")
            or diag $reference->{err};
        my $r = run([ koz(), $digest, @$args ]);
        is($r->{status}, 0, "$label: status") or diag substr($r->{err}, 0, 300);
        is($r->{out}, $reference->{out}, "$label: count, length and digest");
    }
};

# The longest command line the kernel accepts for the launcher, found by
# trying a stand-in program under a path of the same length with the same
# environment.  The host's environment is a little longer than the
# launcher's; the list must reach the application all the same.
subtest 'a command line at the kernel\'s limit arrives whole' => sub {
    my ($soft, $hard) = split ' ', `ulimit -Ss; ulimit -Hs`;
    plan skip_all => 'the stack limit cannot be raised here'
        if $soft eq 'unlimited' or ($hard ne 'unlimited' and $hard <= $soft);
    my $stand_in = File::Temp::tempdir('koz-launcher-XXXXXX', TMPDIR => 1, CLEANUP => 1);
    symlink '/bin/true', "$stand_in/koz" or die $!;
    my ($program_dir) = koz() =~ m{\A(.*)/koz\z} or die 'build/koz is not named koz';
    my %env = (PATH => '/usr/bin:/bin', TMPDIR => KOZTest::scratch());
    # Also reports the stack limit the application runs under.
    my $report = spew("$stand_in/report.pl", <<'EOF');
use Digest::MD5 ();
print scalar(@ARGV), ' ', length(join '', @ARGV), ' ', Digest::MD5::md5_hex(join "\0", @ARGV), "\n";
print `sh -c 'ulimit -Ss'`;
EOF
    my $list = sub {
        my ($bytes) = @_;
        return ($report, ('y' x 1000) x int($bytes / 1001), 'z' x ($bytes % 1001));
    };
    # Status of ./koz started in DIR with LIST, 99 when exec refused it.
    my $start = sub {
        my ($dir, @list) = @_;
        my $pid = fork // die "fork: $!";
        if (!$pid) {
            chdir $dir or POSIX::_exit(98);
            %ENV = %env;
            open STDOUT, '>', "$stand_in/out";
            open STDERR, '>', "$stand_in/err";
            { no warnings 'exec'; exec { './koz' } './koz', @list; }
            POSIX::_exit(99);
        }
        waitpid $pid, 0;
        return $? >> 8;
    };
    my ($low, $high) = (0, 8 * 1024 * 1024);
    while ($high - $low > 1) {
        my $middle = int(($low + $high) / 2);
        if ($start->($stand_in, $list->($middle)) == 0) { $low = $middle } else { $high = $middle }
    }
    cmp_ok($low, '<', 8 * 1024 * 1024 - 1, "the kernel's limit found: $low bytes of arguments");
    my @list = $list->($low);
    is($start->($program_dir, @list), 0, 'status') or diag slurp("$stand_in/err");
    shift @list;
    my $expected = scalar(@list) . ' ' . length(join '', @list) . ' '
                 . Digest::MD5::md5_hex(join "\0", @list) . "\n";
    is(slurp("$stand_in/out"), "$expected$soft\n",
       'count, length and digest; the stack limit as it was');
};

subtest 'exit statuses come back unchanged' => sub {
    my @cases = (
        [ 'exit 0',              'exit 0',                       0 ],
        [ 'exit 1',              'exit 1',                       1 ],
        [ 'exit 3',              'exit 3',                       3 ],
        [ 'exit 255',            'exit 255',                     255 ],
        [ 'falling off the end', '1',                            0 ],
        [ 'die',                 '$! = 0; die "boom\n"',         255 ],
        [ 'END sets $?',         'END { $? = 7 } 1',             7 ],
        [ 'exit from a sub',     'sub leave { exit 4 } leave()', 4 ],
    );
    for my $case (@cases) {
        my ($label, $code, $status) = @$case;
        my $script = spew("$dir/status.pl", "$code\n");
        my $r = run([ koz(), $script ]);
        is($r->{status}, $status, $label);
        is($r->{signal}, 0, "$label: no signal");
    }
};

done_testing;
