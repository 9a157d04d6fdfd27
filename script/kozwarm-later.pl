# KOZ warm start: the routines that the host compiles when one of them is
# first needed (see script/kozwarm.pl), in the same packages.

package __koz_pl;

BEGIN { $^H = 0; %^H = (); ${^WARNING_BITS} = undef }

our ($progname, @packed_inc);

# The last place a sealed program looks.  Directories that the program
# itself put behind it are still searched; otherwise the message names what
# is missing and how to pack it, and begins as the interpreter's own does,
# for code that tests for it.  (The boot script has the same routine.)
sub _not_packed {
    my ($self, $file) = @_;
    # Only a module's name is ours to explain.  Any other name (a path, a
    # file of code) is declined as perl declines it: its require says
    # "Can't locate", and its do FILE, the idiom of an optional
    # configuration file, returns undef with $! set.
    return if ref $file or !defined $file or $file !~ m{^\w+(?:/\w+)*\.pm\z};
    my $behind;
    for my $dir (@INC) {
        if (!$behind) { $behind = ref $dir && $dir == $self; next }
        return if !ref $dir and -f "$dir/$file";
    }
    # Packed, but its copy in the extracted tree is gone: put back.
    if (_archive_holds("lib/$file") and my @served = KOZ::_restore_module($file)) {
        return @served;
    }
    (my $module = $file) =~ s{/}{::}g;
    $module =~ s/\.pm\z//;
    my (undef, $where, $line) = caller;
    die "Can't locate $file in \@INC (module $module is not packed into $progname;"
      . " pack the program again with kozpack -M $module)"
      . (defined $where ? " at $where line $line.\n" : ".\n");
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
    my $key = 'auto/' . join('/', @parts) . "/$base.$DynaLoader::dl_dlext";
    local $wanted = $KOZ::Heavy::FullCache{$key};
    $wanted = _place_extension($key) unless defined $wanted;
    return $dl_bootstrap->(@_) unless defined $wanted;
    # A library of the same name in a folder on @INC must not win.
    local @INC = grep { ref } @INC;
    return $dl_bootstrap->(@_);
}

package __koz_pl::Lazy;

# What each method of the tie does on the plain list or map that the
# runtime has put in its place.  The ways are text, compiled only here.
my %way = (
    '%FETCH'     => '$KOZ::LibCache{$args[0]}',
    '%STORE'     => '$KOZ::LibCache{$args[0]} = $args[1]',
    '%EXISTS'    => 'exists $KOZ::LibCache{$args[0]}',
    '%DELETE'    => 'delete $KOZ::LibCache{$args[0]}',
    '%CLEAR'     => '%KOZ::LibCache = ()',
    '%FIRSTKEY'  => 'my $reset = keys %KOZ::LibCache; each %KOZ::LibCache',
    '%NEXTKEY'   => 'each %KOZ::LibCache',
    '%SCALAR'    => 'scalar %KOZ::LibCache',
    '@FETCH'     => '$KOZ::LibCache[$args[0]]',
    '@STORE'     => '$KOZ::LibCache[$args[0]] = $args[1]',
    '@FETCHSIZE' => 'scalar @KOZ::LibCache',
    '@STORESIZE' => '$#KOZ::LibCache = $args[0] - 1',
    '@EXISTS'    => 'exists $KOZ::LibCache[$args[0]]',
    '@DELETE'    => 'delete $KOZ::LibCache[$args[0]]',
    '@CLEAR'     => '@KOZ::LibCache = ()',
    '@PUSH'      => 'push @KOZ::LibCache, @args',
    '@POP'       => 'pop @KOZ::LibCache',
    '@SHIFT'     => 'shift @KOZ::LibCache',
    '@UNSHIFT'   => 'unshift @KOZ::LibCache, @args',
    '@SPLICE'    => 'my ($at, $n) = splice @args, 0, 2; splice @KOZ::LibCache, $at, $n, @args',
    '@EXTEND'    => '()',
);

sub _use_runtime {
    my ($self, @args) = @_;
    (my $method = our $AUTOLOAD) =~ s/.*:://;
    __koz_pl::_load_runtime();
    my $way = $way{ $self->[0] . $method };
    return unless defined $way;
    if (wantarray) {
        my @result = eval $way;
        die $@ if $@;
        return @result;
    }
    my $result = eval $way;
    die $@ if $@;
    return $result;
}

1;
