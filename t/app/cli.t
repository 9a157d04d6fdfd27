# The packed build/vistrel captures from the command line where no Perl is
# installed: one line on success; on failure one line that names the page
# or the file, a non-zero status, no image file and no browser left behind.
use strict;
use warnings;
use FindBin;
use lib "$FindBin::Bin/../lib", "$FindBin::Bin/../../app/lib";
use File::Find ();
use File::Temp ();
use POSIX ();
use Test::More;
use Vistrel::Magick;    # loads Image::Magick with the size limits captures need
use KOZTest qw(root scratch run spew slurp);

my $root = root();
my $vistrel = "$root/build/vistrel";
BAIL_OUT('build/vistrel is missing: run make build') unless -x $vistrel;

my $dir = scratch();
# Inside the sandbox where root can make one; the plain program otherwise.
my @hidden = $> == 0 ? ("$root/tools/without-perl") : ();

subtest 'options' => sub {
    for my $case (
        [ 'help lists every option', ['--help'], 0,
          qr/\AUsage: vistrel .*--uri URL.*--save FILE.*--width W.*--height H.*--help.*--version/s, undef ],
        [ 'version', ['--version'], 0, qr/\Avistrel \d+\.\d+\n\z/, undef ],
        [ 'unknown option', ['--bogus'], 2, undef, qr/\Avistrel: unknown option: bogus\n/ ],
        [ 'no file name', ['--uri', 'file:///x.html'], 2, undef, qr/\Avistrel: --save is needed/ ],
        [ 'no address', ['--save', "$dir/x.png"], 2, undef, qr/\Avistrel: --uri is needed/ ],
        [ 'width not a number', [qw(--uri file:///x.html --save x.png --width wide)], 2, undef,
          qr/\Avistrel: --width must be a whole number of pixels .* not "wide"\n\z/ ],
        [ 'height too small', [qw(--uri file:///x.html --save x.png --height 10)], 2, undef,
          qr/\Avistrel: --height must be/ ],
        [ 'stray argument', [qw(--uri file:///x.html --save x.png extra)], 2, undef,
          qr/\Avistrel: unexpected argument "extra"/ ],
        [ 'a page without its file', [qw(--uri file:///x.html --save x.png --uri file:///y.html)], 2, undef,
          qr/\Avistrel: 2 --uri but 1 --save: each page needs its file\n/ ],
        [ 'a list that is not there', ['--list', "$dir/no-such-list"], 2, undef,
          qr{\Avistrel: cannot read the list \Q$dir\E/no-such-list: No such file or directory\n} ],
        [ 'a list with a line that names no file', ['--list', spew("$dir/bad-list", "# pages\nfile:///x.html x.png\nfile:///y.html\n") && "$dir/bad-list"], 2, undef,
          qr{\Avistrel: \Q$dir\E/bad-list line 3: "file:///y\.html" is not a line "URL FILE"\n} ],
        [ 'an empty list', ['--list', spew("$dir/empty-list", "\n# nothing\n") && "$dir/empty-list"], 2, undef,
          qr{\Avistrel: the list \Q$dir\E/empty-list names no page\n} ],
        [ 'the window without a display', [], 1, undef,
          qr/\Avistrel: no display to show the window on \(DISPLAY is not set\); to capture without a window: vistrel --uri URL --save FILE\n\z/,
          { DISPLAY => undef, WAYLAND_DISPLAY => undef } ],
        # No temporary folder can be made there, not even by root; only a
        # capture needs one.
        [ 'help with an unusable temporary folder', ['--help'], 0, qr/\AUsage: vistrel /, undef,
          { TMPDIR => '/proc/sys' } ],
        [ 'version with an unusable temporary folder', ['--version'], 0, qr/\Avistrel \d/, undef,
          { TMPDIR => '/proc/sys' } ],
    ) {
        my ($name, $args, $status, $out, $err, $env) = @$case;
        my $r = run([ $vistrel, @$args ], env => $env);
        is($r->{status}, $status, "$name: status");
        like($r->{out}, $out, "$name: output") if $out;
        like($r->{err}, $err, "$name: error") if $err;
        is($r->{err}, '', "$name: nothing on standard error") unless $err;
    }
};

SKIP: {
    skip 'chromium is not installed', 2 unless -x '/usr/bin/chromium';

    spew("$dir/page.html", <<'EOF');
<html><body style="margin:0">
<div style="height:1250px;background:#ff0000"></div><div style="height:1250px;background:#0000ff"></div>
</body></html>
EOF

    subtest 'a capture' => sub {
        my $r = run([ @hidden, $vistrel, '--uri', "file://$dir/page.html", '--save', "$dir/page.png" ]);
        is($r->{status}, 0, 'status 0') or diag $r->{err};
        like($r->{out}, qr{\Acaptured file://\Q$dir\E/page\.html: (\d+)x2500 pixels into \Q$dir\E/page\.png in \d+\.\d s\n\z},
            'one line: address, size, file, time');
        my ($width) = $r->{out} =~ /: (\d+)x2500 /;
        my $image = Image::Magick->new;
        is($image->Read("$dir/page.png"), '', 'the image reads back');
        is($image->Get('magick'), 'PNG', 'as PNG');
        is(join('x', $image->Get('width', 'height')), "${\($width // 0)}x2500", 'the size printed');
        my @top = $image->GetPixel(x => 10, y => 10);
        my @bottom = $image->GetPixel(x => 10, y => 2490);
        is(join(',', map { sprintf '%.1f', $_ } @top[0 .. 2]), '1.0,0.0,0.0', 'red at the top');
        is(join(',', map { sprintf '%.1f', $_ } @bottom[0 .. 2]), '0.0,0.0,1.0', 'blue at the bottom');
    };

    mkdir "$dir/taken.png";
    # A folder where no file can be made, root included.
    mkdir "$dir/read-only";
    my $read_only = $> == 0 ? system('chattr', '+i', "$dir/read-only") == 0
                            : chmod 0555, "$dir/read-only";
    spew("$dir/tall.html", '<html><body style="margin:0"><div style="height:70000px"></div></body></html>');
    subtest 'failures' => sub {
        for my $case (
            [ 'a page that does not load', "file://$dir/missing.html", "$dir/a.png",
              qr{cannot load file://\Q$dir\E/missing\.html: net::ERR_FILE_NOT_FOUND} ],
            [ 'a missing folder', "file://$dir/page.html", "$dir/no/such/b.png",
              qr{cannot write \Q$dir\E/no/such/b\.png: the folder \Q$dir\E/no/such does not exist} ],
            [ 'an extension that names no format', "file://$dir/page.html", "$dir/c.pixels",
              qr{cannot write \Q$dir\E/c\.pixels: "\.pixels" names no image format} ],
            [ 'no extension', "file://$dir/page.html", "$dir/d",
              qr{cannot write \Q$dir\E/d: the name has no extension} ],
            [ 'a folder in the way, found only after the capture', "file://$dir/page.html", "$dir/taken.png",
              qr{cannot write \Q$dir\E/taken\.png: Is a directory} ],
            # The folder is found out before the page is loaded, or this
            # missing page would be the error.
            ($read_only ? [ 'a read-only folder, found before the page loads', "file://$dir/missing.html",
              "$dir/read-only/e.png", qr{cannot write \Q$dir\E/read-only/e\.png: (?:Permission denied|Operation not permitted)} ] : ()),
            [ 'a javascript: address', 'javascript:document.title', "$dir/f.png",
              qr{cannot load javascript:document\.title: a javascript: address runs a script in the page shown and is no page of its own} ],
            [ 'an unusable temporary folder', "file://$dir/page.html", "$dir/g.png",
              qr{cannot use the temporary folder /proc/sys: }, { TMPDIR => '/proc/sys' } ],
            [ 'a name with a line break', "file://$dir/page.html", "$dir/h\ni.png",
              qr{cannot write \Q$dir\E/h\\ni\.png: a file name with a line break in it is refused} ],
            # Refused once the page's size is known, before it is captured.
            [ 'a page taller than a GIF image can be', "file://$dir/tall.html", "$dir/tall.gif",
              qr{cannot write \Q$dir\E/tall\.gif: a GIF image can be at most 65535 pixels high; the page is 70000 pixels high} ],
        ) {
            my ($name, $uri, $file, $why, $env) = @$case;
            my @before = glob("$dir/* $dir/.*");
            my $r = run([ $vistrel, "--uri", $uri, "--save", $file ], env => $env);
            is($r->{status}, 1, "$name: status 1");
            like($r->{err}, qr/\Avistrel: $why[^\n]*\n\z/, "$name: one line naming it");
            is($r->{out}, '', "$name: nothing on standard output");
            ok(!-e $file || -d $file, "$name: no file written");
            is_deeply([ glob("$dir/* $dir/.*") ], \@before, "$name: nothing else left in the folder");
            is(scalar(processes_under($dir)), 0, "$name: no browser left running");
        }
    };
    system('chattr', '-i', "$dir/read-only") if $> == 0 && $read_only;

    # Many pages in one browser: one line each, in order; a page that fails
    # does not stop the others but fails the run; a summary at the end.
    subtest 'many pages' => sub {
        my %colour = (red => '#ff0000', green => '#00ff00', blue => '#0000ff');
        for my $name (keys %colour) {
            spew("$dir/$name.html", qq{<html><body style="margin:0; height:1500px; background:$colour{$name}"></body></html>});
        }
        my $r = run([ @hidden, $vistrel,
            '--uri', "file://$dir/red.html", '--save', "$dir/many-red.png",
            '--uri', "file://$dir/missing.html", '--save', "$dir/many-missing.png",
            '--uri', "file://$dir/blue.html", '--save', "$dir/many-blue.png" ]);
        is($r->{status}, 1, 'a page failed: status 1');
        like($r->{out}, join_re(qr{\Acaptured file://\Q$dir\E/red\.html: \d+x1500 pixels into \Q$dir\E/many-red\.png in \d+\.\d s\n}
            , qr{captured file://\Q$dir\E/blue\.html: \d+x1500 pixels into \Q$dir\E/many-blue\.png in \d+\.\d s\n}
            , qr{3 pages: 2 captured, 1 failed, in \d+\.\d s\n\z}), 'a line for each page captured, in order, and the summary');
        like($r->{err}, qr{\Avistrel: cannot load file://\Q$dir\E/missing\.html: [^\n]*\n\z}, 'one line for the page that failed');
        ok(!-e "$dir/many-missing.png", 'which has no file');
        is_deeply([ map { png_colour("$dir/many-$_.png") } qw(red blue) ], ['1,0,0', '0,0,1'],
            'each file holds its own page');

        spew("$dir/list", "# a list\n\nfile://$dir/green.html   $dir/list green.png\n  file://$dir/red.html $dir/list-red.png  \n");
        $r = run([ $vistrel, '--list', "$dir/list", '--width', 800 ]);
        is($r->{status}, 0, 'a list: status 0') or diag $r->{err};
        like($r->{out}, join_re(qr{\Acaptured file://\Q$dir\E/green\.html: \d+x1500 pixels into \Q$dir\E/list green\.png in [^\n]+\n}
            , qr{captured file://\Q$dir\E/red\.html: \d+x1500 pixels into \Q$dir\E/list-red\.png in [^\n]+\n}
            , qr{2 pages: 2 captured, 0 failed, in [^\n]+\n\z}), 'a line for each page of the list, and the summary');
        is_deeply([ map { png_colour($_) } "$dir/list green.png", "$dir/list-red.png" ], ['0,1,0', '1,0,0'],
            'each file holds its own page');
        is(scalar(processes_under($dir)), 0, 'no browser left running');
    };

    # A file: address with ü is found as the browser's address bar finds
    # it; a page that goes on to another while it is captured is taken
    # where it went, and its line says so.
    subtest 'addresses beyond ASCII, and a page that goes on to another' => sub {
        spew("$dir/gr\xc3\xbcn.html", '<html><body style="margin:0; height:1500px; background:#00ff00"></body></html>');
        spew("$dir/goes.html", '<html><body style="margin:0; height:30000px; background:#ff0000">'
            . "<script>addEventListener('scroll', function () { if (scrollY > 1000) location.href = 'blue.html'; });</script>"
            . '</body></html>');
        my $r = run([ $vistrel, '--uri', "file://$dir/gr\xc3\xbcn.html", '--save', "$dir/umlaut.png",
            '--uri', "file://$dir/goes.html", '--save', "$dir/goes.png" ]);
        is($r->{status}, 0, 'status 0') or diag $r->{err};
        like($r->{out}, join_re(qr{\Acaptured file://\Q$dir\E/gr\xc3\xbcn\.html: \d+x1500 pixels into [^\n]+\n}
            , qr{captured file://\Q$dir\E/goes\.html: \d+x1500 pixels into \Q$dir\E/goes\.png in \d+\.\d s;}
            , qr{ the page went on to file://\Q$dir\E/blue\.html while it was captured: the image is of that page\n}),
            'a line for each, the second saying where the page went');
        is_deeply([ map { png_colour("$dir/$_.png") } qw(umlaut goes) ], ['0,1,0', '0,0,1'], 'each file holds the page shown');
    };

    # Run by a user other than root, the browser runs with its sandbox on
    # (only root gets it switched off).
    subtest 'as a user other than root' => sub {
        plan skip_all => 'needs root, runuser and the user nobody'
            unless $> == 0 && -x '/usr/sbin/runuser' && defined getpwnam('nobody');
        my $home = File::Temp::tempdir('vistrel-nobody-XXXXXXXX', TMPDIR => 1, CLEANUP => 1);
        chmod 0755, $home;
        mkdir "$home/$_", 0777 for qw(tmp home out);
        chmod 0777, "$home/$_" for qw(tmp home out);
        spew("$home/page.html", '<html><body style="margin:0; height:1800px; background:#00ff00"></body></html>', 0644);
        my $r = run([ '/usr/sbin/runuser', '-u', 'nobody', '--', $vistrel,
            '--uri', "file://$home/page.html", '--save', "$home/out/page.png" ],
            env => { HOME => "$home/home", TMPDIR => "$home/tmp" }, dir => $home);
        is($r->{status}, 0, 'status 0') or diag $r->{err};
        like($r->{out}, qr{\Acaptured file://\Q$home\E/page\.html: \d+x1800 pixels into }, 'one line');
        is(png_colour("$home/out/page.png"), '0,1,0', 'the page is in the image');
        is((getpwuid((stat "$home/out/page.png")[4]))[0], 'nobody', "written as the user's own file");
    };

    # An error page that a server sends is captured as a person sees it,
    # and the line says the status.
    # An address with a character beyond ASCII is sent as the browser's
    # address bar sends it (the server answers its UTF-8 form, and only
    # that, with 200).
    subtest 'HTTP status' => sub {
        my ($port, $server) = http_server();
        for my $case (
            [ 'a page', 200, '' ],
            [ 'a missing page', 404, ' (HTTP 404)' ],
            [ 'a server error', 500, ' (HTTP 500)' ],
            [ 'an address with ü', "\xc3\xbc.html", '' ],
        ) {
            my ($name, $code, $said) = @$case;
            my $uri = "http://127.0.0.1:$port/$code";
            my $r = run([ $vistrel, '--uri', $uri, '--save', "$dir/http-$code.png" ]);
            is($r->{status}, 0, "$name: status 0") or diag $r->{err};
            like($r->{out}, qr{\Acaptured \Q$uri$said\E: \d+x\d+ pixels into }, "$name: the line says$said");
            ok(-s "$dir/http-$code.png", "$name: the page is captured");
            unlink "$dir/http-$code.png";
        }
        kill 'TERM', $server;
        waitpid $server, 0;
    };
}

done_testing;

# One pattern that matches the patterns given, one after the other.
sub join_re { my $all = join '', @_; return qr/$all/ }

# The colour of a PNG file's pixel at (10, 10), as "r,g,b" of 0 and 1.
sub png_colour {
    my ($file) = @_;
    my $image = Image::Magick->new;
    my $err = $image->Read($file);
    return "cannot read $file: $err" if $err;
    return join ',', map { sprintf '%.0f', $_ } ($image->GetPixel(x => 10, y => 10))[0 .. 2];
}

# A web server on a free local port that answers /CODE with that status
# and a small page; returns the port and the server's process id.
sub http_server {
    require HTTP::Daemon;
    require HTTP::Response;
    my $daemon = HTTP::Daemon->new(LocalAddr => '127.0.0.1', LocalPort => 0, ReuseAddr => 1)
        or die "cannot listen: $!";
    my $pid = fork // die "fork: $!";
    if (!$pid) {
        while (my $client = $daemon->accept) {
            while (my $request = $client->get_request) {
                my $path = $request->uri->path;
                my ($code) = $path =~ m{^/(\d{3})\z};
                $code //= $path eq '/%C3%BC.html' ? 200 : 404;
                my $response = HTTP::Response->new($code, undef, ['Content-Type' => 'text/html'],
                    "<html><body>status $code</body></html>");
                $client->send_response($response);
            }
            $client->close;
        }
        POSIX::_exit(0);
    }
    return ($daemon->sockport, $pid);
}

# Processes whose command line mentions DIR (a browser keeps its profile
# in the TMPDIR it was given).
sub processes_under {
    my ($dir) = @_;
    my @found;
    for my $file (glob '/proc/[0-9]*/cmdline') {
        open(my $fh, '<', $file) or next;
        local $/;
        my $line = <$fh>;
        push @found, $file if defined $line && index($line, $dir) >= 0;
    }
    return @found;
}
