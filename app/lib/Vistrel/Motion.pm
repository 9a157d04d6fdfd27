package Vistrel::Motion;

# How far a page's content moves while it is captured view by view, told by
# elements of the page itself.
#
# Each piece copied from a view is marked with two groups of anchors: the
# elements at its top edge and those at its bottom edge, three of them side
# by side and just inside the piece.  Every look at the page then says, per
# group, how far its anchors have moved since the last look, and whether
# they agree.  Content that grows or shrinks inside a piece moves its
# bottom anchors and not its top ones; content that moves above it moves
# both alike.
#
# Elements that move by themselves say nothing about the page: those of
# fixed or sticky position (they stay put in the view while the page
# scrolls), and those with a running animation or transition on them or an
# ancestor (a carousel, a block that bounces) are never anchors.  An
# element moved by a script of the page cannot be told by how it looks;
# it shows as anchors that disagree.
#
# The end of the area is followed as well, by the element that ends there:
# content that loads above it while the page is captured moves it down, and
# content added after it does not.
#
# The page's web fonts are waited for before the first view, and each font
# that arrives later is counted, since text set in a new font takes new
# places.

use strict;
use warnings;

our $VERSION = '1.30';

# Seconds to wait for the page's fonts before the first view; a font that
# takes longer counts as one that arrives during the capture.
our $FontWait = 10;

# Seconds to wait for images coming into the view before it is copied.
our $ImageWait = 5;

