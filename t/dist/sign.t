#!/usr/bin/perl
# Signing and verifying distribution archives with a throw-away key: a
# signed archive verifies; one changed after signing, an unsigned one, and
# one whose key is unknown do not; nothing reaches the network.
use strict;
use warnings;
use FindBin;
use lib "$FindBin::Bin/../../lib", "$FindBin::Bin/../lib";
use Cwd qw(getcwd);
use File::Copy qw(copy);
use File::Path ();
use File::Temp qw(tempdir);
use Archive::Zip qw(:ERROR_CODES);
use Test::More;

use KOZ::Dist;
use KOZTest::Fixture qw(make_dist write_file read_file quietly);
use KOZTest::GnuPG;

plan skip_all => 'gpg is not installed' unless KOZTest::GnuPG->available;

my $dir = tempdir(CLEANUP => 1);
$ENV{TMPDIR} = tempdir(DIR => $dir);
my $back = getcwd();
END { chdir $back if defined $back }
chdir $dir or die $!;

my $signer  = KOZTest::GnuPG->new(key => 1);
my $nobody  = KOZTest::GnuPG->new;
$ENV{GNUPGHOME} = $signer->home;

# Every gpg run is logged, to show that none is pointed at a key server.
my $gpg_log = "$dir/gpg.log";
my ($real_gpg) = grep { -x } map { "$_/gpg" } split /:/, $ENV{PATH};
write_file("$dir/bin/gpg", qq{#!/bin/sh\necho "\$*" >> '$gpg_log'\nexec '$real_gpg' "\$@"\n}, 0755);
$ENV{PATH} = "$dir/bin:$ENV{PATH}";

# Connections the signing module would open in this process (it probes a
# key server before verifying unless told not to); none may be made.
my @connections;
{
    no warnings 'redefine';
    require IO::Socket::INET;
    require IO::Socket::IP;
    for my $class (qw(IO::Socket::INET IO::Socket::IP)) {
        no strict 'refs';
        *{"${class}::new"} = sub { push @connections, "$class @_[1 .. $#_]"; return };
    }
}

my ($unsigned) = quietly(sub { blib_to_koz(path => make_dist("$dir/Foo-Bar"), dist => "$dir/unsigned.koz") });

sub fresh_copy {
    my ($from, $name) = @_;
    copy($from, "$dir/$name") or die $!;
    return "$dir/$name";
}

sub zip_of {
    my ($file) = @_;
    my $zip = Archive::Zip->new;
    $zip->read($file) == AZ_OK or die "cannot read $file";
    return $zip;
}

sub verify { my @args = @_; my ($ok) = quietly(sub { verify_koz(@args) }); return $ok }

my $signed = fresh_copy($unsigned, 'signed.koz');
chmod 0640, $signed;

subtest 'sign, then verify' => sub {
    my ($ok) = quietly(sub { sign_koz($signed) });
    is($ok, 1, 'sign_koz reports success');
    my $zip = zip_of($signed);
    like($zip->contents('SIGNATURE'), qr/-----BEGIN PGP SIGNATURE-----/, 'the archive holds a signature');
    my @manifest = split /\n/, $zip->contents('MANIFEST');
    like($manifest[0], qr/^    <!--/, 'MANIFEST keeps its comment line first');
    is($manifest[1], 'SIGNATURE', 'SIGNATURE is listed before the first file');
    is(scalar(grep { $_ eq 'SIGNATURE' } @manifest), 1, 'once');
    is((stat $signed)[2] & 07777, 0640, 'the archive keeps its mode');
    is(getcwd(), $dir, 'and the call returns to its folder');
    is(verify($signed), 1, 'the signed archive verifies');

    my $again = fresh_copy($signed, 'again.koz');
    ($ok) = quietly(sub { sign_koz($again) });
    ok($ok, 'signing a signed archive again works');
    is(scalar(grep { $_ eq 'SIGNATURE' } split /\n/, zip_of($again)->contents('MANIFEST')), 1,
        'and lists SIGNATURE only once');
    is(verify($again), 1, 'and it verifies');
};

my @spoiled = (
    [ 'a module changed after signing', sub { $_[0]->contents('lib/Foo/Bar.pm', "package Foo::Bar; sub hello { 'evil' } 1;\n") } ],
    [ 'a member added after signing',   sub { $_[0]->addString("1;\n", 'lib/Evil.pm') } ],
    [ 'a member removed after signing', sub { $_[0]->removeMember('script/foobar') } ],
    [ 'a member added and skipped by a MANIFEST.SKIP of its own',
      sub { $_[0]->addString("1;\n", 'lib/Evil.pm'); $_[0]->addString("^lib/Evil\n^MANIFEST.SKIP\n", 'MANIFEST.SKIP') } ],
    [ 'a digest in the signature changed',
      sub { (my $s = $_[0]->contents('SIGNATURE')) =~ s/^(SHA\d+ )([0-9a-f])/$1 . ($2 eq 'a' ? 'b' : 'a')/me; $_[0]->contents('SIGNATURE', $s) } ],
);

subtest 'archives that must not verify' => sub {
    local $ENV{TEST_SIGNATURE} = 1;
    for my $case (@spoiled) {
        my ($what, $spoil) = @$case;
        my $zip = zip_of($signed);
        $spoil->($zip);
        $zip->writeToFileNamed("$dir/spoiled.koz") == AZ_OK or die;
        is(verify("$dir/spoiled.koz"), 0, "$what: does not verify");
    }
    is(verify($unsigned), 0, 'an unsigned archive does not verify');
    {
        # gpg cannot check a signature whose key it lacks; the signing
        # module reports that with a code that is 0 as a number.
        local $ENV{GNUPGHOME} = $nobody->home;
        is(verify($signed), 0, 'a signature by an unknown key does not verify');
    }
    is(verify($signed), 1, 'the signed archive still verifies');
};

subtest 'an archive that carries a signature is installed only when it verifies' => sub {
    my $changed = zip_of($signed);
    $spoiled[0][1]->($changed);
    $changed->writeToFileNamed("$dir/changed.koz") == AZ_OK or die;
    my @cases = (
        # what, archive, installs, error
        [ 'signed and unchanged', $signed,            1, undef ],
        [ 'changed after signing', "$dir/changed.koz", 0, qr/^Refusing to install \Q$dir\E\/changed\.koz: its files do not match its SIGNATURE$/ ],
        [ 'not signed at all',    $unsigned,          1, undef ],
    );
    for my $case (@cases) {
        my ($what, $archive, $installs, $error) = @$case;
        my $base = "$dir/signed-base";
        File::Path::rmtree($base);
        my $ok = eval { quietly(sub { install_koz(dist => $archive, install_base => $base) }); 1 };
        if ($installs) {
            ok($ok, "$what: installs") or diag $@;
            ok(-f "$base/lib/perl5/Foo/Bar.pm", "$what: the module is there");
        }
        else {
            ok(!$ok, "$what: refused");
            like($@, $error, "$what: says why");
            ok(!-e $base, "$what: installs nothing");
        }
    }
    {
        local $ENV{GNUPGHOME} = $nobody->home;
        ok(!eval { quietly(sub { install_koz(dist => $signed, install_base => "$dir/unknown-key") }); 1 },
            'a signature that cannot be checked is refused');
        like($@, qr/^Refusing to install .*: it cannot be verified/, 'and says why');
    }
};

# An archive that brings its own copies of what verifying loads and runs:
# modules the signing module requires on demand, and the gpg and diff it
# calls.  Verifying happens inside the unpacked archive, so relative entries
# of @INC and PATH would reach them.
subtest 'verifying runs nothing from the archive' => sub {
    my $marker = "$dir/ran-from-archive";
    my $zip = zip_of($signed);
    my $plant = qq{open my \$fh, '>>', '$marker'; print \$fh "\$0 \@ARGV\\n";};
    for my $module (qw(version Digest/SHA Text/Diff)) {
        $zip->addString("$plant 1;\n", "lib/$module.pm");
    }
    for my $tool (qw(gpg diff)) {
        my $member = $zip->addString("#!/bin/sh\necho $tool >> '$marker'\n", $tool);
        $member->unixFileAttributes(0755);
    }
    # An old signing-module version in the preamble makes it load "version".
    (my $sig = $zip->contents('SIGNATURE')) =~ s/module, version [\d.]+\./module, version 0.50./;
    $zip->contents('SIGNATURE', $sig);
    $zip->writeToFileNamed("$dir/planted.koz") == AZ_OK or die;

    my $lib = "$FindBin::Bin/../../lib";
    local $ENV{PATH} = ".:$ENV{PATH}";
    my $out = `$^X -Ilib -I$lib -MKOZ::Dist -e 'print verify_koz(shift) ? "verified\n" : "refused\n"' $dir/planted.koz 2>/dev/null`;
    is($out, "refused\n", 'the archive does not verify');
    ok(!-e $marker, 'and nothing it brought was loaded or run')
        or diag read_file($marker);
};

subtest 'nothing reaches the network' => sub {
    is_deeply(\@connections, [], 'no connection was opened');
    my @runs = -f $gpg_log ? split /\n/, read_file($gpg_log) : ();
    ok(scalar(grep { /--verify/ } @runs), 'gpg verified signatures');
    is_deeply([grep { /keyserver|--recv|--search/ } @runs], [], 'and was never pointed at a key server');
};

subtest 'errors' => sub {
    my $plain = "$dir/plain.koz";
    my $stage = tempdir(DIR => $dir);
    write_file("$stage/lib/A.pm", "1;\n");
    KOZ::Dist::_zip($stage, $plain);
    ok(!eval { quietly(sub { sign_koz($plain) }); 1 }, 'an archive without MANIFEST cannot be signed');
    is($@, "Cannot sign $plain: it has no MANIFEST\n", 'and the error says so');

    my $lib = "$FindBin::Bin/../../lib";
    my $runner = write_file("$dir/without-signature.pl", <<'PERL');
BEGIN { unshift @INC, sub { die "not installed\n" if $_[1] eq 'Module/Signature.pm'; return } }
use KOZ::Dist;
for my $command (\&sign_koz, \&verify_koz) {
    eval { $command->($ARGV[0]); 1 } and print "no error\n";
    print $@;
}
PERL
    is(`$^X -I$lib $runner $signed 2>&1`, "Module::Signature version 0.25 required\n" x 2,
        'without the signing module both commands say what they need');
};

done_testing;
