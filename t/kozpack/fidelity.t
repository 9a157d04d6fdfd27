# A program packed by kozpack with no hint behaves, where no Perl is
# installed, as the same program does under perl: as a script that is also
# a module, through $0, when it starts itself again (by $0 and by name along
# PATH), in the environment its children get, and with the modules it was
# packed with even where a `use lib` folder of the build machine exists and
# has changed.  Each case runs the program under perl from one folder and
# packed from another; the folder names aside, output and status must be
# the same.
use strict;
use warnings;
use FindBin;
use lib "$FindBin::Bin/../lib";
use Test::More;
use File::Path ();
use KOZTest qw(root scratch run spew);

my $kozpack = root() . '/build/kozpack';
BAIL_OUT('build/kozpack is missing: run make build') unless -x $kozpack;
plan skip_all => 'the sandbox needs root' if $>;

my $dir = scratch();
my $sandbox = root() . '/tools/without-perl';
my $shared = "$dir/shared-lib";

my @cases = (
    {
        name => 'a script that is also a module',
        args => [ '--help' ],
        text => <<'PL',
use strict;
sub main {
    my @args = @_;
    print "usage: selfie [--help]\n" if grep { $_ eq '--help' } @args;
    return 0;
}
exit main(@ARGV) unless caller;
1;
PL
    },
    {
        name => '$0, and the program started again through it',
        text => <<'PL',
use strict;
if (@ARGV and $ARGV[0] eq 'child') {
    print "child: $0\n";
    exit 7;
}
print "parent: $0\n";
system($0, 'child');
print 'child ended with ', $? >> 8, "\n";
PL
    },
    {
        name => 'the program started again by its name along PATH',
        text => <<'PL',
use strict;
use File::Basename qw(basename);
if (@ARGV) { print "again with @ARGV\n"; exit 0 }
my $name = basename($0);
system($name, 'x', 'y') == 0 or die "cannot start $name: $?\n";
PL
    },
    {
        name => 'the environment a child gets',
        env  => { LD_LIBRARY_PATH => '/opt/user/lib', FROM_USER => 'kept' },
        text => <<'PL',
use strict;
system('sh', '-c', 'echo "PATH=$PATH"; echo "LD=${LD_LIBRARY_PATH-unset}"; echo "USER_VAR=$FROM_USER"');
PL
    },
    {
        name => 'a child gets no library path where the user had none',
        env  => { LD_LIBRARY_PATH => undef },
        text => <<'PL',
use strict;
system('sh', '-c', 'echo "LD=${LD_LIBRARY_PATH-unset}"');
PL
    },
    {
        name => 'a use lib folder that changes after packing',
        lib  => { 'Changing.pm' => "package Changing;\nsub value { 'as packed' }\n1;\n" },
        after => { 'Changing.pm' => "package Changing;\nsub value { 'changed on the machine' }\n1;\n" },
        text => <<"PL",
use strict;
use lib '$shared';
use Changing;
print Changing::value(), "\\n";
PL
    },
);

for my $i (0 .. $#cases) {
    my $c = $cases[$i];
    subtest $c->{name} => sub {
        File::Path::remove_tree($shared);
        mkdir $shared;
        spew("$shared/$_", $c->{lib}{$_}) for keys %{ $c->{lib} || {} };

        # The same name in two folders: the script for perl, the packed
        # program; each folder leads PATH for its own run.
        my ($perl_bin, $packed_bin) = ("$dir/perl$i", "$dir/packed$i");
        mkdir $_ for $perl_bin, $packed_bin;
        my $script = spew("$perl_bin/selfie", "#!$^X\n" . $c->{text});
        chmod 0755, $script;
        my $r = run([ $kozpack, '-q', '-o', "$packed_bin/selfie", $script ]);
        is($r->{status}, 0, 'packed') or return diag $r->{err};

        my $under_perl = run([ $^X, $script, @{ $c->{args} || [] } ],
                             env => { PATH => "$perl_bin:/usr/bin:/bin", %{ $c->{env} || {} } }, dir => '/');
        spew("$shared/$_", $c->{after}{$_}) for keys %{ $c->{after} || {} };
        (my $expected = $under_perl->{out}) =~ s/\Q$perl_bin\E/$packed_bin/g;
        ok(length $under_perl->{out}, 'the program prints something under perl') or diag $under_perl->{err};

        # A first start and a warm one.
        for my $start ('first', 'warm') {
            my $packed = run([ $sandbox, "$packed_bin/selfie", @{ $c->{args} || [] } ],
                             env => { PATH => "$packed_bin:/usr/bin:/bin", %{ $c->{env} || {} } }, dir => '/');
            is($packed->{out}, $expected, "$start start: the same output without Perl") or diag $packed->{err};
            is($packed->{status}, $under_perl->{status}, "$start start: the same status ($under_perl->{status})");
        }
    };
}

done_testing;
