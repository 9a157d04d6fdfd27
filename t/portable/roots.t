# A packed program runs on machines with another C library than the build
# machine's, or none: inside minimal roots of Debian 11 (glibc 2.31) and
# Debian 13 (glibc 2.41) without Perl, and inside an empty root that holds
# only the program, /tmp, /dev and /proc.  Each program prints what it
# prints on the build machine; its children run on the machine's own C
# library with the environment the user gave; a program that needs the
# machine's desktop libraries stops with one line where the machine's C
# library is too old for it.
use strict;
use warnings;
use FindBin;
use lib "$FindBin::Bin/../lib";
use Test::More;
use File::Basename ();
use File::Copy ();
use File::Path ();
use KOZTest qw(root scratch run spew slurp make_zip installed_extension);

my $root = root();
my $kozpack = "$root/build/kozpack";
my $koz = "$root/build/koz";
BAIL_OUT('build/kozpack is missing: run make build') unless -x $kozpack;
plan skip_all => 'chroot and mount namespaces need root' if $>;

my $roots = $ENV{KOZ_ROOTS} || '/var/cache/koz-roots';
{
    my $made = run([ 'sh', "$root/tools/make-roots" ], env => { KOZ_ROOTS => $roots });
    BAIL_OUT("tools/make-roots failed: $made->{err}") if $made->{status};
}
my $dir = scratch();
# What a program on the machine's C library needs: the build machine's.
my ($major, $minor) = (`ldd --version` =~ /(\d+)\.(\d+)/);
my $needs = "needs the GNU C library $major.$minor or newer";
my $uid = 4242;    # kozuser, whom tools/make-roots adds to each root

