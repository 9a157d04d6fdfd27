package Vistrel::ViewStepper;

# Captures an area of a page view by view: the page is scrolled in steps of
# 90 % of the view, column by column and down each column, and each view
# gives only the part that earlier views did not cover (a piece).  The
# pieces of a column stack from top to bottom; the columns are put side by
# side.
#
# Pages may change as they are scrolled, and each piece is checked at the
# next look at the page (see Vistrel::Motion for how motion is told):
# - Content that moves is followed: the pieces after it are taken that
#   much further up or down, so that the image goes on where the last piece
#   ended (its seam).
# - A piece during which the page moved, grew, shrank or changed its size,
#   or whose anchors disagree, is taken again once the page has drawn the
#   change, from where the seam above it has moved to; where content grew
#   inside the piece before it, both are taken again.  Only the
#   latest pieces can be taken again, and only MAX_RETAKES in all; after
#   that a page that never stops changing is taken as it comes.
# - The area ends where the content that ended it at the start has moved
#   to: content loaded above that point lengthens the image, content added
#   after it does not.  Where the page has become shorter or narrower than
#   the area, the area ends where the page can now be scrolled to.
# - A web font that arrives during the capture starts it again from the
#   first view, since text set in it takes new places.
#
# Bars that stay put while the page scrolls (fixed or sticky positioning)
# would show in every view and cover the page beneath them; from the first
# view on they are made to scroll with the page, or hidden after it (see
# Vistrel::Bars), and put back when the capture ends, however it ends.
#
# Each copy is decoded while the browser draws the next view.

use strict;
use warnings;

use Carp qw(croak);

use Vistrel::Bars;
use Vistrel::Browser;
use Vistrel::Motion;
use Vistrel::Screen ();

our $VERSION = '1.30';

# The share of the view by which each step scrolls.
our $Step = 0.9;

# How many times one capture starts again because a web font arrived.
our $MaxRestarts = 3;

# How many times the page may grow at its end while the capture comes
# near it (as pages do that load more whenever their end comes into
# view); the area ends where the page ended at the last of them.
our $MaxGrowths = 10;

# How many pieces before the last one are looked at again for content
# that grew inside them.
our $LookBack = 4;

# A capture of the area X, Y, W, H (page pixels, inside the page) of the
# page in BROWSER (a Vistrel::Browser), whose scrolling element is BODY and
# whose view has the window handle VIEW; at most RETAKES pieces are taken
# again.  With TO_END the area reached the end of the page when it was
# measured, and goes on reaching it however the page grows before the
# capture begins.  With ORIGIN ([x, y]) BODY is an element of the page
# whose content scrolls (a pane), and the area is of its content, whose
# view lies at ORIGIN of the window's view.
sub new {
    my ($class, %arg) = @_;
    for (qw(browser body view area retakes)) {
        croak "Vistrel::ViewStepper->new needs $_" unless defined $arg{$_};
    }
    return bless { to_end => 0, %arg, restarts => $MaxRestarts }, $class;
}

# Pages that snap while they are scrolled (scroll-snap-type on the page)
# would put each view at a snap point instead of where it was asked to
# be.  A person scrolling through them sees every part of the page on the
# way, so snapping is turned off for the capture, which the page's own
# scripts do not notice, and put back after it.
my $SNAP_JS = <<'JS';
function (off) {
    var key = Symbol.for('vistrel.snap'), saved = document[key];
    if (!off) {
        if (!saved) return 0;
        delete document[key];
        saved.forEach(function (s) {
            if (s[1] === '') s[0].style.removeProperty('scroll-snap-type');
            else s[0].style.setProperty('scroll-snap-type', s[1], s[2]);
        });
        return saved.length;
    }
    if (saved) return 0;
    saved = document[key] = [];
    // The page, and the element that scrolls where that is not the page.
    [document.documentElement, document.body, this].forEach(function (e) {
        if (!e || e.nodeType !== 1 || saved.some(function (s) { return s[0] === e; })) return;
        if (getComputedStyle(e).scrollSnapType === 'none') return;
        saved.push([e, e.style.getPropertyValue('scroll-snap-type'), e.style.getPropertyPriority('scroll-snap-type')]);
        e.style.setProperty('scroll-snap-type', 'none', 'important');
    });
    return saved.length;
}
JS

