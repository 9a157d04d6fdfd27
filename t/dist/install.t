#!/usr/bin/perl
# Installing a distribution archive into a place of the test's own and
# removing it again: files, scripts made runnable for this perl, the packing
# list, and the cases where nothing can be done.
use strict;
use warnings;
use FindBin;
use lib "$FindBin::Bin/../../lib", "$FindBin::Bin/../lib";
use Config;
use Cwd qw(getcwd);
use File::Find ();
use File::Temp qw(tempdir);
use Test::More;

use KOZ::Dist;
use KOZTest::Fixture qw(make_dist write_file read_file quietly);

my $arch = $Config{archname};
my $dir = tempdir(CLEANUP => 1);
# The commands unpack below TMPDIR; a folder of the test's own shows that
# they clean up after themselves.
my $tmp = tempdir(DIR => $dir);
$ENV{TMPDIR} = $tmp;

my $back = getcwd();
END { chdir $back if defined $back }
chdir $dir or die $!;

my ($fixture) = quietly(sub { blib_to_koz(path => make_dist("$dir/Foo-Bar"), dist => "$dir/Foo-Bar.koz") });

# An archive made by hand: a script whose interpreter line names another
# perl, a binary file beside it, and what META.yml says.
sub hand_made {
    my ($file, %opt) = @_;
    my $stage = tempdir(DIR => $dir);
    write_file("$stage/lib/Hand/Made.pm", "package Hand::Made; sub hi { 'hi' } 1;\n");
    write_file("$stage/script/handmade", "#!/opt/old/bin/perl -w\nuse Hand::Made; print Hand::Made::hi(), qq{\\n};\n", 0644);
    write_file("$stage/script/blob.bin", "\0\1\2\3\xff" x 100, 0644);
    write_file("$stage/META.yml", $opt{meta}) if defined $opt{meta};
    KOZ::Dist::_zip($stage, $file);
    return $file;
}

sub packlist_files {
    my ($packlist) = @_;
    return sort map { (split /\s/, $_)[0] } split /\n/, read_file($packlist);
}

subtest 'install and uninstall under an install base' => sub {
    my $base = "$dir/base";
    my ($ok, $out, $err) = quietly(sub { install_koz(dist => $fixture, install_base => $base) });
    ok($ok, 'install_koz reports success');
    is($err, '', 'without warnings');
    like($out, qr{^Installed Foo::Bar from \Q$fixture\E: modules in \Q$base\E/lib/perl5, scripts in \Q$base\E/bin\.$}m,
        'and says where it installed');
    my @installed = ("$base/bin/foobar", "$base/lib/perl5/Foo/Bar.pm", "$base/man/man3/Foo::Bar.3pm");
    ok(-f $_, "installed $_") for @installed;
    my $packlist = "$base/lib/perl5/$arch/auto/Foo/Bar/.packlist";
    is_deeply([packlist_files($packlist)], \@installed, 'the packing list names what was installed');
    is(`$^X -I$base/lib/perl5 -MFoo::Bar -e 'print Foo::Bar::hello()'`, 'hello from Foo::Bar 0.01', 'the module loads');
    {
        local $ENV{PERL5LIB} = "$base/lib/perl5";
        is(`$base/bin/foobar`, "hello from Foo::Bar 0.01\n", 'the script runs');
    }
    is((stat "$base/bin/foobar")[2] & 07777, 0555, 'the script has mode 0555');
    is_deeply([glob("$tmp/koz*")], [], 'the unpacking folder is gone');

    write_file("$base/lib/perl5/Foo/Other.pm", "1;\n");
    ($ok, $out, $err) = quietly(sub { uninstall_koz(dist => $fixture, install_base => $base) });
    ok($ok, 'uninstall_koz reports success');
    is($err, '', 'without warnings');
    is($out, "Uninstalled Foo::Bar: removed 3 files under $base.\n", 'and says what it removed');
    ok(!-e $_, "removed $_") for @installed, $packlist;
    ok(-f "$base/lib/perl5/Foo/Other.pm", 'a file the packing list does not name stays');
    my @left;
    File::Find::find(sub { push @left, $File::Find::name }, $base);
    is_deeply([sort @left], [$base, map { "$base/$_" } qw(lib lib/perl5 lib/perl5/Foo lib/perl5/Foo/Other.pm)],
        'the folders it emptied are gone, the install base and a folder still in use stay');

    my ($again, undef);
    ($again, undef, $err) = quietly(sub { uninstall_koz(dist => $fixture, install_base => $base) });
    ok(!$again, 'a second uninstall reports failure');
    is($err, "Nothing to uninstall for Foo::Bar: no packing list $packlist\n", 'and says why');
};

