# KOZ warm start.
#
# What a packed program needs in Perl when it starts again with everything
# in place: the host has set it up itself (see myldr/warmstart.cpp), and
# this text, compiled instead of the whole boot script, holds the few
# routines that stay Perl.  Like the boot script it loads no module.
#
# Most starts call none of the routines that deal with the unusual (a
# module that is not packed, extension libraries that DynaLoader loads, the
# lazy list of archives), and compiling them would be the larger part of
# what a small program's start costs in Perl: they are in
# script/kozwarm-later.pl, which the host compiles when one of them is
# first needed (__koz_pl::_compile_later).  XSLoader's libraries, which
# most programs load, the host loads itself (myldr/xsloader.cpp).

package __koz_pl;

# Compiled inside a require or at the program's start: none of the
# caller's pragmas (strict, warnings) apply to this text.
BEGIN { $^H = 0; %^H = (); ${^WARNING_BITS} = undef }

our ($progname, @packed_inc);

# What a sealed program searches last, in @INC: the routine that explains a
# module that is not packed.
sub _search_end { _compile_later(); goto &_not_packed }

# What serves the packed modules goes back to the head of @INC before every
# require of the program that finds it elsewhere: compiled here, since the
# host calls it between a require's start and the interpreter's own
# require, where nothing may be compiled.  (The boot script has the same
# routine.)
sub _packed_first {
    my %packed = map { (ref $_ ? 0 + $_ : $_) => 1 } @packed_inc;
    @INC = (@packed_inc, grep { !$packed{ ref $_ ? 0 + $_ : $_ } } @INC);
}

# The runtime compiles when the program first calls one of its functions or
# looks at its archives; it then finds the program's archive itself.  Until
# then %INC holds KOZ.pm as the record that will serve it, as it always did.
# The tied list and map give way to plain ones.  They are not untied: the
# use that loads the runtime may be keys or each on the tied map, and perl
# would go on iterating a map untied under it through freed memory.  They
# stay alive and tied, and what is still done through them (that
# iteration, or a reference taken earlier) goes on to the plain ones.
my $runtime_loaded;
our @retired;
sub _load_runtime {
    return if $runtime_loaded++;
    delete @KOZ::{qw(AUTOLOAD import)};
    @retired = (\%KOZ::LibCache, \@KOZ::LibCache);
    *KOZ::LibCache = {};
    *KOZ::LibCache = [];
    delete $INC{'KOZ.pm'};
    require KOZ;
}

package KOZ;

sub AUTOLOAD {
    my $name = our $AUTOLOAD;
    return if $name =~ /::DESTROY\z/;
    __koz_pl::_load_runtime();
    goto &$name if defined &$name;
    my (undef, $file, $line) = caller;
    die "Undefined subroutine &$name called at $file line $line.\n";
}

# Perl skips an import that is not there, AUTOLOAD or not.
sub import {
    __koz_pl::_load_runtime();
    my $import = KOZ->can('import') or return;
    goto &$import;
}

package __koz_pl::Lazy;

sub TIEHASH  { bless [ '%' ], $_[0] }
sub TIEARRAY { bless [ '@' ], $_[0] }
sub DESTROY  { }

# Any use of either loads the runtime, which puts plain ones in their
# place; what was asked is then done on those (__koz_pl::Lazy::_use_runtime).
sub AUTOLOAD { __koz_pl::_compile_later(); goto &_use_runtime }

tie %KOZ::LibCache, '__koz_pl::Lazy';
tie @KOZ::LibCache, '__koz_pl::Lazy';

1;