# Captures the area.  Returns its width and height as taken, its raw pixel
# data, and its PNG file when the browser's own encoding of the pieces
# could be carried over (one column), else undef, and what the image
# cannot show as the page was (see _notes).  Where there is a PNG file,
# the raw data is not made: undef.
sub run {
    my ($self) = @_;
    $self->{body}->call_function({}, $SNAP_JS, 1);
    while (1) {
        $self->_reset;
        my $ok = eval { $self->_capture; 1 };
        my $error = $@;
        $self->{copies}->abandon;
        eval { $self->{body}->call_function({}, $SNAP_JS, 0) } if $ok || !ref $error;
        if ($self->{bars_prepared}) {
            eval { $self->{bars}->show };
            $error ||= $@ unless $ok;
        }
        next if !$ok && ref $error && $error == $self;    # a font arrived: again
        die $error unless $ok;
        last;
    }
    my ($x, $y, $w0, $h0) = @{ $self->{area} };
    my ($w, $h) = @$self{qw(w h)};
    croak "the area ${w0}x$h0 at ($x, $y) is no longer on the page: the page shrank while it was captured"
        unless $w > 0 && $h > 0;
    return ($w, $h, $self->{result}, $self->{encoded}, $self->_notes);
}

# What the image cannot show as a person would have seen it: { moving =>
# [first row, last row] } of the image where the page's scripts kept
# moving the content, and { growing => rows } where the page kept growing
# at its end and the image stops.
sub _notes {
    my ($self) = @_;
    my %notes;
    if (my $rows = $self->{scripted}) {
        my ($top, $bottom) = map { _whole($_ - $self->{y}) } @$rows;
        $top = 0 if $top < 0;
        $bottom = $self->{h} if $bottom > $self->{h};
        $notes{moving} = [$top, $bottom - 1] if $bottom > $top;
    }
    $notes{growing} = $self->{h} if $self->{kept_growing};
    return \%notes;
}

sub _reset {
    my ($self) = @_;
    my $body = $self->{body};
    my ($mw, $mh) = ($body->clientWidth, $body->clientHeight);
    croak "the browser's view is empty (${mw}x$mh pixels); nothing can be captured"
        unless $mw > 0 && $mh > 0;
    my ($x, $y, $w, $h) = @{ $self->{area} };
    %$self = (
        map({ $_ => $self->{$_} } qw(browser body view area retakes restarts to_end origin)),
        x => $x, y => $y, w => $w, h => $h, area_h => $h,
        view_w => $mw, view_h => $mh,
        step_w => int($mw * $Step) || 1,
        step_h => int($mh * $Step) || 1,
        # The scrolling element's borders do not move as it scrolls; an
        # element of the page (a pane) has its content where its origin
        # says, in the view.
        border_left => $self->{origin} ? $self->{origin}[0] : $body->clientLeft,
        border_top  => $self->{origin} ? $self->{origin}[1] : $body->clientTop,
        # Content that moves sideways is followed only where the area
        # takes more than one column; in one column it changes nothing.
        follow_x => $w > $mw,
        copies => Vistrel::Screen::copies($self->{view}),
        bars   => Vistrel::Bars->new($self->{browser}),
        motion => Vistrel::Motion->new($body),
        bars_prepared => 0,
        bars_hidden   => 0,
        # How far the content at the seam has moved since the start, and
        # the group of anchors that follows it.
        dx => 0, dy => 0,
        seam  => undef,
        moved => {},    # group id => [dx, dy] since it was marked
        # How far the content at the area's end has moved, while known.
        end_known => 0,
        end_moved => 0,
        cw => 0,        # width taken, in full columns
        scripted => undef, # [top, bottom] of what scripts moved, where that mattered
        growths => 0,   # how often the page grew at its end
        kept_growing => 0,
        result  => undef,
        encoded => undef,
    );
    return;
}

sub _capture {
    my ($self) = @_;
    my $to_end = $self->{to_end};
    my $start = $self->{motion}->begin(@$self{qw(x y w h)}, $to_end);
    $self->{fonts} = $start->{fonts};
    $self->{end_known} = $start->{end};
    # An area that reached the end of the page still does.
    if ($to_end) {
        $self->{h} = $self->{area_h} = _max(1, _whole($start->{scrollHeight}) - $self->{y});
    }
    for (my $i = 0; $self->{cw} < $self->{w}; $i++) {
        last unless $self->_column($i);
    }
    $self->{w} = $self->{cw};
    return;
}