subtest 'an install base in PERL_MM_OPT' => sub {
    my $base = "$dir/mm opt";
    local $ENV{PERL_MM_OPT} = qq{INSTALLDIRS=site INSTALL_BASE="$base"};
    # Installing must never reach the system's own folders, whatever fails.
    my %to = KOZ::Dist::_targets({});
    is($to{lib}, "$base/lib/perl5", 'the targets lie in the install base') or return;
    my ($ok, $out) = quietly(sub { install_koz($fixture) });
    ok($ok, 'installs');
    ok(-f "$base/lib/perl5/Foo/Bar.pm", 'into the install base it names');
    like($out, qr{^Installed Foo::Bar .*: modules in \Q$base\E/lib/perl5}m, 'and says so');
    ($ok) = quietly(sub { uninstall_koz($fixture) });
    ok($ok && !-e "$base/lib/perl5/Foo/Bar.pm", 'uninstall removes from there');
};

subtest 'scripts get this perl and mode 0555' => sub {
    my $base = "$dir/hand";
    my $archive = hand_made("$dir/Hand-Made.koz", meta => "name: Hand::Made\nversion: 1\n");
    my ($ok) = quietly(sub { install_koz(dist => $archive, install_base => $base) });
    ok($ok, 'installs');
    my ($first) = split /\n/, read_file("$base/bin/handmade");
    my ($interpreter, $switch) = $first =~ /^#!(\S+)(.*)$/;
    ok(defined $interpreter && $interpreter ne '/opt/old/bin/perl' && -x $interpreter,
        "the interpreter line names a perl of this system ($first)");
    is($switch, ' -w', 'and keeps the switches');
    local $ENV{PERL5LIB} = "$base/lib/perl5";
    is(`$base/bin/handmade`, "hi\n", 'the script runs');
    is((stat "$base/bin/handmade")[2] & 07777, 0555, 'the script has mode 0555');
    is(read_file("$base/bin/blob.bin"), "\0\1\2\3\xff" x 100, 'a binary file is left as it was');
    is((stat "$base/bin/blob.bin")[2] & 0111, 0, 'and is not made runnable');
    ok(-f "$base/lib/perl5/$arch/auto/Hand/Made/.packlist", 'the packing list is named after the module');
};

subtest 'targets of their own' => sub {
    my %to = map { $_ => "$dir/own/$_" } qw(lib arch script man3);
    my ($ok) = quietly(sub { install_koz(dist => $fixture, %to, install_base => "$dir/unused") });
    ok($ok, 'installs');
    ok(-f "$to{lib}/Foo/Bar.pm", 'modules go to lib');
    ok(-f "$to{script}/foobar", 'scripts go to script');
    ok(-f "$to{arch}/auto/Foo/Bar/.packlist", 'the packing list goes to arch');
    ok(!-e "$dir/unused/lib", 'an option of its own wins over the install base');
};

subtest 'the module name' => sub {
    my $nameless = hand_made("$dir/nameless.koz");
    my ($ok, undef, $err) = quietly(sub { install_koz(dist => $nameless, install_base => "$dir/n1") });
    ok(!$ok, 'an archive without META.yml and no name option: install reports failure');
    is($err, "Cannot tell the module name of $nameless: it has no readable META.yml, and no name option was given\n", 'and says why');
    ok(!-e "$dir/n1", 'and installs nothing');
    ($ok, undef, $err) = quietly(sub { uninstall_koz(dist => $nameless, install_base => "$dir/n1") });
    ok(!$ok, 'uninstall reports failure too');

    ($ok) = quietly(sub { install_koz(dist => $nameless, name => 'Hand-Made', install_base => "$dir/n2") });
    ok($ok && -f "$dir/n2/lib/perl5/$arch/auto/Hand/Made/.packlist", 'the name option names it');

    my $hostile = hand_made("$dir/hostile.koz", meta => "name: ../../../escape\n");
    ok(!eval { quietly(sub { install_koz(dist => $hostile, install_base => "$dir/n3") }); 1 },
        'a name that is no module name is refused');
    is($@, qq{"../../../escape" is not a module or distribution name\n}, 'with an error that names it');
    ok(!-e "$dir/n3" && !-e "$dir/escape", 'and nothing is installed');
};

done_testing;
