package KOZ::Pack::Parser::ModuleLoad;

# Teaches the prerequisite scanner Module::Load's calls: load and autoload
# (exported by default) and their fully qualified forms take a module name,
# as a bare word or as a string.  A name the scanner can read is a module
# the program loads at run time, when that line runs.

use strict;
use warnings;
use Perl::PrereqScanner::NotQuiteLite::Util;

our $VERSION = '0.85';

my @FUNCTIONS = qw(load autoload load_remote autoload_remote);

sub register {
    return { use => { 'Module::Load' => 'parse_module_load_args' } };
}

sub register_fqfn {
    return { map { ("Module::Load::$_" => 'parse_load_args') } @FUNCTIONS };
}

# `use Module::Load;` exports load and autoload; an import list names what
# it wants.
sub parse_module_load_args {
    my ($class, $c, $used_module, $raw_tokens) = @_;
    my $tokens = convert_string_tokens($raw_tokens);
    my %wanted = map { $_ => 1 } grep { !ref } @$tokens;
    my @names = grep { $wanted{$_} or $wanted{'all'} } @FUNCTIONS;
    @names = qw(load autoload) unless grep { $wanted{$_} or $_ eq 'all' } keys %wanted;
    $c->register_keyword_parser($_, [ $class, 'parse_load_args', $used_module ]) for @names;
}

sub parse_load_args {
    my ($class, $c, $used_module, $raw_tokens) = @_;
    my $tokens = convert_string_tokens($raw_tokens);
    shift @$tokens;    # the function
    my $name = shift @$tokens;
    # load_remote names the target package first.
    $name = $tokens->[1] if defined $name and !ref $name and $raw_tokens->[0][0] =~ /_remote\z/;
    $name = $name->[0] if ref $name eq 'ARRAY';
    return unless defined $name and is_module_name($name);
    $c->add_conditional($name => 0);
}

1;

__END__

=head1 NAME

KOZ::Pack::Parser::ModuleLoad - Module::Load calls for the prerequisite scanner, for kozpack

=head1 DESCRIPTION

A parser for L<Perl::PrereqScanner::NotQuiteLite>, named to it as
C<+KOZ::Pack::Parser::ModuleLoad>: a module named to C<load> or
C<autoload> (imported from L<Module::Load>, or called by its full name)
is reported as a module the code loads.

=cut
