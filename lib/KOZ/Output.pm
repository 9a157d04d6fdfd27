package __koz_pl;

# Output mode of the boot procedure: writes a packed executable from the
# running loader, the modules it has loaded and an archive.  The boot loads
# this file only when -O asks for it, and it is compiled into the boot's own
# package: it works on the boot's state (the running program, its FILE
# records, the loader options) and with the boot's own helpers.

use strict;
use warnings;

our ($progname, $quiet, %Config, $data_pos, $out, $bundle, @record_files);

# Writes into LOADER the mark that the boot checks (see _packed_mark): the
# bundle MODE, and the CRC-32 of HEADS, the heads of the FILE records that
# follow the loader.
sub _set_packed_mark {
    my ($loader, $mode, $heads) = @_;
    my $marker = '__ENV_KOZ_' . 'PACKED__';
    my $text = defined $mode ? "KOZ_PACKED=$mode:" . _crc32($heads) : '';
    $$loader =~ s{\Q$marker\E((?:KOZ_PACKED=\S*)? +)}{
        $marker . $text . (' ' x (length($1) - length $text));
    }ge;
}

# What every bundle loads first.
sub _require_modules {
    return qw(
        lib DynaLoader integer strict warnings vars
        Carp Carp::Heavy Exporter::Heavy Exporter
        Fcntl Cwd File::Temp File::Spec XSLoader Config
        IO::Handle IO::File Compress::Zlib Archive::Zip
        KOZ KOZ::Heavy KOZ::Zip KOZ::Dist KOZ::Filter::PodStrip
        KOZ::Output KOZ::Extract KOZ::Setup KOZ::List KOZ::Cache KOZ::Platform
    );
}

# The settings of an archive's META.yml "koz:" section.
sub _archive_settings {
    my ($zip) = @_;
    my $member = $zip ? $zip->memberNamed('META.yml') : undef;
    my $meta = $member ? $member->contents : undef;
    return () unless defined $meta and length $meta;
    $meta =~ s/\A.*^koz:[ \t]*\r?\n//ms or return ();
    $meta =~ s/^\S.*\z//ms;
    my %setting;
    $setting{$1} = $2 while $meta =~ /^  ([^:\n]+): ([^\r\n]+)/mg;
    return %setting;
}

