package Vistrel::DevTools;

# One headless Chromium process and the DevTools protocol spoken to it over
# a pair of pipes: the browser reads commands from its descriptor 3 and
# writes replies and events to its descriptor 4, each message a JSON text
# ended by a NUL byte.  No TCP port is opened, so no other local user can
# drive the browser.

use strict;
use warnings;

use Carp qw(croak);
use Fcntl qw(F_GETFL F_SETFL O_NONBLOCK F_SETFD F_DUPFD);
use File::Temp qw(tempdir);
use File::Path qw(remove_tree);
use File::Spec;
use IO::Select;
use JSON::XS ();
use POSIX qw(:sys_wait_h _exit setpgid);
use Time::HiRes qw(time sleep);
use Config ();

our $VERSION = '1.30';

# The browser programs, the first one installed of them is used (unless
# $Program names one): Chromium's headless shell, made for automation,
# which starts in half the time, and the full browser, whose wrapper script
# reads the settings in /etc/chromium.d (the shell reads none of them).
our @Programs = ('/usr/bin/chromium-headless-shell', '/usr/bin/chromium');
our $Program;

# The height of the full browser's window frame above the page in a
# headless window.  The shell's windows have none; they are made that much
# shorter and said to be that much taller, so that a window of a given size
# shows the same view in either.
our $ShellFrame = 87;

# Seconds to wait for the browser to answer one command, and for it to
# come up at all.  A browser that stops answering is a broken browser.
our $CommandTimeout = 60;

# Whether the shell draws its pages' frames only when asked (see pace()).
# The full browser cannot: it draws on its own clock.
our $FrameControl = 1;

# Seconds between the frames asked for while waiting: the display rate
# the pages would have on a screen.
our $FrameInterval = 1 / 60;

# The switches that make the shell draw on demand.  Every stage of a frame
# is run before it is drawn, so that a frame asked for shows the page
# whole (no tile still to be painted, no image still to be decoded), and
# scrolling and animations run on the page's own thread, in its frames.
my @FRAME_CONTROL = qw(
    --enable-begin-frame-control
    --run-all-compositor-stages-before-draw
    --disable-new-content-rendering-timeout
    --disable-threaded-animation
    --disable-threaded-scrolling
    --disable-checker-imaging
);

my $JSON = JSON::XS->new->utf8->allow_nonref;

# With VISTREL_DEVTOOLS_TRACE naming a file, every message to and from the
# browser is added to it, one line each with its time (long texts cut
# short), and the browser's own log after it when the browser is shut
# down: what to look at when a browser stops answering.
our $Trace = $ENV{VISTREL_DEVTOOLS_TRACE};

sub _trace {
    my ($self, $dir, $text) = @_;
    open my $fh, '>>', $Trace or return;
    $text =~ s/("(?:data|screenshotData)":")[^"]{64,}/$1.../g;
    $text = substr($text, 0, 400) . '...' if length $text > 400;
    printf $fh "%.3f %d %s %s\n", time, $self->{pid}, $dir, $text;
    return;
}

# Every browser this process started and has not yet shut down, by id, so
# that the END block and the signal handlers can reach them.
my %Running;
my %SavedSignal;

# The browser program to run: the shell only where the font that pages
# get when they name none (or one the machine lacks) can be made the same
# as the full browser's, which is the machine's own sans-serif font as
# fontconfig names it.  Otherwise the two lay out text differently.
sub program {
    return $Program if defined $Program;
    for my $program (@Programs) {
        next unless -x $program;
        return $program unless _is_shell($program);
        return $program if defined default_font();
    }
    return $Programs[-1];
}

sub _is_shell { $_[0] =~ m{(?:^|/)chromium-headless-shell\z} }

# Whether a browser started now would draw its pages on demand (unless
# told not to).
sub can_draw_on_demand { return $FrameControl && _is_shell(program()) ? 1 : 0 }

# The family of the machine's sans-serif font, or undef when fontconfig
# cannot say.
our $DefaultFont;
sub default_font {
    return $DefaultFont if defined $DefaultFont;
    # Looked for first: a program that is not there is no error here.
    my ($fc_match) = grep { -f $_ && -x _ } map { "$_/fc-match" } grep { length } split /:/, $ENV{PATH} // '';
    return undef unless defined $fc_match;
    open(my $fc, '-|', $fc_match, '-f', '%{family[0]}', 'sans-serif') or return undef;
    my $family = <$fc>;
    close $fc or return undef;
    return undef unless defined $family && $family =~ /\S/;
    return $DefaultFont = $family;
}

