package KOZ::Pack::Scan;

# Finds everything a Perl program needs on a machine without Perl: the
# module files it loads (by a static scan, recursively, and by what
# compiling or running it loaded), the rest of each module's distribution,
# extension libraries with their modules, and the shared libraries that
# those link to outside the platform's own.
#
# Names are the paths that require uses ("Foo/Bar.pm", "auto/Foo/Bar/Bar.so"),
# relative to one of the interpreter's library directories.

use strict;
use warnings;
use Config ();
use Cwd ();
use File::Basename ();
use File::Find ();
use File::Spec ();
use File::Temp ();
use KOZ::Pack::Cleanup ();
use KOZ::Pack::Hooks ();
use KOZ::Platform ();

our $VERSION = '0.85';

# Sonames of the C library's own family (glibc): every Linux machine has
# them, and a copy from another machine must never replace them.
my $C_FAMILY = qr/^(?:ld-linux[-\w.]*|linux-vdso|linux-gate|
                      lib(?:c|m|pthread|dl|rt|util|resolv|anl|mvec|nsl|BrokenLocale|
                           thread_db|c_malloc_debug|nss_\w+|crypt)
                   )\.so(?:\.[\d.]+)?$/x;

# The part of that family that the loader itself carries, beside its own
# C library (the list the build gives the launcher): the rest of the
# family is carried as any other library when a program needs it.
my $LOADER_CARRIES = qr/^(?:ld-linux-x86-64\.so\.2|
                          lib(?:c|m|crypt|z|pthread|dl|rt|util|resolv|anl|nss_compat)\.so\.\d+
                         )$/x;

# The compiler's runtime and zlib: the machine's own where the program runs
# on the machine's C library (the machine's libraries need at least the
# version they were built with, and every newer one serves older code);
# carried with the C library otherwise, since the machine's copies may
# need a newer C library than the carried one.
my $RUNTIME = qr/^(?:libstdc\+\+|libgcc_s|libgomp|libatomic|libz)\.so(?:\.[\d.]+)?$/;

# Libraries of the platform, never carried (KOZ::Platform lists the
# desktop's), and the runtime above where the program runs on the
# machine's C library.
my $PLATFORM = qr/$RUNTIME|$KOZ::Platform::DESKTOP/;

# Debian's packages of the interpreter itself: each holds many
# distributions, so there a module's distribution is its own namespace.
my $CORE_PACKAGE = qr/^(?:perl-base|perl-modules-[\d.]+|libperl[\d.]+|perl)$/;

# new(perl => PATH, inc => [DIRS], carried => { NAME => 1 }, trace => FILE,
#     without => [MODULES])
sub new {
    my ($class, %opt) = @_;
    my $self = bless {
        perl     => $opt{perl} || $^X,
        inc      => $opt{inc} || [],
        carried  => $opt{carried} || {},
        tracer   => $opt{tracer},
        without  => { map { (module_file($_) => $_) } @{ $opt{without} || [] } },
        left_out => {},    # module => how it was found, for what --without kept out
        optional => {},    # module => [who named it, packed or not]
        file     => {},    # name => path of everything that goes in
        why      => {},    # name => how it was found
        done     => {},    # name => processed
        queue    => [],
        dists    => {},    # distribution key => expanded
        shlib    => {},    # soname => path
        missing_shlib => {},
        unknown_loads => [],   # [file, line, code] of loads by a name no one can know here
    }, $class;
    $self->{search} = [ $self->_perl_inc ];
    return $self;
}

sub search { @{ $_[0]{search} } }
sub files  { %{ $_[0]{file} } }
sub why    { $_[0]{why}{ $_[1] } }
sub shlibs { %{ $_[0]{shlib} } }
sub missing_shlibs { %{ $_[0]{missing_shlib} } }
sub machine_shlibs { %{ $_[0]{machine_shlib} || {} } }
# The C library the program runs on: "carried" (the one the loader carries)
# or "machine" (the machine's own, for a program that needs its desktop
# libraries), with the libraries that decided it.
sub libc_way { $_[0]{libc_way} || 'carried' }
sub libc_reasons { @{ $_[0]{libc_reasons} || [] } }
sub left_out { %{ $_[0]{left_out} } }

# The loads by a computed name that neither scanning nor the table of
# run-time loads could resolve: [file, line, code], in the order found.
sub unknown_loads { @{ $_[0]{unknown_loads} } }

# Modules that the program or a module outside perl's own library loads
# only if they are there (inside an eval, under a condition, in a block
# that may never run), and that nothing needs outright: module => [who
# names it, whether it is packed].
sub optional {
    my ($self) = @_;
    return map { ($_ => [ $self->{optional}{$_}, $self->{done}{ module_file($_) } ? 1 : 0 ]) }
           keys %{ $self->{optional} };
}

# The perl's own library directories, with the -I ones first, as the
# program sees them.
sub _perl_inc {
    my ($self) = @_;
    my @cmd = ($self->{perl}, (map { "-I$_" } @{ $self->{inc} }), '-e', 'print "$_\n" for grep { !ref } @INC');
    open(my $fh, '-|', @cmd) or die "cannot run $self->{perl}: $!\n";
    chomp(my @dirs = <$fh>);
    close $fh or die "cannot ask $self->{perl} for its library directories\n";
    my %seen;
    return grep { length and -d and !$seen{$_}++ } map { File::Spec->rel2abs($_) } @dirs;
}