# Helpers kept in the page for the looks that follow.
my $BEGIN_JS = <<'JS';
function (endLeft, endRight, endY, toEnd, wait) {
    var doc = this.ownerDocument || document, win = doc.defaultView || window, self = this;
    var key = Symbol.for('vistrel.motion'), fk = Symbol.for('vistrel.fonts');
    // Offsets, transforms and positions change only with the styles or
    // classes of elements: the looks check them only where the page has
    // changed some since (mutations counts the changes seen).
    var state = doc[key] = { groups: {}, next: 1, end: null, mutations: 0, barsChecked: 0 };
    // Places on the page, or in the content of an element that scrolls
    // (a pane) when that is what is captured.
    var root = self === doc.scrollingElement || self === doc.documentElement || self === doc.body;
    state.place = root ? function (e) {
        var r = e.getBoundingClientRect();
        return [r.left + win.scrollX, r.top + win.scrollY];
    } : function (e) {
        var r = e.getBoundingClientRect(), b = self.getBoundingClientRect();
        return [r.left - b.left - self.clientLeft + self.scrollLeft, r.top - b.top - self.clientTop + self.scrollTop];
    };
    state.moving = function (e) {
        for (; e && e.nodeType === 1; e = e.parentElement) {
            var pos = win.getComputedStyle(e).position;
            if (pos === 'fixed' || pos === 'sticky') return true;
            if (e.getAnimations && e.getAnimations().some(function (a) { return a.playState === 'running'; }))
                return true;
        }
        return false;
    };
    // An element that a script moves (by its offsets or a transform, as
    // parallax and floating effects do, every animation frame) cannot be
    // told from content that moves by how it looks; but its offsets or
    // transform change, or those of an ancestor, which content that moves
    // because something above it changed never does.  Anchors keep what
    // they had, and those that changed are never anchors again: a point
    // on them is anchored by what holds them (see steady).
    var selfMoved = state.selfMoved = new WeakSet(), movedList = state.movedList = [];
    function selfMove(e) {
        if (selfMoved.has(e)) return;
        selfMoved.add(e);
        movedList.push(e);
    }
    function offsets(e) {
        var cs = win.getComputedStyle(e), p = '';
        if (cs.position !== 'static') p = cs.top + ' ' + cs.left + ' ' + cs.bottom + ' ' + cs.right;
        if (cs.transform && cs.transform !== 'none') p += ' ' + cs.transform;
        if (cs.translate && cs.translate !== 'none') p += ' ' + cs.translate;
        return p;
    }
    state.offsets = function (e) {
        var list = [];
        for (; e && e.nodeType === 1 && e !== doc.body && e !== doc.documentElement; e = e.parentElement) {
            var p = offsets(e);
            if (p) list.push([e, p]);
        }
        return list;
    };
    // Whether the offsets kept in LIST have changed since; those that did
    // are remembered.
    state.moved = function (list) {
        var moved = false;
        list.forEach(function (o) {
            if (!o[0].isConnected || offsets(o[0]) === o[1]) return;
            selfMove(o[0]);
            moved = true;
        });
        return moved;
    };
    // What anchors a point on E: E, or what holds the outermost element
    // around it that a script was seen to move.
    state.steady = function (e) {
        var pick = e;
        for (var a = e; a && a.nodeType === 1; a = a.parentElement)
            if (selfMoved.has(a)) pick = a.parentElement;
        return pick;
    };
    // Elements whose styles a script keeps changing, while they have
    // offsets or a transform, are taken to be moved by it, anchors or
    // not: where the page cannot be followed for them, the capture says
    // where they are.  The bars' own changes are not the page's.
    var ok = Symbol.for('vistrel.observer'), old = doc[ok];
    if (old) old.disconnect();
    if (win.MutationObserver) {
        var changes = new WeakMap();
        var observer = doc[ok] = new win.MutationObserver(function (records) {
            var bars = doc[Symbol.for('vistrel.bars')];
            state.mutations += records.length;
            records.forEach(function (r) {
                if (r.attributeName !== 'style') return;
                var e = r.target, n = (changes.get(e) || 0) + 1;
                changes.set(e, n);
                if (n < 2 || selfMoved.has(e) || !offsets(e)) return;
                if (bars && bars.saved.some(function (s) { return s[0] === e; })) return;
                selfMove(e);
            });
        });
        observer.observe(doc.documentElement, { attributes: true, attributeFilter: ['style', 'class'], subtree: true });
    }
    // Images in the view (or about to come into it) still on their way.
    var waited = Symbol.for('vistrel.waited');
    state.loading = function () {
        var h = win.innerHeight, w = win.innerWidth, found = [];
        for (var i = 0; i < doc.images.length; i++) {
            var img = doc.images[i];
            if (img.complete || !img.getAttribute('src') || img[waited]) continue;
            var r = img.getBoundingClientRect();
            if (r.bottom >= -h / 2 && r.top <= h * 1.5 && r.right >= 0 && r.left <= w) found.push(img);
        }
        return found;
    };
    // The element that ends nearest to the end of the area: the last one,
    // in document order, of those that reach it.
    function pickEnd() {
        var all = !root ? self.getElementsByTagName('*') : doc.body ? doc.body.getElementsByTagName('*') : [];
        var best = null, bestBottom = -Infinity;
        for (var i = all.length - 1, n = 0; i >= 0 && n < 5000; i--, n++) {
            var e = all[i], r = e.getBoundingClientRect();
            if (r.width <= 0 || r.height <= 0) continue;
            var p = state.place(e);
            var top = p[1], bottom = Math.min(p[1] + r.height, endY);
            var left = p[0], right = p[0] + r.width;
            if (top >= endY || right <= endLeft || left >= endRight || bottom <= bestBottom) continue;
            if (state.moving(e)) continue;
            best = e; bestBottom = bottom;
            if (bottom >= endY - 1) break;
        }
        if (best) state.end = { el: best, at: state.place(best) };
    }
    var fonts = doc.fonts;
    if (fonts && !(fk in fonts)) {
        fonts[fk] = 0;
        fonts.addEventListener('loadingdone', function () { fonts[fk]++; });
    }
    return new Promise(function (done) {
        var finished = false;
        function finish() {
            if (finished) return;
            finished = true;
            if (toEnd) endY = self.scrollHeight;
            pickEnd();
            done({ fonts: fonts ? fonts[fk] : 0, end: state.end ? 1 : 0,
                   scrollWidth: self.scrollWidth, scrollHeight: self.scrollHeight });
        }
        if (!fonts) return finish();
        setTimeout(finish, wait);
        // Text set in the fonts takes its places at the next frames.
        fonts.ready.then(function () {
            requestAnimationFrame(function () { requestAnimationFrame(finish); });
        });
    });
}
JS