# The pieces of column I, from the top down.  Returns false when the area
# ends with this column.
sub _column {
    my ($self, $i) = @_;
    my $copies = $self->{copies};
    @$self{qw(ch pw)} = (0, 0);
    $self->{pieces} = [];
    my $j = 0;
    while (1) {
        # The page may be scrolled once the last copy is taken.
        $copies->settle;
        my $more = $self->{ch} < $self->{h};
        my $last = $self->{pieces}[-1];
        my $unchecked = $last && !$last->{checked};
        last unless $more || $unchecked;
        # The last piece of a column, and the first before the bars change,
        # are checked by a look of their own; the others by the look that
        # scrolls to the next view.
        my $hide = $more && !$self->{bars_hidden} && $i + $j == 1;
        if ($unchecked && (!$more || $hide)) {
            # What the view set going (a lazy image, an observer) has a
            # moment to come before the column ends.
            $self->{motion}->quiet unless $more;
            my $now = $self->_look;
            if (my $again = $self->_judge($now, $now)) {
                $j -= $again;
                next;
            }
            last unless $more;
        }
        if ($hide) {
            $self->{bars}->hide;
            $self->{bars_hidden} = 1;
        }
        my ($px, $py) = $self->_origin;
        my $at = $self->_look($px - 2 + $i * $self->{step_w}, $py - 2 + $j * $self->{step_h});
        Vistrel::Browser->SpinMessageLoop;
        if ($unchecked) {
            if (my $again = $self->_judge($at, $at->{before})) {
                $j -= $again;
                next;
            }
        }
        my $taken = $self->_piece($j, $at);
        next if $taken eq 'again';
        last if $taken eq 'end';
        $j++;
    }
    return 0 if $self->{cw} >= $self->{w};
    my ($cw, $pw) = @$self{qw(cw pw)};
    my $h = $self->{h} = $self->{ch};
    if ($cw == 0) {
        $self->{result}  = $copies->take;
        $self->{encoded} = $copies->encoded;
    }
    else {
        # Columns side by side are joined by their pixels.
        $self->{result} //= Vistrel::Screen::png_to_raw(delete $self->{encoded});
        # Earlier columns were taken before the page shrank.
        substr($self->{result}, $cw * 4 * $h) = '' if length $self->{result} > $cw * 4 * $h;
        $self->{result} = Vistrel::Screen::JoinRawData($cw, $pw, $h, $self->{result}, $copies->take(raw => 1));
        $self->{encoded} = undef;
    }
    $self->{cw} += $pw;
    return 1;
}

# Where the area's top left corner now is on the page.
sub _origin {
    my ($self) = @_;
    return ($self->{x} + _whole($self->{dx}), $self->{y} + _whole($self->{dy}));
}

