# XSLoader::load in a packed program loads an extension library of its
# archive as perl's own XSLoader loads one beside its module, and fails as
# it fails: a library that cannot be loaded, and one without its boot
# symbol, end the program with perl's messages, on the first start and on
# a warm one.
use strict;
use warnings;
use FindBin;
use lib "$FindBin::Bin/../lib";
use Test::More;
use Config;
use File::Path ();
use KOZTest qw(koz scratch run pack_app slurp spew);

BAIL_OUT('build/koz is missing: run make build') unless -x koz();
my $cc = $Config{cc};
plan skip_all => "no C compiler ($cc)" unless system("$cc --version >/dev/null 2>&1") == 0;

my $dir = scratch();

# Builds SOURCE as the shared library OUT, with the extra compiler ARGS.
sub build_library {
    my ($out, $source, @args) = @_;
    my $c = "$out.c";
    spew($c, $source);
    system($cc, '-shared', '-fPIC', '-o', $out, $c, @args) == 0 or die "cannot build $out\n";
    return slurp($out);
}

# A library that links one the machine does not have.
File::Path::make_path("$dir/build");
build_library("$dir/build/libkozgone.so", "int koz_gone(void) { return 1; }\n");
my %library = (
    'a library that cannot be loaded' => [
        Gone => build_library("$dir/build/Gone.so", "int koz_gone(void);\nint boot_Gone(void) { return koz_gone(); }\n",
                              "-L$dir/build", '-lkozgone'),
        # perl's XSLoader names its own line too, and a NUL after it.
        qr/^Can't load '[^']*\/auto\/Gone\/Gone\.so' for module Gone: libkozgone\.so: cannot open shared object file: No such file or directory(?: at \S+\/XSLoader\.pm line \d+\.\n\0)? at \S+\/Gone\.pm line 3\.?\n/ ],
    'a library without its boot symbol' => [
        Bootless => build_library("$dir/build/Bootless.so", "int koz_nothing(void) { return 0; }\n"),
        qr/^Can't find 'boot_Bootless' symbol in [^\n]*\/auto\/Bootless\/Bootless\.so\n at \S+\/Bootless\.pm line 3\.?\n/ ],
);

for my $label (sort keys %library) {
    my ($module, $so, $message) = @{ $library{$label} };
    subtest $label => sub {
        my $pm = "package $module;\nrequire XSLoader;\nXSLoader::load();\n1;\n";
        my $script = "eval { require $module; 1 } or print STDERR \$@;\nprint qq(went on\\n);\n";

        # What perl itself says, with the library beside its module.
        my $tree = "$dir/tree-$module";
        File::Path::make_path("$tree/lib/auto/$module");
        spew("$tree/lib/$module.pm", $pm);
        spew("$tree/lib/auto/$module/$module.so", $so);
        spew("$tree/main.pl", $script);
        my $perl = run([ $^X, "-I$tree/lib", "$tree/main.pl" ]);
        like($perl->{err}, $message, 'perl: the message') or diag $perl->{err};

        my $app = pack_app("$dir/app-$module", [
            'script/main.pl' => $script,
            "lib/$module.pm" => $pm,
            "lib/auto/$module/$module.so" => $so,
        ]);
        for my $kind ('first', 'warm') {
            my $r = run([ $app ]);
            like($r->{err}, $message, "$kind start: the same message") or diag $r->{err};
            is($r->{out}, "went on\n", "$kind start: the program catches it and goes on");
        }
    };
}

done_testing;