my $LOOK_JS = <<'JS';
function (scroll, l, t) {
    var doc = this.ownerDocument || document, win = doc.defaultView || window;
    var state = doc[Symbol.for('vistrel.motion')], fk = Symbol.for('vistrel.fonts');
    var groups = {}, end = null;
    function size(k) { var d = k.split(','); return Math.abs(d[0]) + Math.abs(d[1]); }
    if (state) {
        Object.keys(state.groups).forEach(function (id) {
            var counts = {}, best = null, n = 0;
            // A piece with no anchors (nothing but the page's background)
            // has nothing to tell.
            if (!state.groups[id].length)
                return groups[id] = state.groups[id].scripted ? { dx: 0, dy: 0, agree: 1, scripted: 1 }
                    : { dx: 0, dy: 0, agree: 1 };
            var scripted = 0;
            state.groups[id].forEach(function (a) {
                if (!a.el.isConnected) return;
                // An anchor that a script moved says nothing of the page.
                if (!a.scripted && a.mutations !== state.mutations) {
                    // Kept from the first change on; compared from then on.
                    if (!a.offsets) a.offsets = state.offsets(a.el);
                    else if (state.moved(a.offsets)) a.scripted = 1;
                    a.mutations = state.mutations;
                }
                if (a.scripted) { scripted++; return; }
                var p = state.place(a.el);
                var k = Math.round(p[0] - a.at[0]) + ',' + Math.round(p[1] - a.at[1]);
                a.at = p;
                n++;
                counts[k] = (counts[k] || 0) + 1;
                // Of as many anchors each, those that moved least: an
                // element moved by a script is less common than content
                // that holds still.
                if (best === null || counts[k] > counts[best]
                    || (counts[k] === counts[best] && size(k) < size(best))) best = k;
            });
            // Anchors all moved by a script: the page under them cannot be
            // followed here; it is taken as it shows, and said to move.
            if (!n && scripted) return groups[id] = { dx: 0, dy: 0, agree: 1, scripted: 1 };
            if (!n) return;
            var d = best.split(',');
            groups[id] = { dx: +d[0], dy: +d[1], agree: counts[best] === n ? 1 : 0 };
        });
        if (state.end && state.end.el.isConnected) {
            var p = state.place(state.end.el);
            end = Math.round(p[1] - state.end.at[1]);
            state.end.at = p;
        }
    }
    // Where the content that scripts were seen to move lies, where the
    // page could not be followed for it.
    var scripted = null;
    if (Object.keys(groups).some(function (id) { return groups[id].scripted; })) {
        state.movedList.forEach(function (e) {
            if (!e.isConnected) return;
            // Where it is, and where it would be without the offsets of
            // relative positioning, the usual way to move a block.
            var p = state.place(e), h = e.getBoundingClientRect().height, cs = win.getComputedStyle(e);
            var shift = cs.position === 'relative' ? parseFloat(cs.top) || 0 : 0;
            [p[1], p[1] - shift].forEach(function (top) {
                if (!scripted) scripted = [top, top + h];
                scripted[0] = Math.min(scripted[0], top);
                scripted[1] = Math.max(scripted[1], top + h);
            });
        });
    }
    // Bars that the page's scripts made fixed or sticky once the first
    // view was taken (a header made fixed once it is scrolled past) show
    // at an edge of the view; they are hidden as the bars known from the
    // start are (see Vistrel::Bars), and said to be new, since the view
    // copied last may show one.
    var newBars = 0, bars = doc[Symbol.for('vistrel.bars')];
    if (bars && bars.hidden && state && state.barsChecked !== state.mutations) {
        state.barsChecked = state.mutations;
        var vw = win.innerWidth, vh = win.innerHeight;
        [2, vh - 3].forEach(function (y) {
            [0.1, 0.5, 0.9].forEach(function (f) {
                doc.elementsFromPoint(vw * f, y).forEach(function (e) {
                    for (; e && e.nodeType === 1 && e !== doc.body && e !== doc.documentElement; e = e.parentElement) {
                        var pos = win.getComputedStyle(e).position;
                        if (pos !== 'fixed' && pos !== 'sticky') continue;
                        if (bars.later.indexOf(e) >= 0) return;
                        if (bars.saved.some(function (s) { return s[0] === e; })) return;
                        var r = e.getBoundingClientRect();
                        if (r.width >= vw * 0.9 && r.height >= vh * 0.9) return;
                        bars.later.push(e);
                        bars.saved.push([e, { opacity: [e.style.getPropertyValue('opacity'),
                                                         e.style.getPropertyPriority('opacity')] }]);
                        e.style.setProperty('opacity', '0', 'important');
                        newBars++;
                        return;
                    }
                });
            });
        });
    }
    var before = { scrollLeft: this.scrollLeft, scrollTop: this.scrollTop,
                   scrollWidth: this.scrollWidth, scrollHeight: this.scrollHeight };
    if (scroll) this.scrollTo({ left: l, top: t, behavior: 'instant' });
    var v = win.visualViewport;
    // Copies are asked for in the browser's page places, which begin at
    // the page's left edge also where that lies left of the first view (a
    // right-to-left page wider than its view).
    var se = doc.scrollingElement || doc.documentElement, minX = 0;
    if (se && win.getComputedStyle(se).direction === 'rtl') minX = Math.min(0, se.clientWidth - se.scrollWidth);
    return { scrollLeft: this.scrollLeft, scrollTop: this.scrollTop,
             scrollWidth: this.scrollWidth, scrollHeight: this.scrollHeight,
             pageX: (v ? v.pageLeft : win.scrollX) - minX, pageY: v ? v.pageTop : win.scrollY,
             groups: groups, end: end, scripted: scripted, new_bars: newBars, fonts: doc.fonts ? doc.fonts[fk] || 0 : 0, before: before,
             loading: state ? state.loading().length : 0 };
}
JS

