#!/usr/bin/perl
# A page gives the same image whichever way the browser draws it:
# Chromium's headless shell drawing frames only when asked (the fastest
# way, used where the shell is installed), the shell drawing on its own
# clock, and the full browser, which is used where the shell is missing.

use strict;
use warnings;

use FindBin;
use lib "$FindBin::Bin/../../app/lib", "$FindBin::Bin/lib";

use Test::More;
use Win32::Vistrel qw(:all);
use CaptureFixtures;

my $shell = '/usr/bin/chromium-headless-shell';
my $full  = '/usr/bin/chromium';

# name, program, whether it draws on demand
my @ways = grep { -x $_->[1] } (
    ['the shell, drawing on demand',   $shell, 1],
    ['the shell, on its own clock',    $shell, 0],
    ['the full browser',               $full,  0],
);
plan skip_all => 'neither the headless shell nor the full browser is installed' unless @ways;

# The pages: measured in the first browser, since the view's size decides
# where the columns begin.
StartIE(width => 1024, height => 768);
my ($vw, $vh) = viewport($IE);
my $cw = $Body->clientWidth;
QuitIE();
my @pages = (
    ['one column of views', coded_page(width => $cw, height => 5 * $vh + 17, name => 'one.html')],
    ['two columns of views', coded_page(width => $cw + 300, height => 3 * $vh, name => 'two.html')],
    ['a page that fits the view', coded_page(width => 300, height => 200, name => 'small.html')],
    ['a right-to-left page wider than the view', coded_page(width => 2500, height => 1600, name => 'rtl.html',
        style => 'html { direction: rtl; }')],
    ['a page that snaps while it is scrolled', coded_page(width => 900, height => 4000, name => 'snap.html',
        style => 'html { scroll-snap-type: y mandatory; } canvas { scroll-snap-align: start; }')],
    map { -r $_->[1] ? ["a real manual, $_->[0]", "file://$_->[1]"] : () }
        ['valgrind\'s', '/usr/share/doc/valgrind/html/cl-manual.html'],
        ['perl\'s', '/usr/share/doc/perl/html/index.html'],
);

my %first;    # page name => [way, raw pixels]
for my $way (@ways) {
    my ($name, $program, $on_demand) = @$way;
    local $Vistrel::DevTools::Program = $program;
    local $Vistrel::DevTools::FrameControl = $on_demand;
    subtest $name => sub {
        StartIE(width => 1024, height => 768);
        is($IE->draws_on_demand ? 1 : 0, $on_demand, 'draws ' . ($on_demand ? 'on demand' : 'on its own clock'));
        for my $page (@pages) {
            my ($what, $url) = @$page;
            Navigate($url);
            my $img = CapturePage();
            my ($w, $h) = $img->Get('width', 'height');
            is("${w}x$h", $Body->scrollWidth . 'x' . $Body->scrollHeight, "$what: the page's size");
            my $raw = raw_rgba($img);
            if (my $seen = $first{$what}) {
                ok($raw eq $seen->[1], "$what: the same pixels as $seen->[0]");
            }
            else {
                $first{$what} = [$name, $raw];
            }
        }
        QuitIE();
    };
}

# Without fontconfig's fc-match the full browser is used, without a word.
SKIP: {
    skip 'the full browser is not installed', 2 unless -x $full;
    require File::Temp;
    my @warnings;
    local $SIG{__WARN__} = sub { push @warnings, @_ };
    local $ENV{PATH} = File::Temp::tempdir(CLEANUP => 1);
    local $Vistrel::DevTools::DefaultFont;
    local $Vistrel::DevTools::Program;
    is(Vistrel::DevTools::program(), $full, 'without fc-match: the full browser');
    is(join('', @warnings), '', 'without fc-match: no warnings');
}

done_testing;
