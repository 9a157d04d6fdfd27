#!/usr/bin/perl
# Pop-ups let open with PopUp, scripts run with RunJS, reloads with Refresh.

use strict;
use warnings;

use FindBin;
use lib "$FindBin::Bin/../../app/lib", "$FindBin::Bin/lib";

use Test::More;
use Win32::Vistrel qw(:all);
use CaptureFixtures;

StartIE(width => 1024, height => 768);

my $popup = coded_page(width => 1300, height => 1700, name => 'popup.html');
my $opener = page_url('opener.html', <<"HTML");
<!DOCTYPE html><html><head><title>opener</title></head>
<body style="margin:0; background: rgb(0, 170, 0)">
<a id="link" href="$popup" target="_blank">open</a>
</body></html>
HTML

Navigate($opener);

# ---- RunJS ----------------------------------------------------------------

RunJS(q{document.body.style.background = "rgb(1, 2, 3)"; document.title = "changed"; void 0});
is($Doc->title, 'changed', 'RunJS runs the script in the page');
is(join(',', pixel_at(CaptureArea(200, 200, 10, 10), 5, 5)), '1,2,3', 'and the capture shows its effect');

# ---- pop-ups --------------------------------------------------------------

RunJS('document.getElementById("link").click()');
is($PopUp_IE, undef, 'without PopUp a pop-up is refused');
is(scalar(grep { $_->{type} eq 'page' && $_->{url} =~ /popup\.html/ }
    @{ $IE->command('Target.getTargets')->{targetInfos} }), 0, 'and it never opens');

for my $how (['a link', 'document.getElementById("link").click()'],
             ['window.open', qq{window.open("$popup", "w", "width=700,height=500")}]) {
    my ($name, $js) = @$how;
    my $win = PopUp(sub { RunJS($js) });
    ok($win && $win == $PopUp_IE, "PopUp by $name hosts the pop-up in a second browser object");
    ok($PopUp_HWND_IE && $PopUp_HWND_Browser && $PopUp_HWND_IE != $HWND_IE,
        "$name: the pop-up has windows of its own");
    like($Doc->URL, qr/popup\.html$/, "$name: the document is now the pop-up's");
    my $img = CapturePage();
    is(join('x', $img->Get('width', 'height')), '1300x1700', "$name: the pop-up page is captured whole");
    my $err = check_codes($img, 0, 0);
    ok(!$err, "$name: with every pixel in its place") or diag $err;

    RunJS('window.close()');
    is($PopUp_IE, undef, "$name: closing the pop-up clears the pop-up state");
    like($Doc->URL, qr/opener\.html$/, "$name: operations are back on the main browser");
}

{
    local $Win32::Vistrel::LoadTimeout = 2;
    eval { PopUp(sub { 1 }) };
    like($@, qr/no pop-up window opened/, 'PopUp without a pop-up gives up after the time limit');
}

# ---- Refresh --------------------------------------------------------------

{
    my $file = page_url('changing.html', '<html><head><title>first</title></head><body>1</body></html>');
    Navigate($file);
    is($Doc->title, 'first', 'a page as first written');
    page_url('changing.html', '<html><head><title>second</title></head><body>2</body></html>');
    Refresh();
    is($Doc->title, 'second', 'Refresh reloads it completely');
}

# ---- Wait -----------------------------------------------------------------

{
    Navigate(page_url('later.html',
        '<html><body><script>setTimeout(function () { document.title = "later"; }, 300);</script></body></html>'));
    Wait(1);
    is($Doc->title, 'later', 'Wait lets the page run');
}

QuitIE();
done_testing;
