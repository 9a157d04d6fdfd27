package Vistrel::Browser;

# A browser automation object: one browser window showing one page, with
# the properties, methods and events of a desktop browser's automation
# server.  All windows of a program live in one headless Chromium process
# (Vistrel::DevTools), started with the first window and shut down, with its
# whole process group, when the last window quits.
#
# Events reach the handler given to WithEvents as (object, name, args...):
#   DocumentComplete        the page, or a page the window moved to, has loaded
#   DownloadComplete        a load has finished, a reload included
#   NavigateError (URL, why) the address cannot be loaded
#   NewWindow2 (\$window, \$cancel)
#                           the page opens a pop-up; put a Vistrel::Browser
#                           object into $window to host it, or 1 into $cancel
#                           to refuse it; doing neither lets it open unmanaged
#   OnQuit                  the window has closed
# Events are delivered only inside MessageLoop and SpinMessageLoop, except
# NewWindow2, which comes as soon as the pop-up appears (see _connection).

use strict;
use warnings;

use Carp qw(croak);
use JSON::XS ();
use Scalar::Util qw(weaken);
use Time::HiRes qw(time sleep);

use Vistrel::DevTools;
use Vistrel::DOM;

our $VERSION = '1.30';

# Run on every turn of a wait, so that a program's own windows stay
# responsive while it waits for the browser (a GUI toolkit's event pump).
our $Dispatch;

my $TRUE  = JSON::XS::true;
my $FALSE = JSON::XS::false;

my $Conn;          # the browser process of all windows
my %ByTarget;      # target id  => browser object (weak)
my %BySession;     # session id => browser object (weak)
my %Creating;      # target id  => browser object being created (weak)
my %Unclaimed;     # target id  => [target info, session] of other pages
my %Handle;        # window handle => [browser object (weak), 'top' or 'view']
my $NextHandle = 0x10010;
my $QuitLoop = 0;
my @Synthetic;     # events raised by our own calls, delivered by the next wait

# A new window's outer size when none is asked for: that of the desktop
# browser whose automation interface this follows.
our ($DefaultWidth, $DefaultHeight) = (808, 600);

sub new {
    my ($class, %opt) = @_;
    return bless {
        width  => $opt{width}  || $DefaultWidth,
        height => $opt{height} || $DefaultHeight,
    }, $class;
}

sub WithEvents {
    my ($class, $obj, $handler) = @_;
    croak "WithEvents needs a browser object" unless ref $obj && $obj->isa(__PACKAGE__);
    $obj->{handler} = $handler;
    return $obj;
}

# ---- the process and its windows ------------------------------------------

sub _connection {
    return $Conn if $Conn && $Conn->alive;
    $Conn = Vistrel::DevTools->start(width => $_[0]{width}, height => $_[0]{height},
        frame_control => !$_[0]{own_clock});
    # Every new page (pop-ups included) stops before running anything until
    # it has been looked at, so that a refused pop-up never runs a script.
    # A held pop-up may hold up its opener too (they can share a renderer),
    # so new pages are looked at as soon as they appear, even in the middle
    # of another command: NewWindow2 is the one event raised outside waits.
    #
    # A dialog stops its page, and every command sent to the page after it,
    # screen copies included, until it is answered; nobody is there to
    # answer it, so it is answered as soon as it opens, in the middle of a
    # command too.
    $Conn->on_urgent(sub {
        my ($ev) = @_;
        my $method = $ev->{method} // '';
        if ($method eq 'Page.javascriptDialogOpening' && defined $ev->{sessionId}) {
            $Conn->send_only('Page.handleJavaScriptDialog', { accept => $TRUE }, $ev->{sessionId});
            return 1;
        }
        return 0 unless $method eq 'Target.attachedToTarget' && !defined $ev->{sessionId};
        _attached($ev->{params}{targetInfo}, $ev->{params}{sessionId});
        return 1;
    });
    $Conn->call('Target.setAutoAttach', {
        autoAttach => $TRUE, waitForDebuggerOnStart => $TRUE, flatten => $TRUE,
    });
    return $Conn;
}

# The window is made when first needed: a browser object that is handed
# over to host a pop-up never has a blank window of its own.
sub _window {
    my ($self) = @_;
    return $self if $self->{session};
    croak "the browser window has been closed" if $self->{quit};
    $self->_open_target;
    # The first window of a fresh profile may open at the browser's default
    # size; make it the size asked for.
    $self->_set_bounds(width => $self->{width}, height => $self->{height});
    return $self;
}

