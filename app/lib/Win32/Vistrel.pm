package Win32::Vistrel;

# Captures whole web pages as images.  A browser window is driven through
# its automation object, the page's geometry is read through its document
# object model, and the page is scrolled through the browser's rendering
# window view by view; the visible pixels of each view are copied and
# stitched into one image of the page's full scroll size.

use strict;
use warnings;

use Carp qw(croak);
use Exporter qw(import);
use Fcntl qw(O_WRONLY O_CREAT O_EXCL O_NOFOLLOW);
use Time::HiRes qw(time sleep);

use Vistrel::Browser;
use Vistrel::Encoding;
use Vistrel::Screen qw(:all);
use Vistrel::ViewStepper;

our $VERSION = '1.30';

our @EXPORT = qw(
    StartIE Navigate CapturePage QuitIE
    PopUp RunJS Wait Refresh GetDoc GetElement GetAll
    CaptureElement CaptureElements CaptureRows CaptureThumbshot
    CaptureBrowser CaptureArea CaptureWindow
);
our @EXPORT_OK = qw(
    WriteImage SavePage ImageFormat CheckWritable CheckAddress HTTPStatus CaptureNotes
    $IE $HWND_IE $HWND_Browser $Doc $Body
    $PopUp_IE $PopUp_HWND_IE $PopUp_HWND_Browser
    $ProcessPopUps $CaptureBorder
);
our %EXPORT_TAGS = (state => \@EXPORT_OK, all => [ @EXPORT, @EXPORT_OK ]);

# Module state, shared by all operations; one browser at a time.
our ($IE, $HWND_IE, $HWND_Browser, $Doc, $Body);
our ($PopUp_IE, $PopUp_HWND_IE, $PopUp_HWND_Browser);
our $ProcessPopUps   = 0;
our $CaptureBorder   = 1;
our $refreshing_page = 0;
our ($MOUSE_x, $MOUSE_y);

# Seconds that Navigate, Refresh and PopUp wait for a page to complete.
our $LoadTimeout = 60;

# The largest image, in pixels, that a capture may make; checked before
# anything is allocated.
our $MaxPixels = 500_000_000;

# How many views of one capture may be taken again because the page moved
# or changed its size while they were copied.
our $MaxRetakes = 40;

# What the last capture could not show as a person would have seen the
# page, one sentence each (see CaptureNotes).
our @Notes;

my $popup_complete = 0;
my $navigate_error;

# ---- the browser ----------------------------------------------------------

sub StartIE {
    my %arg = @_;
    ($PopUp_IE, $PopUp_HWND_IE, $PopUp_HWND_Browser) = ();

    # The browser object knows the size a window has when none is asked for.
    $IE = Vistrel::Browser->new(width => $arg{width}, height => $arg{height});
    my ($width, $height) = ($IE->width, $IE->height);
    Vistrel::Browser->WithEvents($IE, \&_ie_events);
    # Every failing automation call of this layer raises an error; there is
    # no quieter mode to switch off.
    $HWND_IE = $IE->HWND;
    $IE->height($height);
    $IE->width($width);
    $IE->visible(1);
    # A new window shows the empty page already; loading it again would
    # only cost the browser a round of loading.
    if ($IE->evaluate('document.URL + " " + document.readyState') eq 'about:blank complete') {
        GetDoc();
    }
    else {
        Navigate('about:blank');
    }

    Minimize($HWND_IE);
    Restore($HWND_IE);
    BringWindowToTop($HWND_IE);
    $HWND_Browser = _rendering_window($HWND_IE);

    # Park the pointer in the screen's corner, away from the page, so that
    # no hover effect shows in the captures.
    ($MOUSE_x, $MOUSE_y) = GetCursorPos();
    SetCursorPos(0, 0);
    return;
}

# The largest visible child window; of equal areas the first.
sub _rendering_window {
    my ($hwnd) = @_;
    my ($found, $area) = (0, 0);
    for my $child (ListChilds($hwnd)) {
        next unless $child->{visible};
        my ($l, $t, $r, $b) = @{ $child->{rect} };
        my $a = ($r - $l) * ($b - $t);
        ($found, $area) = ($child->{hwnd}, $a) if $a > $area;
    }
    return $found;
}

sub QuitIE {
    $IE->Quit if $IE;
    undef $IE;
    # Pop-ups close with the browser that opened them.
    ($PopUp_IE, $PopUp_HWND_IE, $PopUp_HWND_Browser) = ();
    SetCursorPos($MOUSE_x, $MOUSE_y) if defined $MOUSE_x;
    return;
}

sub _browser {
    my $b = $PopUp_IE || $IE;
    croak "no browser is running: call StartIE first" unless $b;
    return $b;
}

sub _view { $PopUp_IE ? $PopUp_HWND_Browser : $HWND_Browser }

# ---- events and waiting ---------------------------------------------------

sub _ie_events {
    my ($obj, $event, @args) = @_;
    if ($event eq 'DocumentComplete') {
        Vistrel::Browser->QuitMessageLoop if $obj->ReadyState == 4;
    }
    elsif ($event eq 'NavigateError') {
        $navigate_error = "cannot load $args[0]: $args[1]";
        Vistrel::Browser->QuitMessageLoop;
    }
    elsif ($event eq 'DownloadComplete') {
        if ($refreshing_page) {
            $refreshing_page = 0;
            Vistrel::Browser->QuitMessageLoop;
        }
    }
    elsif ($event eq 'NewWindow2') {
        my ($window, $cancel) = @args;
        if ($ProcessPopUps && !$PopUp_IE) {
            $PopUp_IE = Vistrel::Browser->new;
            $popup_complete = 0;
            Vistrel::Browser->WithEvents($PopUp_IE, \&_popup_events);
            $$window = $PopUp_IE;
            sleep 0.2 while $PopUp_IE->Busy;
        }
        else {
            $$cancel = 1;
        }
    }
}