# Looks at the page, after scrolling to LEFT, TOP when they are given, and
# follows what moved.
sub _look {
    my ($self, @to) = @_;
    my $at = $self->{motion}->look(@to);
    # Images on their way into the view are waited for, and what moved
    # meanwhile is added.
    if ($at->{loading}) {
        $self->{motion}->quiet;
        my $then = $self->{motion}->look;
        for my $id (keys %{ $at->{groups} }) {
            my ($g, $more) = ($at->{groups}{$id}, $then->{groups}{$id});
            if (!$more) { delete $at->{groups}{$id}; next }
            $g->{dx} += $more->{dx};
            $g->{dy} += $more->{dy};
            $g->{agree} &&= $more->{agree};
        }
        $at->{end} = defined $at->{end} && defined $then->{end} ? $at->{end} + $then->{end} : undef;
        $at->{$_} = $then->{$_} for qw(scrollLeft scrollTop scrollWidth scrollHeight pageX pageY fonts);
        $at->{new_bars} = ($at->{new_bars} || 0) + ($then->{new_bars} || 0);
    }
    my $groups = $at->{groups} || {};
    # Rows where the page could not be followed: all that anchored them
    # was moved by the page's scripts.
    if (my $rows = $at->{scripted}) {
        my $seen = $self->{scripted} ||= [@$rows];
        $seen->[0] = $rows->[0] if $rows->[0] < $seen->[0];
        $seen->[1] = $rows->[1] if $rows->[1] > $seen->[1];
    }
    unless ($self->{follow_x}) {
        $_->{dx} = 0 for values %$groups;
    }
    for my $id (keys %$groups) {
        my $sum = $self->{moved}{$id} or next;
        $sum->[0] += $groups->{$id}{dx};
        $sum->[1] += $groups->{$id}{dy};
    }
    $self->_follow($groups);
    if ($self->{end_known}) {
        if (defined $at->{end}) { $self->{end_moved} += $at->{end} }
        else { $self->{end_known} = 0 }
    }
    if (($at->{fonts} // 0) != $self->{fonts}) {
        $self->{fonts} = $at->{fonts};
        if ($self->{restarts} > 0) {
            $self->{restarts}--;
            # Text set in the new font has taken new places.
            $self->{body}->settle_frames;
            die $self;
        }
    }
    return $at;
}

# The offset follows the seam's anchors, while some of them are there;
# after that it stays where they were last seen.
sub _follow {
    my ($self, $groups) = @_;
    my $seam = $self->{seam} or return;
    if ($groups->{ $seam->{id} }) { $self->_offset_from($seam) }
    else { $self->{seam} = undef }
    return;
}

sub _offset_from {
    my ($self, $group) = @_;
    my $sum = $self->{moved}{ $group->{id} };
    $self->{dx} = $group->{dx} + $sum->[0];
    $self->{dy} = $group->{dy} + $sum->[1];
}

# A group of anchors marked now, that follows content from here on.
sub _group {
    my ($self, $id) = @_;
    return undef unless defined $id;
    $self->{moved}{$id} = [0, 0];
    return { id => $id, dx => $self->{dx}, dy => $self->{dy} };
}

# From now on the offset follows GROUP (a group of _group; none: it stays).
sub _seam_at {
    my ($self, $group) = @_;
    $self->{seam} = $group;
    $self->_offset_from($group) if $group;
    return;
}

# Judges the last piece by the look AT, with NOW the scroll positions and
# size the page had before that look scrolled.  Returns how many pieces
# are to be taken again (0 when the last one stands).
#
# The last piece was placed where the seam (the bottom edge of the piece
# before it) had moved to; it stands when nothing has moved since, inside
# it or at the seam, and the page kept its scroll positions and size.
sub _judge {
    my ($self, $at, $now) = @_;
    my $pieces = $self->{pieces};
    my $last = $pieces->[-1];
    $last->{checked} = 1;
    my $groups = $at->{groups} || {};
    my $seen = sub { my ($group) = @_; return $group && $groups->{ $group->{id} } };
    my ($top, $bottom) = map { $seen->($_) } @$last{qw(top bottom)};
    my $before = @$pieces > 1 ? $pieces->[-2] : undef;
    my $seam = $before ? $seen->($before->{bottom}) : undef;

    # Content grew inside an earlier piece, after it was judged (content
    # that a page shows a moment after it came into view may come a few
    # views later): that piece is taken again with what came, and every
    # piece after it.  (Content that shrank there is followed: the piece
    # shows it as it was, and nothing is lost.)
    my $oldest = @$pieces - 1 < $LookBack ? @$pieces - 1 : $LookBack;
    for my $back (reverse 2 .. $oldest + 1) {
        my $piece = $pieces->[-$back];
        my ($t, $b) = map { $seen->($_) } @$piece{qw(top bottom)};
        return $self->_again($back, $piece->{top})
            if $t && $b && $t->{agree} && $b->{agree} && $b->{dy} > $t->{dy};
    }
    my $still = $top && $bottom && !_differ($top, $bottom) && !$top->{dx} && !$top->{dy}
        && !$at->{new_bars}
        && (!$seam || !_differ($seam, $top))
        && !grep { _whole($now->{$_}) != _whole($last->{state}{$_}) }
            qw(scrollLeft scrollTop scrollWidth scrollHeight);
    if ($still) {
        $self->_seam_at($last->{bottom});
        return 0;
    }
    return $self->_again(1, $seam ? $before->{bottom} : $last->{top});
}

# Whether two groups' reports differ, or one of them is not sure.
sub _differ {
    my ($a, $b) = @_;
    return !$a->{agree} || !$b->{agree} || $a->{dx} != $b->{dx} || $a->{dy} != $b->{dy};
}

# Drops the last COUNT pieces to take them again from where the group
# FROM (the top edge of the first of them, or the seam above it) has moved
# to; or, with no retakes left, lets the last piece stand.
sub _again {
    my ($self, $count, $from) = @_;
    my $pieces = $self->{pieces};
    if ($self->{retakes} <= 0) {
        $self->_seam_at($pieces->[-1]{bottom});
        return 0;
    }
    $self->{retakes}--;
    for (1 .. $count) {
        my $piece = pop @$pieces;
        $self->{copies}->drop_last;
        $self->{ch} -= $piece->{ph};
    }
    $self->_seam_at($from);
    $self->{body}->settle_frames;
    return $count;
}

# Takes view J's piece, as the look AT left the page.  Returns 'copied',
# 'again' (the view is to be looked at again) or 'end' (the column ends
# here).
sub _piece {
    my ($self, $j, $at) = @_;
    my $copies = $self->{copies};
    my ($mw, $mh) = @$self{qw(view_w view_h)};
    my ($cw, $ch) = @$self{qw(cw ch)};
    # Content that moved moves this view's piece too.
    my ($px, $py) = $self->_origin;
    my $l = _whole($at->{scrollLeft});
    my $t = _whole($at->{scrollTop});

    # The area ends where its last content now is; a page that has shrunk
    # ends the area where it now ends.  The pieces of one column keep one
    # width.
    my $was = $self->{h};
    if ($cw == 0 && $self->{end_known}) {
        my $h = $self->{area_h} + $self->{end_moved} - _whole($self->{dy});
        $self->{h} = _max($ch, $h);
    }
    my ($sw, $sh) = (_whole($at->{scrollWidth}), _whole($at->{scrollHeight}));
    $self->{w} = _max($cw + $self->{pw}, $sw - $px) if $px + $self->{w} > $sw;
    $self->{h} = _max($ch, $sh - $py) if $py + $self->{h} > $sh;
    # A page that grows each time its end comes near (more items as it is
    # scrolled) would never end: it may grow so $MaxGrowths times, and the
    # area ends where it ended then.
    if ($self->{h} > $was) {
        $self->{growths}++ if $ch + 2 * $mh >= $was;
        if ($self->{kept_growing} || $self->{growths} > $MaxGrowths) {
            $self->{kept_growing} = 1;
            $self->{h} = $was;
        }
    }
    my ($w, $h) = @$self{qw(w h)};
    return 'end' if $ch >= $h || $cw >= $w;

    my $sx = $px - $l + $self->{border_left} + $cw;
    my $sy = $py - $t + $self->{border_top} + $ch;
    if ($j == 0) {
        my $pw = $px + $cw > $l ? $mw - ($px + $cw - $l) : $mw;
        $pw = $w - $cw if $cw + $pw > $w;
        $self->{pw} = $pw;
    }
    my $pw = $self->{pw};
    my $ph = $py + $ch > $t ? $mh - ($py + $ch - $t) : $mh;
    $ph = $h - $ch if $ch + $ph > $h;
    # Content moved so far that its next row lies outside the view of a
    # page that scrolls there: scroll again.
    if ((($pw <= 0 && $l + $mw < $sw) || ($ph <= 0 && $t + $mh < $sh)
         || $sx < $self->{border_left} || $sy < $self->{border_top}) && $self->{retakes} > 0) {
        $self->{retakes}--;
        return 'again';
    }
    # Nothing new in view: the page does not scroll that far (any more),
    # and this is where the area ends.
    if ($pw <= 0) { $self->{w} = $cw; return 'end' }
    if ($ph <= 0) { $self->{h} = $ch; return 'end' }
    unless ($self->{bars_prepared}) {
        $self->{bars_prepared} = 1;
        $self->{bars_hidden} = 1 unless $self->{bars}->prepare($self->{x}, $self->{y}, $w, $h);
    }
    my $mark = $self->{motion}->mark_send($sx, $sy, $pw, $ph);
    $copies->copy(_whole($at->{pageX}) + $sx, _whole($at->{pageY}) + $sy, $pw, $ph, $sx, $sy);
    $copies->carry;
    my $ids = $self->{motion}->marked($mark);
    my $piece = { state => $at, ph => $ph, top => $self->_group($ids->{top}),
                  bottom => $self->_group($ids->{bottom}) };
    push @{ $self->{pieces} }, $piece;
    $self->_seam_at($piece->{top});
    $self->{ch} += $ph;
    return 'copied';
}

sub _whole { int($_[0] + ($_[0] < 0 ? -0.5 : 0.5)) }

sub _max { $_[0] > $_[1] ? $_[0] : $_[1] }

1;