# Opens the window's page in the browser and waits until it is ours.  It
# draws on demand where the browser can, and the browser is started so
# unless the window is to draw on its own clock (own_clock).
sub _open_target {
    my ($self) = @_;
    my $conn = _connection($self);
    my $t = $conn->call('Target.createTarget', {
        url => 'about:blank', newWindow => $TRUE,
        width => $self->{width} + 0, height => _outer_to_made($self->{height}),
        ($conn->on_demand ? (enableBeginFrameControl => $TRUE) : ()),
    });
    if (my $early = delete $Unclaimed{ $t->{targetId} }) {
        $self->_adopt(@$early);
    }
    else {
        $Creating{ $t->{targetId} } = $self;
        weaken $Creating{ $t->{targetId} };
    }
    my $deadline = time + $Vistrel::DevTools::CommandTimeout;
    until ($self->{session}) {
        croak "the browser did not open a window" if time > $deadline;
        _pump(0.05);
    }
    return;
}

# Whether the window's page has stopped drawing the frames it is asked for
# (see Vistrel::DevTools::stopped_drawing): it can be shown again only in
# a window that draws on its own clock (see reopen).
sub stopped_drawing {
    my ($self) = @_;
    return 0 unless $self->{session} && $Conn && $Conn->alive;
    return $Conn->stopped_drawing($self->{session});
}

# Whether the window draws on its own clock where it could draw on demand.
sub own_clock { $_[0]{own_clock} ? 1 : 0 }

# Puts a new page in place of the window's page, of the same size and with
# the same handles, that draws on its own clock with OWN_CLOCK, else on
# demand where the browser can.  A browser draws all its pages one way, so
# the browser is started anew for it: only for a window alone in its
# browser.  The new page is empty: the caller loads what it is to show.
sub reopen {
    my ($self, %opt) = @_;
    croak "the browser window has been closed" if $self->{quit} || !$self->{session};
    croak "the browser has other windows open, so it cannot be started anew for this one"
        if grep { $_ != $self } windows();
    my ($target, $session) = @$self{qw(target session)};
    delete $ByTarget{$target};
    delete $BySession{$session};
    if ($Conn) {
        $Conn->shutdown;
        undef $Conn;
    }
    %Unclaimed = ();
    $self->{own_clock} = $opt{own_clock} ? 1 : 0;
    delete @$self{qw(session target window_id pending navigation completed loading)};
    $self->_open_target;
    $self->_set_bounds(width => $self->{width}, height => $self->{height});
    return $self;
}

sub _adopt {
    my ($self, $info, $session) = @_;
    $self->{target}  = $info->{targetId};
    $self->{session} = $session;
    $self->{loader}  = '';
    $ByTarget{ $info->{targetId} } = $self;
    $BySession{$session} = $self;
    $Conn->pace($session);
    weaken $ByTarget{ $info->{targetId} };
    weaken $BySession{$session};
    # A window that is opened anew keeps its handles.
    for my $kind (qw(top view)) {
        my $h = $self->{handle}{$kind} // $NextHandle++;
        $self->{handle}{$kind} = $h;
        $Handle{$h} = [$self, $kind];
        weaken $Handle{$h}[0];
    }
    # A page held at its start answers nothing else before it is let go;
    # the commands are taken in order, so they are sent at once and their
    # answers collected after.
    my @sent = map { [$Conn->send(@$_, $session), $_->[0]] }
        $Conn->page_settings,
        ['Runtime.runIfWaitingForDebugger', {}], ['Page.enable', {}],
        ['Page.setLifecycleEventsEnabled', { enabled => $TRUE }];
    $Conn->reply(@$_) for @sent;
}

# A pop-up may have loaded before its events were switched on; then its
# completion is raised here.
sub _catch_up {
    my ($self) = @_;
    my $frame = $Conn->call('Page.getFrameTree', {}, $self->{session})->{frameTree}{frame};
    my $state = eval { $self->evaluate('document.readyState') } // '';
    return unless $state eq 'complete' && !$self->_initial_blank;
    $self->{loader} = $frame->{loaderId};
    $self->_complete($frame->{loaderId}, 1);
}

