# KOZ warm start.
#
# What a packed program needs in Perl when it starts again with everything
# in place: the host has set it up itself (see myldr/warmstart.cpp), and
# this text, compiled instead of the whole boot script, holds the few
# routines that stay Perl.  Like the boot script it loads no module.

package __koz_pl;

# Compiled inside a require or at the program's start: none of the
# caller's pragmas (strict, warnings) apply to this text.
BEGIN { $^H = 0; %^H = (); ${^WARNING_BITS} = undef }

our ($progname, @packed_inc);

# The last place a sealed program looks.  Directories that the program
# itself put behind it are still searched; otherwise the message names what
# is missing and how to pack it, and begins as the interpreter's own does,
# for code that tests for it.  (The boot script has the same routine.)
sub _not_packed {
    my ($self, $file) = @_;
    return if ref $file or !defined $file;
    my $behind;
    for my $dir (@INC) {
        if (!$behind) { $behind = ref $dir && $dir == $self; next }
        return if !ref $dir and -f "$dir/$file";
    }
    my ($what, $add) = ($file, '-M and the module that loads it');
    if ($file =~ /^(\w+(?:\/\w+)*)\.pm\z/) {
        (my $module = $1) =~ s{/}{::}g;
        ($what, $add) = ("module $module", "-M $module");
    }
    my (undef, $where, $line) = caller;
    die "Can't locate $file in \@INC ($what is not packed into $progname;"
      . " pack the program again with kozpack $add)"
      . (defined $where ? " at $where line $line.\n" : ".\n");
}

# What serves the packed modules goes back to the head of @INC before every
# require of the program.  (The boot script has the same routine.)
sub _packed_first {
    my %packed = map { (ref $_ ? 0 + $_ : $_) => 1 } @packed_inc;
    @INC = (@packed_inc, grep { !$packed{ ref $_ ? 0 + $_ : $_ } } @INC);
}

# Extension libraries of the FILE records load from their copies in the
# private folder, named by their CRC-32 (%KOZ::Heavy::FullCache, filled by
# the host); DynaLoader finds every other one itself, along @INC, in the
# program's extracted archive.  Set up as soon as DynaLoader is compiled, so
# that the runtime's own loader (KOZ::Heavy) compiles only with the runtime.
my ($dl_bootstrap, $dl_findfile);
our $wanted;
sub _warm_dynaloader {
    return if $dl_bootstrap;
    $dl_bootstrap = \&DynaLoader::bootstrap;
    $dl_findfile  = \&DynaLoader::dl_findfile;
    # The program's -w must not make this a warning of its own.
    local $^W = 0;
    *DynaLoader::bootstrap   = \&_warm_bootstrap;
    *DynaLoader::dl_findfile = sub { defined $wanted ? $wanted : $dl_findfile->(@_) };
}

sub _warm_bootstrap {
    my ($module) = @_;
    my @parts = split /::/, $module;
    my $base = defined &DynaLoader::mod2fname ? DynaLoader::mod2fname(\@parts) : $parts[-1];
    local $wanted = $KOZ::Heavy::FullCache{ 'auto/' . join('/', @parts) . "/$base.$DynaLoader::dl_dlext" };
    return $dl_bootstrap->(@_) unless defined $wanted;
    # A library of the same name in a folder on @INC must not win.
    local @INC = grep { ref } @INC;
    return $dl_bootstrap->(@_);
}

# The runtime compiles when the program first calls one of its functions or
# looks at its archives; it then finds the program's archive itself.  Until
# then %INC holds KOZ.pm as the record that will serve it, as it always did.
my $runtime_loaded;
sub _load_runtime {
    return if $runtime_loaded++;
    delete @KOZ::{qw(AUTOLOAD import)};
    untie %KOZ::LibCache;
    untie @KOZ::LibCache;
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

package __koz_pl::LazyHash;

sub _load { __koz_pl::_load_runtime() }
sub TIEHASH  { bless [], $_[0] }
sub FETCH    { _load(); $KOZ::LibCache{$_[1]} }
sub STORE    { _load(); $KOZ::LibCache{$_[1]} = $_[2] }
sub EXISTS   { _load(); exists $KOZ::LibCache{$_[1]} }
sub DELETE   { _load(); delete $KOZ::LibCache{$_[1]} }
sub CLEAR    { _load(); %KOZ::LibCache = () }
sub FIRSTKEY { _load(); my $reset = keys %KOZ::LibCache; each %KOZ::LibCache }
sub NEXTKEY  { each %KOZ::LibCache }
sub SCALAR   { _load(); scalar %KOZ::LibCache }

package __koz_pl::LazyArray;

sub TIEARRAY  { bless [], $_[0] }
sub FETCH     { __koz_pl::LazyHash::_load(); $KOZ::LibCache[$_[1]] }
sub STORE     { __koz_pl::LazyHash::_load(); $KOZ::LibCache[$_[1]] = $_[2] }
sub FETCHSIZE { __koz_pl::LazyHash::_load(); scalar @KOZ::LibCache }
sub STORESIZE { __koz_pl::LazyHash::_load(); $#KOZ::LibCache = $_[1] - 1 }
sub EXISTS    { __koz_pl::LazyHash::_load(); exists $KOZ::LibCache[$_[1]] }
sub DELETE    { __koz_pl::LazyHash::_load(); delete $KOZ::LibCache[$_[1]] }
sub CLEAR     { __koz_pl::LazyHash::_load(); @KOZ::LibCache = () }
sub PUSH      { shift; __koz_pl::LazyHash::_load(); push @KOZ::LibCache, @_ }
sub POP       { __koz_pl::LazyHash::_load(); pop @KOZ::LibCache }
sub SHIFT     { __koz_pl::LazyHash::_load(); shift @KOZ::LibCache }
sub UNSHIFT   { shift; __koz_pl::LazyHash::_load(); unshift @KOZ::LibCache, @_ }
sub SPLICE    { shift; __koz_pl::LazyHash::_load(); my ($at, $n) = splice @_, 0, 2; splice @KOZ::LibCache, $at, $n, @_ }
sub EXTEND    { }

tie %KOZ::LibCache, '__koz_pl::LazyHash';
tie @KOZ::LibCache, '__koz_pl::LazyArray';

1;
