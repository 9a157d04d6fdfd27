#!/usr/bin/perl
# The documentation strip: exact output for the shapes of text it meets, and
# what matters in the end: stripped code keeps its line numbers, its "#!" line
# and its data section, and real modules still work after stripping.
use strict;
use warnings;
use FindBin;
use lib "$FindBin::Bin/../../lib";
use File::Temp qw(tempdir);
use File::Path qw(make_path);
use File::Basename qw(dirname);
use Test::More;

use KOZ::Filter::PodStrip;

sub strip {
    my ($text, $file) = @_;
    KOZ::Filter::PodStrip->new->apply(\$text, $file);
    return $text;
}

my @cases = (
    [ 'documented block, no file name',
      "a\n=head1 X\nfoo\n=cut\nb\n", '',
      "a\n#line 5\nb\n#line 6" ],
    [ 'documented block with a file name',
      "a\n=head1 X\nfoo\n=cut\nb\n", 'F.pm',
      qq{#line 1 "F.pm"\na\n#line 5\nb\n#line 6} ],
    [ 'no documentation',
      "a\nb\n", 'F.pm',
      qq{#line 1 "F.pm"\na\nb\n#line 3} ],
    [ 'text that starts with documentation',
      "=pod\n\nx\n=cut\ncode\n", 'F.pm',
      qq{#line 1 "F.pm"\n\n#line 5\ncode\n#line 6} ],
    [ 'text that starts with a stray =cut',
      "=cut\ncode\n", '',
      "\n#line 2\ncode\n#line 3" ],
    [ 'a "#!" line stays first',
      "#!/usr/bin/perl -w\n=head1 NAME\n\n=cut\nprint 1;\n", 'app.pl',
      qq{#!/usr/bin/perl -w\n#line 2 "app.pl"\n#line 5\nprint 1;\n#line 6} ],
    [ 'a lone "#!" line without a line end',
      "#!perl", 'app.pl',
      qq{#!perl\n#line 2 "app.pl"\n} ],
    [ 'stray =cut with trailing blanks and tabs',
      "a\n=cut \t\nb\n", '',
      "a\n#line 3\nb\n#line 4" ],
    [ 'block left open runs to the end',
      "a\n=over\n\n=item x\n", '',
      "a\n#line 5" ],
    [ 'last line without a line end stays as it is',
      "a\n=pod\n=cut\nlast", '',
      "a\n#line 4\nlast" ],
    [ 'a block opened by any command, such as =encoding',
      "package P;\n=encoding utf8\n\n=head1 NAME\n\n=cut\nsub f {}\n", '',
      "package P;\n#line 7\nsub f {}\n#line 8" ],
    [ 'a block right behind a =cut',
      "x\n=head1 A\n=cut\n=head2 B\ny\n=cut\nz\n", '',
      "x\n#line 4\n#line 7\nz\n#line 8" ],
    [ 'two blocks with code between them',
      "a\n=item 1\n=cut\nb\n\n=begin x\n\n=end x\n\n=cut\n\nc\n", '',
      "a\n#line 4\nb\n\n#line 11\n\nc\n#line 13" ],
    [ 'a "=" line that is no command stays code',
      "\$x\n= 1;\n=cut\n", '',
      "\$x\n= 1;\n#line 4\n" ],
    [ 'empty text',
      '', '', '' ],
);

for my $case (@cases) {
    my ($what, $in, $file, $want) = @$case;
    is(strip($in, $file), $want, $what);
}

subtest 'data section survives byte for byte' => sub {
    my $data = "__DATA__\n=head1 not documentation\n\0\xff\n__DATA__\n=cut\nno line end";
    my $out = strip("package D;\n=pod\n\n=cut\nsub x { 1 }\n$data", 'D.pm');
    is(substr($out, -length $data), $data, 'the data section is unchanged');
    like($out, qr/\n__DATA__\n=head1/, 'the data marker starts a line of its own');
};

# Builds a module, strips it into a library folder of its own and loads it
# there, so the interpreter itself reports lines and reads the data section.
my $dir = tempdir(CLEANUP => 1);
sub stripped_module {
    my ($rel, $text) = @_;
    my $path = "$dir/$rel";
    make_path(dirname($path));
    open my $fh, '>:raw', $path or die "$path: $!";
    print $fh strip($text, "orig/$rel");
    close $fh;
}
unshift @INC, $dir;

subtest 'errors report the original file and line' => sub {
    stripped_module('Lines.pm', <<'PERL');
package Lines;

=head1 NAME

Lines - dies at a known place

=head2 More

=cut

sub here { return __LINE__ }

=pod

text

=cut

sub boom { die "boom" }
1;
__END__

=head1 AFTER
PERL
    require Lines;
    is(Lines::here(), 11, '__LINE__ is the original line');
    eval { Lines::boom() };
    like($@, qr/^boom at orig\/Lines\.pm line 19\.$/, 'die names the original place');
};

subtest 'a stripped module still reads its data section' => sub {
    stripped_module('Data.pm', "package Data;\n=pod\n\n=cut\nsub get { local \$/; scalar <DATA> }\n1;\n__DATA__\nline one\n=head1 kept\n");
    require Data;
    is(Data::get(), "line one\n=head1 kept\n", 'DATA reads the untouched section');
};

subtest 'a stripped script keeps its "#!" line and its switches' => sub {
    my $script = "$dir/s.pl";
    open my $fh, '>:raw', $script or die $!;
    print $fh strip("#!/usr/bin/perl -l\n=head1 X\n\n=cut\nprint __LINE__;\nprint((caller(0))[1] // __FILE__);\n", 'orig.pl');
    close $fh;
    my $out = `$^X $script`;
    is($out, "5\norig.pl\n", 'the -l switch of the "#!" line applies; lines and file as in the source');
};

# Modules of the interpreter's own library with documentation between the
# code, one of them opening it with =encoding, and the modules of this
# library: stripped, they must still load and work.
subtest 'real modules still work after stripping' => sub {
    my $libdir = tempdir(CLEANUP => 1);
    # Some installations carry copies without documentation early in @INC;
    # take the first copy that has some.
    my %mods;
    for my $rel (qw(feature.pm File/Temp.pm Text/Wrap.pm Getopt/Long.pm)) {
        ($mods{$rel}) = grep { -f $_ && _has_pod($_) } map { "$_/$rel" } grep { !ref } @INC;
    }
    ok(defined $mods{'feature.pm'} && _slurp_raw($mods{'feature.pm'}) =~ /^=encoding/m,
        'the documented feature.pm, with =encoding, is among the inputs')
        or return;
    my $own = "$FindBin::Bin/../../lib";
    for my $rel (qw(KOZ/Filter.pm KOZ/Filter/PodStrip.pm KOZ/Dist.pm)) {
        $mods{$rel} = "$own/$rel" if -f "$own/$rel";
    }
    for my $rel (sort grep { defined $mods{$_} } keys %mods) {
        my $text = _slurp_raw($mods{$rel});
        make_path(dirname("$libdir/$rel"));
        open my $out, '>:raw', "$libdir/$rel" or die $!;
        print $out strip($text, $mods{$rel});
        close $out;
    }
    my $probe = <<'PERL';
use feature 'say';
use File::Temp qw(tempfile);
use Text::Wrap qw(wrap);
use Getopt::Long qw(GetOptionsFromArray);
my ($fh, $name) = tempfile(UNLINK => 1);
GetOptionsFromArray(['--n=3'], 'n=i' => \my $n);
say join ',', $n, (-f $name ? 'file' : 'nofile'), wrap('', '', 'a b');
say join ',', map { $INC{$_} =~ /^\Q$ARGV[0]\E/ ? 'stripped' : "not stripped: $_" }
    qw(feature.pm File/Temp.pm Text/Wrap.pm Getopt/Long.pm);
PERL
    open my $pf, '>', "$dir/probe.pl" or die $!;
    print $pf $probe;
    close $pf;
    my $out = `$^X -I$libdir $dir/probe.pl $libdir 2>&1`;
    is($out, "3,file,a b\nstripped,stripped,stripped,stripped\n", 'core modules work from their stripped copies');
    for my $rel (grep { /^KOZ/ } sort keys %mods) {
        my $check = `$^X -I$libdir -c $libdir/$rel 2>&1`;
        like($check, qr/syntax OK/, "$rel compiles after stripping");
    }
};

sub _slurp_raw {
    my ($path) = @_;
    open my $in, '<:raw', $path or die "$path: $!";
    local $/;
    return scalar <$in>;
}

sub _has_pod { _slurp_raw($_[0]) =~ /^=head/m }

done_testing;