sub _popup_events {
    my ($obj, $event, @args) = @_;
    if ($event eq 'DocumentComplete') {
        if ($obj->ReadyState == 4) {
            $popup_complete = 1;
            Vistrel::Browser->QuitMessageLoop;
        }
    }
    elsif ($event eq 'NavigateError') {
        $navigate_error = "cannot load $args[0]: $args[1]";
        Vistrel::Browser->QuitMessageLoop;
    }
    elsif ($event eq 'NewWindow2') {
        ${ $args[1] } = 1;    # one pop-up at a time
    }
    elsif ($event eq 'OnQuit') {
        ($PopUp_IE, $PopUp_HWND_IE, $PopUp_HWND_Browser) = ()
            if $PopUp_IE && $obj == $PopUp_IE;
    }
}

# Runs the message loop until the event handler ends it, within the limit.
sub _wait_for {
    my ($what) = @_;
    Vistrel::Browser->MessageLoop($LoadTimeout)
        or croak "$what did not complete within $LoadTimeout seconds";
}

# Refuses, with the error that Navigate would raise, an address that can be
# known at once to load no page.  A script address runs in the page already
# shown and loads none of its own: there would be nothing to wait for but
# the time limit.
sub CheckAddress {
    my ($url) = @_;
    croak "Navigate needs an address" unless defined $url && length $url;
    croak "cannot load $url: a javascript: address runs a script in the page shown and is no page of its own"
        if $url =~ /\A[\x00-\x20]*javascript:/i;
    return 1;
}

sub Navigate {
    my ($url) = @_;
    CheckAddress($url);
    $navigate_error = undef;
    _browser()->Navigate($url);
    _wait_for("the page $url");
    croak $navigate_error if defined $navigate_error;
    GetDoc();
    _pointer_again();
    return;
}

# A new document of the headless shell takes the pointer to be at the
# view's corner, over the page, until it is told otherwise; so it is told
# where the pointer is.
sub _pointer_again {
    SetCursorPos(GetCursorPos()) if defined $MOUSE_x;
}

sub Refresh {
    croak "no browser is running: call StartIE first" unless $IE;
    my $url = eval { $IE->LocationURL } // 'the current page';
    $refreshing_page = 1;
    $IE->Refresh2(3);
    _wait_for("the reload of $url");
    GetDoc();
    _pointer_again();
    return;
}

sub Wait {
    my ($seconds) = @_;
    $seconds = 1 unless defined $seconds;
    my $end = time + $seconds;
    while ((my $left = $end - time) > 0) {
        Vistrel::Browser->SpinMessageLoop($left < 0.1 ? $left : 0.1);
    }
    return;
}

sub PopUp {
    my ($code) = @_;
    croak "PopUp needs a code reference" unless ref $code eq 'CODE';
    {
        local $ProcessPopUps = 1;
        $popup_complete = 0 unless $PopUp_IE;
        $code->();
        my $deadline = time + $LoadTimeout;
        until ($PopUp_IE && $popup_complete) {
            my $left = $deadline - time;
            croak "no pop-up window opened and completed within $LoadTimeout seconds"
                if $left <= 0;
            Vistrel::Browser->MessageLoop($left);
        }
    }
    $PopUp_HWND_IE = $PopUp_IE->HWND;
    $PopUp_HWND_Browser = _rendering_window($PopUp_HWND_IE);
    GetDoc();
    return $PopUp_IE;
}

sub RunJS {
    my ($code) = @_;
    croak "RunJS needs some script" unless defined $code;
    _browser()->Navigate("javascript:$code");
    Wait(1);
    GetDoc();
    return;
}

# ---- the document ---------------------------------------------------------