# The text a quoted string literal denotes.  Escapes are decoded; nothing
# in the literal is interpolated or run.
sub _unquote {
    my ($value) = @_;
    if ($value =~ /^'(.*)'\s*\z/s) {
        (my $text = $1) =~ s/\\([\\'])/$1/g;
        return $text;
    }
    if ($value =~ /^"(.*)"\s*\z/s) {
        my $text = $1;
        my %esc = (n => "\n", t => "\t", r => "\r", f => "\f", b => "\b", a => "\a", e => "\e");
        $text =~ s{\\(?:x\{([0-9A-Fa-f]+)\}|x([0-9A-Fa-f]{1,2})|([0-7]{1,3})|(.))}{
              defined $1 ? chr hex $1
            : defined $2 ? chr hex $2
            : defined $3 ? chr oct $3
            : exists $esc{$4} ? $esc{$4}
            : $4
        }gse;
        return $text;
    }
    return $value;
}

sub _set_marker_fields {
    my ($loader, %setting) = @_;
    for my $key (sort keys %setting) {
        my $value = $setting{$key};
        next unless $value;
        $value = _unquote($value) if $value =~ /^["']/;
        my $marker = '__ENV_KOZ_' . uc($key) . '__';
        my $assign = 'KOZ_' . uc($key) . "=$value";
        # A loader that is itself a packed program has its fields set
        # already; their whole room is rewritten.
        my $set = 'KOZ_' . uc($key) . '=';
        $$loader =~ s{\Q$marker\E((?:\Q$set\E\S*)? +)}{
            my $room = length $1;
            die "KOZ: setting $key: \"$assign\" needs " . length($assign)
              . " characters but its field in the loader holds $room\n"
                if length($assign) > $room;
            $marker . $assign . (' ' x ($room - length $assign));
        }ge;
    }
}

# Which C library the output runs on, for an archive that does not say:
# the one it carries, unless it loads extension libraries of the machine's
# (an output without the interpreter's own library, -b, or without any
# module, takes those from the machine's Perl), or a shared library it
# carries (a FILE record, an archive member) links to one of the machine's
# desktop libraries: those link to the machine's C library.
sub _libc_way {
    my ($zip, @records) = @_;
    if (!$bundle or $bundle eq 'site') {
        outs("The output runs on the machine's C library, as the modules it takes from the machine do");
        return 'machine';
    }
    require KOZ::Platform;
    my @libraries = map { \$_->[1] } grep { substr($_->[1], 0, 4) eq "\x7fELF" } @records;
    if ($zip) {
        for my $member (grep { !$_->isDirectory and $_->fileName =~ m{(?:\.so|\.so\.[\d.]+)\z} } $zip->members) {
            my $content = $member->contents;
            push @libraries, \$content if defined $content;
        }
    }
    my @desktop = KOZ::Platform::desktop_needs(@libraries);
    outs("The output runs on the machine's C library: it links to @desktop") if @desktop;
    return @desktop ? 'machine' : 'carried';
}

sub _read_loader {
    my $length = defined $data_pos ? $data_pos : -s _FH;
    seek _FH, 0, 0;
    return _read_exact($length, 'loader');
}

sub _output_mode {
    require IO::File;
    require Archive::Zip;

    my $input = shift @ARGV;
    my $zip = defined $input ? _read_input_archive($input) : undef;
    my %setting = _archive_settings($zip);
    _refuse_own_input($input);

    # The loader is complete before the output exists, so a refused setting
    # leaves no partial file behind.
    my $loader = _read_loader();
    if (!$ENV{KOZ_VERBATIM} and $loader =~ /^(?:#!|\@rem)/) {
        require KOZ::Filter::PodStrip;
        KOZ::Filter::PodStrip->new->apply(\$loader, $0);
    }
    my @records = $bundle ? _bundle_records() : ();
    $setting{libc} = _libc_way($zip, @records) unless exists $setting{libc};
    die qq(KOZ: setting libc: "$setting{libc}" is neither "carried" nor "machine"\n)
        unless $setting{libc} =~ /\A(?:carried|machine)\z/;
    _set_marker_fields(\$loader, %setting);
    _set_packed_mark(\$loader, $bundle ? $bundle : $zip ? 'archive' : undef,
                     join '', map { $_->[0] } @records);

    _write_whole($out, sub {
        my ($fh) = @_;
        _put($fh, $loader);
        _put($fh, @$_) for @records;
        if ($zip) {
            my $errno;
            Archive::Zip::setErrorHandler(sub { $errno = $! + 0 unless defined $errno });
            my $status = $zip->writeToFileHandle($fh, 1);
            Archive::Zip::setErrorHandler();
            $! = $errno || 0;
            die "KOZ: cannot write $out: " . ($errno ? $! : 'the zip library failed') . "\n"
                unless $status == Archive::Zip::AZ_OK();
        }
        _put($fh, pack('N', $fh->tell - length $loader), "\nKOZ.pm\n");
    });
    _warn_what_is_left_out();
    exit 0;
}

# Every write of the output is checked: a full disk must not leave a
# program that looks whole.
sub _put {
    my ($fh, @data) = @_;
    print {$fh} @data or die "KOZ: cannot write $out: $!\n";
}

# The input archive, read whole: an archive that is not one, or that the
# zip library cannot read, is refused rather than left out of the output.
sub _read_input_archive {
    my ($input) = @_;
    open(my $in, '<', $input) or die "KOZ: cannot read the archive $input: $!\n";
    binmode $in;
    my $got = read $in, my $head, 4;
    die "KOZ: $input is not a KOZ file: it does not begin with a zip header\n"
        unless $got and $got == 4 and $head eq "PK\003\004";
    close $in;

    my $error = '';
    Archive::Zip::setErrorHandler(sub { $error .= join '', @_ });
    my $zip = Archive::Zip->new;
    my $status = $zip->read($input);
    Archive::Zip::setErrorHandler();
    if ($status != Archive::Zip::AZ_OK()) {
        ($error) = $error =~ /^\s*(?:error:\s*)?(\S[^\n]*?)\s*(?:\n|\z)/i;
        $error = '' unless defined $error;
        die "KOZ: cannot read the archive $input"
          . (length $error ? ": $error" : '') . "\n";
    }
    _check_runnable($zip, $input);
    return $zip;
}

# A packed program runs script/main.pl (or main.pl) of its archive, or else
# the script that its first argument names.  An archive with neither would
# answer every start with a usage line.
sub _check_runnable {
    my ($zip, $input) = @_;
    my %member = map { $_->fileName => 1 } grep { !$_->isDirectory } $zip->members;
    return if $member{'script/main.pl'} or $member{'main.pl'};
    my @scripts = sort grep { m{^script/[^/]+\z} or m{^[^/]+\.pl\z} } keys %member;
    die "KOZ: $input has no script to run: a packed program runs script/main.pl"
      . " (or main.pl) of its archive, or a script under script/ named by its"
      . " first argument, and the archive holds none of these\n"
        unless @scripts;
    my @names = map { m{^(?:script/)?(.*?)(?:\.pl)?\z}s } @scripts;
    print STDERR "KOZ: note: $input has no script/main.pl: the packed program runs",
        " the script that its first argument names (",
        join(', ', @names[0 .. ($#names < 4 ? $#names : 4)]),
        ($#names > 4 ? ', ...' : ''), ")\n";
}

# The output may be neither the input archive nor the running program
# itself: writing it would destroy what it is made from.  Compared by file
# identity, so that other names (links, "./x", "../dir/x") are caught too.
sub _refuse_own_input {
    my ($input) = @_;
    my @target = stat $out or return;
    # A device, a pipe or a folder under that name would be replaced, not
    # written to.
    die "KOZ: refusing to write $out: it is not a regular file\n" unless -f _;
    my $same = sub { my @st = @_; @st and $st[0] == $target[0] and $st[1] == $target[1] };
    die "KOZ: refusing to write $out: it is the input archive $input\n"
        if defined $input and $same->(stat $input);
    die "KOZ: refusing to write $out: it is the running program $progname\n"
        if (defined fileno(_FH) and $same->(stat _FH)) or $same->(stat $progname);
}

# Writes FILE whole or not at all: the content goes to a new file beside it
# that takes the name only when complete.  A failure, or a signal, removes
# the new file and leaves whatever had the name before untouched.
sub _write_whole {
    my ($file, $write) = @_;
    require File::Spec;
    require File::Temp;
    my ($vol, $dir, $base) = File::Spec->splitpath($file);
    $dir = File::Spec->catpath($vol, $dir, '');
    $dir = '.' unless length $dir;
    my ($fh, $partial) = eval {
        File::Temp::tempfile(".$base.XXXXXX", DIR => $dir, UNLINK => 0)
    };
    die "KOZ: cannot create $file: " . ($! ? $! : $@) . "\n" unless $fh;
    binmode $fh;

    # A signal that the caller has the loader ignore stays ignored.
    my @signals = grep { ($SIG{$_} || '') ne 'IGNORE' } qw(INT TERM HUP QUIT XFSZ);
    local @SIG{@signals} = map {
        my $signal = $_;
        sub { unlink $partial; $SIG{$signal} = 'DEFAULT'; kill $signal, $$ }
    } @signals;
    my $ok = eval {
        $write->($fh);
        $fh->close or die "KOZ: cannot write $file: $!\n";
        chmod 0755, $partial or die "KOZ: cannot set the mode of $partial: $!\n";
        rename $partial, $file or die "KOZ: cannot write $file: $!\n";
        1;
    };
    my $error = $@;
    unless ($ok) {
        {
            # Closing a handle whose writes failed only repeats the error.
            local $SIG{__WARN__} = sub { };
            close $fh;
        }
        unlink $partial;
        die $error;
    }
}

# Without a bundle the output carries nothing but the loader and the archive;
# it starts only where the runtime it needs is installed.
sub _warn_what_is_left_out {
    require Config;
    my $version = $Config::Config{version} || 'the same version';
    if (!$bundle) {
        print STDERR "KOZ: note: $out carries no modules: it runs only where KOZ",
            " (make install puts it into Perl's site library) and the modules it loads",
            " are installed for Perl $version; -B packs them into it\n";
    }
    elsif ($bundle eq 'site') {
        print STDERR "KOZ: note: $out leaves out Perl's own library (-b): it runs",
            " only where Perl $version is installed; -B packs that too\n";
    }
}

# The interpreter's own library folders, which bundle mode "site" leaves out.
sub _core_dirs {
    return grep { defined and length } @Config::Config{qw(archlibexp privlibexp)};
}

sub _from_payload {
    my ($source) = @_;
    return ref $source || exists $KOZ::Heavy::FullCache{$source};
}

# A loader that carries its modules serves the interpreter's own library
# from its payload too; bundle mode "site" knows those modules by their
# names in the library folders.
sub _core_library_has {
    my ($name) = @_;
    return scalar grep { -f "$_/$name" } _core_dirs();
}

sub _bundle_dirs {
    my @dirs = grep { !/BSDPAN/ } @INC;
    if ($bundle eq 'site') {
        my %core = map { $_ => 1 } grep { defined } @Config::Config{qw(archlibexp privlibexp)};
        @dirs = grep { !$core{$_} } @dirs;
    }
    my %order;
    @order{@dirs} = reverse 0 .. $#dirs;
    @dirs = sort { length($b) <=> length($a) or $order{$b} <=> $order{$a} } @dirs;
    s{\\}{/}g for $Config{_delim} eq '\\' ? @dirs : ();
    return @dirs;
}

# Finds the record path and the source of one loaded file: a module entry or
# a file path.
sub _bundle_source {
    my ($file, @dirs) = @_;
    if (my $name = $KOZ::Heavy::FullCache{$file}) {
        return ($name, $file);
    }
    if ($file =~ m{^/loader/[^/]+/(.*[^cC])\z}s) {
        my $name = $1;
        return ($name, $KOZ::Heavy::ModuleCache{$name}) if $KOZ::Heavy::ModuleCache{$name};
        for my $dir (@dirs) {
            return ($name, "$dir/$name") if -f "$dir/$name";
        }
        return;
    }
    for my $dir (@dirs) {
        next unless length($file) > length($dir) + 1;
        next unless lc(substr($file, 0, length($dir) + 1)) eq lc("$dir/");
        my $name = substr($file, length($dir) + 1);
        return ($name, $file) if $name !~ /[cC]\z/;
    }
    return;
}

# The FILE records of a bundle, each as its head (tag, name length, name,
# content length) and its content.
sub _bundle_records {
    require KOZ::Heavy;
    KOZ::Heavy::_init_dynaloader();
    init_inc();
    for my $module (_require_modules()) {
        (my $file = "$module.pm") =~ s{::}{/}g;
        require $file;
    }
    require KOZ::Filter::PodStrip;
    if ($bundle eq 'site' and !grep { -d } _core_dirs()) {
        die "KOZ: -b leaves out Perl's own library, which is not installed here ("
          . join(', ', _core_dirs()) . "), so its modules cannot be told"
          . " from the others; -B packs them all\n";
    }

    my @dirs = _bundle_dirs();
    my %seen;
    # Every record of the running loader is a candidate too, loaded or not.
    my @candidates = grep { defined and !ref and !$seen{$_}++ } (
        (map { /^_<(.+)/s ? $1 : () } keys %main::),
        values %INC,
        do { no warnings 'once'; @DynaLoader::dl_shared_objects },
        (map { "/loader/$KOZ::Heavy::ModuleCache{$_}/$_" } keys %KOZ::Heavy::ModuleCache),
        @record_files,
    );

    # The first candidate in text order names each record; the records are
    # written in the order of their names, since candidates from the payload
    # carry memory addresses that differ from run to run.
    my %source;
    for my $file (sort @candidates) {
        my ($name, $source) = _bundle_source($file, @dirs) or next;
        next if exists $source{$name};
        $source{$name} = $source;
    }

    my @records;
    for my $name (sort keys %source) {
        my $source = $source{$name};
        next if !ref $source and $source =~ /\Q$Config::Config{lib_ext}\E\z/;
        next if $bundle eq 'site' and _from_payload($source) and _core_library_has($name);

        my $content;
        if (ref $source) {
            outs(qq(Packing "$source->{name}"...));
            $content = _record_content($source);
        }
        else {
            outs(qq(Packing "$source"...));
            open(my $in, '<', $source) or die "Can't open $source: $!";
            binmode $in;
            local $/;
            $content = <$in>;
            $content = '' unless defined $content;
            if (!$ENV{KOZ_VERBATIM} and $name =~ /\.(?:pm|ix|al)\z/i) {
                KOZ::Filter::PodStrip->new->apply(\$content, $source);
            }
            _change_xsloader(\$content) if lc $name eq 'xsloader.pm';
        }
        outs(qq(Written as "$name"));
        my $record = sprintf '%08x/%s', Archive::Zip::computeCRC32($content), $name;
        push @records, [ 'FILE' . pack('N', length $record) . $record . pack('N', length $content),
                         $content ];
    }
    return @records;
}

# The packed XSLoader always defers to the dynamic loader's bootstrap, which
# the runtime serves from the packed executable; it must never load a
# library that it finds beside itself on the disk.
sub _change_xsloader {
    my ($text) = @_;
    $$text =~ s/goto +retry +unless +.*/goto retry;/
        or $$text =~ s/goto +\\&XSLoader::bootstrap_inherit +unless +.*/goto \\&XSLoader::bootstrap_inherit;/;
}

1;
