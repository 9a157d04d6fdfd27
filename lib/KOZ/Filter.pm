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