# Starts the browser for windows of WIDTH x HEIGHT; with FRAME_CONTROL
# false, one whose pages draw on their own clock even where they could
# draw on demand.
sub start {
    my ($class, %opt) = @_;
    my ($width, $height) = @opt{qw(width height)};
    croak "Vistrel::DevTools->start needs the window's width and height"
        unless $width && $height;
    my $program = program();
    my $shell = _is_shell($program);
    my $frame = $shell ? $ShellFrame : 0;
    $height = $height > $frame ? $height - $frame : 1;
    my $on_demand = $shell && $FrameControl && ($opt{frame_control} // 1);

    my $profile = temp_folder('vistrel-XXXXXXXX');

    my @args = (
        '--headless',
        '--no-first-run',
        '--disable-background-networking',
        '--disable-component-update',
        '--disable-sync',
        '--disable-gpu',
        '--remote-debugging-pipe',
        # Pop-ups are the caller's to allow or refuse, one by one, through
        # the new-window event; the built-in blocker would decide first.
        '--disable-popup-blocking',
        # Windows are made by the caller; a window of the browser's own at
        # start would only cost a renderer.  Nor does a headless window need
        # the address bar's drop-down pages, which the browser otherwise
        # starts with every window, each in a renderer of its own.
        '--no-startup-window',
        '--disable-features=WebUIOmniboxPopup,WebUIOmniboxAimPopup',
        "--window-size=$width,$height",
        "--user-data-dir=$profile",
        ($> == 0 ? ('--no-sandbox') : ()),
        ($on_demand ? @FRAME_CONTROL : ()),
    );

    pipe(my $to_child_r,   my $to_child_w)   or croak "cannot make a pipe for the browser: $!";
    pipe(my $from_child_r, my $from_child_w) or croak "cannot make a pipe for the browser: $!";
    my $log = "$profile/browser.log";
    # The browser's own temporary files (its single-instance socket among
    # them) go into the profile, so that they go with it however it ends.
    my $tmp = "$profile/tmp";
    mkdir $tmp, 0700 or croak "cannot make the browser's temporary folder $tmp: $!";

    my $pid = fork;
    croak "cannot start the browser $program: $!" unless defined $pid;
    if ($pid == 0) {
        # The browser and all its helpers form one process group, so that
        # shutting down can wait for, or end, every one of them.
        setpgid(0, 0);
        $ENV{TMPDIR} = $tmp;
        _child_setup($to_child_r, $from_child_w, $log);
        { no warnings 'exec'; exec { $program } $program, @args; }
        print STDERR "cannot run the browser $program: $!\n";
        _exit(127);
    }
    setpgid($pid, $pid);    # no race with the child's own call
    close $to_child_r;
    close $from_child_w;
    my $flags = fcntl($from_child_r, F_GETFL, 0);
    fcntl($from_child_r, F_SETFL, $flags | O_NONBLOCK);
    binmode $to_child_w;
    binmode $from_child_r;

    my $self = bless {
        pid      => $pid,
        out      => $to_child_w,
        in       => $from_child_r,
        select   => IO::Select->new($from_child_r),
        buffer   => '',
        next_id  => 0,
        replies  => {},
        events   => [],
        profile  => $profile,
        log      => $log,
        frame    => $frame,
        shell    => $shell,
        on_demand => $on_demand,
        paced    => {},
        frames   => {},
        rush     => {},    # copies of paced pages on their way: id => session
        closed   => 0,
        owner    => $$,
    }, $class;
    $Running{$pid} = $self;
    _guard_signals();

    my $version = eval { $self->call('Browser.getVersion') };
    unless ($version) {
        my $why = $@ || 'no answer';
        $self->shutdown;
        croak "the browser $program did not start: $why";
    }
    $self->{product} = $version->{product};
    return $self;
}

# A new private folder in the temporary folder (TMPDIR, else /tmp), or an
# error that names the temporary folder and the reason.
sub temp_folder {
    my ($template) = @_;
    my $dir = eval { tempdir($template, TMPDIR => 1) };
    unless (defined $dir) {
        my $why = $@;
        $why =~ s/\A.*?: (?=[^:]*\z)//s;     # File::Temp's own prefix
        $why =~ s/\s+at \S+ line \d+\.?\s*\z//s;
        croak "cannot use the temporary folder " . File::Spec->tmpdir . ": $why";
    }
    chmod 0700, $dir;
    return $dir;
}

sub _child_setup {
    my ($cmd_r, $reply_w, $log) = @_;
    # Descriptors 3 and 4 are the protocol's; move the pipe ends out of the
    # way first in case either already sits on one of them.
    my $r = fcntl($cmd_r, F_DUPFD, 10)   or _exit(127);
    my $w = fcntl($reply_w, F_DUPFD, 10) or _exit(127);
    POSIX::dup2($r, 3) or _exit(127);
    POSIX::dup2($w, 4) or _exit(127);
    for my $fd (5 .. 255) { POSIX::close($fd) }
    open STDIN, '<', '/dev/null';
    open STDOUT, '>>', $log;
    open STDERR, '>&', \*STDOUT;
    # Perl marks its own descriptors close-on-exec; these two must survive.
    fcntl_clear_cloexec(3);
    fcntl_clear_cloexec(4);
}

# The handle stays open until the exec: closing it would close the
# descriptor itself wherever no other handle of this process shares it.
my @kept_open;
sub fcntl_clear_cloexec {
    my ($fd) = @_;
    open my $fh, '+<&=', $fd or return;
    fcntl($fh, F_SETFD, 0);
    push @kept_open, $fh;
}

# CODE sees every event as soon as it is read, even while a command waits
# for its reply, and returns true for those it has dealt with; the others
# are queued for events().
sub on_urgent {
    my ($self, $code) = @_;
    $self->{urgent} = $code;
}

sub product { $_[0]{product} }

# The height that a window's size takes beyond what the browser makes it:
# see $ShellFrame.
sub frame { $_[0]{frame} }

# Settings each new page needs, as [method, params] of DevTools commands:
# the shell's pages get the full browser's font for text that names none.
sub page_settings {
    my ($self) = @_;
    return () unless $self->{shell} && defined default_font();
    return ['Page.setFontFamilies', { fontFamilies => { standard => default_font() } }];
}
sub pid     { $_[0]{pid} }
sub alive   { !$_[0]{closed} }

# ---- frames drawn on demand ------------------------------------------------
#
# The shell's pages draw a frame only when asked to (when on_demand() is
# true, the pages it opens are to be made so): a page copy then costs one
# frame, where a page drawing on its own clock is copied only after the
# frames already on their way, and an idle page costs nothing.  But such a
# page does nothing that waits for a frame (animations, scripts' animation
# frames, images and observers that load as content comes into view) while
# nobody asks; so whenever this process waits for the browser, every paced
# page is asked for a frame at the display rate, and at once, frame after
# frame, while a copy of it is on its way.

sub on_demand { $_[0]{on_demand} }

# Asks for the frames of the page of SESSION from now on.
sub pace {
    my ($self, $session) = @_;
    $self->{paced}{$session} = { last => 0 } if $self->{on_demand};
    return;
}

# Seconds after which a frame that has not been answered counts as lost.
our $FrameGrace = 2;

# Seconds after which a page whose lost frame is still said to be drawn
# counts as one that will draw no more.
our $StuckAfter = 8;

# The page of SESSION is about to close, or with GONE, gone: it is asked
# for no more frames.  A frame of a window that closes while the frame is
# drawn is never answered, and would hold up the others for $FrameGrace
# seconds; so a frame of a window about to close is waited for first, and
# that of a window gone is no longer drawn.
sub unpace {
    my ($self, $session, $gone) = @_;
    delete $self->{paced}{$session};
    while (!$self->{closed} && $self->_frame_on_its_way
           && $self->{frames}{ $self->{frame_pending} }[0] eq $session) {
        next if !$gone && eval { $self->_read_once($self->{frame_sent} + $FrameGrace - time); 1 };
        delete $self->{frame_pending};
    }
    return;
}

sub paced { exists $_[0]{paced}{ $_[1] // '' } }

# Whether the page of SESSION has stopped drawing the frames it is asked
# for (see _draws_no_more).  Some pages do so for good: the headless
# shell leaves a frame of theirs unanswered and says "Another frame is
# pending" to every frame after it (GHC's users' guide, a Sphinx manual in
# the Read-the-Docs theme, does so with its Modernizr and the theme's
# navigation script, and with neither of them alone).  Such a page can
# only be drawn again in a window that draws on its own clock.
sub stopped_drawing {
    my ($self, $session) = @_;
    my $page = $self->{paced}{ $session // '' } or return 0;
    return _draws_no_more($page) ? 1 : 0;
}

# Runs CODE (and returns what it returns) with no frame on its way and
# none asked for.  A window whose size changes while one of the
# browser's frames is drawn never answers that frame, nor draws another;
# so frames are held until the browser has taken a window's new bounds.
sub without_frames {
    my ($self, $code) = @_;
    $self->_await_frame;
    local $self->{held} = 1;
    return $code->();
}

# Whether a frame is on its way.  The browser draws the frames of all its
# windows in one place, one frame at a time: a frame asked for while
# another is on its way ends the browser.  But a frame of a window that
# closes while it is drawn (a page may close its own window) is never
# answered; one unanswered for $FrameGrace seconds is no longer drawn.
sub _frame_on_its_way {
    my ($self) = @_;
    return 0 unless defined $self->{frame_pending};
    return 1 if time - $self->{frame_sent} < $FrameGrace;
    delete $self->{frame_pending};
    return 0;
}

# Waits until no frame is on its way.
sub _await_frame {
    my ($self) = @_;
    $self->_read_once($self->{frame_sent} + $FrameGrace - time) while $self->_frame_on_its_way;
    return;
}

# Whether the paced PAGE draws no more: a frame of it counted as lost has
# been said to be still drawn for longer than $StuckAfter seconds.
sub _draws_no_more {
    my ($page) = @_;
    return $page->{blocked_since} && time - $page->{blocked_since} > $StuckAfter;
}

# Asks the paced page most overdue for a frame, when one is due; returns
# the seconds until the next one is due.
sub _frames_due {
    my ($self) = @_;
    return $FrameInterval if $self->{held} || $self->_frame_on_its_way;
    my $now = time;
    my %rushed = map { $_ => 1 } values %{ $self->{rush} };
    my ($next, $due_session) = (1, undef);
    while (my ($session, $page) = each %{ $self->{paced} }) {
        # A page that draws no more is asked now and then whether it
        # draws again, not at the display rate.
        my $due = $rushed{$session} && !$page->{blocked_since} ? $now - 1
            : $page->{last} + (_draws_no_more($page) ? 1 : $FrameInterval);
        ($next, $due_session) = ($due - $now, $session) if $due - $now < $next;
    }
    return $next if $next > 0;
    $self->_begin_frame($due_session, {}, 0);
    return $FrameInterval;
}

# Asks the paced page of SESSION for a frame now, with PARAMS (such as a
# screenshot); returns the id by which reply() collects its answer.  A
# frame on its way is waited for first.
sub begin_frame {
    my ($self, $session, $params) = @_;
    croak "the page does not draw on demand" unless $self->{paced}{$session};
    $self->_await_frame;
    return $self->_begin_frame($session, $params, 1);
}

sub _begin_frame {
    my ($self, $session, $params, $wanted) = @_;
    my $id = $self->send('HeadlessExperimental.beginFrame',
        { interval => $FrameInterval * 1000, %$params }, $session);
    $self->{frame_pending} = $id;
    $self->{frame_sent} = time;
    $self->{frames}{$id} = [$session, $wanted];
    return $id;
}

# The answer to a frame: the next may be asked for.  A page that cannot
# be asked for frames (one the browser opened by itself, or a browser
# without the command) draws on its own clock, and is paced no more.
# Returns true when the answer is the pacing's own, which nobody waits for.
sub _frame_done {
    my ($self, $msg) = @_;
    my ($session, $wanted) = @{ delete $self->{frames}{ $msg->{id} } };
    delete $self->{frame_pending}
        if defined $self->{frame_pending} && $self->{frame_pending} == $msg->{id};
    if (my $page = $self->{paced}{$session}) {
        $page->{last} = time;
        my $err = $msg->{error};
        if (!$err) {
            delete $page->{blocked_since};
        }
        elsif (($err->{message} // '') =~ /pending/i) {
            # A frame counted as lost is still being drawn.
            $page->{blocked_since} //= time;
        }
        elsif (!$wanted) {
            delete $self->{paced}{$session};
        }
    }
    return !$wanted;
}

# Whether command ID is a copy or a frame of a page that draws no more,
# which would never come.
sub _copy_of_stuck_page {
    my ($self, $id) = @_;
    my $frame = $self->{frames}{$id};
    my $session = $self->{rush}{$id} // ($frame ? $frame->[0] : undef) // return 0;
    my $page = $self->{paced}{$session} or return 0;
    return _draws_no_more($page);
}

# Sends a command without waiting for its reply; returns the id by which
# the reply can be collected with reply().
sub send {
    my ($self, $method, $params, $session) = @_;
    croak $self->closed_reason if $self->{closed};
    my $id = ++$self->{next_id};
    my %msg = (id => $id, method => $method, params => $params || {});
    $msg{sessionId} = $session if defined $session;
    # A copy of a paced page waits for a frame: frames come at once.
    $self->{rush}{$id} = $session
        if defined $session && $method eq 'Page.captureScreenshot' && $self->{paced}{$session};
    my $data = $JSON->encode(\%msg) . "\0";
    $self->_trace('>', $data) if $Trace;
    local $SIG{PIPE} = 'IGNORE';
    while (length $data) {
        my $n = syswrite $self->{out}, $data;
        unless (defined $n) {
            my $why = "$!";
            croak "the browser stopped reading its commands ($method): $why" unless $!{EPIPE};
            # Its end of the pipe is closed: it has ended.
            my $tail = $self->_log_tail;
            $self->_gone;
            $self->{ended_text} = "the browser ended unexpectedly" . $self->_how_it_ended;
            croak $self->{ended_text} . $tail;
        }
        substr($data, 0, $n, '');
    }
    return $id;
}

# Sends a command whose reply nobody waits for.
sub send_only {
    my ($self, @cmd) = @_;
    my $id = $self->send(@cmd);
    $self->{ignore}{$id} = 1;
    return;
}

# Waits for the reply to command ID; events read meanwhile are queued.
sub reply {
    my ($self, $id, $method) = @_;
    my $deadline = time + $CommandTimeout;
    until (exists $self->{replies}{$id}) {
        my $left = $deadline - time;
        croak "the browser gave no answer to $method within $CommandTimeout seconds"
            if $left <= 0;
        croak "the browser stopped drawing the page: a frame it was asked for never"
            . " came, so $method cannot finish" if $self->_copy_of_stuck_page($id);
        $self->_read($left);
    }
    my $msg = delete $self->{replies}{$id};
    if (my $err = $msg->{error}) {
        my $text = $err->{message} // 'unknown error';
        $text .= " ($err->{data})" if defined $err->{data};
        croak "$method failed: $text";
    }
    return $msg->{result};
}

# The reply to command ID if it has come, else nothing; never waits.
sub poll_reply {
    my ($self, $id) = @_;
    $self->_read(0) unless exists $self->{replies}{$id};
    return delete $self->{replies}{$id};
}

# Drops the reply to command ID, whether it has come or is still to come.
sub forget {
    my ($self, $id) = @_;
    $self->{ignore}{$id} = 1 unless defined delete $self->{replies}{$id};
    return;
}

sub call {
    my ($self, $method, $params, $session) = @_;
    return $self->reply($self->send($method, $params, $session), $method);
}

# Reads whatever arrives within TIMEOUT seconds (0: only what is there
# already) and queues it.  Returns true when anything was read.  Paced
# pages are asked for their frames meanwhile.
sub _read {
    my ($self, $timeout) = @_;
    return 0 if $self->{closed};
    return $self->_read_once($timeout) unless %{ $self->{paced} };
    my $end = time + $timeout;
    while (1) {
        my $next = $self->_frames_due;
        my $left = $end - time;
        $left = 0 if $left < 0;
        my $got = $self->_read_once($next < $left ? $next : $left);
        return $got if $got || $left <= $next;
    }
}

sub _read_once {
    my ($self, $timeout) = @_;
    my @ready = $self->{select}->can_read($timeout);
    return 0 unless @ready;
    my $got = 0;
    while (1) {
        my $n = sysread $self->{in}, my $chunk, 1 << 20;
        if (!defined $n) {
            last if $!{EAGAIN} || $!{EWOULDBLOCK};
            next if $!{EINTR};
            croak "cannot read from the browser: $!";
        }
        if ($n == 0) {
            my $tail = $self->_log_tail;
            $self->_gone;
            $self->{ended_text} = "the browser ended unexpectedly" . $self->_how_it_ended;
            croak $self->{ended_text} . $tail;
        }
        $self->{buffer} .= $chunk;
        $got = 1;
    }
    while ((my $end = index $self->{buffer}, "\0") >= 0) {
        my $text = substr $self->{buffer}, 0, $end + 1, '';
        chop $text;
        $self->_trace('<', $text) if $Trace;
        my $msg = eval { $JSON->decode($text) } or next;
        if (defined $msg->{id}) {
            next if $self->{frames}{ $msg->{id} } && $self->_frame_done($msg);
            delete $self->{rush}{ $msg->{id} };
            next if delete $self->{ignore}{ $msg->{id} };
            $self->{replies}{ $msg->{id} } = $msg;
        }
        elsif ($self->{urgent} && $self->{urgent}->($msg)) {
            next;
        }
        else {
            push @{ $self->{events} }, $msg;
        }
    }
    return $got;
}

# Waits SECONDS, queueing what arrives meanwhile (paced pages are asked
# for their frames), unless something arrives first.
sub idle {
    my ($self, $seconds) = @_;
    $self->_read($seconds);
    return;
}

# Waits up to TIMEOUT seconds for events and returns all queued ones.
sub events {
    my ($self, $timeout) = @_;
    $self->_read($timeout // 0) unless @{ $self->{events} };
    $self->_read(0) if @{ $self->{events} };
    my @ev = @{ $self->{events} };
    @{ $self->{events} } = ();
    return @ev;
}

sub _log_tail {
    my ($self) = @_;
    open my $fh, '<', $self->{log} or return '';
    my @lines = <$fh>;
    @lines = @lines[-5 .. -1] if @lines > 5;
    my $tail = join '', @lines;
    return length $tail ? ":\n$tail" : '';
}

# Why the browser answers no more: it ended by itself (and how), or it
# was shut down.
sub closed_reason { $_[0]{ended_text} // 'the browser has been shut down' }

# How the browser's main process ended, once it has been collected: the
# signal that ended it, or its exit status, in words; else nothing.
sub _how_it_ended {
    my ($self) = @_;
    my $status = $self->{ended} // return '';
    if (my $signal = $status & 127) {
        return _signal_words($signal);
    }
    # The browser's programs are shell scripts that start the browser
    # proper: a shell says that its command was ended by signal N with
    # the exit status 128 + N.
    my $code = $status >> 8;
    return _signal_words($code - 128) if $code > 128 && $code <= 128 + 64;
    return " (exit status $code)";
}

sub _signal_words {
    my ($signal) = @_;
    my @names = split ' ', $Config::Config{sig_name} // '';
    return ' (ended by ' . ($names[$signal] ? "SIG$names[$signal]" : "signal $signal") . ')';
}

# The browser's pipe is gone: it has ended or is ending.
sub _gone {
    my ($self) = @_;
    $self->{closed} = 1;
    $self->_reap;
}

# Ends the browser and waits until its whole process group is gone.  Safe
# to call more than once and from END blocks and signal handlers.
#
# The browser keeps nothing worth an orderly close: its profile is a
# throw-away folder removed right after.  An orderly close takes the
# browser half a second to a second; ending the group by force takes a few
# milliseconds.  The close command still goes first, for any member the
# signal cannot reach.
sub shutdown {
    my ($self) = @_;
    return if $self->{reaped};
    # A forked child shares the pipes but not the browser.
    return unless $self->{owner} == $$;
    my $adopting = _adopt_orphans();
    unless ($self->{closed}) {
        eval {
            local $CommandTimeout = 5;
            $self->send('Browser.close');
        };
        $self->{closed} = 1;
    }
    close $self->{out};
    kill 'KILL', -$self->{pid};
    $self->_reap;
    _adopt_orphans(0) if $adopting;
}

# The browser's helpers are children of its main process; when that ends
# first they are handed to the system's first process, which may take
# seconds to collect them, and until then they still count as members of
# the group.  While this process is their subreaper they come to it
# instead and are collected at once.  Returns true when it switched the
# role on (and so should switch it off again).  Only on x86-64 Linux,
# where prctl is system call 157.
my $PRCTL = $^O eq 'linux' && ($Config::Config{archname} // '') =~ /^x86_64/ ? 157 : undef;

sub _adopt_orphans {
    my ($on) = @_;
    return 0 unless $PRCTL;
    if (defined $on) {
        syscall($PRCTL, 36, 0, 0, 0, 0);    # PR_SET_CHILD_SUBREAPER
        return 0;
    }
    my $was = pack 'i', 0;
    return 0 if syscall($PRCTL, 37, $was, 0, 0, 0) != 0;   # PR_GET_CHILD_SUBREAPER
    return 0 if unpack 'i', $was;
    return syscall($PRCTL, 36, 1, 0, 0, 0) == 0 ? 1 : 0;
}

# Whether a member of process group PGID that is not our child still runs;
# members that have ended but wait to be collected by another parent do not
# count.
sub _others_running {
    my ($pgid) = @_;
    return 0 unless kill 0, -$pgid;
    opendir my $dh, '/proc' or return 1;
    for my $p (grep { /^\d+$/ } readdir $dh) {
        open my $fh, '<', "/proc/$p/stat" or next;
        my $stat = <$fh> // next;
        # pid (comm) state ppid pgrp ...; comm may hold blanks and brackets
        my ($state, undef, $pgrp) = split ' ', substr($stat, rindex($stat, ')') + 2);
        return 1 if defined $pgrp && $pgrp == $pgid && $state ne 'Z' && $state ne 'X';
    }
    return 0;
}

sub _reap {
    my ($self) = @_;
    return if $self->{reaped};
    my $pid = $self->{pid};
    my $deadline = time + 10;
    my $term_sent = 0;
    while (1) {
        # The main process and every helper handed to this process; while
        # one of them is left it is collected as soon as it has ended.
        my $got = waitpid(-$pid, WNOHANG);
        $self->{ended} = $? if $got == $pid;
        next if $got > 0;
        if ($got < 0) {
            last unless _others_running($pid);
        }
        if (time > $deadline) {
            kill 'KILL', -$pid;
            my $until = time + 5;
            while (time < $until) {
                my $r = waitpid(-$pid, WNOHANG);
                next if $r > 0;
                last if $r < 0 && !_others_running($pid);
                sleep 0.05;
            }
            last;
        }
        if (!$term_sent && time > $deadline - 5) {
            kill 'TERM', -$pid;
            $term_sent = 1;
        }
        sleep($got < 0 ? 0.01 : 0.002);
    }
    close $self->{in} if $self->{in};
    if ($Trace and open my $from, '<', $self->{log}) {
        $self->_trace('log', $_) while <$from>;
    }
    remove_tree($self->{profile}) if $self->{profile} && -d $self->{profile};
    $self->{reaped} = 1;
    delete $Running{$pid};
    _release_signals() unless %Running;
}

sub DESTROY {
    my ($self) = @_;
    local ($@, $!, $?);
    $self->shutdown unless $self->{reaped};
}

sub shutdown_all {
    local ($@, $!);
    $_->shutdown for values %Running;
}

END {
    local $?;    # keep the program's exit status
    shutdown_all();
}

# A program killed by one of these signals would never run its END blocks
# and would leave the browser behind; while a browser runs, such a signal
# first shuts it down, then takes its default course.  Handlers the program
# set itself are left alone.
sub _guard_signals {
    for my $sig (qw(INT TERM HUP QUIT)) {
        next if exists $SavedSignal{$sig};
        my $cur = $SIG{$sig};
        next if defined $cur && $cur ne '' && $cur ne 'DEFAULT';
        $SavedSignal{$sig} = $cur;
        $SIG{$sig} = sub {
            shutdown_all();
            _release_signals();
            kill $sig, $$;
        };
    }
}

sub _release_signals {
    for my $sig (keys %SavedSignal) {
        my $old = delete $SavedSignal{$sig};
        $SIG{$sig} = defined $old ? $old : 'DEFAULT';
    }
}

1;
