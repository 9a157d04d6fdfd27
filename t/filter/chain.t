#!/usr/bin/perl
# The filter chain: how it names the text, reads files, and reports filters
# that do not exist.
use strict;
use warnings;
use FindBin;
use lib "$FindBin::Bin/../../lib";
use File::Temp qw(tempdir);
use Test::More;

use KOZ::Filter;

my $dir = tempdir(CLEANUP => 1);
sub write_file {
    my ($name, $text) = @_;
    open my $fh, '>:raw', "$dir/$name" or die $!;
    print $fh $text;
    close $fh;
    return "$dir/$name";
}

my $doc = "a\n=head1 X\n\n=cut\nb\n";
my $chain = KOZ::Filter->new('PodStrip');

my @cases = (
    [ 'a text without a name is named -e',
      sub { $chain->apply(\(my $t = $doc)) },
      qq{#line 1 "-e"\na\n#line 5\nb\n#line 6} ],
    [ 'a text with a name',
      sub { $chain->apply(\(my $t = $doc), 'Some/Mod.pm') },
      qq{#line 1 "Some/Mod.pm"\na\n#line 5\nb\n#line 6} ],
    [ 'a file is read in binary and named by its path',
      sub { $chain->apply(write_file('m.pm', "x\r\n=pod\r\n=cut\n\xff\n")) },
      qq{#line 1 "$dir/m.pm"\nx\r\n#line 4\n\xff\n#line 5} ],
    [ 'an empty file comes back unfiltered',
      sub { $chain->apply(write_file('empty.pm', '')) },
      '' ],
    [ 'a chain without filters changes nothing',
      sub { KOZ::Filter->new->apply(\(my $t = $doc), 'x.pm') },
      $doc ],
);

for my $case (@cases) {
    my ($what, $run, $want) = @$case;
    my $ref = $run->();
    is(ref $ref, 'SCALAR', "$what: a text reference comes back");
    is($$ref, $want, $what);
}

subtest 'the text is filtered in place' => sub {
    my $text = $doc;
    my $ref = $chain->apply(\$text);
    ok($ref == \$text, 'the same reference comes back');
    like($text, qr/^#line 5$/m, 'and the text itself changed');
};

my @errors = (
    [ 'a filter that does not exist', sub { KOZ::Filter->new('NoSuchFilter') },
      qr/^Cannot load the filter "NoSuchFilter": Can't locate KOZ\/Filter\/NoSuchFilter\.pm/ ],
    [ 'a filter name that is no module name', sub { KOZ::Filter->new('../../x') },
      qr/^Bad filter name "\.\.\/\.\.\/x"$/ ],
    [ 'a file that cannot be read', sub { $chain->apply("$dir/missing.pm") },
      qr/^Can't open \Q$dir\E\/missing\.pm: No such file or directory$/ ],
);
for my $case (@errors) {
    my ($what, $run, $want) = @$case;
    ok(!eval { $run->(); 1 }, "$what fails");
    like($@, $want, "$what: the error names it");
}

done_testing;