# The HTTP status with which the page shown came (200, 404, 500, ...), or 0
# for a page that came by no HTTP request (a file, data or about: address).
sub HTTPStatus {
    my $status = _browser()->evaluate(
        "(function () { var n = performance.getEntriesByType('navigation')[0];"
        . " return n && n.responseStatus || 0; })()");
    return 0 + ($status // 0);
}

sub GetDoc {
    $Doc = _browser()->Document or croak "the browser shows no document";
    my $mode = $Doc->compatMode // '';
    my $body = $Doc->Body or croak "the page has no body";
    $Body = ($mode eq '' || $mode eq 'BackCompat') ? $body : $body->parentNode;
    croak "the page has no scrolling element" unless $Body;
    return $Doc;
}

sub _doc { $Doc || GetDoc() }

sub GetElement {
    my ($id) = @_;
    return _doc()->getElementById($id);
}

sub GetAll {
    my ($tag, $filter, $index) = @_;
    croak "GetAll needs a tag name" unless defined $tag && length $tag;
    my $want = uc $tag;
    my $all = _doc()->All;
    my @names = $all->values_of('tagName');
    my @found;
    for my $i (0 .. $#names) {
        next unless defined $names[$i] && $names[$i] eq $want;
        my $el = $all->Item($i) or next;
        next if $filter && !$filter->($el);
        push @found, $el;
        return $el if defined $index && @found > $index;
    }
    return if defined $index;
    return @found;
}

# ---- captures -------------------------------------------------------------

sub CapturePage {
    return _image_of(_take_page());
}

sub _take_page {
    GetDoc();
    @Notes = ();
    my $taken = eval { _take_whole() };
    return $taken if $taken;
    my $error = $@;
    die $error if $PopUp_IE || !$IE;
    if ($IE->stopped_drawing) {
        # The browser stopped drawing the page's frames, which it does for
        # some pages when it draws them on demand: the page is loaded again
        # in a window that draws on its own clock, and taken there.
        my $url = eval { $IE->LocationURL };
        die $error unless defined $url && length $url;
        $IE->reopen(own_clock => 1);
        {
            local $IE->{keep_clock} = 1;
            Navigate($url);
        }
        return _take_whole();
    }
    # The page went on to another (a script, a refresh) while it was
    # captured: the page it went to is taken, once it has loaded, and the
    # line says so.  One that goes on again is not followed further.
    die $error unless _page_went_away($error);
    my $to = _loaded_page() // die $error;
    my $taken_again = eval { GetDoc(); _take_whole() };
    croak "the page went on to $to while it was captured, and went on again from there"
        if !$taken_again && _page_went_away($@);
    die $@ unless $taken_again;
    unshift @Notes, "the page went on to $to while it was captured: the image is of that page";
    return $taken_again;
}

# The whole page, from its left edge wherever that is (see _take_area), or
# its pane.
sub _take_whole {
    return _take_pane() // _take_area(1, -$Body->scrollWidth, 0, 2 * $Body->scrollWidth, $Body->scrollHeight);
}

# Whether ERROR says that the document the capture worked on is gone.
sub _page_went_away {
    my ($error) = @_;
    return $error =~ /Cannot find context with specified id|Execution context was destroyed|Cannot find object with id|Could not find object with given id|Inspected target navigated/;
}

# Waits until the main window's page has loaded, within $LoadTimeout;
# returns its address, or nothing when it does not load in time.
sub _loaded_page {
    my $deadline = time + $LoadTimeout;
    while (time < $deadline) {
        my $state = eval { $IE->evaluate('document.readyState + " " + document.URL') } // '';
        return $1 if $state =~ /\Acomplete (.*)\z/s;
        Wait(0.1);
    }
    return undef;
}

# The smallest share of the view that an element must show to be taken for
# the pane in which the page's content scrolls.
our $PaneShare = 0.25;

# The largest element in view whose content overflows it and scrolls, of
# those that show at least $PaneShare of the view; with its place in the
# view and a name by which a person finds it.
my $PANE_JS = <<'JS';
function (share) {
    var doc = this, win = doc.defaultView, vw = win.innerWidth, vh = win.innerHeight;
    var all = doc.body ? doc.body.getElementsByTagName('*') : [], best = null, most = share * vw * vh;
    for (var i = 0; i < all.length; i++) {
        var e = all[i];
        if (e.scrollHeight <= e.clientHeight + 1 || e.clientHeight <= 0) continue;
        var oy = win.getComputedStyle(e).overflowY;
        if (oy !== 'auto' && oy !== 'scroll' && oy !== 'overlay') continue;
        var r = e.getBoundingClientRect();
        var w = Math.min(r.right, vw) - Math.max(r.left, 0), h = Math.min(r.bottom, vh) - Math.max(r.top, 0);
        if (w > 0 && h > 0 && w * h > most) { best = e; most = w * h; }
    }
    return best;
}
JS

my $PANE_PLACE_JS = <<'JS';
function () {
    var r = this.getBoundingClientRect(), name = this.tagName.toLowerCase();
    if (this.id) name += '#' + this.id;
    else if (typeof this.className === 'string' && this.className.trim())
        name += '.' + this.className.trim().split(/\s+/).join('.');
    return { x: Math.round(r.left + this.clientLeft), y: Math.round(r.top + this.clientTop),
             w: this.clientWidth, h: this.clientHeight, name: name,
             background: getComputedStyle(document.body || document.documentElement).backgroundColor };
}
JS

# A page whose document does not scroll, while its content scrolls in an
# element of its own (a pane, as application layouts and some manuals
# have), is taken as a person scrolling that pane sees it: the window's
# first view with the pane's whole content in the pane's place, what lies
# above and below the pane once, and what lies beside it at its side of
# the first view.  Returns nothing for a page without such a pane.
sub _take_pane {
    return undef if $PopUp_IE || $Body->scrollHeight > $Body->clientHeight + 1;
    my $pane = $Doc->object_from($PANE_JS, $PaneShare) or return undef;
    $pane->scrollTop(0);
    $pane->scrollLeft(0);
    $Body->settle_frames;
    my $at = $pane->call_function({}, $PANE_PLACE_JS);
    my ($vw, $vh) = ($Body->clientWidth, $Body->clientHeight);
    my ($px, $py, $pw, $ph) = @$at{qw(x y w h)};
    return undef if $px < 0 || $py < 0 || $px + $pw > $vw || $py + $ph > $vh || $pw <= 0 || $ph <= 0;
    my (undef, undef, $view) = CaptureHwndRect(_view(), 0, 0, $vw, $vh);
    my $stepper = Vistrel::ViewStepper->new(
        browser => _browser(), body => $pane, view => _view(), origin => [$px, $py],
        area => [0, 0, $pw, $pane->scrollHeight], to_end => 1, retakes => $MaxRetakes,
    );
    my ($w, $h, $raw, $encoded, $notes) = $stepper->run;
    $raw //= Vistrel::Screen::png_to_raw($encoded);
    croak "the pane $at->{name} was taken ${w}x$h where it is ${pw} wide" unless $w == $pw;
    croak "the area of ${vw}x$h pixels is larger than the limit of $MaxPixels pixels"
        if $vw * ($vh - $ph + $h) > $MaxPixels;

    # Beside the pane, below the first view's part, the page's background.
    my @bg = ($at->{background} // '') =~ /(\d+)\D+(\d+)\D+(\d+)(?:\D+([\d.]+))?/;
    @bg = (255, 255, 255) unless @bg && (!defined $bg[3] || $bg[3] > 0);
    my $fill = pack 'C4', @bg[0 .. 2], 255;
    my $row = 4 * $vw;
    my $out = substr $view, 0, $py * $row;
    for my $r (0 .. $h - 1) {
        my $beside = $r < $ph ? substr($view, ($py + $r) * $row, $row) : $fill x $vw;
        $out .= substr($beside, 0, 4 * $px) . substr($raw, $r * 4 * $pw, 4 * $pw)
            . substr($beside, 4 * ($px + $pw));
    }
    $out .= substr $view, ($py + $ph) * $row;
    push @Notes, "the page's content scrolls in the element $at->{name}, which was scrolled";
    # Rows of the pane's content are rows of the image below what lies
    # above the pane.
    $notes->{moving} = [map { $_ + $py } @{ $notes->{moving} }] if $notes->{moving};
    $notes->{growing} += $py if defined $notes->{growing};
    _note_taken($notes);
    return { w => $vw, h => length($out) / $row, raw => $out };
}

# Captures the whole page into FILE, as CapturePage and WriteImage would,
# and returns the image's width and height.  A page taken view by view
# into PNG is written as it was encoded, without an image of its pixels.
sub SavePage {
    my ($file) = @_;
    my $format = ImageFormat($file);
    # A page larger than the format can hold is refused before it is
    # captured, not after.
    GetDoc();
    _check_fits($file, $format, $Body->scrollWidth, $Body->scrollHeight, 'the page');
    my $taken = _take_page();
    if ($format eq 'PNG' && defined $taken->{encoded} && !@Vistrel::Screen::POST_PROCESS) {
        _write_file($file, $taken->{encoded});
        return @$taken{qw(w h)};
    }
    my $image = _image_of($taken);
    WriteImage($image, $file);
    return $image->Get('width', 'height');
}

# What the last capture could not show as a person scrolling the page
# would have seen it, one sentence each; nothing when it shows the page
# whole.
sub CaptureNotes { return @Notes }

sub _element {
    my ($el) = @_;
    return $el if ref $el;
    croak "no element given" unless defined $el;
    return GetElement($el) || croak "the page has no element with id '$el'";
}

# The element's position on the page: its offsets summed up its chain of
# offset parents.
sub _page_position {
    my ($el) = @_;
    my ($x, $y) = (0, 0);
    for (my $e = $el; $e; $e = $e->offsetParent) {
        $x += $e->offsetLeft;
        $y += $e->offsetTop;
    }
    return ($x, $y);
}

sub _margins {
    my ($opt) = @_;
    $opt ||= {};
    croak "capture options must be a hash reference" unless ref $opt eq 'HASH';
    my $all = defined $opt->{border} ? $opt->{border} : $CaptureBorder;
    return map { defined $opt->{"border_$_"} ? $opt->{"border_$_"} : $all }
        qw(left right top bottom);
}

sub CaptureElement {
    my ($el, $opt) = @_;
    $el = _element($el);
    return CapturePage() if uc($el->tagName // '') eq 'BODY';
    my ($left, $right, $top, $bottom) = _margins($opt);
    my ($x, $y) = _page_position($el);
    return CaptureArea($x - $left, $y - $top,
        $el->offsetWidth + $left + $right, $el->offsetHeight + $top + $bottom);
}

sub CaptureElements {
    my @els = @_;
    my $opt = (@els && ref $els[-1] eq 'HASH') ? pop @els : {};
    croak "CaptureElements needs at least one element" unless @els;
    my ($left, $right, $top, $bottom) = _margins($opt);
    my ($x1, $y1, $x2, $y2);
    for my $el (map { _element($_) } @els) {
        my ($x, $y) = _page_position($el);
        my ($r, $b) = ($x + $el->offsetWidth, $y + $el->offsetHeight);
        $x1 = $x if !defined $x1 || $x < $x1;
        $y1 = $y if !defined $y1 || $y < $y1;
        $x2 = $r if !defined $x2 || $r > $x2;
        $y2 = $b if !defined $y2 || $b > $y2;
    }
    return CaptureArea($x1 - $left, $y1 - $top,
        $x2 - $x1 + 1 + $left + $right, $y2 - $y1 + 1 + $top + $bottom);
}

sub CaptureRows {
    my ($table, @rows) = @_;
    @rows = @{ $rows[0] } if @rows == 1 && ref $rows[0] eq 'ARRAY';
    $table = _element($table);
    return undef unless uc($table->tagName // '') eq 'TABLE' && @rows;
    my %keep = map { $_ => 1 } @rows;

    my $img = do {
        local @Vistrel::Screen::POST_PROCESS = ();
        CaptureElement($table);
    };
    my $rows = $table->rows;
    my $n = $rows->length;
    my ($height) = $img->Get('height');
    my (undef, $table_y) = _page_position($table);
    my $cut = 0;
    for my $i (0 .. $n - 1) {
        my $row = $rows->Item($i);
        my (undef, $row_y) = _page_position($row);
        my $h = $row->offsetHeight;
        next if $keep{$i} || $h <= 0;
        my $y = $row_y - $table_y + $CaptureBorder - $cut;
        next if $y >= $height - $cut;
        $h = $height - $cut - $y if $y + $h > $height - $cut;
        $img->Chop(width => 0, height => $h, x => 0, y => $y);
        $img->Set(page => '0x0+0+0');
        $cut += $h;
    }
    return PostProcessImage($img);
}

sub CaptureThumbshot {
    croak "CaptureThumbshot works on the main browser window, not on a pop-up" if $PopUp_IE;
    croak "no browser is running: call StartIE first" unless $IE;
    # Scroll bars come and go with the size, so adjust until it fits.
    for (1 .. 3) {
        GetDoc();
        my ($dw, $dh) = (800 - $Body->clientWidth, 600 - $Body->clientHeight);
        last unless $dw || $dh;
        $IE->width($IE->width + $dw)   if $dw;
        $IE->height($IE->height + $dh) if $dh;
    }
    GetDoc();
    $Body->scrollTop(0);
    $Body->scrollLeft(0);
    Vistrel::Browser->SpinMessageLoop;
    my ($w, $h) = ($Body->clientWidth, $Body->clientHeight);
    croak "the browser's view cannot be made 800x600 (it is ${w}x$h)"
        unless $w == 800 && $h == 600;
    return CaptureWindowRect($HWND_Browser, $Body->clientLeft, $Body->clientTop, $w, $h);
}

sub CaptureBrowser {
    GetDoc();
    for ([scrollTop => 'pageUp'], [scrollLeft => 'pageLeft']) {
        my ($pos, $step) = @$_;
        my $last = $Body->$pos;
        while ($last > 0) {
            $Body->doScroll($step);
            my $now = $Body->$pos;
            last if $now >= $last;    # the page does not scroll back
            $last = $now;
        }
    }
    Vistrel::Browser->SpinMessageLoop;
    return CaptureWindow($PopUp_IE ? $PopUp_HWND_IE : $HWND_IE);
}

sub _whole { int($_[0] + ($_[0] < 0 ? -0.5 : 0.5)) }

sub CaptureArea { _image_of(_take_area(0, @_)) }

# Takes an area of the page: with WHOLE the area is the whole page, which
# ends where the page ends, also when the page has grown since it was
# measured.  Returns either its image (image), or its width and height (w,
# h) with its PNG file (encoded) or, where there is none, its raw pixel
# data (raw).
sub _take_area {
    my $whole = shift;
    @Notes = ();
    my ($x, $y, $w, $h) = map { _whole($_ // 0) } @_;
    GetDoc() unless $Body;
    my ($sw, $sh) = ($Body->scrollWidth, $Body->scrollHeight);
    # A right-to-left page wider than its view starts at its right edge
    # and scrolls to the left: its left part lies at negative places.
    my $left = 0;
    if ($sw > $Body->clientWidth) {
        my $was = $Body->scrollLeft;
        $Body->scrollLeft(-$sw);
        $left = _whole($Body->scrollLeft);
        $left = 0 if $left > 0;
        $Body->scrollLeft($was);
    }
    $x = $left if $x < $left;
    $y = 0 if $y < 0;
    $w = $left + $sw - $x if $x + $w > $left + $sw;
    $h = $sh - $y if $y + $h > $sh;
    croak "the area ${w}x$h at ($x, $y) lies outside the page (${sw}x$sh)"
        unless $w > 0 && $h > 0;
    croak "the area of ${w}x$h pixels is larger than the limit of $MaxPixels pixels"
        if $w * $h > $MaxPixels;

    $Body->scrollTop($y - 2);
    $Body->scrollLeft($x - 2);
    my $sx = $x - _whole($Body->scrollLeft) + $Body->clientLeft;
    my $sy = $y - _whole($Body->scrollTop) + $Body->clientTop;
    if ($sx + $w < $Body->clientWidth && $sy + $h < $Body->clientHeight) {
        return { image => CaptureWindowRect(_view(), $sx, $sy, $w, $h) };
    }
    return _take_scrolling($x, $y, $w, $h, $whole || $y + $h >= $sh);
}

# A larger area is taken view by view (see Vistrel::ViewStepper for how
# pages that change meanwhile are followed).
sub _take_scrolling {
    my ($x, $y, $w, $h, $to_end) = @_;
    GetDoc();
    my $stepper = Vistrel::ViewStepper->new(
        browser => _browser(), body => $Body, view => _view(),
        area => [$x, $y, $w, $h], to_end => $to_end, retakes => $MaxRetakes,
    );
    my %taken;
    @taken{qw(w h raw encoded notes)} = $stepper->run;
    _note_taken($taken{notes});
    return \%taken;
}

# Says what a capture could not show as a person would have seen it.
sub _note_taken {
    my ($notes) = @_;
    if (my $moving = $notes->{moving}) {
        push @Notes, sprintf 'the page kept moving: its scripts moved the content at rows %d-%d'
            . ' while it was captured, so rows there may show twice or not at all', @$moving;
    }
    if (defined(my $rows = $notes->{growing})) {
        push @Notes, sprintf 'the page kept growing each time its end came near:'
            . ' the image stops at row %d, after %d growths', $rows, $Vistrel::ViewStepper::MaxGrowths;
    }
    return;
}

# The image of what _take_area took.
sub _image_of {
    my ($taken) = @_;
    return $taken->{image} if $taken->{image};
    my ($w, $h, $encoded) = @$taken{qw(w h encoded)};
    my $image = defined $taken->{raw} ? CreateImage($w, $h, $taken->{raw})
        : Vistrel::Screen::CreateImageFromPNG($encoded, $w, $h);
    # Post-processing steps may change what is written without marking
    # the image as changed.
    Vistrel::Encoding::keep($image, $encoded) if defined $encoded && !@Vistrel::Screen::POST_PROCESS;
    return $image;
}

# ---- writing ---------------------------------------------------------------

# The image format that FILE's extension names, in upper case; an error
# that names the file when the name has no extension, or one that names no
# format the image library can write.  The library itself, given such a
# name, would write the raw pixels without a word.
sub ImageFormat {
    my ($file) = @_;
    croak "cannot write an image: no file name given" unless defined $file && length $file;
    if ($file =~ /[\n\r]/) {
        (my $shown = $file) =~ s/\n/\\n/g;
        $shown =~ s/\r/\\r/g;
        croak "cannot write $shown: a file name with a line break in it is refused";
    }
    my ($ext) = $file =~ m{\.([^./]+)\z};
    croak "cannot write $file: the name has no extension that names an image format"
        unless defined $ext;
    my $encoder = (Image::Magick->QueryFormat(lc $ext))[4];
    croak "cannot write $file: \".$ext\" names no image format that can be written"
        unless $encoder;
    return uc $ext;
}

# The most pixels a side that an image of each format can have, where the
# format has a limit that a page may pass (PNG's is past any page).
our %MaxSide = (GIF => 65_535, JPG => 65_535, JPEG => 65_535, JPE => 65_535, WEBP => 16_383, ICO => 256);

# Raises the error that names FILE when WHAT (the page, the image) of
# W x H pixels is larger than FORMAT can hold.
sub _check_fits {
    my ($file, $format, $w, $h, $what) = @_;
    my $max = $MaxSide{$format} or return;
    my ($side, $size) = $h > $max ? ('high', $h) : $w > $max ? ('wide', $w) : return;
    croak "cannot write $file: a $format image can be at most $max pixels $side; $what is $size pixels $side";
}

# Raises the error that WriteImage would raise for FILE before it has an
# image to write: a name that names no format, a folder that is not there
# or where no file can be made.  A capture checks this before the browser
# starts, so that a long capture is not lost for want of a place to put it.
sub CheckWritable {
    my ($file) = @_;
    ImageFormat($file);
    my ($dir) = $file =~ m{\A(.*)/}s;
    $dir = '.' unless defined $dir;
    $dir = '/' if $dir eq '';
    croak "cannot write $file: the folder $dir does not exist" unless -d $dir;
    my ($fh, $part) = _partial_file($file);
    close $fh;
    unlink $part;
    return 1;
}

# A new file beside FILE, opened for writing, under a name of its own.
sub _partial_file {
    my ($file) = @_;
    my ($dir, $base) = $file =~ m{\A(.*/)?([^/]*)\z}s;
    $dir = defined $dir ? $dir : './';
    for my $try (0 .. 99) {
        my $part = "$dir.$base.$$.$try";
        if (sysopen my $fh, $part, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, 0666) {
            binmode $fh;
            return ($fh, $part);
        }
        croak "cannot write $file: $!" unless $!{EEXIST};
    }
    croak "cannot write $file: no free name for its partial file";
}

# Writes IMAGE to FILE in the format that the name's extension names, or
# raises an error that names the file and the reason.  The image library
# reads a file name as a command or a pattern where it sees one, so it only
# encodes here and the file is written as named.  The image goes to a new
# file beside FILE (made with the user's umask) that takes its name once it
# is complete: a failed write leaves no partial image and keeps an older
# file of that name.
sub WriteImage {
    my ($image, $file) = @_;
    croak "WriteImage needs an image" unless ref $image;
    my $format = ImageFormat($file);

    # A page's capture as it was made comes with its PNG file.  Otherwise
    # PNG at the library's fastest compression (zlib level 1, filters chosen
    # row by row): on captured pages a third less time than its default,
    # and files no larger.
    _check_fits($file, $format, $image->Get('width', 'height'), 'the image');
    my $kept = $format eq 'PNG' ? Vistrel::Encoding::kept($image) : undef;
    my @blob = defined $kept ? ($kept)
        : $image->ImageToBlob(magick => $format, ($format eq 'PNG' ? (quality => 15) : ()));
    croak "cannot write $file: the image library cannot make a $format image of it"
        unless @blob && defined $blob[0] && length $blob[0];
    _write_file($file, @blob);
    return;
}

# Writes DATA to FILE through a partial file beside it.
sub _write_file {
    my ($file, @blob) = @_;
    my ($fh, $part) = _partial_file($file);
    my $ok = print {$fh} @blob;
    my $why = "$!";
    unless (close $fh) {
        $why = "$!" if $ok;
        $ok = 0;
    }
    if ($ok) {
        $ok = rename $part, $file;
        $why = "$!";
    }
    unless ($ok) {
        unlink $part;
        croak "cannot write $file: $why";
    }
    return;
}

1;

__END__

=head1 NAME

Win32::Vistrel - capture a whole web page, view by view, into one image

=head1 SYNOPSIS

    use Win32::Vistrel qw(:DEFAULT WriteImage);

    StartIE(width => 1024, height => 768);
    Navigate('data:text/html,<body style="height:3000px">A tall page</body>');
    my $image = CapturePage();          # an Image::Magick object
    WriteImage($image, 'page.png');     # the format follows the extension
    QuitIE();

=head1 DESCRIPTION

Win32::Vistrel drives a browser window, reads the page's geometry through
its document object model, scrolls the page view by view, copies what each
view shows and stitches the pieces into one image of the page's full
scroll size (C<scrollWidth> by C<scrollHeight> of the page's scrolling
element).  Images are L<Image::Magick> objects.

The browser is headless Chromium, driven over its DevTools protocol on a
pipe (no network port is opened); it runs as a process of its own, started
by L</StartIE> and ended, with every process it started, by L</QuitIE>, by
the program's end, or by a signal.  The names of the operations and of the
module state come from the Internet Explorer automation interface this
module was first written for: C<$IE> is the browser object, and the window
handles are handles of the browser's windows as L<Vistrel::Screen> knows
them.

One browser runs at a time.  While a pop-up window is captured (see
L</PopUp>), navigation, document access and captures work on the pop-up.

Load Win32::Vistrel before any other module loads L<Image::Magick>: it
raises the image library's size limits (Debian's policy allows 16384
pixels a side) for the captures it makes.

Every operation raises an error (with C<croak>) when it fails: a page that
cannot be loaded or does not complete within C<$LoadTimeout> seconds, no
browser running, an element that is not there, an area outside the page or
larger than C<$MaxPixels>.  The browser stays open after an error until
L</QuitIE>.

=head1 FUNCTIONS

The functions below are exported by default, except L</WriteImage>,
L</ImageFormat>, L</CheckWritable>, L</CheckAddress>, L</HTTPStatus> and
L</CaptureNotes>, which are exported on request.

=head2 StartIE

    StartIE();                                  # 808 x 600
    StartIE(width => 1024, height => 768);

Starts a browser window of that outer size, loads the empty page, and finds
its rendering window (the part that shows the page).  The pointer is
parked in the screen's corner, away from the page, until L</QuitIE>.  An
earlier browser is closed first.

=head2 Navigate

    Navigate('https://example.org/');

Loads the address in the browser (or the captured pop-up) and returns when
the page has completed, with C<$Doc> and C<$Body> set.  A C<javascript:>
address is refused at once: it loads no page (L</RunJS> runs a script).  Pop-ups that the
page opens meanwhile are refused; dialogs it opens are answered.  Raises an
error when the page cannot be loaded or takes longer than C<$LoadTimeout>.

=head2 CapturePage

    my $image = CapturePage();

The whole page, as an image of its full scroll size.

Pages may change while they are captured, and the image then holds what a
person scrolling through the page would see:

=over

=item *

The page's web fonts are waited for before the first view; a font that
arrives during the capture starts it again, so that no part of the image
shows text in another font.  Images on their way into the view are waited
for (up to C<$Vistrel::Motion::ImageWait> seconds) before it is copied.

=item *

A page that becomes shorter (or narrower) as it is scrolled gives an image
of the size it can then be scrolled to.

=item *

Content that loads while the page is scrolled (lazy images, content an
IntersectionObserver brings) is taken where it lands: a view under which
the page grew is taken again, and the image ends where the content that
ended the page at the start has moved to.  Content added after that (more
loaded at the end as the end comes near) is left out: the image has the
size the page had when the capture began, and whatever loaded above.

=item *

Content that moves while the page is captured (a header that collapses, an
image above the view that loads) is followed: the image goes on where the
last view ended, with no part blank or shown twice.  The part above the
change shows the page as it was before.

=item *

Parts of the page that move by themselves (animations, transitions, a
carousel, anything a script moves) are not taken for the page moving; only
they themselves may look torn in the image.

=item *

A view taken while the page moved or changed its size is taken again once
the page has drawn the change, up to C<$MaxRetakes> views in one capture;
a page that never stops changing is then taken as it comes.

=item *

Elements that a script moves by their offsets or a transform (parallax,
floating blocks) are never taken for the page moving.  Where nothing that
holds still is left at a seam (the blocks themselves move), the capture
goes on, and L</CaptureNotes> says at which rows the page kept moving.

=item *

A page that grows each time its end comes near (one that loads more as
it is scrolled, for ever) is followed for C<$Vistrel::ViewStepper::MaxGrowths>
(10) growths; the image then ends where the page ended, and
L</CaptureNotes> says so.

=item *

A page that snaps while it is scrolled (C<scroll-snap-type> on the page)
is captured with snapping turned off, and its snapping is put back after.
A right-to-left page wider than its view is taken from its left edge.

=item *

A page whose document does not scroll while its content scrolls in an
element of its own (a pane, as application layouts have) is captured by
L</CapturePage> and L</SavePage> by stepping that element: the largest in
view whose content overflows and scrolls, showing at least
C<$PaneShare> of the view.  The image is the first view with the pane's
whole content in its place, what lies above and below the pane once, and
what lies beside it as the first view shows it (the page's background
below that).  L</CaptureNotes> names the element.

=item *

A page that goes on to another while L</CapturePage> or L</SavePage>
takes it is taken again where it went, once that page has loaded, and
L</CaptureNotes> says so; one that goes on again fails.  A page that the
headless shell stops drawing is loaded again in a browser started for it
that draws on its own clock (the window must be the browser's only one),
and taken there.

=back

Bars that stay put while the page scrolls show once, and the page's own
content shows beneath them everywhere else.  A bar of C<position: fixed>
shows where the first view shows it.  A C<sticky> one shows at its own
place in the page, as it would if the page did not scroll, and leaves no
blank space there; only one whose own place lies outside the area
captured (a header above an area lower down the page) shows where the
first view shows it, stuck to the edge.  A fixed element that fills the
whole view (a backdrop) shows in every view, behind the page.  Bars inside
the open shadow trees of web components count as well; those inside
frames stay put only within their frame, which scrolls with the page.  The page's
own styles are put back when the capture ends.

=head2 QuitIE

    QuitIE();

Closes the browser with its pop-ups and puts the pointer back.

=head2 Refresh

    Refresh();

Reloads the main browser's page completely and waits for it.

=head2 Wait

    Wait(2.5);          # seconds; default 1

Lets the browser work (its events are handled) for that long.

=head2 PopUp

    my $popup = PopUp(sub { RunJS("window.open('/help')") });
    my $image = CapturePage();     # the pop-up's page

Lets one pop-up window open while the code runs, waits until its page has
completed, and returns its browser object.  From then on the operations
work on the pop-up, until it closes (or L</QuitIE>).

=head2 RunJS

    RunJS('document.body.style.background = "white"');

Runs the script in the page, waits a second, and refreshes C<$Doc> and
C<$Body>.

=head2 GetDoc

    my $doc = GetDoc();

Sets C<$Doc> to the browser's document and C<$Body> to its scrolling
element (the body in quirks mode, else the root element) and returns the
document.

=head2 GetElement

    my $element = GetElement('header');

The element with that id, or C<undef>.

=head2 GetAll

    my @tables = GetAll('table');
    my @wide   = GetAll('img', sub { $_[0]->offsetWidth > 500 });
    my $third  = GetAll('p', undef, 2);

The document's elements of that tag name, kept only when the filter (a
code reference, called with the element) accepts them; with an index, only
the element at that index among those kept, or nothing.

=head2 CaptureElement

    my $image = CaptureElement('header');
    my $image = CaptureElement($element, { border => 0, border_top => 10 });

One element (an id or an element object) at its place on the page, widened
by a margin on each side: the option C<border_left>, C<border_right>,
C<border_top> or C<border_bottom>, else C<border>, else C<$CaptureBorder>.
A BODY element gives the whole page.

=head2 CaptureElements

    my $image = CaptureElements('logo', 'menu', { border => 4 });

The box around several elements (ids or element objects), one pixel wider
and higher than their bounding box, widened by the margins as for
L</CaptureElement>.

=head2 CaptureRows

    my $image = CaptureRows('results', 0, 3, 4);
    my $image = CaptureRows($table, [0, 3, 4]);

A table with only the rows of the given indices: the other rows are cut
out of the image.  Returns C<undef> for an element that is not a table, or
for an empty list of rows.

=head2 CaptureThumbshot

    my $image = CaptureThumbshot();

Sizes the main browser so that its view is 800 by 600 pixels, scrolls to
the top left, and captures the view.  Not for pop-ups.

=head2 CaptureBrowser

    my $image = CaptureBrowser();

Scrolls to the top left and captures the whole browser window as it shows.

=head2 CaptureArea

    my $image = CaptureArea($x, $y, $width, $height);

A rectangle of the page, in page pixels.  It is clipped to the page; an
area that fits in the view is copied at once, a larger one view by view,
scrolling in steps of 90 % of the view, as described for L</CapturePage>
(its first view is the one at the area's top left corner).

=head2 CaptureWindow

    my $image = CaptureWindow($HWND_IE);

A window (a handle of the module state) as it shows.

=head2 WriteImage

    WriteImage($image, 'page.png');

Writes the image to the file in the format that the name's extension names
(see L</ImageFormat>).  The file is written as named (the image library
would take some names as commands or patterns), through a new file beside
it that takes the name once it is complete: a failed write leaves no
partial image and keeps an older file of that name.  Raises an error that
names the file and the reason.

A page captured view by view in one column is encoded as PNG while it is
captured, from the browser's own encoding of each view; writing such an
image, unchanged, to a PNG file writes that encoding (with the same
pixels, as plain 8-bit RGB) instead of encoding the whole image again
at the end.  An image
whose pixels, size or settings have changed since is encoded anew.

=head2 SavePage

    my ($width, $height) = SavePage('page.png');

Captures the whole page and writes it to the file, as C<CapturePage> and
C<WriteImage> would, and returns the image's size.  A page captured view
by view into a PNG file is written from the encoding made while it was
captured, and no image of its pixels is made at all (on a page of 30,000
rows, half a second less).

=head2 CaptureNotes

    my @notes = CaptureNotes();

What the last capture could not show as a person scrolling the page would
have seen it, or what it did that a person should know, one sentence
each: content that the page's scripts kept moving (and at which rows of
the image), a page that kept growing at its end (and the row where the
image stops), the pane that was scrolled, a page that went on to another.
Nothing for a page captured whole.

=head2 ImageFormat

    my $format = ImageFormat('page.jpg');     # "JPG"

The image format that the file name's extension names, in upper case.
Raises an error that names the file when the name has no extension, when
the extension names no format that the image library can write, or when
the name has a line break in it.  L</SavePage> refuses a page larger than
the format can hold (C<%MaxSide>) before it captures it, and
L</WriteImage> such an image.

=head2 CheckWritable

    CheckWritable('out/page.png');

Raises the error that L</WriteImage> would raise for the name before there
is an image to write: no extension that names a format, a folder that does
not exist, or one in which no file can be made (read-only, not ours).  A
file is made there and removed again to find out.

=head2 CheckAddress

    CheckAddress($url);

Raises the error that L</Navigate> would raise at once for the address,
without a browser: an empty address, or a C<javascript:> one.

=head2 HTTPStatus

    my $status = HTTPStatus();      # 200, 404, 500, ...

The HTTP status with which the page shown came, or 0 for a page that came
by no HTTP request (a file, a C<data:> or C<about:> address).  An error page
that a server sends is a page like any other and is captured as it shows.

=head1 VARIABLES

The module state, exported on request (C<use Win32::Vistrel qw(:state)>,
which also brings L</WriteImage> and L</ImageFormat>, or C<:all> for every
function):

=over

=item $IE

The browser object (L<Vistrel::Browser>), or C<undef> before L</StartIE>
and after L</QuitIE>.

=item $HWND_IE, $HWND_Browser

The browser's window and its rendering window.

=item $Doc, $Body

The current document and its scrolling element, set by L</GetDoc> and by
every operation that loads a page.

=item $PopUp_IE, $PopUp_HWND_IE, $PopUp_HWND_Browser

The same for the pop-up window being captured; C<undef> when there is none.

=item $ProcessPopUps

0 (the default): pop-ups are refused.  L</PopUp> sets it while its code
runs.

=item $CaptureBorder

The default margin, in pixels, of element captures (1).

=back

Not exported, set as C<$Win32::Vistrel::NAME>:

=over

=item $LoadTimeout

Seconds that L</Navigate>, L</Refresh> and L</PopUp> wait for a page (60).

=item $MaxPixels

The largest image a capture may make, in pixels (500 million); checked
before anything is allocated.

=item $MaxRetakes

How many views of one capture may be taken again because the page moved
or changed its size while they were copied (40).

=item $PaneShare

The smallest share of the view that an element whose content scrolls
must show to be captured as the page's pane (0.25).

=item %MaxSide

The most pixels a side of the image formats that have a limit a page may
pass: GIF, JPG, JPEG and JPE 65,535, WEBP 16,383, ICO 256.

=back

C<$Vistrel::Browser::Dispatch> takes a code reference that runs on every
turn of a wait, so that a program's own windows stay responsive while it
waits for the browser; C<@Vistrel::Screen::POST_PROCESS> holds steps run on
every image made (code references called with the image).

=head1 SEE ALSO

L<Image::Magick>, L<Vistrel::Browser>, L<Vistrel::Screen>, L<vistrel(1)>

=cut