sub _complete {
    my ($self, $loader, $later) = @_;
    return if defined $self->{completed} && $self->{completed} eq $loader;
    $self->{completed} = $loader;
    my $pending = delete $self->{pending};
    my @ev = ('DownloadComplete');
    push @ev, 'DocumentComplete' unless $pending && $pending->{kind} eq 'reload';
    if ($later) {
        push @Synthetic, map { [$self, $_] } @ev;
    }
    else {
        $self->_fire($_) for @ev;
    }
}

# A page that is not ours to drive: let it run and stop listening to it.
# Nothing waits for the answers: a helper page of the browser's own may
# take half a second to start, and nothing here depends on it.
sub _release {
    my ($session) = @_;
    eval {
        $Conn->send_only('Runtime.runIfWaitingForDebugger', {}, $session);
        $Conn->send_only('Target.detachFromTarget', { sessionId => $session });
    };
}

# The window is closing, or with GONE, gone already.
sub _forget {
    my ($self, $gone) = @_;
    delete $ByTarget{ $self->{target} }   if $self->{target};
    delete $BySession{ $self->{session} } if $self->{session};
    $Conn->unpace($self->{session}, $gone) if $Conn && $self->{session};
    delete $Handle{$_} for values %{ $self->{handle} || {} };
    $self->{quit} = 1;
    $self->{session} = undef;
    _shutdown_if_idle();
}

sub _shutdown_if_idle {
    return if grep { defined } values %ByTarget;
    return if grep { defined } values %Creating;
    if ($Conn) {
        $Conn->shutdown;
        undef $Conn;
        %Unclaimed = ();
    }
}

# The process id (and process group) of the running browser, if any.
sub process_id {
    return $Conn && $Conn->alive ? $Conn->pid : undef;
}

# Every open window.
sub windows {
    return grep { defined && !$_->{quit} } values %ByTarget;
}

