package KOZTest::HTTPServer;

# A small HTTP server on 127.0.0.1 for tests: serves the files of one folder,
# answers conditional requests (If-Modified-Since) with 304, and logs every
# request so a test can see what was downloaded.  It runs in a child process
# that ends by itself after a while, and is stopped when the object goes.

use strict;
use warnings;
use HTTP::Daemon;
use HTTP::Date qw(str2time time2str);
use HTTP::Response;
use POSIX ();

# Traffic of the tests goes to loopback only, never through a proxy.
delete @ENV{qw(http_proxy HTTP_PROXY https_proxy HTTPS_PROXY all_proxy ALL_PROXY)};

sub start {
    my ($class, %opt) = @_;
    my $root = $opt{root} or die "root folder needed";
    my $log  = $opt{log} || "$root.log";
    my $daemon = HTTP::Daemon->new(LocalAddr => '127.0.0.1', LocalPort => 0, ReuseAddr => 1)
        or die "Cannot start the test HTTP server: $!";
    my $port = $daemon->sockport;

    my $pid = fork;
    die "Cannot fork: $!" unless defined $pid;
    if ($pid == 0) {
        alarm($opt{lifetime} || 300);
        while (my $conn = $daemon->accept) {
            while (my $req = $conn->get_request) {
                my $res = _answer($root, $req);
                $conn->send_response($res);
                open my $fh, '>>', $log or next;
                print $fh join(' ', $req->method, $req->uri->path_query, $res->code), "\n";
                close $fh;
            }
            $conn->close;
        }
        # No END blocks of the test (temporary folders, test counts) here.
        POSIX::_exit(0);
    }
    close $daemon;
    return bless { pid => $pid, port => $port, log => $log }, $class;
}

sub _answer {
    my ($root, $req) = @_;
    my $path = $req->uri->path;
    $path =~ s{^/+}{};
    return HTTP::Response->new(403) if grep { $_ eq '..' } split m{/}, $path;
    my $file = "$root/$path";
    return HTTP::Response->new(404) unless -f $file;
    my $mtime = (stat _)[9];
    my $since = $req->header('If-Modified-Since');
    if (defined $since and defined(my $t = str2time($since))) {
        return HTTP::Response->new(304) if $mtime <= $t;
    }
    open my $fh, '<:raw', $file or return HTTP::Response->new(500);
    my $body = do { local $/; <$fh> };
    return HTTP::Response->new(200, 'OK',
        [ 'Content-Type' => 'application/zip', 'Last-Modified' => time2str($mtime) ], $body);
}

sub url { "http://127.0.0.1:$_[0]{port}" }

# The requests so far, as "METHOD PATH?QUERY STATUS" lines.
sub requests {
    my ($self) = @_;
    open my $fh, '<', $self->{log} or return;
    chomp(my @lines = <$fh>);
    return @lines;
}

sub stop {
    my ($self) = @_;
    my $pid = delete $self->{pid} or return;
    kill 'TERM', $pid;
    waitpid $pid, 0;
}

sub DESTROY { $_[0]->stop }

1;
