# A packed program knows itself by the name it was started by, as a script
# started by its #! line does under perl: $0 is the path as given (relative
# stays relative, a link stays the link, a bare name found along PATH
# becomes that full path), and FindBin gives the folder the user sees.  Its
# children get the environment the user started it with: none of the
# variables through which the loader's stages talk.  Each way of starting
# it runs the packed program with Perl hidden and the script under perl.
use strict;
use warnings;
use FindBin;
use lib "$FindBin::Bin/../lib";
use Test::More;
use File::Temp ();
use KOZTest qw(root run spew);

my $kozpack = root() . '/build/kozpack';
BAIL_OUT('build/kozpack is missing: run make build') unless -x $kozpack;
my $sandbox = root() . '/tools/without-perl';
plan skip_all => 'hiding Perl needs root' unless $> == 0;

my $dir = File::Temp::tempdir('koz-started-XXXXXX', TMPDIR => 1, CLEANUP => 1);
chmod 0755, $dir;
my $text = <<'EOF';
#!/usr/bin/perl
use FindBin;
print "0=$0\nbin=$FindBin::Bin\nfile=", __FILE__, "\n";
my @seen = map { /^(KOZ_\w*)=/ ? $1 : () } split /\n/, `sh -c env`;
print "child sees: @seen\n";
EOF
my %root = (packed => "$dir/a", perl => "$dir/b");
for my $root (values %root) {
    mkdir $root or die $!;
    mkdir "$root/bin" or die $!;
}
spew("$root{perl}/bin/prog", $text, 0755);
my $packed = run([ $kozpack, '-q', '-o', "$root{packed}/bin/prog", "$root{perl}/bin/prog" ]);
is($packed->{status}, 0, 'packed') or BAIL_OUT($packed->{err});
symlink 'prog', "$_/bin/link" or die $! for values %root;

# Each way: a shell command run in ROOT (the folder that holds bin/).
my @ways = (
    [ 'by a relative path',           'cd bin && ./prog' ],
    [ 'by a path from another folder', './bin/prog' ],
    [ 'through a link',               'cd bin && ./link' ],
    [ 'by its full path',             '"$PWD/bin/prog"' ],
    [ 'by a bare name along PATH',    'PATH="$PWD/bin:$PATH"; cd / && prog' ],
    [ 'a link by a bare name',        'PATH="$PWD/bin:$PATH"; cd / && link' ],
);
for my $way (@ways) {
    my ($label, $command) = @$way;
    subtest $label => sub {
        my %out;
        for my $kind (qw(perl packed)) {
            my @sh = ('sh', '-c', "cd '$root{$kind}' && $command");
            my $r = run($kind eq 'packed' ? [ $sandbox, @sh ] : \@sh);
            is($r->{status}, 0, "$kind: status") or diag $r->{err};
            ($out{$kind} = $r->{out}) =~ s/\Q$root{$kind}\E/ROOT/g;
        }
        is($out{packed}, $out{perl}, 'the same $0, FindBin folder, __FILE__ and children\'s environment');
        like($out{packed}, qr/^child sees: \n/m, 'the children see no KOZ_ variable');
    };
}

# What the program itself reads in %ENV stays there.
subtest 'the program still reads its own variables' => sub {
    my $check = spew("$dir/own.pl", 'print join(",", map { defined $ENV{$_} && length $ENV{$_} ? $_ : () } qw(KOZ_TEMP KOZ_PROGNAME KOZ_0)), "\n";');
    my $p = run([ $kozpack, '-q', '-o', "$dir/own", $check ]);
    is($p->{status}, 0, 'packed') or return diag $p->{err};
    my $o = run([ $sandbox, "$dir/own" ]);
    is($o->{out}, "KOZ_TEMP,KOZ_PROGNAME,KOZ_0\n", 'KOZ_TEMP, KOZ_PROGNAME and KOZ_0 in %ENV') or diag $o->{err};
};

done_testing();