# Waits until the images on their way into the view have come (or failed)
# and the page has drawn them, within a time limit.
my $QUIET_JS = <<'JS';
function (wait) {
    var doc = this.ownerDocument || document;
    var state = doc[Symbol.for('vistrel.motion')];
    return new Promise(function (done) {
        var finished = false, images = state ? state.loading() : [];
        function finish() {
            if (finished) return;
            finished = true;
            // An image that did not come in time is not waited for again.
            images.forEach(function (img) { if (!img.complete) img[Symbol.for('vistrel.waited')] = true; });
            requestAnimationFrame(function () { requestAnimationFrame(function () { done(1); }); });
        }
        setTimeout(finish, wait);
        Promise.all(images.map(function (img) {
            return new Promise(function (loaded) {
                if (img.complete) return loaded();
                img.addEventListener('load', loaded, { once: true });
                img.addEventListener('error', loaded, { once: true });
            }).then(function () { return img.decode ? img.decode().catch(function () {}) : 0; });
        })).then(finish);
    });
}
JS

my $MARK_JS = <<'JS';
function (x, y, w, h) {
    var doc = this.ownerDocument || document;
    var state = doc[Symbol.for('vistrel.motion')];
    if (!state) return null;
    // A hit test costs milliseconds on a long page, so a group asks few:
    // the topmost element at a point, and all of them only where that one
    // moves by itself.
    var scripted = false;
    function steady(e) {
        var s = state.steady(e);
        if (s !== e) scripted = true;
        return s;
    }
    // The scrolling element and what holds it move with no content.
    var scroller = this;
    function outside(e) { return e === doc.documentElement || e === doc.body || e.contains(scroller); }
    function at(px, py) {
        var e = doc.elementFromPoint(px, py);
        if (e) e = steady(e);
        if (!e || (!outside(e) && !state.moving(e))) return e;
        var els = doc.elementsFromPoint(px, py);
        for (var k = 0; k < els.length; k++) {
            e = steady(els[k]);
            if (e && !outside(e) && !state.moving(e)) return e;
        }
        return null;
    }
    function group(row) {
        var anchors = [];
        if (row < y || row >= y + h) return anchors;
        scripted = false;
        [0.2, 0.5, 0.8].forEach(function (f) {
            var e = at(x + w * f, row);
            if (e && !outside(e)
                && !anchors.some(function (a) { return a.el === e; }))
                anchors.push({ el: e, at: state.place(e), mutations: state.mutations,
                               offsets: state.mutations ? state.offsets(e) : null });
        });
        // Content there is moved by a script, and nothing steady holds it.
        if (!anchors.length && scripted) anchors.scripted = true;
        return anchors;
    }
    var ids = {};
    ids.top = state.next++;
    state.groups[ids.top] = group(h > 4 ? y + 2 : y);
    ids.bottom = state.next++;
    state.groups[ids.bottom] = group(h > 4 ? y + h - 3 : y + h - 1);
    // Only the last pieces are ever taken again (see the view stepper's
    // look back): two groups each.
    Object.keys(state.groups).forEach(function (id) { if (id < state.next - 12) delete state.groups[id]; });
    return ids;
}
JS