sub module_file {
    my ($module) = @_;
    (my $file = "$module.pm") =~ s{::}{/}g;
    return $file;
}

# The first library directory that holds NAME, and the path there.
sub locate {
    my ($self, $name) = @_;
    for my $dir ($self->search) {
        return ($dir, "$dir/$name") if -f "$dir/$name";
    }
    return;
}

# NAME relative to the library directory that PATH lies in: the longest
# directory that holds it.
sub name_of {
    my ($self, $path) = @_;
    my ($best) = sort { length $b <=> length $a }
                 grep { index($path, "$_/") == 0 } $self->search;
    return unless defined $best;
    return substr($path, length($best) + 1);
}

# Puts NAME (found at PATH) in, and queues it to be looked into.  What the
# loader carries already goes in no second time, but is still looked into.
sub add {
    my ($self, $name, $path, $why) = @_;
    if (my $module = $self->_without($name)) {
        $self->{left_out}{$module} //= $why;
        return;
    }
    return if $self->{done}{$name}++;
    $self->{file}{$name} = $path unless $self->{carried}{$name};
    $self->{why}{$name} = $why;
    push @{ $self->{queue} }, [ $name, $path, $why ];
}

# The module named with --without that NAME belongs to: its file, or a
# file in its auto/ folder.
sub _without {
    my ($self, $name) = @_;
    return unless %{ $self->{without} };
    return $self->{without}{$name} if $self->{without}{$name};
    my ($auto) = $name =~ m{^auto/(.+)/[^/]+\z} or return;
    return $self->{without}{"$auto.pm"};
}

# Every installed module right below PREFIX ("Foo::Bar" for Foo::Bar::*),
# by name.
sub installed_under {
    my ($self, $prefix) = @_;
    (my $dir = $prefix) =~ s{::}{/}g;
    my %found;
    for my $search ($self->search) {
        opendir(my $dh, "$search/$dir") or next;
        for my $entry (readdir $dh) {
            next unless $entry =~ /^(\w+)\.pm\z/ and -f "$search/$dir/$entry";
            $found{"${prefix}::$1"} = 1;
        }
    }
    return sort keys %found;
}

# An entry of the table of run-time loads, or of -M: a module, Name::*
# for every installed module below Name, or a file as require names it.
# Returns the names it stands for that are installed here.
sub add_entry {
    my ($self, $entry, $why) = @_;
    if ($entry =~ /^(\w+(?:::\w+)*)::\*\z/) {
        my @modules = $self->installed_under($1);
        $self->add_module($_, $why) for @modules;
        return @modules;
    }
    if ($entry =~ m{/|\.p[ml]\z}) {
        my (undef, $path) = $self->locate($entry) or return;
        $self->add($entry, $path, $why);
        return $entry;
    }
    return $self->add_module($entry, $why) ? $entry : ();
}

sub add_module {
    my ($self, $module, $why) = @_;
    my $name = module_file($module);
    my (undef, $path) = $self->locate($name) or return;
    $self->add($name, $path, $why);
    return $path;
}

# Runs the queue dry: every file in brings what it names, its extension
# library and its distribution.
sub resolve {
    my ($self, $progress) = @_;
    my $scanned = 0;
    while (my $item = shift @{ $self->{queue} }) {
        my ($name, $path, $why) = @$item;
        $progress->(++$scanned, scalar @{ $self->{queue} }) if $progress;
        # Every file of Perl code that goes in is scanned, however it came:
        # a module of a distribution runs with the same needs as one the
        # program names.  Autoloaded functions (.al) are code too.
        if ($name =~ /\.(?:p[ml]|al)\z/) {
            $self->_scan_source($name, $path, $why);
            $self->_add_auto($name);
            $self->_add_known_loads($name);
        }
        $self->_add_symbol_loads($name, $path) if $name =~ /\.so\z/;
        $self->_add_distribution($name, $path);
    }
    $self->_find_shlibs;
}

# What the table of run-time loads says the module NAME loads.
sub _add_known_loads {
    my ($self, $name) = @_;
    my $module = _module_of($name) or return;
    $self->add_entry($_, "loaded at run time by $module") for KOZ::Pack::Hooks::loads_of($module);
}

# What an extension library makes perl load through the functions it calls.
sub _add_symbol_loads {
    my ($self, $name, $path) = @_;
    my $bytes = eval { slurp($path) } // return;
    for my $symbol (sort keys %KOZ::Pack::Hooks::SHARED_SYMBOLS) {
        next if index($bytes, "$symbol\0") < 0;
        $self->add_entry($_, "loaded by perl for $name")
            for @{ $KOZ::Pack::Hooks::SHARED_SYMBOLS{$symbol} };
    }
}

# The module that a name such as Foo/Bar.pm holds.
sub _module_of {
    my ($name) = @_;
    return unless defined $name and $name =~ m{^(\w+(?:/\w+)*)\.pm\z};
    (my $module = $1) =~ s{/}{::}g;
    return $module;
}

# ---------------------------------------------------------------------------
# Static scan

