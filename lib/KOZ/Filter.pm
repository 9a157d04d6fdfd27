package KOZ::Filter;

# A chain of source filters, each a module KOZ::Filter::NAME with the
# methods new and apply(\$text, $filename, $name).

use strict;
use warnings;

our $VERSION = '0.02';

sub new {
    my ($class, @names) = @_;
    for my $name (@names) {
        _load($name);
    }
    return bless [@names], ref($class) || $class;
}

# apply(\$text or $file, $name): returns the reference to the filtered text.
# A file is read whole and its path names the text in line directives.
sub apply {
    my ($self, $source, $name) = @_;

    my ($ref, $filename);
    if (ref $source) {
        $ref      = $source;
        $filename = defined $name ? $name : '-e';
    }
    else {
        $ref      = \_slurp($source);
        $filename = $name = $source;
    }
    return $ref unless length $$ref;

    for my $filter (@$self) {
        "KOZ::Filter::$filter"->new->apply($ref, $filename, $name);
    }
    return $ref;
}

sub _load {
    my ($name) = @_;
    die qq{Bad filter name "$name"\n} unless $name =~ /\A\w+(?:::\w+)*\z/;
    (my $file = "KOZ/Filter/$name.pm") =~ s{::}{/}g;
    return if eval { require $file; 1 };
    my $err = $@;
    $err =~ s/\s+\z//;
    die qq{Cannot load the filter "$name": $err\n};
}

sub _slurp {
    my ($file) = @_;
    open my $fh, '<:raw', $file or die "Can't open $file: $!\n";
    local $/;
    my $text = <$fh>;
    close $fh;
    return defined $text ? $text : '';
}

1;

__END__

=head1 NAME

KOZ::Filter - a chain of source filters applied to Perl text

=head1 SYNOPSIS

    use KOZ::Filter;

    my $chain = KOZ::Filter->new('PodStrip');
    my $text  = $chain->apply('lib/Foo.pm');        # a file, read whole
    $chain->apply(\$source, 'Foo.pm');              # text, changed in place

=head1 DESCRIPTION

KOZ passes module texts through filters before it packs them, to leave
out what a program never runs (its documentation, above all).  A filter is
a module named C<KOZ::Filter::I<NAME>> with two methods: C<new>, which
takes no arguments, and C<apply(\$text, $filename, $name)>, which changes
the text behind the reference in place.  A filter keeps the line numbers
that the interpreter reports, so that errors still point into the
original file.

=head1 METHODS

=head2 new

    my $chain = KOZ::Filter->new(@names);

Loads the filter module of each name, in order, and returns the chain.  A
name that is not a module name dies with "Bad filter name"; a filter that
does not load dies with "Cannot load the filter" and the reason.

=head2 apply

    my $ref = $chain->apply($file);
    my $ref = $chain->apply(\$text, $name);

Runs every filter of the chain over the text and returns a reference to
the result.  Given a path, the file is read whole, unchanged by any I/O
layer, and its path names the text for the filters; given a reference,
the text is changed in place and NAME (or "-e") names it.  An empty text
is returned as it is.

=head1 SEE ALSO

L<KOZ::Filter::PodStrip>, L<koz(1)>

=cut