# The motion of the page whose scrolling element is BODY (a Vistrel::DOM
# node).
sub new {
    my ($class, $body) = @_;
    return bless { body => $body }, $class;
}

# Starts following the page for a capture of the area X, Y, W, H (page
# pixels): waits for its fonts, and finds the element at the area's end.
# Returns how many fonts have loaded so far (fonts), and whether an element
# was found at the end (end).
#
# With TO_END, the area ends where the page ends once its fonts are there
# (content may have come since the area was measured); the page's scroll
# size is returned as well (scrollWidth, scrollHeight).
sub begin {
    my ($self, $x, $y, $w, $h, $to_end) = @_;
    return $self->{body}->call_function({ await => 1 }, $BEGIN_JS,
        $x + 0, $x + $w, $y + $h, $to_end ? 1 : 0, int($FontWait * 1000));
}

# Waits for the images on their way into the view (those a look counts as
# loading), and for the page to draw what came: at most IMAGE_WAIT seconds.
sub quiet {
    my ($self) = @_;
    $self->{body}->call_function({ await => 1 }, $QUIET_JS, int($ImageWait * 1000));
    return;
}

# Scrolls to LEFT, TOP (when given) and says what moved before: the scroll
# positions and size after scrolling and before it (before), where the
# view lies on the page (pageX, pageY), per marked group of anchors how far
# it moved since the last look and whether its anchors agree (groups: id =>
# { dx, dy, agree }; a group whose anchors are all gone is left out, one
# that never had any stays put), how
# far the end of the area moved down (end; undefined when unknown), and how
# many fonts have loaded (fonts), and how many images in or near the view
# are still on their way (loading; see quiet).
sub look {
    my ($self, $left, $top) = @_;
    my $scroll = defined $left && defined $top ? 1 : 0;
    return $self->{body}->call_function({}, $LOOK_JS, $scroll, ($left // 0) + 0, ($top // 0) + 0);
}

# Marks the anchors of a piece about to be copied, at X, Y, W, H in the
# view; returns the ids of its groups: { top, bottom }.  In two halves,
# so that the copy can be asked for meanwhile: the page marks before it
# draws the copy, since it takes its messages in order.
sub mark {
    my ($self, @piece) = @_;
    return $self->marked($self->mark_send(@piece));
}

sub mark_send {
    my ($self, $x, $y, $w, $h) = @_;
    return $self->{body}->send_function({}, $MARK_JS, map { $_ + 0 } $x, $y, $w, $h);
}

sub marked {
    my ($self, $id) = @_;
    return $self->{body}->function_reply($id) || {};
}

1;
