# make install and make uninstall: the installed tree works on its own
# once the checkout is out of reach, and uninstall removes exactly what
# install wrote.
use strict;
use warnings;
use FindBin;
use lib "$FindBin::Bin/../lib";
use File::Find ();
use File::Path ();
use File::Temp ();
use Test::More;
use KOZTest qw(root run slurp spew);

BAIL_OUT('build/koz is missing: run make build') unless -x root() . '/build/koz';

my $tmp = File::Temp::tempdir('install-XXXXXX', TMPDIR => 1, CLEANUP => 1);
my $prefix = '/opt/koz-test';
# Perl's site library under the prefix, where a CPAN module's make install
# puts its modules.
require Config;
(my $sitelib = $Config::Config{installsitelib}) =~ s{^\Q$Config::Config{siteprefixexp}\E/}{};

sub files_under {
    my ($dir) = @_;
    my @found;
    File::Find::find({ no_chdir => 1, wanted => sub {
        push @found, substr($File::Find::name, length($dir) + 1) if -f or -l;
    } }, $dir) if -d $dir;
    return sort @found;
}

sub make { run([ 'make', '-s', '-C', root(), @_ ]) }

# What was there before install stays after uninstall.
my $stage = "$tmp/stage";
my $root = "$stage$prefix";
spew("$_", "someone else's\n") for map { File::Path::make_path($_ =~ s{/[^/]+\z}{}r); $_ }
    "$root/bin/other", "$root/share/man/man1/other.1";
my @before = files_under($root);

my $r = make('install', "PREFIX=$prefix", "DESTDIR=$stage");
is($r->{status}, 0, 'make install succeeds') or diag $r->{out}, $r->{err};
like($r->{out}, qr/^installed \d+ files under \Q$root\E$/m, 'and says where it installed');

subtest 'the installed tree' => sub {
    for my $tool (qw(koz kozpack vistrel)) {
        ok(-f "$root/bin/$tool" && -x _, "bin/$tool is an executable");
    }
    ok(-f "$root/share/man/man1/$_.1", "manual page $_(1)") for qw(koz kozpack vistrel);
    ok(-f "$root/share/man/man3/$_.3pm", "manual page $_(3pm)") for qw(KOZ KOZ::Dist);
    ok(-f "$root/share/koz/lib/KOZ/Pack/Scan.pm", "kozpack's modules");
    ok(-f "$root/$sitelib/$_", "$_ in Perl's site library") for qw(KOZ.pm KOZ/Heavy.pm KOZ/Zip.pm);
    ok(!-e "$root/$sitelib/KOZ/Pack", "kozpack's own modules are not there");
    my $checkout = root();
    my @naming = grep { index(slurp("$root/$_"), $checkout) >= 0 } files_under($root);
    is("@naming", '', 'no installed file names the checkout it came from');
};

# The tree is moved, and the checkout hidden behind an empty mount.
my $moved = "$tmp/elsewhere";
mkdir $moved or die $!;
rename($root, "$moved/koz") or die "rename: $!";
my $installed = "$moved/koz";

SKIP: {
    skip 'hiding the checkout needs root and unshare', 3
        unless $> == 0 and system('unshare --mount true 2>/dev/null') == 0;
    my $work = "$tmp/work";
    mkdir $work or die $!;
    spew("$work/hello.pl", <<'PERL');
use JSON::PP;
print JSON::PP->new->canonical->encode({ hello => [@ARGV] }), "\n";
PERL
    my $hidden = sub {
        my ($script) = @_;
        return run([ 'unshare', '--mount', '--propagation', 'private', 'sh', '-ec',
                     'mount -t tmpfs tmpfs "$1"; cd "$2"; shift 2; eval "$@"',
                     'sh', root(), $work, $script ],
                   env => { PATH => "$installed/bin:$ENV{PATH}", INSTALLED => "$installed/$sitelib" });
    };
    my $r = $hidden->('test ! -e "$0/Makefile" || exit 9; kozpack -q -o hello hello.pl && ./hello a b');
    is($r->{status}, 0, 'the installed kozpack packs a program with the checkout out of reach')
        or diag $r->{err};
    is($r->{out}, qq({"hello":["a","b"]}\n), 'and the program runs');
    spew("$work/plain.pl", 'print "plain @ARGV\n";');
    $r = $hidden->('koz plain.pl x && koz --help | head -n 1');
    like($r->{out}, qr/\Aplain x\nUsage: /, 'the installed loader runs a script and knows its usage')
        or diag $r->{err};

    # A loader output made without -B takes KOZ from perl's own folders:
    # the installed site library (named by PERL5LIB, as the prefix is not
    # perl's own).
    mkdir "$work/app";
    mkdir "$work/app/script";
    spew("$work/app/script/main.pl", 'print "runtime from $INC{q(KOZ.pm)}\n";');
    $r = $hidden->('cd app && zip -qr ../app.koz script && cd .. && koz -q -Oapp-bin app.koz 2>/dev/null'
                 . ' && { ./app-bin || echo "status $?"; } && PERL5LIB="$INSTALLED" ./app-bin');
    like($r->{err}, qr/^KOZ: \S+app-bin carries no KOZ runtime and this machine's Perl has none: install KOZ where perl finds it \(make install in KOZ's source tree puts it into Perl's site library\), or pack the program again with koz -B$/m,
         'without KOZ installed where perl looks, the output says what to do') or diag $r->{err};
    like($r->{out}, qr/^status 255\nruntime from \Q$installed\/$sitelib\E\/KOZ\.pm$/m,
         'with it there, it runs') or diag $r->{out};
}

$r = make('uninstall', "PREFIX=/koz", "DESTDIR=$moved");
is($r->{status}, 0, 'make uninstall succeeds') or diag $r->{err};
like($r->{out}, qr/^removed \d+ files from /m, 'and says what it removed');
is_deeply([ files_under($installed) ], \@before, 'exactly what install wrote is gone');
ok(!-e "$installed/share/koz", "KOZ's own folder is gone");
ok(!-e "$installed/$_", "$_, which install made, is gone") for 'share/man/man3', 'share/perl';
ok(-d "$installed/share/man/man1", 'a folder that was there before stays');

subtest 'errors' => sub {
    my $r = make('uninstall', 'PREFIX=/koz', "DESTDIR=$moved");
    isnt($r->{status}, 0, 'uninstalling twice fails');
    like($r->{err}, qr/nothing to uninstall/, 'saying there is nothing to uninstall');
    $r = make('install', 'PREFIX=relative/path', "DESTDIR=$tmp/bad");
    isnt($r->{status}, 0, 'a relative PREFIX fails');
    like($r->{err}, qr/PREFIX must be an absolute path/, 'naming the problem');
    ok(!-e "$tmp/bad", 'and writes nothing');
};

done_testing;
