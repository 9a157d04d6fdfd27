package Vistrel::Bars;

# Bars that stay put in the view while the page scrolls are shown once:
# - an element of fixed position shows where the first view shows it, and
#   is made transparent after that view, so that the page beneath it shows
#   in later views; except one that fills the view (a backdrop), which
#   belongs in every view;
# - a sticky element scrolls with the page from the first view on, so
#   that it shows once, at its own place in the page; except one that the
#   first view shows stuck to an edge while its own place lies outside the
#   area captured, which shows where the first view shows it and is made
#   transparent after that view, as a fixed one.
# prepare (before the first view's copy, with the area in page pixels)
# decides and lets sticky elements scroll; hide (after the first view)
# makes the others transparent; show puts back the elements' own styles,
# which are kept in the page meanwhile.

use strict;
use warnings;

our $VERSION = '1.30';

my $BARS_JS = <<'JS';
function (mode, area) {
    var key = Symbol.for('vistrel.bars'), state = document[key];
    function set(e, props) {
        var old = {};
        for (var p in props) {
            old[p] = [e.style.getPropertyValue(p), e.style.getPropertyPriority(p)];
            e.style.setProperty(p, props[p], 'important');
        }
        state.saved.push([e, old]);
    }
    // Puts back the styles that the latest set() changed.
    function unset() {
        var s = state.saved.pop(), e = s[0], old = s[1];
        for (var p in old) {
            if (old[p][0] === '') e.style.removeProperty(p);
            else e.style.setProperty(p, old[p][0], old[p][1]);
        }
    }
    if (mode === 'show') {
        if (!state) return 0;
        delete document[key];
        var count = state.saved.length;
        while (state.saved.length) unset();
        return count;
    }
    if (mode === 'hide') {
        if (!state || state.hidden) return 0;
        state.hidden = true;
        state.later.forEach(function (e) { set(e, { opacity: '0' }); });
        return state.later.length;
    }
    if (state) return 0;
    state = document[key] = { saved: [], later: [] };
    var vw = window.innerWidth, vh = window.innerHeight, sx = window.scrollX, sy = window.scrollY;
    var bars = [];
    // Web components keep their elements in shadow trees of their own.
    (function scan(root) {
        var all = root.querySelectorAll('*');
        for (var i = 0; i < all.length; i++) {
            var pos = getComputedStyle(all[i]).position;
            if (pos === 'fixed' || pos === 'sticky') bars.push([all[i], pos]);
            if (all[i].shadowRoot) scan(all[i].shadowRoot);
        }
    })(document);
    bars.forEach(function (b) {
        var e = b[0], r = e.getBoundingClientRect();
        if (b[1] === 'fixed') {
            if (!(r.width >= vw * 0.9 && r.height >= vh * 0.9)) state.later.push(e);
            return;
        }
        set(e, { position: 'relative', top: 'auto', right: 'auto', bottom: 'auto', left: 'auto' });
        var n = e.getBoundingClientRect();
        var shown = r.bottom > 0 && r.top < vh && r.right > 0 && r.left < vw && r.width > 0 && r.height > 0;
        var stuck = shown && (Math.abs(n.top - r.top) >= 0.5 || Math.abs(n.left - r.left) >= 0.5);
        var x = n.left + sx, y = n.top + sy;
        var inside = x < area[0] + area[2] && x + n.width > area[0] && y < area[1] + area[3] && y + n.height > area[1];
        if (stuck && !inside) {
            unset();
            state.later.push(e);
        }
    });
    // With nothing to hide after the first view, bars that come later
    // (see Vistrel::Motion) are hidden from the next view on.
    if (!state.later.length) state.hidden = true;
    return state.later.length;
}
JS

# The bars of the page that BROWSER (a Vistrel::Browser) shows.
sub new {
    my ($class, $browser) = @_;
    return bless { browser => $browser }, $class;
}

# Returns how many bars wait to be hidden after the first view.
sub prepare {
    my ($self, @area) = @_;
    return $self->_run('prepare', @area);
}

sub hide { $_[0]->_run('hide') }
sub show { $_[0]->_run('show') }

sub _run {
    my ($self, $mode, @area) = @_;
    my $args = join ', ', map { 0 + $_ } @area;
    return $self->{browser}->evaluate("($BARS_JS)('$mode', [$args])");
}

1;
