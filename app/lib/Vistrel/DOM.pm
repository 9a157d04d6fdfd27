package Vistrel::DOM;

# Document, element and collection objects of a browser window's live page,
# with the property and method names of a desktop browser's document object
# model.  Each object refers to the page's own object; every property read
# or write goes to the page at once, so values are never stale copies.  An
# object is valid until its page is left.

use strict;
use warnings;

use Carp qw(croak);
use JSON::XS ();

our $VERSION = '1.30';

my $TRUE = JSON::XS::true;
my $GROUP = 'vistrel';

# The browser window's current document.
sub document {
    my ($class, $browser) = @_;
    my $r = $browser->command('Runtime.evaluate', {
        expression => 'document', objectGroup => $GROUP,
    });
    croak "the browser window has no document" if $r->{exceptionDetails};
    return _wrap($browser, $r->{result});
}

sub _wrap {
    my ($browser, $remote) = @_;
    return undef unless $remote && defined $remote->{objectId};
    my $class_name = $remote->{className} // '';
    my $kind = ($remote->{subtype} // '') eq 'array' || $class_name =~ /Collection$|NodeList$/
        ? 'Vistrel::DOM::Collection' : 'Vistrel::DOM::Node';
    return bless { browser => $browser, id => $remote->{objectId} }, $kind;
}

# Runs FUNCTION (JavaScript source) with the page object as `this`; returns
# a plain value, or with AS_OBJECT a wrapped page object.
sub _call {
    my ($self, $as_object, $function, @args) = @_;
    my $r = $self->{browser}->command('Runtime.callFunctionOn', {
        functionDeclaration => $function,
        objectId            => $self->{id},
        arguments           => [ map { { value => $_ } } @args ],
        returnByValue       => ($as_object ? JSON::XS::false : $TRUE),
        objectGroup         => $GROUP,
    });
    if (my $d = $r->{exceptionDetails}) {
        croak "page object call failed: "
            . ($d->{exception}{description} // $d->{text} // 'unknown error');
    }
    return $as_object ? _wrap($self->{browser}, $r->{result}) : $r->{result}{value};
}

sub browser { $_[0]{browser} }

# Runs FUNCTION (JavaScript source) with the page object as `this` and the
# plain values ARGS, and returns its plain value; with the option await, the
# value of the promise it returns, once it is settled.
sub call_function {
    my ($self, @call) = @_;
    return $self->function_reply($self->send_function(@call));
}

# The same in two halves, so that the caller can work while the page does:
# send_function returns the id by which function_reply collects the value.
sub send_function {
    my ($self, $opt, $function, @args) = @_;
    return $self->{browser}->send_command('Runtime.callFunctionOn', {
        functionDeclaration => $function,
        objectId            => $self->{id},
        arguments           => [ map { { value => $_ } } @args ],
        returnByValue       => $TRUE,
        ($opt->{await} ? (awaitPromise => $TRUE) : ()),
    });
}

sub function_reply {
    my ($self, $id) = @_;
    my $r = $self->{browser}->command_reply($id, 'Runtime.callFunctionOn');
    if (my $d = $r->{exceptionDetails}) {
        croak "page script failed: "
            . ($d->{exception}{description} // $d->{text} // 'unknown error');
    }
    return $r->{result}{value};
}

# The same page object?
sub same {
    my ($self, $other) = @_;
    return 0 unless ref $other && $other->isa(__PACKAGE__);
    my $r = $self->{browser}->command('Runtime.callFunctionOn', {
        functionDeclaration => 'function(o) { return this === o; }',
        objectId            => $self->{id},
        arguments           => [ { objectId => $other->{id} } ],
        returnByValue       => $TRUE,
    });
    return $r->{result}{value} ? 1 : 0;
}

package Vistrel::DOM::Node;

use strict;
use warnings;

use Carp qw(croak);

our @ISA = ('Vistrel::DOM');

# Properties read as plain values.
my @VALUES = qw(
    compatMode tagName nodeName id className title readyState URL
    scrollWidth scrollHeight clientWidth clientHeight clientLeft clientTop
    offsetLeft offsetTop offsetWidth offsetHeight innerHTML innerText
);
for my $name (@VALUES) {
    no strict 'refs';
    *$name = sub { $_[0]->_call(0, "function() { return this.$name; }") };
}

# Properties that are page objects.
my %OBJECTS = (
    Body            => 'this.body',
    documentElement => 'this.documentElement',
    parentNode      => 'this.parentNode',
    offsetParent    => 'this.offsetParent',
    rows            => 'this.rows',
    cells           => 'this.cells',
    ownerDocument   => 'this.ownerDocument',
);
for my $name (keys %OBJECTS) {
    no strict 'refs';
    my $expr = $OBJECTS{$name};
    *$name = sub { $_[0]->_call(1, "function() { return $expr; }") };
}

# Scroll positions are read and written; a write jumps at once even on a
# page that asks for smooth scrolling, and the browser clamps it to the page.
sub scrollTop  { $_[0]->_scroll('top',  'scrollTop',  $_[1]) }
sub scrollLeft { $_[0]->_scroll('left', 'scrollLeft', $_[1]) }

sub _scroll {
    my ($self, $side, $prop, $value) = @_;
    return $self->_call(0, "function() { return this.$prop; }") unless defined $value;
    croak "$prop must be a number, not '$value'"
        unless $value =~ /^-?\d+(?:\.\d+)?$/;
    my $other = $side eq 'top' ? 'left: this.scrollLeft' : 'top: this.scrollTop';
    $self->_call(0, "function(v) { this.scrollTo({ $side: v, $other, behavior: 'instant' }); }",
        $value + 0);
    return $value;
}

# Runs FUNCTION (JavaScript source) with the page object as `this` and the
# plain values ARGS, and returns the page object it returns (or undef).
sub object_from {
    my ($self, $function, @args) = @_;
    return $self->_call(1, $function, @args);
}

# Waits until the page has drawn two more frames (at most a moment), so
# that what its scripts do about the last change has come to the screen.
sub settle_frames {
    my ($self) = @_;
    my $r = $self->{browser}->command('Runtime.evaluate', {
        expression => 'new Promise(function (done) {'
            . ' setTimeout(done, 250);'
            . ' requestAnimationFrame(function () { requestAnimationFrame(function () { done(); }); });'
            . ' })',
        awaitPromise => $TRUE,
    });
    return 1;
}

sub getElementById {
    my ($self, $id) = @_;
    return $self->_call(1, 'function(id) { return this.getElementById(String(id)); }', $id);
}

# Every element below this one (of a document: every element), in
# document order.
sub All {
    my ($self) = @_;
    return $self->_call(1, "function() { return this.getElementsByTagName('*'); }");
}

sub getElementsByTagName {
    my ($self, $tag) = @_;
    return $self->_call(1, 'function(t) { return this.getElementsByTagName(String(t)); }', $tag);
}

# Scrolls as a click on a scroll bar part would: by a line or a page, in
# any direction.
my %DO_SCROLL = (
    up => [0, -1, 'line'], down => [0, 1, 'line'], left => [-1, 0, 'line'], right => [1, 0, 'line'],
    pageup => [0, -1, 'page'], pagedown => [0, 1, 'page'],
    pageleft => [-1, 0, 'page'], pageright => [1, 0, 'page'],
);

sub doScroll {
    my ($self, $action) = @_;
    my $key = lc($action // 'pagedown');
    $key =~ s/^scrollbar//;
    my $how = $DO_SCROLL{$key} or croak "unknown scroll action '" . ($action // '') . "'";
    my ($dx, $dy, $unit) = @$how;
    $self->_call(0, <<'JS', $dx, $dy, $unit);
function(dx, dy, unit) {
    var w = unit === 'page' ? Math.max(this.clientWidth * 0.875, 40) : 40;
    var h = unit === 'page' ? Math.max(this.clientHeight * 0.875, 40) : 40;
    this.scrollBy({ left: dx * w, top: dy * h, behavior: 'instant' });
}
JS
    return 1;
}

# Any other property, read as a plain value.
sub property {
    my ($self, $name) = @_;
    croak "not a property name: '$name'" unless $name =~ /^[A-Za-z_]\w*$/;
    return $self->_call(0, "function() { return this.$name; }");
}

package Vistrel::DOM::Collection;

use strict;
use warnings;

our @ISA = ('Vistrel::DOM');

sub length { $_[0]->_call(0, 'function() { return this.length; }') }

sub Item {
    my ($self, $index) = @_;
    return $self->_call(1, 'function(i) { return this[i] === undefined ? null : this[i]; }',
        int($index // 0));
}

sub item { shift->Item(@_) }

# One plain property of every member, in one request.
sub values_of {
    my ($self, $name) = @_;
    Carp::croak("not a property name: '$name'") unless $name =~ /^[A-Za-z_]\w*$/;
    return @{ $self->_call(0, "function() { return Array.prototype.map.call(this, function(e) { return e.$name; }); }") || [] };
}

# All members, in order.
sub items {
    my ($self) = @_;
    my $n = $self->length;
    return map { $self->Item($_) } 0 .. $n - 1;
}

1;
