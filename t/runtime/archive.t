# The archive runtime in a plain interpreter: registering archives by name,
# pattern and nesting; where modules are looked for inside an archive; the
# %INC entries it makes; the letter-case rule; reloading; choosing the
# script of an archive without script/main.pl.
use strict;
use warnings;
use FindBin;
use lib "$FindBin::Bin/../../lib", "$FindBin::Bin/../lib";
use Test::More;
use Config;
use File::Temp ();
use KOZTest qw(koz scratch run make_zip zip_bytes);

my $dir = scratch();
$ENV{KOZ_TEMP} = "$dir/private";
delete $ENV{KOZ_CLEAN};

my ($ver, $arch) = @Config{qw(version archname)};
sub where_archive {
    my ($lib_text) = @_;
    make_zip(
    'lib/Where/Lib.pm'          => $lib_text,
    'arch/Where/Arch.pm'        => "package Where::Arch; sub where { 'arch' } 1;\n",
    "$arch/Where/Named.pm"      => "package Where::Named; sub where { 'named arch' } 1;\n",
    "$ver/Where/Ver.pm"         => "package Where::Ver; sub where { 'version' } 1;\n",
    "$ver/$arch/Where/Both.pm"  => "package Where::Both; sub where { 'version arch' } 1;\n",
    'Where/Root.pm'             => "package Where::Root; sub where { 'root' } 1;\n",
    'lib/Tk.pm'                 => "package Tk; 1;\n",
    'lib/tk/Widget.pm'          => "package tk::Widget; 1;\n",
    'lib/plain.pl'              => "1;\n",
    'lib/Mixed/Case.pm'         => "package Mixed::Case; 1;\n",
    'data/note.txt'             => 'a note',
    'koz/inner.koz'             => zip_bytes(make_zip('lib/Inner.pm' => "package Inner; sub where { 'inner' } 1;\n")),
    'koz/not-a-zip.koz'         => 'plain text',
)->writeToFileNamed("$dir/where.koz");
}
where_archive("package Where::Lib; sub where { 'lib' } 1;\n");
make_zip('lib/Other.pm' => "package Other; 1;\n")->writeToFileNamed("$dir/other");

require KOZ;
KOZ->import("$dir/where", "$dir/none/*.koz", "$dir/other");

subtest 'registering archives' => sub {
    no warnings 'once';
    is(scalar @KOZ::LibCache, 3, 'where.koz (found without its extension), its nested archive, other');
    ok(KOZ::koz_handle("$dir/where"), 'cached under the name as asked for');
    is(KOZ->koz_handle("$dir/other"), KOZ::koz_handle("$dir/other"), 'a name with any extension is taken as it is');
    ok((grep { ref $_ and $_ == \&KOZ::find_koz } @INC), 'resolver in @INC');
    is(KOZ::read_file('data/note.txt'), 'a note', 'read_file');
    is(KOZ->read_file('data/note.txt'), 'a note', 'read_file as a class method');
    is(KOZ::read_file('data/none.txt'), undef, 'read_file of a missing member');
};

subtest 'module places inside an archive' => sub {
    for my $case ([ 'Where::Lib', 'lib' ], [ 'Where::Arch', 'arch' ], [ 'Where::Named', 'named arch' ],
                  [ 'Where::Ver', 'version' ], [ 'Where::Both', 'version arch' ], [ 'Where::Root', 'root' ],
                  [ 'Inner', 'inner' ]) {
        my ($module, $where) = @$case;
        ok(eval "require $module; 1", "$module loads") or diag $@;
        is($module->can('where') && $module->where, $where, "$module from $where");
    }
};

subtest '%INC names the temporary file for modules only' => sub {
    require Where::Lib;
    like($INC{'Where/Lib.pm'}, qr{^\Q$dir\E/private/[0-9a-f]{8}\.pm\z}, 'Foo/Bar.pm: its file');
    for my $file ('Tk.pm', 'tk/Widget.pm', 'plain.pl') {
        require $file;
        ok(ref $INC{$file}, "$file: the resolver itself");
    }
};

subtest 'letter case' => sub {
    ok(!eval { require Mixed::CASE; 1 }, 'another letter case is not served on a case-sensitive file system');
};

subtest 'reload_libs loads again what an archive served' => sub {
    my $before = $INC{'Where/Lib.pm'};
    my $handle = KOZ::koz_handle("$dir/where");
    where_archive("package Where::Lib; no warnings; sub where { 'reloaded' } 1;\n");
    KOZ::reload_libs("$dir/where");
    is(Where::Lib->where, 'reloaded', 'new content');
    isnt(KOZ::koz_handle("$dir/where"), $handle, 'archive read again');
};

# The script of an archive that has no main script, run through the loader.
my $tool = "$dir/tools.koz";
make_zip('script/tool.pl' => "print qq(tool \@ARGV\\n);\n", 'other' => "print qq(other \@ARGV\\n);\n")
    ->writeToFileNamed($tool);
SKIP: {
    skip 'build/koz is missing', 1 unless -x koz();
    subtest 'choosing the script of an archive without a main script' => sub {
        my @cases = (
            [ [ 'tool', 'x' ],  "tool x\n",  'script/ and .pl appended' ],
            [ [ 'other', 'y' ], "other y\n", 'the name itself' ],
        );
        for my $case (@cases) {
            my ($args, $out, $label) = @$case;
            my $r = run([ koz(), $tool, @$args ]);
            is($r->{out}, $out, $label) or diag $r->{err};
        }
        my $r = run([ koz(), $tool, 'missing' ]);
        like($r->{err}, qr/^Can't open perl script "missing": No such file or directory at /, 'missing script');
        $r = run([ koz(), $tool ], argv0 => 'kozrun');
        like($r->{err}, qr/^Usage: \S+ script_file_name\.$/, 'no argument: usage');
    };
}

done_testing;
