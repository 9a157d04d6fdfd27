# A program that dies ends with the status perl gives it: errno when the
# last system call failed, else the status of the last child, else 255;
# whether it runs packed, as an archive through the loader, or as a script
# through the loader.  perl itself runs each case for the expected value.
use strict;
use warnings;
use FindBin;
use lib "$FindBin::Bin/../lib";
use Test::More;
use KOZTest qw(koz scratch run spew pack_app make_zip);

BAIL_OUT('build/koz is missing: run make build') unless -x koz();

my $dir = scratch();
my @cases = (
    # name, script
    [ 'errno set by hand',      q{$! = 5; die "failed\n";} ],
    [ 'errno of a failed open', q{open(my $fh, '<', '/nonexistent/file') or die "cannot open: $!\n";} ],
    [ 'errno above 255',        q{$! = 300; die "wide\n";} ],
    [ 'a failed child',         q{system('sh', '-c', 'exit 3'); $! = 0; die "child failed\n";} ],
    [ 'nothing set',            q{$! = 0; $? = 0; die "plain\n";} ],
    [ 'an error object',        q{$! = 7; die { code => 1 };} ],
    [ 'exit, not die',          q{exit 6;} ],
);

for my $case (@cases) {
    my ($name, $code) = @$case;
    (my $file = $name) =~ s/\W+/-/g;
    spew("$dir/$file.pl", "$code\n");
    make_zip('script/main.pl' => "$code\n")->writeToFileNamed("$dir/$file.koz");
    pack_app("$dir/$file", [ 'script/main.pl' => "$code\n" ]);

    my $want = run([ $^X, "$dir/$file.pl" ]);
    subtest "$name (perl: $want->{status})" => sub {
        for my $how ([ 'packed', [ "$dir/$file" ] ],
                     [ 'an archive through the loader', [ koz(), "$dir/$file.koz" ] ],
                     [ 'a script through the loader',   [ koz(), "$dir/$file.pl" ] ]) {
            my ($what, $command) = @$how;
            my $r = run($command);
            is($r->{status}, $want->{status}, "$what: status");
            is($r->{err}, $want->{err}, "$what: the same error output") unless $name eq 'an error object';
        }
    };
}

done_testing;
