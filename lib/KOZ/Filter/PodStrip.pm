package KOZ::Filter::PodStrip;

# Removes embedded documentation from Perl source while keeping the line
# numbers that the interpreter reports: every documentation block becomes a
# line directive naming the line that follows it in the original text.

use strict;
use warnings;

our $VERSION = '0.02';

# A line that opens a documentation block.  The interpreter enters
# documentation at any "=identifier" line, so the filter must too: a block
# opened by a command outside a fixed list (=encoding is the usual one) would
# otherwise stay in the code while its closing =cut went away, and the
# interpreter would then take the rest of the file for documentation.
my $OPEN = qr/=(?!cut\b)[A-Za-z]\w*/;

sub new {
    my ($class) = @_;
    return bless {}, ref($class) || $class;
}

# apply(\$text, $filename): changes the text in place.
sub apply {
    my ($self, $ref, $filename) = @_;

    my $data = _cut_data_section($ref);

    my $line = 1;
    if ($$ref =~ /\A(?:$OPEN|=cut\b)/) {
        # A leading block needs a line end in front of it to be matched
        # like any other; the extra line is counted away.
        $$ref = "\n$$ref";
        $line = 0;
    }

    # Each match is some code, then optionally a block, then the block's
    # =cut line or the end of the text.  A block may also follow a =cut
    # line directly, with no code between them.  The counter follows the
    # line ends of the original text, so each directive names the original
    # number of the line behind it.  A last line without a line end never
    # ends a match and so stays as it is.
    $$ref =~ s{
        (
          (?: \G (?<=\n) (?= $OPEN | =cut\b ) | (.*?\n) )
          (?: $OPEN .*? )?
          (?: ^=cut[ \t]* (?: (\n) | \z ) | \z )
        )
    }{
        my ($pre, $eol) = (defined $2 ? $2 : '', $3);
        $line += ($1 =~ tr/\n//);
        $pre . "#line $line" . (defined $eol ? $eol : '');
    }gsmxe;

    if (defined $filename && length $filename) {
        $$ref = qq{#line 1 "$filename"\n$$ref};
        # The interpreter honours "#!" only on the first line.
        $$ref =~ s{\A#line 1 ("[^\n]*")\n(#![^\n]*)(?:\n|\z)}{$2\n#line 2 $1\n};
    }

    if (length $data) {
        # The closing directive carries no line end, but the data marker
        # is recognised only at the start of a line.
        $$ref .= "\n" if length $$ref && $$ref !~ /\n\z/;
        $$ref .= $data;
    }
    return $ref;
}

# Takes the data section off the text and returns it untouched: it is
# program data, not source, and must survive byte for byte.
sub _cut_data_section {
    my ($ref) = @_;
    return '' unless $$ref =~ /^__DATA__$/m;
    my $at = $-[0];
    my $data = substr($$ref, $at);
    substr($$ref, $at) = '';
    return $data;
}

1;

__END__

=head1 NAME

KOZ::Filter::PodStrip - takes the documentation out of Perl source

=head1 SYNOPSIS

    use KOZ::Filter::PodStrip;

    KOZ::Filter::PodStrip->new->apply(\$source, 'lib/Foo.pm');

=head1 DESCRIPTION

Removes every block of embedded documentation (from a line that opens one,
as the interpreter recognises it, to its C<=cut> line or the end of the
text) and puts a C<#line> directive in its place, so that the interpreter
still reports the original file's line numbers.  A C<__DATA__> section is
program data and is kept byte for byte.  Output mode applies this filter
to the modules it packs unless C<KOZ_VERBATIM> is set.

=head1 METHODS

=head2 new

Returns a filter; it takes no arguments.

=head2 apply

    $filter->apply(\$text, $filename);

Changes the text in place and returns the reference.  FILENAME is the name
that the line directives give.

=head1 SEE ALSO

L<KOZ::Filter>

=cut
