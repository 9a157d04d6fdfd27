# Documentation: every module, script and POD file of the project passes
# podchecker without errors or warnings; the modules that programs use
# document every public function and exported variable, in the sections a
# reader of CPAN modules expects; the build made the manual pages.
use strict;
use warnings;
use FindBin;
use lib "$FindBin::Bin/lib";
use File::Find ();
use Pod::Checker ();
use Test::More;
use KOZTest qw(root slurp);

my $root = root();
my @files;
File::Find::find({ no_chdir => 1, wanted => sub {
    push @files, $File::Find::name if -f $_ and /\.(?:pm|pl|pod)\z/;
} }, grep { -d } map { "$root/$_" } qw(lib script app doc));

subtest 'podchecker is clean' => sub {
    for my $file (sort @files) {
        (my $name = $file) =~ s{^\Q$root\E/}{};
        next unless slurp($file) =~ /^=[a-zA-Z]/m;
        my $checker = Pod::Checker->new(-warnings => 2);
        open(my $sink, '>', \my $report) or die;
        $checker->parse_from_file($file, $sink);
        is($checker->num_errors + $checker->num_warnings, 0, $name) or diag $report;
    }
};

# Module file => the sections it must have.
my %documented = (
    'lib/KOZ.pm'                => [qw(NAME SYNOPSIS DESCRIPTION FUNCTIONS)],
    'lib/KOZ/Dist.pm'           => [qw(NAME SYNOPSIS DESCRIPTION FUNCTIONS)],
    'app/lib/Win32/Vistrel.pm'  => [qw(NAME SYNOPSIS DESCRIPTION FUNCTIONS VARIABLES)],
);
for my $module (sort keys %documented) {
    subtest $module => sub {
        my $text = slurp("$root/$module");
        my ($code, $pod) = split /^__END__\n/m, $text, 2;
        ok(defined $pod && length $pod, 'documentation after the code') or return;
        my @heads = $pod =~ /^=head1 (\S+)/mg;
        for my $section (@{ $documented{$module} }) {
            ok(scalar(grep { $_ eq $section } @heads), "section $section");
        }
        my %head2 = map { $_ => 1 } $pod =~ /^=head2 (\S+)/mg;
        my @public = grep { !/^_/ && $_ ne 'BEGIN' } $code =~ /^sub (\w+)/mg;
        ok(@public, 'public functions found: ' . join(' ', @public));
        ok($head2{$_}, "=head2 $_") for @public;
        my ($exported) = $code =~ /our \@EXPORT_OK\s*=\s*qw\(([^)]*)\)/;
        my %item = map { $_ => 1 } map { split /,\s*/ } $pod =~ /^=item (.+)$/mg;
        for my $variable (grep { /^[\$\@%]/ } split ' ', defined $exported ? $exported : '') {
            ok($item{$variable}, "=item $variable");
        }
    };
}

subtest 'manual pages are built' => sub {
    plan skip_all => 'no build' unless -d "$root/build";
    for my $page (qw(man1/koz.1 man1/vistrel.1 man3/KOZ.3pm man3/KOZ::Dist.3pm)) {
        ok(-s "$root/build/man/$page", "build/man/$page");
    }
};

done_testing;
