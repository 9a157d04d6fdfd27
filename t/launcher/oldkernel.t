# On a kernel older than 3.19, which has no execveat, the launcher still
# starts the host from the directory it checked: through that directory's
# descriptor in /proc.  The missing system call is made to fail with
# strace's fault injection.
use strict;
use warnings;
use FindBin;
use lib "$FindBin::Bin/../lib";
use Test::More;
use KOZTest qw(koz make_zip run scratch);

my $strace = (grep { -x "$_/strace" } split /:/, $ENV{PATH})[0];
plan skip_all => 'strace is not installed (tools/install-deps installs it)' unless $strace;

my $dir = scratch();
make_zip('script/main.pl' => 'print "args=@ARGV\n"; exit 4;')->writeToFileNamed("$dir/app.koz");
my $r = run([ koz(), '-q', '-B', "-O$dir/app", "$dir/app.koz" ]);
is($r->{status}, 0, 'packed') or diag $r->{err};

for my $start (qw(first warm)) {
    $r = run([ "$strace/strace", '-f', '-qq', '-o', "$dir/trace-$start", '-e', 'trace=execve,execveat',
               '-e', 'inject=execveat:error=ENOSYS', "$dir/app", 'a b', 'c' ]);
    is($r->{status}, 4, "$start start: the program's status") or diag $r->{err};
    is($r->{out}, "args=a b c\n", "$start start: its arguments");
    my $trace = do { local (@ARGV, $/) = "$dir/trace-$start"; <> };
    like($trace, qr{execveat\(.*ENOSYS.*\n.*execve\("/proc/self/fd/\d+/}, "$start start: the host was started through /proc")
        or diag $trace;
}

done_testing;