# The browser object and kind ('top' or 'view') of a window handle.
sub from_handle {
    my ($class, $h) = @_;
    my $entry = defined $h ? $Handle{$h} : undef;
    croak "no such browser window: " . ($h // 'undef')
        unless $entry && $entry->[0] && !$entry->[0]{quit};
    return @$entry;
}

# A DevTools command for this window's page.
sub command {
    my ($self, $method, $params) = @_;
    $self->_window;
    return $Conn->call($method, $params || {}, $self->{session});
}

# The same in two halves, so that the caller can work while the browser
# does: send_command returns the id by which command_reply collects the
# answer (and raises its error); forget_command drops an answer nobody
# will collect.
sub send_command {
    my ($self, $method, $params) = @_;
    $self->_window;
    return $Conn->send($method, $params || {}, $self->{session});
}

# Whether the page draws its frames only when asked (see Vistrel::DevTools),
# and a frame asked for now, in two halves as send_command.
sub draws_on_demand {
    my ($self) = @_;
    $self->_window;
    return $Conn->paced($self->{session});
}

sub send_frame {
    my ($self, $params) = @_;
    $self->_window;
    return $Conn->begin_frame($self->{session}, $params || {});
}

sub command_reply {
    my ($self, $id, $method) = @_;
    croak($Conn ? $Conn->closed_reason : 'the browser has been shut down') unless $Conn && $Conn->alive;
    return $Conn->reply($id, $method);
}

sub forget_command {
    my ($self, $id) = @_;
    $Conn->forget($id) if $Conn && $Conn->alive;
}

# The value of a script expression in the page.
sub evaluate {
    my ($self, $expr) = @_;
    my $r = $self->command('Runtime.evaluate', {
        expression => $expr, returnByValue => $TRUE,
    });
    croak "script failed in the page: " . _exception_text($r->{exceptionDetails})
        if $r->{exceptionDetails};
    return $r->{result}{value};
}

sub _exception_text {
    my ($d) = @_;
    return $d->{exception}{description} // $d->{text} // 'unknown error';
}

# ---- waiting and events ---------------------------------------------------

sub MessageLoop {
    my ($class, $timeout) = @_;
    $QuitLoop = 0;
    my $deadline = defined $timeout ? time + $timeout : undef;
    until ($QuitLoop) {
        my $wait = 0.05;
        if (defined $deadline) {
            my $left = $deadline - time;
            return 0 if $left <= 0;
            $wait = $left if $left < $wait;
        }
        _pump($wait);
        $Dispatch->() if $Dispatch;
    }
    $QuitLoop = 0;
    return 1;
}

sub QuitMessageLoop { $QuitLoop = 1 }

# Dispatches what has come; with TIMEOUT, waits up to that many seconds
# for something to come first.
sub SpinMessageLoop {
    my ($class, $timeout) = @_;
    _pump($timeout // 0);
    $Dispatch->() if $Dispatch;
}

sub _pump {
    my ($timeout) = @_;
    if (@Synthetic) {
        my @ev = splice @Synthetic;
        $_->[0]->_fire(@$_[1 .. $#$_]) for grep { !$_->[0]{quit} } @ev;
        $timeout = 0;
    }
    unless ($Conn && $Conn->alive) {
        sleep $timeout if $timeout;
        return;
    }
    _dispatch($_) for $Conn->events($timeout);
    for my $self (grep { defined && $_->{navigation} } values %ByTarget) {
        $self->_navigation_answer;
    }
}

sub _fire {
    my ($self, $event, @args) = @_;
    $self->{handler}->($self, $event, @args) if $self->{handler};
}

sub _dispatch {
    my ($ev) = @_;
    my $m = $ev->{method} // return;
    my $p = $ev->{params} || {};
    unless (defined $ev->{sessionId}) {
        if ($m eq 'Target.attachedToTarget') {
            _attached($p->{targetInfo}, $p->{sessionId});
        }
        elsif ($m eq 'Target.detachedFromTarget' || $m eq 'Target.targetDestroyed') {
            my $self = $ByTarget{ $p->{targetId} // '' }
                // ($p->{sessionId} ? $BySession{ $p->{sessionId} } : undef);
            if ($self && !$self->{quit}) {
                $self->_forget(1);
                $self->_fire('OnQuit');
            }
        }
        return;
    }
    my $self = $BySession{ $ev->{sessionId} } or return;
    if ($m eq 'Page.lifecycleEvent') {
        $self->_lifecycle($p) if $p->{frameId} eq $self->{target};
    }
    elsif ($m eq 'Page.frameStartedLoading') {
        $self->{loading} = 1 if $p->{frameId} eq $self->{target};
    }
    elsif ($m eq 'Page.frameStoppedLoading') {
        $self->{loading} = 0 if $p->{frameId} eq $self->{target};
    }
}

sub _attached {
    my ($info, $session) = @_;
    if (($info->{type} // '') ne 'page') {
        _release($session);
        return;
    }
    if (my $self = delete $Creating{ $info->{targetId} }) {
        $self->_adopt($info, $session);
        return;
    }
    my $opener = $ByTarget{ $info->{openerId} // '' };
    unless ($opener) {
        # Perhaps a window of ours whose creation has not answered yet.
        # Its answer waits for the page's renderer to start; the commands
        # that follow on this session wait for it in any case.
        $Conn->send_only('Runtime.runIfWaitingForDebugger', {}, $session);
        $Unclaimed{ $info->{targetId} } = [$info, $session];
        return;
    }
    my ($window, $cancel) = (undef, 0);
    $opener->_fire('NewWindow2', \$window, \$cancel);
    if ($cancel) {
        # The pop-up may share its renderer with the opener, and a renderer
        # held for us holds up the opener too; a closed target can no longer
        # be let go.  So it is let go and closed at once.
        $Conn->send_only('Runtime.runIfWaitingForDebugger', {}, $session);
        eval { $Conn->call('Target.closeTarget', { targetId => $info->{targetId} }) };
    }
    elsif (ref $window && eval { $window->isa(__PACKAGE__) } && !$window->{session}) {
        $window->{opener} = $opener;
        weaken $window->{opener};
        push @{ $opener->{popups} }, $window;
        $window->{pending} = { kind => 'popup', old => '' };
        $window->_adopt($info, $session);
        $window->_catch_up;
    }
    else {
        _release($session);
    }
}

# A load counts once the main frame's document that was asked for has fired
# its load event; events of the document being left, or of the empty page a
# window starts with, are ignored, so a stale event never ends a wait early.
sub _lifecycle {
    my ($self, $p) = @_;
    my $name = $p->{name};
    my $pending = $self->{pending};
    if ($name eq 'init' || $name eq 'commit') {
        $self->{loader} = $p->{loaderId};
        return;
    }
    return unless $name eq 'load';
    # The answer to the navigation names its document, or says it failed.
    $self->_navigation_answer if $self->{navigation};
    $pending = $self->{pending};
    if ($pending && $pending->{kind} eq 'navigate') {
        # Only the document that the navigation asked for counts; until its
        # answer has come, no load is that document's.
        return unless defined $pending->{loader} && $p->{loaderId} eq $pending->{loader};
    }
    else {
        return if $p->{loaderId} ne $self->{loader};
        if ($pending) {
            return if $p->{loaderId} eq $pending->{old};
            return if $pending->{kind} eq 'popup' && $self->_initial_blank;
        }
    }
    $self->_complete($p->{loaderId});
}

# A pop-up starts on an empty document before it loads its address.
sub _initial_blank {
    my ($self) = @_;
    my $info = eval { $Conn->call('Target.getTargetInfo', { targetId => $self->{target} }) }
        or return 0;
    my $url = $info->{targetInfo}{url} // '';
    my $doc = eval { $self->evaluate('document.URL') } // '';
    return $doc eq 'about:blank' && $url ne '' && $url ne 'about:blank';
}

# ---- properties -----------------------------------------------------------

sub HWND        { $_[0]->_window->{handle}{top} }
sub view_handle { $_[0]->_window->{handle}{view} }
sub Application { $_[0] }

# A window's height as the browser makes it, from its outer height, and
# back (see Vistrel::DevTools::frame).
sub _outer_to_made {
    my ($height) = @_;
    my $made = $height - $Conn->frame;
    return $made > 0 ? $made : 1;
}

sub _bounds {
    my ($self) = @_;
    $self->_window;
    my $w = $Conn->call('Browser.getWindowForTarget', { targetId => $self->{target} });
    $self->{window_id} = $w->{windowId};
    my %bounds = %{ $w->{bounds} };
    $bounds{height} += $Conn->frame if defined $bounds{height};
    return \%bounds;
}

sub _set_bounds {
    my ($self, %b) = @_;
    $self->_bounds unless $self->{window_id};
    $b{height} = _outer_to_made($b{height}) if defined $b{height};
    $Conn->without_frames(sub {
        $Conn->call('Browser.setWindowBounds', {
            windowId => $self->{window_id},
            bounds   => { map { $_ => ($b{$_} =~ /^\d+$/ ? $b{$_} + 0 : $b{$_}) } keys %b },
        });
    });
}

sub window_state { $_[0]->_bounds->{windowState} }

sub set_window_state {
    my ($self, $state) = @_;
    $self->_set_bounds(windowState => $state);
}

# Outer window position and size in screen pixels.
sub bounds {
    my ($self) = @_;
    my $b = $self->_bounds;
    return @$b{qw(left top width height)};
}

sub height { $_[0]->_size('height', $_[1]) }
sub width  { $_[0]->_size('width',  $_[1]) }

sub _size {
    my ($self, $which, $value) = @_;
    if (defined $value) {
        croak "window $which must be a positive number of pixels, not '$value'"
            unless $value =~ /^\d+$/ && $value > 0;
        $self->{$which} = $value;
        if ($self->{session}) {
            my $b = $self->_bounds;
            $self->set_window_state('normal') if $b->{windowState} ne 'normal';
            return $value if $b->{$which} == $value;
            # The page learns its new size a moment later, at a frame; later
            # reads of its geometry must see it.  (Only the side that was
            # set: a change of the other that comes late is not this one.)
            my $side = $which eq 'width' ? 'innerWidth' : 'innerHeight';
            my $view = $self->evaluate($side);
            $self->_set_bounds($which => $value);
            my $until = time + 5;
            while (time < $until) {
                last if $self->evaluate($side) != $view;
                $Conn->idle(0.01);
            }
        }
        return $value;
    }
    return $self->{$which} unless $self->{session};
    return $self->_bounds->{$which};
}

# A headless window is never hidden behind others; visibility is modelled
# by the window state, which the page sees as its visibility.
sub visible {
    my ($self, $value) = @_;
    return $self->set_window_state($value ? 'normal' : 'minimized') if defined $value;
    return $self->window_state ne 'minimized' ? 1 : 0;
}

sub Document {
    my ($self) = @_;
    $self->_window;
    return Vistrel::DOM->document($self);
}

my %READY = (uninitialized => 0, loading => 1, loaded => 2, interactive => 3, complete => 4);

sub ReadyState {
    my ($self) = @_;
    return 0 unless $self->{session};
    my $state = eval { $self->evaluate('document.readyState') } // 'uninitialized';
    return $READY{$state} // 0;
}

sub Busy {
    my ($self) = @_;
    return 0 unless $self->{session};
    return ($self->{pending} || $self->{loading}) ? 1 : 0;
}

sub LocationURL {
    my ($self) = @_;
    return $self->evaluate('document.URL');
}

# ---- methods --------------------------------------------------------------

# Starts loading URL and returns at once, as a desktop browser does; the
# outcome arrives as events: DocumentComplete, or NavigateError (URL, reason)
# when the address cannot be loaded.
sub Navigate {
    my ($self, $url) = @_;
    croak "Navigate needs an address" unless defined $url && length $url;
    $self->_window;
    # A script address runs in the current page and loads nothing.
    if ($url =~ /^\s*javascript:/i) {
        $self->command('Page.navigate', { url => _address($url) });
        return 1;
    }
    # A page that had to be drawn on the window's own clock was that page
    # alone: the next one draws on demand again.
    $self->reopen if $self->{own_clock} && !$self->{keep_clock} && Vistrel::DevTools::can_draw_on_demand()
        && !grep { $_ != $self } windows();
    $self->{pending} = { kind => 'navigate', old => $self->{loader}, url => "$url" };
    $self->{loading} = 1;
    # The answer comes only once the server has answered; it is collected by
    # the waits, so that a server that never answers cannot stop them.
    $self->{navigation} = $Conn->send('Page.navigate', { url => _address($url) }, $self->{session});
    return 1;
}

# An address as the browser's address bar takes it: text.  One given as
# bytes (from a command line or a file) is read as UTF-8 where it is that,
# so that "ü" reaches the browser as one character, and is sent as
# %C3%BC, not as the two characters its bytes would be one by one.
sub _address {
    my ($url) = @_;
    my $text = "$url";
    utf8::decode($text) unless utf8::is_utf8($text);
    return $text;
}

sub _navigation_answer {
    my ($self) = @_;
    my $msg = $Conn->poll_reply($self->{navigation}) or return;
    delete $self->{navigation};
    my $pending = $self->{pending} or return;
    my $r = $msg->{result} || {};
    my $error = $msg->{error} ? ($msg->{error}{message} // 'refused')
              : $r->{errorText} ? $r->{errorText}
              : $r->{isDownload} ? 'it is a download, not a page'
              : undef;
    if (defined $error) {
        delete $self->{pending};
        $self->{loading} = 0;
        $self->_fire('NavigateError', $pending->{url}, $error);
    }
    elsif (defined $r->{loaderId}) {
        $pending->{loader} = $r->{loaderId};
    }
    else {
        # Moving within the same document loads nothing; it is complete.
        delete $self->{pending};
        $self->{loading} = 0;
        $self->_fire('DownloadComplete');
        $self->_fire('DocumentComplete');
    }
}

# Level 3 is a complete reload, bypassing every cache.
sub Refresh2 {
    my ($self, $level) = @_;
    $self->_window;
    $self->{pending} = { kind => 'reload', old => $self->{loader} };
    $self->{loading} = 1;
    $self->command('Page.reload', { ignoreCache => (($level // 0) == 3 ? $TRUE : $FALSE) });
    return 1;
}

sub Refresh { $_[0]->Refresh2(1) }

# Closes the window and the pop-ups it hosts; the browser process ends with
# its last window.
sub Quit {
    my ($self) = @_;
    return if $self->{quit};
    for my $popup (grep { defined } @{ delete $self->{popups} || [] }) {
        $popup->Quit;
    }
    unless ($self->{session}) {
        $self->{quit} = 1;
        _shutdown_if_idle();
        return;
    }
    my $target = $self->{target};
    $self->_forget;
    eval { $Conn->call('Target.closeTarget', { targetId => $target }) } if $Conn && $Conn->alive;
    _shutdown_if_idle();
    return;
}

sub DESTROY {
    my ($self) = @_;
    local ($@, $!, $?);
    return if ${^GLOBAL_PHASE} eq 'DESTRUCT';
    eval { $self->Quit } unless $self->{quit};
}

1;
