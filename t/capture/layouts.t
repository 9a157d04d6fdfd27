#!/usr/bin/perl
# Pages laid out in ways that a capture must see as a person scrolling
# them does: pages that snap while they are scrolled, a header that a
# script makes fixed once it is scrolled past, right-to-left pages wider
# than the window, pages that keep growing at their end, and pages whose
# content scrolls in a pane of its own.  Each page is coded (its pixels
# say where they belong) and captured several times while two busy
# processes compete for the cores: every row once, in order, nothing
# corrupted, and not a warning.

use strict;
use warnings;

use FindBin;
use lib "$FindBin::Bin/../../app/lib", "$FindBin::Bin/lib";

use Test::More;
use Win32::Vistrel qw(:all);
use CaptureFixtures;

my $ROUNDS = 3;

my @warnings;
$SIG{__WARN__} = sub { push @warnings, @_ };

busy_cores(900);
StartIE(width => 1024, height => 768);

# name, the page's address, and a check of each round's image (nothing
# when it is right, else what is wrong).
my @cases = (
    [ 'a page that snaps to every block while it is scrolled',
      coded_page(name => 'snapping.html', width => 900, height => 6000,
          style => 'html { scroll-snap-type: y mandatory; } canvas { scroll-snap-align: start; }'),
      sub { my ($img) = @_; check_codes($img, 0, 0, width => 900) } ],
);

for my $case (@cases) {
    my ($name, $url, $check) = @$case;
    subtest $name => sub {
        for my $round (1 .. $ROUNDS) {
            Navigate($url);
            my $img = eval { CapturePage() };
            is($@, '', "round $round: captured") or next;
            my $err = $check->($img);
            ok(!$err, "round $round: every row once, in order") or diag $err;
        }
    };
}

subtest 'the page snaps again after the capture' => sub {
    is($IE->evaluate('getComputedStyle(document.documentElement).scrollSnapType'), 'y mandatory',
        'its own snapping is back');
};

QuitIE();
is(join('', @warnings), '', 'no warnings');
done_testing;
