#!/usr/bin/perl
# Archives named by URL, served on loopback by the test: a signed archive is
# mirrored into the download folder, verified and used, and a second use is
# a conditional download; unsigned, changed and missing archives are not
# used; the download folder is private.  The distribution commands take
# URLs and cpan:// names too.
use strict;
use warnings;
use FindBin;
use lib "$FindBin::Bin/../../lib", "$FindBin::Bin/../lib";
use Cwd qw(getcwd);
use File::Copy qw(copy);
use File::Path qw(make_path);
use File::Temp qw(tempdir);
use Archive::Zip qw(:ERROR_CODES);
use Test::More;

use KOZ::Dist qw(:DEFAULT mirror_verified);
use KOZTest::Fixture qw(make_dist write_file read_file quietly);
use KOZTest::GnuPG;
use KOZTest::HTTPServer;

plan skip_all => 'gpg is not installed' unless KOZTest::GnuPG->available;

my $dir = tempdir(CLEANUP => 1);
my $tmp = "$dir/tmp";
mkdir $tmp, 0700;
$ENV{TMPDIR} = $tmp;
delete $ENV{KOZ_TEMP};
my $back = getcwd();
END { chdir $back if defined $back }
chdir $dir or die $!;

my $signer = KOZTest::GnuPG->new(key => 1);
$ENV{GNUPGHOME} = $signer->home;

# What the server offers.
my $www = "$dir/www";
mkdir $www;
my ($plain) = quietly(sub { blib_to_koz(path => make_dist("$dir/Foo-Bar"), dist => "$www/plain.koz") });
copy($plain, "$www/good.koz") or die $!;
quietly(sub { sign_koz("$www/good.koz") });
{
    my $zip = Archive::Zip->new;
    $zip->read("$www/good.koz") == AZ_OK or die;
    $zip->contents('lib/Foo/Bar.pm', "package Foo::Bar; sub hello { 'changed' } 1;\n");
    $zip->writeToFileNamed("$www/bad.koz") == AZ_OK or die;
}
write_file("$www/nozip.koz", "no zip archive\n");
make_path("$www/modules/by-authors/id/K/KO/KOZAUTHOR");
copy("$www/good.koz", "$www/$_") or die $! for 'reflect.koz', 'modules/by-authors/id/K/KO/KOZAUTHOR/good.koz';

my $server = KOZTest::HTTPServer->start(root => $www, log => "$dir/requests.log");
my $url = $server->url;

sub escaped { (my $s = $_[0]) =~ s/([^A-Za-z0-9_.])/sprintf('%%%02X', ord $1)/ge; $s }
sub last_request { ($server->requests)[-1] }
sub fetch { my @args = @_; my ($got, undef, $err) = quietly(sub { mirror_verified(@args) }); return wantarray ? ($got, $err) : $got }

subtest 'a signed archive is mirrored, verified and used' => sub {
    local $ENV{KOZ_CACHE} = "$dir/cache";
    my $want = "$dir/cache/" . escaped("$url/good.koz");
    is(fetch("$url/good.koz", 'Foo/Bar.pm'), $want, 'returns the local copy');
    is(read_file($want), read_file("$www/good.koz"), 'which holds the archive');
    is(last_request(), 'GET /good.koz 200', 'downloaded in full');
    is((stat "$dir/cache")[2] & 07777, 0700, 'the download folder is private');

    is(fetch("$url/good.koz", 'Foo/Bar.pm'), $want, 'a second use returns it again');
    is(last_request(), 'GET /good.koz 304', 'after a conditional download');
};

subtest 'archives that are not used' => sub {
    local $ENV{KOZ_CACHE} = "$dir/cache";
    my @cases = (
        [ 'an unsigned archive',            'plain.koz',   'GET /plain.koz 200' ],
        [ 'an archive changed after signing', 'bad.koz',   'GET /bad.koz 200' ],
        [ 'a file that is no archive',      'nozip.koz',   'GET /nozip.koz 200' ],
        [ 'a missing archive',              'missing.koz', 'GET /missing.koz 404' ],
    );
    for my $case (@cases) {
        my ($what, $name, $request) = @$case;
        is(fetch("$url/$name", 'Foo/Bar.pm'), undef, "$what: nothing is returned");
        is(last_request(), $request, "$what: it was asked for");
        ok(!-e "$dir/cache/" . escaped("$url/$name"), "$what: no download is left behind");
    }
    is(fetch('http://127.0.0.1:1/x.koz'), undef, 'a server that does not answer: nothing is returned');
};

subtest 'a URL with a query names the module asked for' => sub {
    local $ENV{KOZ_CACHE} = "$dir/cache";
    my $got = fetch("$url/reflect.koz?", 'Foo/Bar.pm');
    is(last_request(), 'GET /reflect.koz?pm=Foo%2FBar.pm 200', 'the server is told the module');
    is($got, "$dir/cache/" . escaped("$url/reflect.koz?pm=Foo%2FBar.pm"), 'and the copy is named by the whole URL');
};