my $scanner;
sub _scanner {
    return $scanner ||= do {
        require Perl::PrereqScanner::NotQuiteLite;
        Perl::PrereqScanner::NotQuiteLite->new(
            parsers => [':installed', '+KOZ::Pack::Parser::ModuleLoad'], recommends => 1, suggests => 1);
    };
}

# The program itself: what it names comes in, the program stays outside.
sub scan_program {
    my ($self, $path) = @_;
    my $name = File::Basename::basename($path);
    $self->_scan_source($name, $path, 'the program', program => 1);
}

# The runtime's own modules, which the loader carries: what they load on
# the way to the program must be there too.  The distribution commands
# and archives named by URL are not part of running a packed program.
sub scan_runtime {
    my ($self, $path, $name) = @_;
    $self->_scan_source($name, $path, 'runtime', skip => { 'KOZ::Dist' => 1 });
}

sub _scan_source {
    my ($self, $name, $path, $why, %opt) = @_;
    my $found = $self->_scan_file($path);
    my %named;
    # What code loads in an eval (suggests), under a condition or in a
    # block (recommends) it can do without; but where it is installed here
    # the program has it under perl, so the packed program has it too.
    for my $kind (qw(suggests recommends requires)) {
        $named{$_} = $kind for @{ $found->{$kind} || [] };
    }
    $named{$_} ||= 'requires' for _implicit_modules($path);
    # Names in strings: modules loaded by a name the code computes or
    # passes around (a driver named in a DBI data source, a class held in
    # a variable).  Not in the interpreter's own library: its plug-ins come
    # with their namespace, and its texts name modules by the hundred for
    # documentation and tables (Module::CoreList, CPAN) that nothing loads.
    my $own = $opt{program} || ($why ne 'runtime' and !$self->_is_core($path));
    $self->_computed_loads($name, $path, $found, $why, $own);
    if ($own) {
        $named{"DBD::$_"} ||= 'dsn' for @{ $found->{dsn} || [] };
        $named{$_} ||= 'string' for @{ $found->{strings} || [] };
    }
    my %reason = (
        requires   => "used by $name",
        recommends => "optional for $name",
        suggests   => "optional for $name",
        dsn        => "a DBI driver named in $name",
        string     => "named in a string in $name",
    );
    for my $module (sort keys %named) {
        next unless $module =~ /^\w+(?:::\w+)*\z/ and $module ne 'perl';
        next if $opt{skip}{$module};
        my $kind = $named{$module};
        if ($kind eq 'string' or $kind eq 'dsn') {
            # A name in a string is a module only if it is one here.
            next unless $self->locate(module_file($module));
        }
        my $path = $self->add_module($module, $reason{$kind});
        # The features of the program and of the modules it brings, not
        # the platform variants inside perl's own library (Win32, VMS).
        $self->{optional}{$module} //= $name
            if $own and ($kind eq 'recommends' or $kind eq 'suggests')
               and (!$self->{done}{ module_file($module) }
                    or ($self->{why}{ module_file($module) } // '') =~ /^optional for /);
    }
}

# What the scanner finds in one file, remembered between runs by the
# file's size and time: most of a program's modules are the same every
# time it is packed.
sub _scan_file {
    my ($self, $path) = @_;
    my @st = stat $path;
    my $key = join "\0", $path, $st[7] // 0, $st[9] // 0;
    my $cache = $self->_scan_cache;
    return $cache->{$key} if $cache->{$key};
    my $ctx = eval { _scanner()->scan_file($path) };
    my %found;
    if ($ctx) {
        $found{$_} = [ sort keys %{ $ctx->$_->as_string_hash } ] for qw(requires recommends suggests);
    }
    my ($strings, $dsn) = _string_names($path);
    $found{strings} = $strings;
    $found{dsn} = $dsn;
    $found{computed} = [ _computed_names($path) ];
    $self->{cache_changed} = 1;
    return $cache->{$key} = \%found;
}

# Changes whenever a scan finds more kinds of things, so that an older
# cache is not taken for a complete one.
my $CACHE_FORMAT = 7;

sub _cache_file {
    my $base = $ENV{XDG_CACHE_HOME};
    $base = "$ENV{HOME}/.cache" unless defined $base and length $base;
    return unless defined $base and length $base and $base =~ m{^/};
    require Perl::PrereqScanner::NotQuiteLite;
    my $version = Perl::PrereqScanner::NotQuiteLite->VERSION // 0;
    return "$base/kozpack/scan-$VERSION-$CACHE_FORMAT-$version.storable";
}

sub _scan_cache {
    my ($self) = @_;
    return $self->{cache} ||= do {
        my $file = _cache_file();
        my $data;
        # Only a cache of our own, that no one else could have written.
        if (defined $file and my @st = lstat $file) {
            require Storable;
            $data = eval { Storable::retrieve($file) }
                if -f _ and $st[4] == $> and !($st[2] & 022);
        }
        ref $data eq 'HASH' ? $data : {};
    };
}

# Keeps what this run scanned for the next one; a cache that cannot be
# written only makes the next run slower.
sub save_cache {
    my ($self) = @_;
    return unless $self->{cache_changed};
    my $file = _cache_file() or return;
    (my $dir = $file) =~ s{/[^/]+\z}{};
    require File::Path;
    eval { File::Path::make_path($dir, { mode => 0700 }) };
    return unless -d $dir and !-l $dir;
    require Storable;
    my $partial = "$file.$$.partial";
    if (eval { Storable::nstore($self->{cache}, $partial) }) {
        chmod 0600, $partial;
        rename $partial, $file or unlink $partial;
    }
    else {
        unlink $partial;
    }
}

# Modules that perl loads by itself when a program asks for a feature in
# a text rather than by a module name (I/O layers, Errno for %!,
# attributes.pm): the table's patterns over the code.
sub _implicit_modules {
    my ($path) = @_;
    my $text = _code_text($path) // return;
    return KOZ::Pack::Hooks::implicit_in($text);
}

# The code of a file: documentation, comment lines and what follows
# __END__ or __DATA__ become empty lines, so that line numbers stay.
sub _code_text {
    my ($path) = @_;
    open(my $fh, '<', $path) or return undef;
    local $/;
    my $text = <$fh>;
    return undef unless defined $text;
    my $blank = sub { my ($part) = @_; $part =~ tr/\n//cd; $part };
    $text =~ s/^(__(?:END|DATA)__\b.*)/$blank->($1)/mse;
    $text =~ s/^(=[a-zA-Z].*?(?:^=cut\b[^\n]*\n|\z))/$blank->($1)/mseg;
    $text =~ s/^([ \t]*#[^\n]*)/$blank->($1)/mge;
    return $text;
}

# Loads of a name computed at run time: require of a variable or of an
# interpolated string, and the same in a string eval or through the
# loading functions of Module::Runtime, Module::Load and Class::Load.
# Each is [line, code, the name's constant prefix or undef]; the prefix
# is read from the string (`"TAP::Formatter::$kind"`) or from where the
# variable is given one (`my $class = "Log::Any::Adapter::" . $name`).
sub _computed_names {
    my ($path) = @_;
    my $text = _code_text($path) // return;
    my $var = qr/\$\{?\w+(?:::\w+)*\}?/;
    my $loaders = qr/(?:\brequire|\buse_module|\brequire_module|\buse_package_optimistically|\bload_class|
                      \btry_load_class|\bload_optional_class|\bload_first_existing_class|
                      \bModule::Load::load|\bClass::Load::load_class)/x;
    my @found;
    my $line_of = sub { 1 + (substr($text, 0, $_[0]) =~ tr/\n//) };
    my @forms = (
        # require $class; use_module($class); load_class("Foo::$x")
        qr/$loaders\s*\(?\s*($var|"[^"\n]*\$[^"\n]*")/,
        # eval "require $class"; eval "use $class; 1"; eval qq{require $x}
        qr/\beval\s*\(?\s*(?:"|qq\s*[{(\[<\/|!])\s*(?:require|use)\s+([^\s;"})\]>\/|!]*\$[^\s;"})\]>\/|!]*)/,
        # eval "require " . $class
        qr/\beval\s*\(?\s*["'](?:require|use)\s+["']\s*\.\s*($var)/,
    );
    for my $form (@forms) {
        while ($text =~ /$form/g) {
            my ($what, $at) = ($1, $-[0]);
            # A file named by its path or as a file of code is no module.
            next if $what =~ m{^"(?:\.{0,2}/|[^"]*\.(?:pl|al|ix)")};
            # The line it is on, as the warning shows it.
            my $start = rindex($text, "\n", $at) + 1;
            my $end = index($text, "\n", $at);
            my $code = substr($text, $start, ($end < 0 ? length $text : $end) - $start);
            $code =~ s/^\s+|\s+\z//g;
            push @found, [ $line_of->($at), $code, _computed_prefix($text, $what) ];
        }
    }
    # One entry a line: "eval "require $x"" is also a require of $x.
    my %seen;
    return grep { !$seen{ $_->[0] }++ } sort { $a->[0] <=> $b->[0] or defined $b->[2] <=> defined $a->[2] } @found;
}

# The constant head of a computed module name ("Foo::Bar" of
# "Foo::Bar::$x"), following a variable to a string it is given once.
sub _computed_prefix {
    my ($text, $what, $depth) = @_;
    return undef if ($depth // 0) > 2;
    if ($what =~ /^"?((?:\w+::)+)/) {
        (my $prefix = $1) =~ s/::\z//;
        return $prefix;
    }
    if ($what =~ /^"\$\{?(\w+)\}?(?:::|\.pm")/ or $what =~ /^\$\{?(\w+)\}?\z/) {
        my $name = $1;
        # $class = "Prefix::..." or $class = 'Prefix::' . ... or
        # ($file = "$class.pm") =~ s{::}{/}g
        # $type =~ s/^(\w+)$/Prefix::$1/
        while ($text =~ /\$$name\s*=~\s*s\s*([^\w\s])(?:\\.|(?!\1).)*\1((?:\w+::)+)/g) {
            return $2 =~ s/::\z//r;
        }
        while ($text =~ /\$$name\s*=\s*("[^"\n]*"|'[^'\n]*')/g) {
            my $value = $1;
            return $1 =~ s/::\z//r if $value =~ /^["']((?:\w+::)+)/;
            if ($value =~ /^"\$\{?(\w+)\}?(?:::|\.pm")/ and $1 ne $name) {
                my $prefix = _computed_prefix($text, qq("\$$1"), ($depth // 0) + 1);
                return $prefix if defined $prefix;
            }
        }
    }
    return undef;
}

# The computed loads of a scanned file: a constant head brings every
# installed module below it; a name no one can know here is noted for
# the warning, unless the table of run-time loads answers for the module
# or it is one of perl's own (whose plug-ins come with its namespace).
sub _computed_loads {
    my ($self, $name, $path, $found, $why, $own) = @_;
    my $module = _module_of($name);
    for my $load (@{ $found->{computed} || [] }) {
        my ($line, $code, $prefix) = @$load;
        if (defined $prefix and $prefix ne 'main' and my @under = $self->installed_under($prefix)) {
            $self->add_module($_, "loaded by a computed name in $name line $line") for @under;
            next;
        }
        next unless $own;
        next if defined $module and KOZ::Pack::Hooks::knows($module);
        (my $shown = $code) =~ s/\s+/ /g;
        push @{ $self->{unknown_loads} }, [ $path, $line, $shown ];
    }
}

# The string literals of a file's code that may be module names, and the
# drivers of DBI data sources ("dbi:SQLite:...") anywhere in it.  Only
# names with a "::": a single word is as often a word of text as a module
# (Lingua::EN::Inflect's tables hold "Cairo"), and names with "::" are
# rare in text.  Documentation, comment lines and what follows __END__
# are not code.
sub _string_names {
    my ($path) = @_;
    open(my $fh, '<', $path) or return ([], []);
    local $/;
    my $text = <$fh>;
    return ([], []) unless defined $text;
    $text =~ s/^__(?:END|DATA)__\b.*//ms;
    $text =~ s/^=[a-zA-Z].*?(?:^=cut\b[^\n]*\n|\z)//msg;
    $text =~ s/^[ \t]*#[^\n]*//mg;
    my (%strings, %dsn);
    while ($text =~ /(['"])((?:\w+::)*\w+)\1/g) {
        $strings{$2} = 1;
    }
    while ($text =~ /\bqw\s*([(\[{<\/|!])/g) {
        my $open = $1;
        my $close = { '(' => ')', '[' => ']', '{' => '}', '<' => '>' }->{$open} // $open;
        $text =~ /\G([^\Q$close\E]*)/g or next;
        $strings{$_} = 1 for split ' ', $1;
    }
    $dsn{$1} = 1 while $text =~ /\bdbi:(\w+):/gi;
    my @names = grep { /^\w+(?:::\w+)+\z/ } sort keys %strings;
    return (\@names, [ sort keys %dsn ]);
}

# An extension's shared library, autosplit index and autoloaded
# functions live in the auto/ folder named after the module.
sub _add_auto {
    my ($self, $name) = @_;
    return unless $name =~ /\.pm\z/;
    (my $auto = "auto/$name") =~ s/\.pm\z//;
    my ($dir) = grep { -d "$_/$auto" } $self->search or return;
    opendir(my $dh, "$dir/$auto") or return;
    for my $entry (sort readdir $dh) {
        my $path = "$dir/$auto/$entry";
        next unless -f $path;
        next if $entry eq '.packlist' or ($entry =~ /\.bs\z/ and !-s $path);
        $self->add("$auto/$entry", $path, "extension of $name");
    }
}

# ---------------------------------------------------------------------------
# Compile-time and run-time traces

# Compiles (or with RUN, runs) SCRIPT in the machine's perl with the
# tracer loaded first.  Returns (status, error output); what was loaded
# is added.
sub trace {
    my ($self, $script, %opt) = @_;
    my $tmp = File::Temp::tempdir(KOZ::Pack::Cleanup::template('kozpack'), TMPDIR => 1, CLEANUP => 1);
    mkdir "$tmp/KOZ"; mkdir "$tmp/KOZ/Pack";
    _copy($self->{tracer}, "$tmp/KOZ/Pack/Trace.pm");
    # A packed program always has KOZ; compiled here, `use KOZ` finds this
    # stand-in, which has no archive to read (whether or not this machine
    # has KOZ installed) and makes no private folder.
    open(my $stub, '>', "$tmp/KOZ.pm") or die "cannot write $tmp/KOZ.pm: $!\n";
    print $stub "package KOZ;\nour \$VERSION = '$VERSION';\nsub import { }\n",
                map({ "sub $_ { return undef }\n" } qw(read_file data_file koz_handle)), "1;\n";
    close $stub or die "cannot write $tmp/KOZ.pm: $!\n";
    my $out = "$tmp/trace";
    my @cmd = ($self->{perl}, ($opt{taint} ? $opt{taint} : ()), "-I$tmp", '-MKOZ::Pack::Trace',
               (map { "-I$_" } @{ $self->{inc} }),
               (map { "-m$_" } @{ $opt{modules} || [] }),
               ($opt{run} ? () : '-c'), '--', $script, @{ $opt{args} || [] });
    local $ENV{KOZPACK_TRACE} = $out;
    my ($status, $err);
    if ($opt{run}) {
        $status = KOZ::Pack::Cleanup::run(\@cmd);
        $err = '';
    }
    else {
        # The compile check's messages are shown only when it fails.
        my $errfile = "$tmp/err";
        $status = KOZ::Pack::Cleanup::run(\@cmd, sub {
            open(STDOUT, '>', '/dev/null');
            open(STDERR, '>', $errfile);
        });
        $err = -f $errfile ? slurp($errfile) : '';
    }
    my $why = $opt{run} ? 'loaded by the run' : 'loaded by compiling';
    if (-f $out) {
        my $tmpdir = Cwd::realpath($tmp);
        for my $line (split /\n/, slurp($out)) {
            my ($kind, @field) = split /\t/, $line;
            my $path = $kind eq 'INC' ? $field[1] : $field[0];
            next unless defined $path;
            $path = File::Spec->rel2abs($path);
            next if index($path, "$tmp/") == 0 or index($path, "$tmpdir/") == 0;
            my $name = $kind eq 'INC' ? $field[0] : $self->name_of($path);
            next unless defined $name;
            next if $name =~ m{^/} or $name =~ m{(?:^|/)\.\.(?:/|\z)} or $name =~ m{^\.\.?/};
            # A module is packed from the file its name resolves to: NAME
            # under a library folder.  A name whose file is another one is
            # an alias (Exception::Class enters the classes it declares
            # with its own file), and so is a do-file entered by its path:
            # neither is a file to pack.
            next if $kind eq 'INC' and substr($path, -length($name) - 1) ne "/$name";
            if ($kind eq 'INC' and !defined $self->name_of($path)) {
                # A library folder of the program's own (use lib): searched
                # from now on, after perl's.
                push @{ $self->{search} }, substr($path, 0, -length($name) - 1);
            }
            $self->add($name, $path, $why);
        }
    }
    return ($status, $err);
}

# ---------------------------------------------------------------------------
# Distributions

# Who installed each file of the library directories: Debian's package
# lists, read once.
sub _dpkg_index {
    my ($self) = @_;
    return $self->{dpkg} ||= do {
        my (%owner, %files);
        my %real = map { (Cwd::realpath($_) // $_) => $_ } $self->search;
        my $prefix = join '|', map { quotemeta } sort { length $b <=> length $a } keys %real;
        for my $list (glob '/var/lib/dpkg/info/*.list') {
            open(my $fh, '<', $list) or next;
            my ($package) = $list =~ m{([^/]+)\.list\z};
            $package =~ s/:.*//;
            while (my $line = <$fh>) {
                next unless $line =~ m{^($prefix)/(.+)$};
                my ($dir, $rest) = ($real{$1}, $2);
                my $path = "$dir/$rest";
                $owner{$path} = $package;
                push @{ $files{$package} }, $path;
            }
        }
        { owner => \%owner, files => \%files };
    };
}

# .packlist files of modules installed outside Debian's packages.
sub _packlist_index {
    my ($self) = @_;
    return $self->{packlist} ||= do {
        my %owner;
        for my $dir ($self->search) {
            next unless -d "$dir/auto";
            File::Find::find({ no_chdir => 1, wanted => sub {
                return unless $_ =~ m{/\.packlist\z} and -f $_;
                open(my $fh, '<', $_) or return;
                my $list = $_;
                while (my $line = <$fh>) {
                    chomp $line;
                    $line =~ s/ \w+=.*//;
                    $owner{$line} = $list if length $line;
                }
            } }, "$dir/auto");
        }
        \%owner;
    };
}

sub _add_distribution {
    my ($self, $name, $path) = @_;
    my $package = $self->_dpkg_index->{owner}{$path};

    if (defined $package and $package !~ $CORE_PACKAGE) {
        return if $self->{dists}{"deb:$package"}++;
        for my $file (sort @{ $self->_dpkg_index->{files}{$package} || [] }) {
            $self->_add_dist_file($file, "distribution of $name (Debian package $package)");
        }
        return;
    }

    if (!defined $package) {
        my $packlist = $self->_packlist_index->{$path};
        if (defined $packlist) {
            return if $self->{dists}{"packlist:$packlist"}++;
            open(my $fh, '<', $packlist) or return;
            my @files = map { chomp; s/ \w+=.*//; $_ } <$fh>;
            $self->_add_dist_file($_, "distribution of $name ($packlist)") for sort @files;
            return;
        }
    }

    # The interpreter's own library holds many distributions: there a
    # module brings the modules right below its own name, where plug-ins
    # and tables loaded by computed names live (Encode's encodings,
    # File::Spec's systems); their extension libraries come with them.
    return unless $name =~ /\.pm\z/;
    (my $space = $name) =~ s/\.pm\z//;
    return if $self->{dists}{"space:$space"}++;
    for my $search ($self->search) {
        opendir(my $dh, "$search/$space") or next;
        for my $entry (sort readdir $dh) {
            my $file = "$search/$space/$entry";
            next unless $entry =~ /\.pm\z/ and -f $file and $self->_is_core($file);
            $self->_add_dist_file($file, "distribution of $name");
        }
    }
}

sub _is_core {
    my ($self, $path) = @_;
    my $package = $self->_dpkg_index->{owner}{$path};
    return $package =~ $CORE_PACKAGE if defined $package;
    for my $dir (grep { defined and length } @Config::Config{qw(archlibexp privlibexp)}) {
        return 1 if index($path, "$dir/") == 0;
    }
    return 0;
}

sub _add_dist_file {
    my ($self, $path, $why) = @_;
    return unless -f $path;
    # Documentation is not needed to run.
    return if $path =~ /\.pod\z/ or $path =~ m{/\.packlist\z};
    my $name = $self->name_of($path);
    return unless defined $name;
    return if $self->{done}{$name};
    # Only the copy that require would find.
    my (undef, $first) = $self->locate($name);
    return if defined $first and $first ne $path;
    $self->add($name, $path, $why);
}

# ---------------------------------------------------------------------------
# Shared libraries

# The libraries that the extension libraries need, found as the dynamic
# linker finds them here.  Carried are those outside the C library's
# family, the interpreter's own library (the loader carries it) and the
# platform's libraries; and of those only the ones that nothing left to
# the machine loads: a library that a platform library needs comes from
# the machine with it, or the machine's library would load our copy (or
# ours beside the machine's) and two builds of one stack would meet in
# one process.
sub _find_shlibs {
    my ($self) = @_;
    my $machine = sub { $_[0] =~ $C_FAMILY or $_[0] =~ /^libperl\.so/ };
    # Most extension libraries need nothing beyond the C library: their
    # own NEEDED entries say so without asking the dynamic linker.
    my %needs;
    for my $name (grep { /\.so\z/ } keys %{ $self->{file} }) {
        my @needed = _needed($self->{file}{$name});
        $needs{$name} = \@needed if grep { $_ !~ $LOADER_CARRIES and $_ !~ /^libperl\.so/ } @needed;
    }
    return unless %needs;
    my %from = map { ($self->{file}{$_} => $_) } keys %needs;
    # One ldd for all: it heads each library's list with its path, when
    # there is more than one; it gives the path of every library in the
    # closure.
    my @paths = sort keys %from;
    my %path;
    open(my $fh, '-|', 'ldd', @paths) or die "cannot run ldd: $!\n";
    my $name = @paths == 1 ? $from{ $paths[0] } : undef;
    while (my $line = <$fh>) {
        if ($line =~ /^(\S.*):\s*$/ and exists $from{$1}) {
            $name = $from{$1};
            next;
        }
        next unless defined $name;
        if ($line =~ /^\s*(\S+)\s+=>\s+not found/) {
            $self->{missing_shlib}{$1} ||= $name unless $machine->($1);
            next;
        }
        my ($soname, $file) = $line =~ /^\s*(\S+)\s+=>\s+(\S+)\s+\(0x/ or next;
        $path{$soname} ||= Cwd::realpath($file) // $file;
        # A library whose entries cannot be read depends, for all we know,
        # on all that its extension needs.
        push @{ $needs{$name} }, $soname if grep { $_ eq '(unknown)' } @{ $needs{$name} };
    }
    close $fh;

    # What each library needs, down to the bottom.
    my %deps;
    my $deps_of = sub {
        my ($soname) = @_;
        return @{ $deps{$soname} ||= [ defined $path{$soname} ? _needed($path{$soname}) : () ] };
    };
    my $closure = sub {
        my (%seen, @todo);
        @todo = @_;
        while (defined(my $soname = shift @todo)) {
            next if $seen{$soname}++;
            push @todo, $deps_of->($soname);
        }
        return keys %seen;
    };
    my @reached = $closure->(map { @$_ } values %needs);
    # A library of the machine's desktop decides the way: it links to the
    # machine's C library, so the program runs on that one.  Otherwise the
    # program runs on the carried C library, and everything it needs is
    # carried but what the loader carries already.
    my @desktop = sort grep { $_ =~ $PLATFORM and $_ !~ $RUNTIME } @reached;
    if (@desktop) {
        $self->{libc_way} = 'machine';
        # Named by those that the packed libraries link to themselves.
        my %desktop = map { ($_ => 1) } @desktop;
        my %direct = map { ($_ => 1) } grep { $desktop{$_} } map { @$_ } values %needs;
        $self->{libc_reasons} = [ %direct ? sort keys %direct : @desktop ];
    }
    else {
        $self->{libc_way} = 'carried';
        $machine = sub { $_[0] =~ $LOADER_CARRIES or $_[0] =~ /^(?:libperl\.so|linux-vdso|linux-gate)/ };
    }
    my @platform = grep { $machine->($_) or (@desktop and $_ =~ $PLATFORM) } @reached;
    my %machine = map { ($_ => 1) } $closure->(@platform);
    for my $soname (sort @reached) {
        next if $soname eq '(unknown)' or !defined $path{$soname};
        if (!$machine{$soname}) {
            $self->{shlib}{$soname} = $path{$soname};
        }
        elsif (!$machine->($soname)) {
            # Said with -v: why a library that is needed is not carried.
            my ($loader) = $soname =~ $PLATFORM && @desktop ? () : sort grep { $soname ne $_ and grep { $_ eq $soname } $deps_of->($_) }
                                                  grep { $machine{$_} } @reached;
            $self->{machine_shlib}{$soname} = $soname =~ $PLATFORM && @desktop ? 'a library of the platform'
                : 'loaded by ' . ($loader // 'a library of the platform') . ', the machine\'s';
        }
    }
}

# The DT_NEEDED entries of a 64-bit little-endian ELF file; for anything
# else a name that sends it to the dynamic linker.
sub _needed {
    my ($file) = @_;
    my $unknown = ('(unknown)');
    open(my $fh, '<', $file) or return $unknown;
    binmode $fh;
    read($fh, my $head, 64) == 64 or return $unknown;
    return $unknown unless substr($head, 0, 6) eq "\x7fELF\x02\x01";
    my ($phoff) = unpack 'Q<', substr($head, 0x20, 8);
    my ($phentsize, $phnum) = unpack 'v v', substr($head, 0x36, 4);
    my (@load, $dyn_off, $dyn_size);
    for my $i (0 .. $phnum - 1) {
        seek $fh, $phoff + $i * $phentsize, 0;
        read($fh, my $ph, 56) == 56 or return $unknown;
        my ($type, undef, $offset, $vaddr, undef, $filesz) = unpack 'V V Q< Q< Q< Q<', $ph;
        push @load, [ $vaddr, $offset, $filesz ] if $type == 1;
        ($dyn_off, $dyn_size) = ($offset, $filesz) if $type == 2;
    }
    return () unless defined $dyn_off;
    seek $fh, $dyn_off, 0;
    read($fh, my $dyn, $dyn_size) == $dyn_size or return $unknown;
    my ($strtab, @needed);
    for (my $at = 0; $at + 16 <= length $dyn; $at += 16) {
        my ($tag, $val) = unpack 'q< Q<', substr($dyn, $at, 16);
        last if $tag == 0;
        push @needed, $val if $tag == 1;
        $strtab = $val if $tag == 5;
    }
    return $unknown unless defined $strtab;
    my ($seg) = grep { $strtab >= $_->[0] and $strtab < $_->[0] + $_->[2] } @load or return $unknown;
    my $base = $strtab - $seg->[0] + $seg->[1];
    my @names;
    for my $offset (@needed) {
        seek $fh, $base + $offset, 0;
        read($fh, my $text, 256) or return $unknown;
        push @names, $text =~ /^([^\0]*)/;
    }
    return @names;
}

# The whole of FILE, as bytes; dies naming the file when it cannot be read.
sub slurp {
    my ($file) = @_;
    open(my $fh, '<', $file) or die "cannot read $file: $!\n";
    binmode $fh;
    local $/;
    my $data = <$fh>;
    return defined $data ? $data : '';
}

sub _copy {
    my ($from, $to) = @_;
    my $data = slurp($from);
    open(my $fh, '>', $to) or die "cannot write $to: $!\n";
    binmode $fh;
    print $fh $data;
    close $fh or die "cannot write $to: $!\n";
}

1;

__END__

=head1 NAME

KOZ::Pack::Scan - find what a Perl program needs to run without Perl

=head1 SYNOPSIS

    my $scan = KOZ::Pack::Scan->new(inc => ['lib'], carried => \%carried,
                                    tracer => $path_of_trace_pm);
    my ($status, $errors) = $scan->trace('prog.pl');
    $scan->add('Foo.pm', $path, 'named with -M');
    $scan->resolve;
    my %files = $scan->files;      # name => path
    my %shlibs = $scan->shlibs;    # soname => path

=head1 DESCRIPTION

Used by L<kozpack>.  Names are paths relative to a library directory, as
C<require> uses them.

=head2 new

Takes C<perl> (default: the running one), C<inc> (directories searched
first), C<carried> (names the loader carries already: they are looked
into but not listed again), C<tracer> (the path of
L<KOZ::Pack::Trace>) and C<without> (module names never to pack).

=head2 trace

Compiles the script (with C<run>, runs it with C<args>) in that perl and
adds every module file and extension library it loaded.  Returns the wait
status and, for a compile, the error output.

=head2 add, add_module

Add a file by name and path, or a module by its name.

=head2 resolve

    $scan->resolve(sub { my ($done, $queued) = @_; ... });

Adds, until nothing new turns up, what each file of Perl code names (a
static scan: what it uses and requires, also inside an eval or under a
condition, modules given to L<Module::Load> and L<Module::Runtime>, and,
outside perl's own library, strings that are exactly the name of an
installed module with a C<::> and the drivers of DBI data sources), its
extension library and the rest of its distribution (its Debian
package, its F<.packlist>, or for the interpreter's own library the
modules below its name); then finds the shared libraries that the
extension libraries link to, but neither the platform's own (the C
library's family, libstdc++, zlib, the display, GLib, GTK's drawing stack,
ImageMagick, ...) nor those that a platform library loads.

=head2 slurp

    my $bytes = KOZ::Pack::Scan::slurp($file);

The whole content of a file, read as bytes; dies with "cannot read FILE:
reason".  A function, not a method: kozpack and KOZ::Pack::Archive read
their files with it too.

=head2 files, shlibs, missing_shlibs, why, search

What was found, and why.

=head2 machine_shlibs

The shared libraries that the extension libraries need but that are left
to the machine, each with why: a library of the platform, or one that a
library left to the machine loads.

=head2 optional, left_out

The modules that the program or a module outside perl's own library
loads only if they are installed, each with the file that names it and
whether it is packed; and the modules that C<without> kept out, each with
how it was found.

=cut
