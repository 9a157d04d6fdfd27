# The README's shell examples work exactly as written when pasted into a
# shell at the repository root.  Every example is fenced with its kind;
# each shell example runs, in a folder that looks like the root (its
# entries linked in, build/ a folder of its own with build's entries linked
# in, so that what an example writes stays there), with status 0 and
# nothing on standard error.  Two kinds are not run here: a block after a
# line "*Template* ..." shows a form to fill in, and one after the comment
# "<!-- tested elsewhere: t/FILE.t ... -->" is run by that test file.
use strict;
use warnings;
use FindBin;
use lib "$FindBin::Bin/lib";
use File::Temp ();
use Test::More;
use KOZTest qw(root koz run slurp);

BAIL_OUT('build/koz is missing: run make build') unless -x koz();

my $readme = slurp(root() . '/README.md');

# Indented code blocks would escape all of this.
my @indented = $readme =~ /(?:\A|\n\n)((?: {4}[^\n]*\n)+)/g;
is("@indented", '', 'every example is fenced, none indented');

my @blocks;
while ($readme =~ /^```(\w*)\n(.*?)^```$/msg) {
    my ($kind, $text, $at) = ($1, $2, $-[0]);
    my $before = substr($readme, 0, $at);
    # The paragraph or comment right before the block.
    my ($mark) = $before =~ /(?:\A|\n\n)((?:[^\n]+\n)+)\n?\z/;
    push @blocks, { kind => $kind, text => $text, mark => defined $mark ? $mark : '' };
}
ok(@blocks > 5, 'the examples were found');
is(join(' ', grep { !/^(?:sh|text|yaml)\z/ } map { $_->{kind} } @blocks), '',
   'each says its kind: sh, text or yaml');

sub entries {
    my ($dir) = @_;
    opendir(my $dh, $dir) or die "$dir: $!";
    return sort grep { !/^\.\.?\z/ } readdir $dh;
}

my @repository = (entries(root()), map { "build/$_" } entries(root() . '/build'));

my $n = 0;
for my $block (grep { $_->{kind} eq 'sh' } @blocks) {
    $n++;
    my ($first) = $block->{text} =~ /^(.*)$/m;
    if ($block->{mark} =~ /^\*Template\*/) {
        note "example $n ($first) is a template";
        next;
    }
    if ($block->{mark} =~ /^<!-- tested elsewhere: (t\/\S+\.t)/) {
        ok(-f root() . "/$1", "example $n ($first) is run by $1");
        next;
    }
    subtest "example $n ($first ...)" => sub {
        my $dir = File::Temp::tempdir('readme-XXXXXX', TMPDIR => 1, CLEANUP => 1);
        for my $entry (grep { $_ ne 'build' } entries(root())) {
            symlink(root() . "/$entry", "$dir/$entry") or die "$entry: $!";
        }
        mkdir "$dir/build" or die $!;
        for my $entry (entries(root() . '/build')) {
            symlink(root() . "/build/$entry", "$dir/build/$entry") or die "$entry: $!";
        }
        my $r = run([ 'sh', '-e', '-c', $block->{text} ], dir => $dir);
        is($r->{status}, 0, 'runs') or diag $r->{err};
        is($r->{err}, '', 'nothing on standard error');
        note $r->{out};
    };
}

is_deeply([ entries(root()), map { "build/$_" } entries(root() . '/build') ], \@repository,
          'the examples leave nothing behind in the repository');

done_testing;