subtest 'the download folder' => sub {
    my $work = tempdir(DIR => $dir);
    chdir $work or die $!;
    {
        local $ENV{KOZ_CACHE};
        my $got = fetch("$url/good.koz");
        is($ENV{KOZ_CACHE}, '_koz', 'KOZ_CACHE defaults to _koz');
        is($got, "$work/_koz/" . escaped("$url/good.koz"), 'in the current folder');
        is((stat "$work/_koz")[2] & 07777, 0700, 'made private');
    }
    my $shared = "$work/shared";
    mkdir $shared;
    chmod 0777, $shared;
    mkdir "$work/private", 0700;
    symlink "$work/private", "$work/link" or die $!;
    my @unsafe = (
        [ 'a folder others can write to', $shared,         'others can write to it' ],
        [ 'a symbolic link',              "$work/link",    'it is a symbolic link' ],
        [ 'a file',                       "$www/good.koz", 'it is not a folder' ],
    );
    for my $case (@unsafe) {
        my ($what, $cache, $why) = @$case;
        local $ENV{KOZ_CACHE} = $cache;
        my ($got, $err) = fetch("$url/good.koz");
        is($err, "KOZ: not using the download folder $cache: $why\n", "$what: is not used, with a warning");
        is($got, "$tmp/koz/" . escaped("$url/good.koz"), "$what: the system's temporary folder serves instead");
        is($ENV{KOZ_CACHE}, "$tmp/koz", "$what: KOZ_CACHE names it");
    }
    {
        chmod 0777, "$tmp/koz";
        local $ENV{KOZ_CACHE} = $shared;
        my ($got, $err) = fetch("$url/good.koz");
        is($got, undef, 'when neither folder can be used, nothing is returned');
        like($err, qr/not using the download folder \Q$tmp\E\/koz: others can write to it/, 'with a warning');
        chmod 0700, "$tmp/koz";
    }
    chdir $dir or die $!;
};

subtest 'distribution commands on URLs' => sub {
    local $ENV{KOZ_TEMP} = "$dir/kt";
    local $ENV{KOZ_CPAN_MIRROR} = "$url/";
    my @cases = (
        [ 'a signed archive',            "$url/good.koz",            1, 'GET /good.koz 200' ],
        [ 'an archive changed after signing', "$url/bad.koz",        0, 'GET /bad.koz 200' ],
        [ 'a cpan:// name',              'cpan://kozauthor/good.koz', 1, 'GET /modules/by-authors/id/K/KO/KOZAUTHOR/good.koz 200' ],
    );
    for my $case (@cases) {
        my ($what, $name, $want, $request) = @$case;
        my ($got) = quietly(sub { verify_koz($name) });
        is($got, $want, "$what: verify_koz gives $want");
        is(last_request(), $request, "$what: downloaded");
    }
    ok(-f "$dir/kt/" . escaped("$url/good.koz"), 'the copies are kept in KOZ_TEMP');
    ok(!eval { quietly(sub { install_koz(dist => "$url/missing.koz", install_base => "$dir/base") }); 1 },
        'a failed download fails the command');
    is($@, "Error 404: Not Found ($url/missing.koz)\n", 'with the status and the name');
    ok(!eval { quietly(sub { verify_koz('http://127.0.0.1:1/x.koz') }); 1 }, 'so does a server that does not answer');
    like($@, qr{^Error 500: Can't connect to 127\.0\.0\.1:1 .*\(http://127\.0\.0\.1:1/x\.koz\)\n\z}, 'with the reason');
    {
        local $ENV{KOZ_TEMP};
        my ($got) = quietly(sub { verify_koz("$url/good.koz") });
        ok($got && -f "$tmp/koz/" . escaped("$url/good.koz"), 'without KOZ_TEMP, into koz in the temporary folder');
    }
};

subtest 'an archive named by URL is installed only signed and verified' => sub {
    local $ENV{KOZ_TEMP} = "$dir/kt";
    my @cases = (
        # what, name, installs, error
        [ 'a signed archive',                 'good.koz',  1, undef ],
        [ 'an archive changed after signing', 'bad.koz',   0, qr/: its files do not match its SIGNATURE$/ ],
        [ 'an unsigned archive',              'plain.koz', 0, qr/: it was downloaded and carries no SIGNATURE/ ],
    );
    for my $case (@cases) {
        my ($what, $name, $installs, $error) = @$case;
        my $base = "$dir/url-base-$name";
        my $ok = eval { quietly(sub { install_koz(dist => "$url/$name", install_base => $base) }); 1 };
        if ($installs) {
            ok($ok && -f "$base/lib/perl5/Foo/Bar.pm", "$what: installed") or diag $@;
        }
        else {
            ok(!$ok, "$what: refused");
            like($@, qr/^Refusing to install \Q$url\E\/$name$error/, "$what: names the URL and says why");
            ok(!-e $base, "$what: nothing installed");
        }
    }
};

subtest 'through the archive runtime' => sub {
    plan skip_all => 'the archive runtime is not there yet' unless -f "$FindBin::Bin/../../lib/KOZ.pm";
    my $lib = "$FindBin::Bin/../../lib";
    my $probe = write_file("$dir/probe.pl", <<'PERL');
use KOZ;
KOZ->import($ARGV[0]);
print eval { require Foo::Bar; Foo::Bar::hello() . "\n" } || "not loaded\n";
PERL
    local $ENV{KOZ_CACHE} = "$dir/runtime-cache";
    local $ENV{KOZ_PROGNAME};
    my $run = sub { scalar `$^X -I$lib $probe $_[0] 2>>$dir/runtime.err` };
    is($run->("$url/good.koz"), "hello from Foo::Bar 0.01\n", 'a module loads from a signed archive');
    is(last_request(), 'GET /good.koz 200', 'which was downloaded');
    is($run->("$url/good.koz"), "hello from Foo::Bar 0.01\n", 'and loads again in the next run');
    is(last_request(), 'GET /good.koz 304', 'after a conditional download');
    is($run->("$url/bad.koz"), "not loaded\n", 'an archive changed after signing is not used');
    is($run->("$url/plain.koz"), "not loaded\n", 'nor is an unsigned one');
};

$server->stop;
done_testing;