# --- The programs ------------------------------------------------------------
my %source = (
    hello => <<'PL',
use strict;
use warnings;
use POSIX ();
use threads;
print "hello @ARGV\n";
print "\$0 $0\n";
print "\$^X $^X\n";
my @workers = map { threads->create(sub { $_[0] * $_[0] }, $_) } 1 .. 4;
print 'threads ', join(',', map { $_->join } @workers), "\n";
print 'localtime ', POSIX::strftime('%Y-%m-%d %H:%M:%S %Z', localtime 1700000000), "\n";
my $name = getpwuid $<;
print 'getpwuid ', defined $name ? $name : '(none)', "\n";
my $status = system '/bin/echo', 'a child', 'ran';
print 'system ', $status == -1 ? "failed: $!" : $status >> 8, "\n";
PL
    # What the children get: the environment as the user gave it, and the
    # machine's own C library.
    child => <<'PL',
use strict;
use warnings;
for my $name (qw(LD_LIBRARY_PATH LD_PRELOAD GCONV_PATH LOCPATH LC_ALL LANG)) {
    print "$name=", defined $ENV{$name} ? $ENV{$name} : '(unset)', "\n";
}
no warnings 'exec';    # where there is no shell, the output says so
my $seen = `/bin/sh -c 'env; echo --; cat /proc/self/maps'`;
my ($env, $maps) = split /^--\n/m, defined $seen ? $seen : '';
$_ = defined $_ ? $_ : '' for $env, $maps;
print "child $_\n" for sort grep { /^(?:LD_|GCONV_PATH|LOCPATH|LC_ALL|LANG)/ } split /\n/, $env;
my %libc = map { $_ => 1 } $maps =~ m{(\S*/libc(?:-[\d.]+)?\.so(?:\.6)?)$}mg;
print "child libc ", join(' ', sort keys %libc), "\n";
print 'child maps of ours: ', scalar(() = $maps =~ /koz-/g), "\n";
my $nested = system $ARGV[0], 'from', 'a packed parent' if @ARGV;
PL
    # The name service: the machine's files, as the machine's
    # nsswitch.conf names them.
    names => <<'PL',
my $user = getpwuid $<;
my $group = getgrgid $( + 0;
my @host = gethostbyname 'koz-portable.example';
print 'user ', defined $user ? $user : '(none)', ', group ', defined $group ? $group : '(none)',
      ', host ', @host ? join('.', unpack 'C4', $host[4]) : '(none)', "\n";
PL
    # What process lists show of it.
    process => <<'PL',
open(my $fh, '<', '/proc/self/comm') or die "comm: $!\n";
print 'comm ', scalar <$fh>;
open($fh, '<', '/proc/self/cmdline') or die "cmdline: $!\n";
my $line = do { local $/; <$fh> };
$line =~ s/\0+\z//;
print 'cmdline ', join('|', split /\0/, $line), "\n";
PL
    # A desktop library of the machine's: GLib.
    glib => <<'PL',
use strict;
use warnings;
use Glib;
print 'glib ', Glib::major_version(), ' ', (Glib->CHECK_VERSION(2, 40, 0) ? 'recent' : 'old'), "\n";
open(my $fh, '<', '/proc/self/maps') or die "maps: $!\n";
my %from = map { m{^\S.*\s(/\S+)/libglib-2\.0\.so[.\d]*$} ? ($1 => 1) : () } <$fh>;
print 'libglib from ', join(' ', sort keys %from), "\n";
PL
    xmlsql => <<'PL',
use strict;
use warnings;
use XML::LibXML;
use DBI;
use Encode ();
binmode STDOUT, ':encoding(UTF-8)';
my $parser = XML::LibXML->new;
for my $encoding (qw(UTF-8 ISO-8859-2 EUC-JP)) {
    my $text = $encoding eq 'EUC-JP' ? "\x{65e5}\x{672c}\x{8a9e}" : "Za\x{17c}\x{f3}\x{142}\x{107} g\x{119}\x{15b}l\x{105}";
    my $xml = qq(<?xml version="1.0" encoding="$encoding"?>\n<t a="1">)
            . Encode::encode($encoding, $text) . '</t>';
    my $doc = $parser->parse_string($xml);
    print "$encoding: ", $doc->documentElement->textContent, "\n";
}
my $dbh = DBI->connect('dbi:SQLite::memory:', '', '', { RaiseError => 1, sqlite_unicode => 1 });
$dbh->do('create table t (word text)');
$dbh->do('insert into t values (?)', undef, $_) for "\x{17c}\x{f3}\x{142}w", "k\x{f6}ln", "abc";
print 'sqlite: ', join(' ', map { $_->[0] } @{ $dbh->selectall_arrayref('select upper(word) || length(word) from t order by word') }), "\n";
PL
);

my %program;
for my $name (sort keys %source) {
    spew("$dir/$name.pl", $source{$name});
    my $r = run([ $kozpack, '-q', '-o', "$dir/$name", "$dir/$name.pl" ]);
    BAIL_OUT("kozpack $name: $r->{err}") if $r->{status};
    $program{$name} = "$dir/$name";
}
{
    my $r = run([ $kozpack, '-q', '-o', "$dir/json_xs", '/usr/bin/json_xs' ]);
    BAIL_OUT("kozpack json_xs: $r->{err}") if $r->{status};
    $program{json_xs} = "$dir/json_xs";
}
# A program that runs on the machine's C library, as kozpack packs one that
# loads the machine's desktop libraries; made by hand, so that it needs no
# desktop library to run where the machine's C library is new enough.
{
    make_zip('script/main.pl' => "print qq(hello from the machine's C library\\n);\n",
             'META.yml' => "---\nname: desktop\nkoz:\n  libc: machine\n")
        ->writeToFileNamed("$dir/desktop.koz");
    my $r = run([ $koz, '-q', '-B', "-O$dir/desktop", "$dir/desktop.koz" ]);
    BAIL_OUT("packing desktop: $r->{err}") if $r->{status};
    $program{desktop} = "$dir/desktop";
}

like(run([ $koz, '--list', $program{xmlsql} ])->{out}, qr/^libc     carried: /m,
     'koz --list: a program that carries its C library');
like(run([ $koz, '--list', $program{desktop} ])->{out}, qr/^libc     the machine's: /m,
     "and one that runs on the machine's");

# The loader's output mode chooses as kozpack does where the archive does
# not say: the machine's C library for an extension library that links to
# a desktop library (Cairo to libcairo), the carried one otherwise; a
# setting of neither kind is refused.
subtest 'the way that output mode chooses' => sub {
    for my $case (
        [ 'an extension over libcairo', "the machine's",
          [ installed_extension('Cairo', 'lib/'), 'script/main.pl' => "use Cairo; print 1;\n" ] ],
        [ 'an extension over the C library alone', 'carried',
          [ installed_extension('List::Util', 'lib/'), 'script/main.pl' => "use List::Util; print 1;\n" ] ],
        [ 'the same, with libc: machine', "the machine's",
          [ 'script/main.pl' => "print 1;\n", 'META.yml' => "---\nkoz:\n  libc: machine\n" ] ],
        # Perl's own library, extension libraries among them, comes from
        # the machine.
        [ 'without Perl\'s own library (-b)', "the machine's", [ 'script/main.pl' => "print 1;\n" ], '-b' ],
        [ 'the same, with libc: carried', 'carried',
          [ 'script/main.pl' => "print 1;\n", 'META.yml' => "---\nkoz:\n  libc: carried\n" ], '-b' ],
    ) {
        my ($what, $way, $members, $bundle) = @$case;
        make_zip(@$members)->writeToFileNamed("$dir/way.koz");
        my $r = run([ $koz, '-q', $bundle || '-B', "-O$dir/way", "$dir/way.koz" ]);
        is($r->{status}, 0, "$what: packed") or diag $r->{err};
        like(run([ $koz, '--list', "$dir/way" ])->{out}, qr/^libc     \Q$way\E/m, "$what: $way");
    }
    make_zip('script/main.pl' => "print 1;\n", 'META.yml' => "---\nkoz:\n  libc: mine\n")
        ->writeToFileNamed("$dir/way.koz");
    unlink "$dir/way";
    my $r = run([ $koz, '-q', '-B', "-O$dir/way", "$dir/way.koz" ]);
    is($r->{err}, qq(KOZ: setting libc: "mine" is neither "carried" nor "machine"\n), 'another setting: one line');
    ok($r->{status} && !-e "$dir/way", 'and no output');
};

# The host runs through the carried loader, yet process lists show the
# program as the user started it: its name, and its command line with
# nothing of the loader's.
subtest 'what process lists show' => sub {
    my $long = "$dir/a-program-with-a-long-name";
    File::Copy::copy($program{process}, $long) or die "copy: $!";
    chmod 0755, $long;
    for my $case ([ $program{process}, 'process' ], [ $long, 'a-program-with-' ]) {
        my ($file, $comm) = @$case;
        my $r = run([ $file, 'one', 'two words' ], dir => $dir, argv0 => './' . File::Basename::basename($file));
        is($r->{out}, "comm $comm\ncmdline ./" . File::Basename::basename($file) . "|one|two words\n",
           "$comm: the name and the command line") or diag $r->{err};
    }
};

# --- Running inside a root ----------------------------------------------------
# The programs are copied into a folder of the root's /tmp, which is also
# their TMPDIR, so that the private folders go with it.
my %place;
sub place_programs {
    my ($label, $top) = @_;
    my $at = "/tmp/koz-portable-$$";
    File::Path::make_path("$top$at");
    chmod 01777, "$top$at";
    for my $name (sort keys %program) {
        File::Copy::copy($program{$name}, "$top$at/$name") or die "copy $name: $!";
        chmod 0755, "$top$at/$name";
    }
    $place{$label} = { top => $top, at => $at };
}

# A root of nothing but the programs, /tmp, /dev and /proc.
my $empty = "$dir/empty-root";
mkdir $empty;
chmod 0755, $empty;
mkdir "$empty/$_" for qw(tmp dev proc);
chmod 01777, "$empty/tmp";
place_programs(empty => $empty);
place_programs($_ => "$roots/$_") for qw(bullseye trixie);
END {
    File::Path::remove_tree($_->{top} . $_->{at}) for grep { $_->{top} ne $empty } values %place;
}

# Runs program NAME with ARGS inside root LABEL: { status, out, err }.
# Options: env (variables beside PATH, TMPDIR and TZ), user (run as
# kozuser), stdin, etc (a folder to stand for the root's /etc).
sub in_root {
    my ($label, $name, $args, %opt) = @_;
    my ($top, $at) = @{ $place{$label} }{qw(top at)};
    my $etc = $opt{etc} ? qq( && mount --bind "$opt{etc}" "\$1/etc") : '';
    my $mount = 'PATH=/usr/sbin:/usr/bin:/sbin:/bin; mount --bind /dev "$1/dev" && mount -t proc proc "$1/proc"'
              . $etc . ' && shift && c=$(command -v chroot) && PATH=$0 exec "$c" "$@"';
    my @chroot = ($opt{user} ? ("--userspec=$uid:$uid") : (), $top);
    my %env = (PATH => '/usr/bin:/bin', TMPDIR => $at, TZ => 'UTC', LANG => undef, LC_ALL => undef,
               LANGUAGE => undef, LD_LIBRARY_PATH => undef, HOME => '/', %{ $opt{env} || {} });
    return run([ 'unshare', '--mount', '--propagation', 'private', 'sh', '-c', $mount, $env{PATH}, $top,
                 @chroot, "$at/$name", @$args ], env => \%env, stdin => $opt{stdin});
}

# The same program on the build machine, for the output to compare with.
sub here {
    my ($name, $args, %opt) = @_;
    return run([ $program{$name}, @$args ],
               env => { TZ => 'UTC', LANG => undef, LC_ALL => undef, LANGUAGE => undef, %{ $opt{env} || {} } },
               stdin => $opt{stdin});
}

# The output of the build machine's run, with what names the place and the
# user as it would be inside the root.
sub as_inside {
    my ($text, $label, %opt) = @_;
    my $at = $place{$label}{at};
    $text =~ s{\Q$program{$_}\E}{$at/$_}g for keys %program;
    my $user = $opt{user} ? 'kozuser' : $label eq 'empty' ? '(none)' : 'root';
    $text =~ s/^getpwuid .*$/getpwuid $user/m;
    $text =~ s/^a child ran\nsystem 0$/system failed: No such file or directory/m if $label eq 'empty';
    return $text;
}

my $json = qq({"name":"Zo\xc3\xab","city":"Krak\xc3\xb3w","\xe6\x97\xa5\xe6\x9c\xac":[1,2.5,null,true],"n":-0.125}\n);
my %reference = (
    hello   => here('hello', [ "w\xc3\xb6rld", 'x' ]),
    xmlsql  => here('xmlsql', []),
    glib    => here('glib', []),
    json_xs => here('json_xs', [ '-t', 'json-pretty' ], stdin => $json),
);
is($reference{$_}{status}, 0, "$_ runs on the build machine") or diag $reference{$_}{err}
    for sort keys %reference;
like($reference{json_xs}{out}, qr/"Krak\xc3\xb3w"/, 'json_xs keeps the non-ASCII text here');

for my $label (qw(bullseye trixie empty)) {
    subtest "in the $label root" => sub {
        for my $case (
            [ hello   => [ "w\xc3\xb6rld", 'x' ] ],
            [ hello   => [ "w\xc3\xb6rld", 'x' ], user => 1 ],
            [ xmlsql  => [] ],
            [ json_xs => [ '-t', 'json-pretty' ], stdin => $json ],
        ) {
            my ($name, $args, %opt) = @$case;
            next if $opt{user} and $label eq 'empty';
            my $what = $name . ($opt{user} ? ' as kozuser' : '');
            my $r = in_root($label, $name, $args, %opt);
            # As perl says where there is no /bin/echo to run.
            my $err = $name eq 'hello' && $label eq 'empty'
                ? qq(Can't exec "/bin/echo": No such file or directory at $place{$label}{at}/hello line 13.\n) : '';
            is($r->{err}, $err, "$what: " . ($err ? "perl's warning" : 'nothing') . ' on standard error');
            is($r->{status}, $reference{$name}{status}, "$what: the build machine's status");
            is($r->{out}, as_inside($reference{$name}{out}, $label, %opt), "$what: the build machine's output");
        }
    };
}

# User, group and host names from /etc, through the look-ups built into the
# carried C library, and through "compat", the plug-in that some
# distributions name instead of "files" (the machine's own plug-in is of
# its own C library, and would not load).
for my $label (qw(bullseye trixie)) {
    subtest "names in the $label root" => sub {
        for my $service (qw(files compat)) {
            my $etc = "$dir/etc-$label-$service";
            system('cp', '-a', "$place{$label}{top}/etc", $etc) == 0 or die "copying /etc of $label\n";
            spew("$etc/nsswitch.conf", "passwd: $service\ngroup: $service\nhosts: files\n");
            spew("$etc/hosts", "127.0.0.1 localhost\n192.0.2.7 koz-portable.example\n");
            for my $user (0, 1) {
                my $r = in_root($label, 'names', [], etc => $etc, user => $user);
                my $who = $user ? 'kozuser' : 'root';
                is($r->{out}, "user $who, group $who, host 192.0.2.7\n", "$service, as $who: the names")
                    or diag $r->{err};
            }
        }
    };
}

# The locale: C.UTF-8 where the machine has it, and no warning for one it
# lacks; either way the program and its children see the variables as the
# user set them, and nothing of the carried C library.
for my $label (qw(bullseye trixie empty)) {
    subtest "children and locales in the $label root" => sub {
        for my $lang ('C.UTF-8', 'xx_YY.UTF-8') {
            my $r = in_root($label, 'child', $label eq 'empty' ? [] : [ "$place{$label}{at}/hello" ],
                            env => { LANG => $lang, LD_LIBRARY_PATH => '/opt/none' });
            is($r->{err}, '', "LANG=$lang: nothing on standard error");
            my $expect = "LD_LIBRARY_PATH=/opt/none\nLD_PRELOAD=(unset)\nGCONV_PATH=(unset)\n"
                       . "LOCPATH=(unset)\nLC_ALL=(unset)\nLANG=$lang\n";
            if ($label eq 'empty') {
                # No shell to start: the backticks give nothing.
                $expect .= "child libc \nchild maps of ours: 0\n";
                is($r->{out}, $expect, "LANG=$lang: the variables as given; no child can start");
                next;
            }
            $expect .= "child LANG=$lang\nchild LD_LIBRARY_PATH=/opt/none\n";
            like($r->{out}, qr{\A\Q$expect\Echild libc (?:/usr)?/lib/x86_64-linux-gnu/libc(?:-2\.31\.so|\.so\.6)\nchild maps of ours: 0\n},
                 "LANG=$lang: the variables as given; the child on the machine's C library");
            like($r->{out}, qr/^hello from a packed parent\n/m, 'a packed program that a packed one starts runs');
        }
    };
}

# kozpack packs a program that loads GLib to run on the machine's C
# library; it runs where that is new enough and GLib is installed, on the
# machine's GLib.
like(run([ $koz, '--list', $program{glib} ])->{out}, qr/^libc     the machine's: /m,
     'kozpack packs a program over GLib for the machine\'s C library');
{
    my $r = in_root(trixie => 'glib', []);
    is($r->{err}, '', 'it runs in Debian 13');
    like($r->{out}, qr{\Aglib 2 recent\nlibglib from (?:/usr)?/lib/x86_64-linux-gnu\n\z}, "on the machine's GLib");
    is($r->{out}, $reference{glib}{out}, "as on the build machine");
    $r = in_root(bullseye => 'glib', []);
    is($r->{err}, "glib: $needs; this machine has 2.31\n", 'in Debian 11 it says why it cannot');
}

# A program on the machine's C library: one line before anything else where
# that library is older than the build machine's, or missing; it runs
# where it is newer.
for my $case (
    [ bullseye => "desktop: $needs; this machine has 2.31\n", 2, '' ],
    [ empty    => "desktop: $needs; this machine has none\n", 2, '' ],
    [ trixie   => '', 0, "hello from the machine's C library\n" ],
) {
    my ($label, $err, $status, $out) = @$case;
    my $r = in_root($label, 'desktop', []);
    is($r->{err}, $err, "the machine's C library, in the $label root: " . ($err ? 'one line' : 'no message'));
    is($r->{status}, $status, "and status $status");
    is($r->{out}, $out, $out ? 'and it runs' : 'and nothing runs');
}

SKIP: {
    my $vistrel = "$root/build/vistrel";
    skip 'build/vistrel is missing', 2 unless -x $vistrel;
    $program{vistrel} = $vistrel;
    place_programs($_ => $place{$_}{top}) for qw(bullseye trixie);
    my $r = in_root(bullseye => 'vistrel', [ '--version' ]);
    is($r->{err}, "vistrel: $needs; this machine has 2.31\n", 'build/vistrel in Debian 11: the one line');
    # Debian 13 has no ImageMagick 6, which Vistrel's Image::Magick links
    # to, so it cannot run there; it gets past its C library all the same.
    $r = in_root(trixie => 'vistrel', [ '--version' ]);
    unlike($r->{err}, qr/GNU C library|GLIBC_/, 'build/vistrel in Debian 13: its C library is new enough');
}

done_testing;
