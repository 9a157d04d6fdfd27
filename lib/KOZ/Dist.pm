package KOZ::Dist;

# Distribution archives: build one from a blib folder, install and remove
# it, sign and verify it; and the download of signed archives named by URL
# for the archive runtime.
#
# This module travels among the loader's packed modules, so it loads only
# core modules at compile time.  Everything else (the zip library, the HTTP
# client, the signing module, the installer) is loaded when first used.

use strict;
use warnings;

use Config ();
use Cwd ();
use Exporter ();
use File::Spec ();
use File::Temp ();
use File::Path ();
use File::Basename ();

our $VERSION = '0.07';
our @ISA     = ('Exporter');
our @EXPORT  = qw(blib_to_koz install_koz uninstall_koz sign_koz verify_koz);
our @EXPORT_OK = qw(mirror_verified);

my $DEFAULT_CPAN_MIRROR = 'https://www.cpan.org/';

# ---------------------------------------------------------------------------
# Building

sub blib_to_koz {
    my %args = @_ == 1 ? (path => $_[0]) : _pairs(@_);

    my $back = _getcwd();
    my $work = defined $args{path} ? $args{path} : $back;
    my $archive = _in_folder($work, sub { _pack_blib(\%args) });

    my $target;
    if (defined $args{dist}) {
        $target = -d $args{dist}
            ? File::Spec->catfile($args{dist}, $archive)
            : $args{dist};
    }
    elsif (defined $args{path}) {
        $target = File::Spec->catfile($back, $archive);
    }
    my $built = File::Spec->catfile(File::Spec->rel2abs($work, $back), $archive);
    if (defined $target) {
        require File::Copy;
        File::Copy::move($built, $target)
            or die "Cannot move $built to $target: $!\n";
        $built = File::Spec->rel2abs($target, $back);
    }

    my (undef, undef, $file) = File::Spec->splitpath($built);
    print "Successfully created binary distribution '$file'.\n",
        "Its contents are accessible in compliant browsers as:\n",
        "    jar:file://$built!/MANIFEST\n";
    return defined $target ? $target : $archive;
}

# Runs in the distribution's folder; returns the archive's file name.
sub _pack_blib {
    my ($args) = @_;
    _build_blib() unless -d 'blib';

    my ($name, $version) = @$args{qw(name version)};
    my $suffix = _suffix($args);
    my $meta;
    if (-f 'META.yml') {
        $meta = _read_text('META.yml');
        $meta =~ s/^distribution_type:.*$/distribution_type: koz/mg;
        $name    = _yaml_value($meta, 'name')    unless defined $name;
        $version = _yaml_value($meta, 'version') unless defined $version;
    }
    else {
        my $makefile = -f 'Makefile' ? _read_text('Makefile') : '';
        ($name)    = $makefile =~ /^DISTNAME\s*=\s*(.*?)\s*$/m unless defined $name;
        ($version) = $makefile =~ /^VERSION\s*=\s*(.*?)\s*$/m  unless defined $version;
    }
    die "Cannot tell the distribution's name: no META.yml with a name line, no Makefile with DISTNAME, and no name option\n"
        unless defined $name && length $name;
    die "Cannot tell the distribution's version: no META.yml with a version line, no Makefile with VERSION, and no version option\n"
        unless defined $version && length $version;
    $name =~ s/::/-/g;

    my $archive = "$name-$version-$suffix";
    $meta = join '', map { "$_\n" }
        "name: $name",
        "version: $version",
        'build_requires: {}',
        'conflicts: {}',
        "dist_name: $archive",
        'distribution_type: koz',
        'dynamic_config: 0',
        "generated_by: 'KOZ::Dist version $VERSION'",
        'license: unknown'
        unless defined $meta;

    my @generated = ('blib/META.yml', 'blib/MANIFEST');
    my $ok = eval {
        _write_text('blib/META.yml', $meta);
        my @files = grep { $_ ne 'MANIFEST' } _files_under('blib');
        _write_text('blib/MANIFEST', _manifest('MANIFEST', @files));
        unlink $archive;
        _zip('blib', $archive);
        1;
    };
    my $err = $@;
    unlink @generated;
    die $err unless $ok;
    return $archive;
}

sub _build_blib {
    my $make = $Config::Config{make} || 'make';
    my @steps =
        -e 'Build'       ? ([$^X, 'Build'])
      : -e 'Makefile'    ? ([$make])
      : -e 'Build.PL'    ? ([$^X, 'Build.PL'], [$^X, 'Build'])
      : -e 'Makefile.PL' ? ([$^X, 'Makefile.PL'], [$make])
      : die "No blib folder in " . _getcwd() . ", and no Build, Makefile, Build.PL or Makefile.PL to make one\n";
    for my $step (@steps) {
        system(@$step) == 0
            or die "Building the blib folder failed: '@$step' " . _child_status() . "\n";
    }
    die "Building left no blib folder in " . _getcwd() . "\n" unless -d 'blib';
}

# The MANIFEST is both a file list for the signing tools, which skip lines
# that start with white space, and a small web page: opened from inside the
# archive, it shows its own file list as links beside the metadata.
sub _manifest {
    my @files = sort @_;
    chomp(my $page = <<'HTML');
    # <html><body onload="var b=document.body,t=b.textContent.split('\n'),f=document.createElement('iframe'),u=document.createElement('ul');f.src='META.yml';f.style.cssText='float:right;width:40%;height:40%';b.innerHTML='';b.appendChild(f);b.appendChild(u);for(var i=0;i<t.length;i++){var n=t[i].replace(/^\s+|\s+$/g,'');if(!n.length||n.charAt(0)=='#')continue;var l=document.createElement('li'),a=document.createElement('a');a.href=n;a.textContent=n;l.appendChild(a);u.appendChild(l)}"></body></html>
HTML
    return join "\n",
        '    <!-- accessible as jar:file:///NAME.koz!/MANIFEST in compliant browsers -->',
        @files,
        $page;
}

# ---------------------------------------------------------------------------
# Installing

sub install_koz {
    my %args = _args(@_);
    my $tmp  = _tempdir();
    my ($ok, $name, $scripts, %to);
    $ok = eval {
        _unzip($args{dist}, "$tmp/blib");
        _check_before_install(\%args, "$tmp/blib");
        $scripts = -d "$tmp/blib/script";
        $name = _module_name(\%args, "$tmp/blib") or return 0;
        _fix_scripts("$tmp/blib/script");
        %to = _targets(\%args);
        my $packlist = _packlist($to{arch}, $name);
        require ExtUtils::Install;
        _in_folder($tmp, sub {
            my %from_to = (read => $packlist, write => $packlist);
            for my $kind (qw(lib arch bin script man1 man3)) {
                $from_to{"blib/$kind"} = $to{$kind}
                    if -d "blib/$kind" && defined $to{$kind} && length $to{$kind};
            }
            ExtUtils::Install::install(\%from_to, 0, 0, 0);
        });
        1;
    };
    my $err = $@;
    File::Path::rmtree($tmp);
    die $err unless defined $ok;
    if ($ok) {
        (my $module = $name) =~ s{/}{::}g;
        print "Installed $module from $args{shown}: modules in $to{lib}",
            ($scripts && defined $to{script} ? ", scripts in $to{script}" : ''), ".\n";
    }
    return $ok;
}

# An archive that carries a SIGNATURE is installed only when the signature
# matches its files; one that was downloaded is installed only signed and
# verified, since anyone on the way could have changed it.
sub _check_before_install {
    my ($args, $dir) = @_;
    my $signed = -e "$dir/SIGNATURE";
    return unless $signed or $args->{url};
    die "Refusing to install $args->{shown}: it was downloaded and carries no"
      . " SIGNATURE, so nothing shows that it is what its author made\n"
        unless $signed;
    my $ok = eval { _require_signature(); 1 };
    die "Refusing to install $args->{shown}: its SIGNATURE cannot be checked"
      . " without Module::Signature 0.25 or later\n" unless $ok;
    my $rv = _in_folder($dir, sub {
        _stdout_to_stderr(sub {
            _offline_signature(sub { Module::Signature::verify(skip => 0) })
        });
    });
    die "Refusing to install $args->{shown}: " . _signature_problem($rv) . "\n"
        unless _signature_ok($rv);
}

sub uninstall_koz {
    my %args = _args(@_);
    my $tmp  = _tempdir();
    my ($ok, $name, $removed, %to);
    $ok = eval {
        _unzip($args{dist}, "$tmp/blib");
        $name = _module_name(\%args, "$tmp/blib") or return 0;
        %to = _targets(\%args);
        my $packlist = _packlist($to{arch}, $name);
        unless (-f $packlist) {
            (my $module = $name) =~ s{/}{::}g;
            warn "Nothing to uninstall for $module: no packing list $packlist\n";
            return 0;
        }
        require ExtUtils::Packlist;
        my @files = sort keys %{ ExtUtils::Packlist->new($packlist) };
        require ExtUtils::Install;
        ExtUtils::Install::uninstall($packlist, 0, 0);
        $removed = grep { !-e $_ } @files;
        _remove_empty_folders(\%args, \%to, @files, $packlist);
        1;
    };
    my $err = $@;
    File::Path::rmtree($tmp);
    die $err unless defined $ok;
    if ($ok) {
        (my $module = $name) =~ s{/}{::}g;
        my $where = defined $args{install_base} ? $args{install_base} : $to{lib};
        print "Uninstalled $module: removed $removed file",
            ($removed == 1 ? '' : 's'), " under $where.\n";
    }
    return $ok;
}

# The folders that held the removed files go too once they are empty, up to
# the install base, or up to the install targets themselves.
sub _remove_empty_folders {
    my ($args, $to, @files) = @_;
    my @tops = defined $args->{install_base}
        ? ($args->{install_base})
        : grep { defined && length } values %$to;
    @tops = map { File::Spec->canonpath($_) } @tops;
    for my $file (@files) {
        my $dir = File::Spec->canonpath(File::Basename::dirname($file));
        while (grep { index($dir, "$_/") == 0 } @tops) {
            last if grep { $dir eq $_ } @tops;
            rmdir $dir or last;
            $dir = File::Basename::dirname($dir);
        }
    }
}

# The install targets: the interpreter's site folders, or the folders of an
# install_base, each of which an option of its own name overrides.
sub _targets {
    my ($args) = @_;
    my %to;
    $args->{install_base} = _install_base_from_environment()
        unless defined $args->{install_base};
    if (defined $args->{install_base}) {
        my $base = $args->{install_base};
        %to = (
            lib    => "$base/lib/perl5",
            arch   => "$base/lib/perl5/$Config::Config{archname}",
            bin    => "$base/bin",
            script => "$base/bin",
            man1   => "$base/man/man1",
            man3   => "$base/man/man3",
        );
    }
    else {
        my %c = %Config::Config;
        %to = (
            lib    => $c{installsitelib},
            arch   => $c{installsitearch},
            bin    => $c{installsitebin},
            script => $c{installsitescript} || $c{installsitebin},
            man1   => $c{installsiteman1dir},
            man3   => $c{installsiteman3dir},
        );
    }
    for my $kind (keys %to) {
        $to{$kind} = $args->{$kind} if defined $args->{$kind};
    }
    return %to;
}

# INSTALL_BASE in PERL_MM_OPT, as local::lib and the build tools use it,
# moves every install of the user's somewhere else.
sub _install_base_from_environment {
    my $opt = $ENV{PERL_MM_OPT};
    return unless defined $opt and length $opt;
    require Text::ParseWords;
    my $base;
    for my $word (Text::ParseWords::shellwords($opt)) {
        $base = $1 if $word =~ /\AINSTALL_BASE=(.+)\z/s;
    }
    return unless defined $base;
    $base =~ s{\A~(?=/|\z)}{defined $ENV{HOME} ? $ENV{HOME} : '~'}e;
    return $base;
}

sub _packlist {
    my ($arch, $name) = @_;
    return File::Spec->catfile($arch, 'auto', split(m{/}, $name), '.packlist');
}

# The module's path ("Foo/Bar"): from the name option or the archive's
# META.yml.  The name becomes a path of the install, so it must be a module
# or distribution name and nothing else.
sub _module_name {
    my ($args, $blib) = @_;
    my $name = $args->{name};
    unless (defined $name && length $name) {
        my $meta = -r "$blib/META.yml" ? _read_text("$blib/META.yml") : undef;
        $name = _yaml_value($meta, 'name') if defined $meta;
        unless (defined $name && length $name) {
            warn "Cannot tell the module name of $args->{dist}: "
                . (defined $meta ? 'its META.yml has no name line' : 'it has no readable META.yml')
                . ", and no name option was given\n";
            return;
        }
    }
    die qq{"$name" is not a module or distribution name\n}
        unless $name =~ /\A\w+(?:(?:::|-)\w+)*\z/a;
    (my $path = $name) =~ s{::|-}{/}g;
    return $path;
}

# Scripts get the interpreter line of the perl that installs them, and the
# mode of installed scripts.
sub _fix_scripts {
    my ($dir) = @_;
    return unless -d $dir;
    my @scripts = grep { _has_interpreter_line($_) }
        map { File::Spec->catfile($dir, $_) } _files_under($dir);
    return unless @scripts;
    require ExtUtils::MY;
    for my $script (@scripts) {
        ExtUtils::MY->fixin($script);
        chmod 0555, $script or die "Cannot change the mode of $script: $!\n";
    }
}

# Text files that begin with "#!": blib's empty ".exists" markers and data
# files under script/ are left as they are.
sub _has_interpreter_line {
    my ($file) = @_;
    return 0 unless -s $file and -T _;
    open my $fh, '<:raw', $file or return 0;
    my $got = read $fh, my $head, 2;
    return $got && $got == 2 && $head eq '#!';
}

# ---------------------------------------------------------------------------
# Signing and verifying

sub sign_koz {
    my %args = _args(@_);
    _require_signature();
    my $tmp = _tempdir();
    my $ok = eval {
        _unzip($args{dist}, $tmp);
        _in_folder($tmp, sub {
            die "Cannot sign $args{dist}: it has no MANIFEST\n" unless -f 'MANIFEST';
            _write_text('SIGNATURE', '') unless -e 'SIGNATURE';
            my $manifest = _read_text('MANIFEST');
            unless ($manifest =~ /^SIGNATURE(?:\s|$)/m) {
                $manifest =~ s/^(?=\S)/SIGNATURE\n/m
                    or $manifest .= ($manifest =~ /\n\z/ || !length $manifest ? '' : "\n") . "SIGNATURE\n";
                _write_text('MANIFEST', $manifest);
            }
            my $rv = _offline_signature(sub {
                Module::Signature::sign(
                    overwrite => defined $args{overwrite} ? $args{overwrite} : 1,
                    skip      => defined $args{skip}      ? $args{skip}      : 0,
                );
            });
            die "Signing $args{dist} failed\n" unless _signature_ok($rv);
        });
        _zip_replacing($tmp, $args{dist});
        1;
    };
    my $err = $@;
    File::Path::rmtree($tmp);
    die $err unless $ok;
    print "Signed $args{shown}.\n";
    return 1;
}

sub verify_koz {
    my %args = _args(@_);
    _require_signature();
    my $rv = _verify_archive($args{dist});
    if (_signature_ok($rv)) {
        print "The signature of $args{shown} is good.\n";
        return 1;
    }
    warn "The signature of $args{shown} does not verify: " . _signature_problem($rv) . "\n";
    return 0;
}

# What a failed check found, in words.
sub _signature_problem {
    my ($rv) = @_;
    return 'it could not be checked' unless defined $rv;
    my %why;
    for my $code (
        [ SIGNATURE_MISSING   => 'it carries no SIGNATURE' ],
        [ SIGNATURE_MALFORMED => 'its SIGNATURE is malformed' ],
        [ SIGNATURE_BAD       => 'its SIGNATURE is bad' ],
        [ SIGNATURE_MISMATCH  => 'its files do not match its SIGNATURE' ],
        [ MANIFEST_MISMATCH   => 'its files do not match its MANIFEST' ],
        [ CIPHER_UNKNOWN      => 'its SIGNATURE uses an unknown digest' ],
        [ CANNOT_VERIFY       => 'it cannot be verified (no gpg, or the signing key is not in the keyring)' ],
    ) {
        my $value = Module::Signature->can($code->[0]) or next;
        $why{ '' . $value->() } = $code->[1];
    }
    return $why{"$rv"} || "the check failed ($rv)";
}

sub _require_signature {
    my $ok = eval { require Module::Signature; Module::Signature->VERSION(0.25); 1 };
    die "Module::Signature version 0.25 required\n" unless $ok;
}

# True only for the signing module's success code.  Its "cannot verify"
# code (no key for the signature, no gpg) is the string "0E0", which is 0
# as a number: comparing numbers would take it for success.
sub _signature_ok {
    my ($rv) = @_;
    return (defined $rv && "$rv" eq '' . Module::Signature::SIGNATURE_OK()) ? 1 : 0;
}

# Runs the signing module in the unpacked archive's folder.  It would ask a
# public key server about unknown keys, and probe one before verifying:
# nothing here may reach the network.  And while the current folder holds
# what is being checked, relative entries of @INC and PATH would let the
# modules and tools it loads come from the unchecked archive.
sub _offline_signature {
    my ($code) = @_;
    no warnings 'once';
    local $Module::Signature::AutoKeyRetrieve = 0;
    local $Module::Signature::KeyServer       = '';
    local @INC = grep { ref $_ || File::Spec->file_name_is_absolute($_) } @INC;
    local $ENV{PATH} = join ':', grep { m{^/} } split /:/, defined $ENV{PATH} ? $ENV{PATH} : '';
    return $code->();
}

sub _verify_archive {
    my ($archive) = @_;
    my $tmp = _tempdir();
    my $ok = eval {
        _unzip($archive, $tmp);
        my $rv = _in_folder($tmp, sub {
            # Files that the MANIFEST does not list fail the check even when
            # a MANIFEST.SKIP inside the archive, or TEST_SIGNATURE, would
            # have them skipped: every member must be covered.
            _offline_signature(sub { Module::Signature::verify(skip => 0) });
        });
        $rv;
    };
    my $err = $@;
    File::Path::rmtree($tmp);
    die $err if $err;
    return $ok;
}

# ---------------------------------------------------------------------------
# Archives named by URL

# Downloads an archive named by URL into the download folder (a conditional
# download by modification time) and returns the local path, but only when
# its signature verifies.  Returns nothing for a failed download, an
# unusable download folder, or an archive that is unsigned, changed after
# signing, or cannot be verified; such a download is removed again.
sub mirror_verified {
    my ($url, $file) = @_;
    local ($@, $!, $?);
    $url = _cpan_url($url);
    require LWP::Simple;
    require HTTP::Status;

    # A URL with a query names a server that builds an archive for the
    # module asked for.
    if ($url =~ /[?&;]/) {
        require URI::Escape;
        $url .= 'pm=' . URI::Escape::uri_escape(defined $file ? $file : '');
    }

    my $dir = _download_folder() or return;
    my $local = File::Spec->catfile($dir, _escape_name($url));
    my $rc = eval { LWP::Simple::mirror($url, $local) };
    return unless defined $rc
        and HTTP::Status::is_success($rc) || $rc == HTTP::Status::HTTP_NOT_MODIFIED()
        and -f $local;

    my $verified = eval {
        _require_signature();
        _signature_ok(_stdout_to_stderr(sub { _verify_archive($local) }));
    };
    unless ($verified) {
        unlink $local;
        return;
    }
    return $local;
}

sub _download_folder {
    my $dir = $ENV{KOZ_CACHE};
    $ENV{KOZ_CACHE} = $dir = '_koz' unless defined $dir && length $dir;
    for my $try (1, 2) {
        my ($ok, $why) = _private_dir($dir);
        return File::Spec->rel2abs($dir) if $ok;
        warn "KOZ: not using the download folder $dir: $why\n" if -e $dir;
        last if $try == 2;
        $ENV{KOZ_CACHE} = $dir = File::Spec->catdir(File::Spec->tmpdir, 'koz');
    }
    return;
}

# The folder is created private to the user, and an existing one is used
# only when no one else can put files into it: a download is trusted after
# verification only because no one can change it afterwards.
sub _private_dir {
    my ($dir) = @_;
    mkdir $dir, 0700 unless -e $dir;
    my @st = lstat $dir or return (0, "cannot create it: $!");
    return (0, 'it is a symbolic link') if -l _;
    return (0, 'it is not a folder') unless -d _;
    return (0, 'it belongs to another user') unless $st[4] == $>;
    return (0, 'others can write to it') if $st[2] & 022;
    return 1;
}

# The signing tools write their comparison of changed files to standard
# output, which belongs to the running program here.
sub _stdout_to_stderr {
    my ($code) = @_;
    STDOUT->flush;
    open my $saved, '>&', \*STDOUT or return $code->();
    open STDOUT, '>&', \*STDERR or return $code->();
    my @r;
    my $ok = eval { @r = $code->(); 1 };
    my $err = $@;
    open STDOUT, '>&', $saved;
    close $saved;
    die $err unless $ok;
    return $r[0];
}

# Every byte but letters, digits, "_" and "." becomes %XX, so a URL maps to
# one plain file name inside the download folder.
sub _escape_name {
    my ($url) = @_;
    utf8::encode($url) if utf8::is_utf8($url);
    $url =~ s/([^A-Za-z0-9_.])/sprintf('%%%02X', ord $1)/ge;
    return $url;
}

# cpan://AUTHOR/FILE names a file in the author's folder of the public
# module archive; KOZ_CPAN_MIRROR says which host serves it.
sub _cpan_url {
    my ($url) = @_;
    return $url unless $url =~ m{\Acpan://([^/]+)/?(.*)\z}is;
    my ($author, $rest) = (uc $1, $2);
    my $mirror = $ENV{KOZ_CPAN_MIRROR};
    $mirror = $DEFAULT_CPAN_MIRROR unless defined $mirror && length $mirror;
    $mirror .= '/' unless $mirror =~ m{/\z};
    return $mirror . 'modules/by-authors/id/'
        . substr($author, 0, 1) . '/' . substr($author, 0, 2) . "/$author/$rest";
}

# A distribution command on a URL works on a downloaded copy.
sub _fetch_dist {
    my ($name) = @_;
    my $url = _cpan_url($name);
    require LWP::Simple;
    require HTTP::Status;
    my $dir = defined $ENV{KOZ_TEMP} && length $ENV{KOZ_TEMP}
        ? $ENV{KOZ_TEMP}
        : File::Spec->catdir(File::Spec->tmpdir, 'koz');
    my ($ok, $why) = _private_dir($dir);
    die "Cannot download $name into $dir: $why\n" unless $ok;
    my $local = File::Spec->catfile(File::Spec->rel2abs($dir), _escape_name($url));
    # The agent's own response, rather than mirror's bare code, has the
    # reason for failures that never reached a server.
    my $res = eval { no warnings 'once'; $LWP::Simple::ua->mirror($url, $local) };
    my ($rc, $text) = $res ? ($res->code, $res->message) : (500, $@ || 'download failed');
    $text = HTTP::Status::status_message($rc) || 'Unknown error' unless defined $text && length $text;
    $text =~ s/\s+\z//;
    die "Error $rc: $text ($name)\n"
        unless HTTP::Status::is_success($rc) || $rc == HTTP::Status::HTTP_NOT_MODIFIED();
    die "Error $rc: $text ($name)\n" unless -f $local;
    return $local;
}

# ---------------------------------------------------------------------------
# Common argument handling

# (): the first *.koz of the current folder; (ARCHIVE); or named options.
sub _args {
    my @args = @_;
    unless (@args) {
        my ($first) = sort glob('*.koz');
        die "No archive given, and no *.koz file in " . _getcwd() . "\n" unless defined $first;
        @args = ($first);
    }
    my %args = @args == 1 ? (dist => $args[0]) : _pairs(@args);
    die "No archive given: the dist option is missing\n"
        unless defined $args{dist} && length $args{dist};

    $args{dist} .= '-' . _suffix(\%args)
        unless $args{dist} =~ m{\.[A-Za-z_][^./]*\z};
    $args{shown} = $args{dist};
    if ($args{dist} =~ m{\A\w+://}) {
        $args{url}  = $args{dist};
        $args{dist} = _fetch_dist($args{dist});
    }
    die "Cannot find the archive $args{dist}\n" unless -f $args{dist};
    return %args;
}

sub _pairs {
    my @args = @_;
    die "Options must come in name => value pairs: got an odd number of arguments\n" if @args % 2;
    return @args;
}

sub _suffix {
    my ($args) = @_;
    return $args->{suffix} if defined $args->{suffix};
    return "$Config::Config{archname}-$Config::Config{version}.koz";
}

# ---------------------------------------------------------------------------
# Zip and unzip

sub _have_zip_library {
    return eval { require Archive::Zip; 1 };
}

# Zips the tree under $dir into $archive, member names relative to $dir.
sub _zip {
    my ($dir, $archive) = @_;
    my $abs = File::Spec->rel2abs($archive);
    if (_have_zip_library()) {
        my $zip = Archive::Zip->new;
        for my $rel (_entries_under($dir)) {
            my $path = File::Spec->catfile($dir, $rel);
            if (-d $path) {
                $zip->addDirectory($path, "$rel/");
            }
            else {
                my $member = $zip->addFile($path, $rel)
                    or die "Cannot add $path to $archive\n";
                $member->desiredCompressionMethod(Archive::Zip::COMPRESSION_DEFLATED());
            }
        }
        $zip->writeToFileNamed($abs) == Archive::Zip::AZ_OK()
            or die "Cannot write the archive $archive: $!\n";
        return;
    }
    # zip adds to an existing archive; it must start from none.
    unlink $abs;
    _in_folder($dir, sub {
        system('zip', '-q', '-r', $abs, '.') == 0
            or die "Cannot write the archive $archive: 'zip -r' " . _child_status() . "\n";
    });
}

# Writes the archive anew beside the old one and only then takes its place,
# so a failure leaves the old archive as it was.
sub _zip_replacing {
    my ($dir, $archive) = @_;
    my ($vol, $parent) = File::Spec->splitpath(File::Spec->rel2abs($archive));
    my ($fh, $new) = File::Temp::tempfile('.kozXXXXX', DIR => File::Spec->catpath($vol, $parent, ''), SUFFIX => '.koz');
    close $fh;
    my $ok = eval { _zip($dir, $new); 1 };
    my $err = $@;
    if ($ok) {
        my $mode = (stat $archive)[2];
        chmod $mode & 07777, $new if defined $mode;
        rename $new, $archive or ($ok, $err) = (0, "Cannot replace $archive: $!\n");
    }
    unlink $new unless $ok;
    die $err unless $ok;
}

# Unpacks $archive into $dir.  Every member name is checked before anything
# is written: nothing may land outside $dir.
sub _unzip {
    my ($archive, $dir) = @_;
    File::Path::make_path($dir);
    return _unzip_with_tool($archive, $dir) unless _have_zip_library();

    my $zip = Archive::Zip->new;
    my $old = Archive::Zip::setErrorHandler(sub { });
    my $status = $zip->read($archive);
    Archive::Zip::setErrorHandler($old);
    die "Cannot read the archive $archive: it is not a zip archive\n"
        unless $status == Archive::Zip::AZ_OK();

    my @members = $zip->members;
    _check_members($archive, map {
        [ $_->fileName, $_->isSymbolicLink ? scalar $_->contents : undef ]
    } @members);

    local $SIG{__WARN__} = sub { print STDERR $_[0] unless $_[0] =~ /stat/ };
    for my $member (@members) {
        my $target = File::Spec->catfile($dir, $member->fileName);
        if ($member->isDirectory) {
            File::Path::make_path($target);
            next;
        }
        $member->extractToFileNamed($target) == Archive::Zip::AZ_OK()
            or die "Cannot unpack " . $member->fileName . " from $archive into $dir\n";
    }
}

sub _unzip_with_tool {
    my ($archive, $dir) = @_;
    my $abs = File::Spec->rel2abs($archive);
    my @names = _tool_lines('unzip', '-Z1', $abs);
    my @links;
    for my $line (_tool_lines('unzip', '-Z', $abs)) {
        push @links, $1 if $line =~ /^l\S*\s+\S+\s+\S+\s+\d+\s+\S+\s+\S+\s+\S+\s+\S+\s(.*)$/;
    }
    _check_members($archive, map { [ $_, undef ] } @names);
    # Without the zip library the target of a link cannot be checked
    # before it is written, so links are not unpacked at all.
    die qq{Refusing to unpack $archive: member "$links[0]" is a symbolic link\n} if @links;
    system('unzip', '-q', '-o', $abs, '-d', $dir) == 0
        or die "Cannot unpack $archive: 'unzip' " . _child_status() . "\n";
}

sub _tool_lines {
    my @command = @_;
    open my $fh, '-|', @command or die "Cannot run $command[0]: $!\n";
    my @lines = <$fh>;
    close $fh or die "Cannot read the archive $command[-1]: '@command[0,1]' " . _child_status() . "\n";
    chomp @lines;
    return @lines;
}

# Refuses member names that are absolute, climb out with "..", appear
# twice (what was checked and what is used could then differ), or lead
# out through a link: a link whose target is absolute or climbs, or any
# member below a link.
sub _check_members {
    my ($archive, @members) = @_;
    my (%seen, %link);
    my $refuse = sub { die qq{Refusing to unpack $archive: member "$_[0]" $_[1]\n} };
    for my $m (@members) {
        my ($name, $target) = @$m;
        (my $key = $name) =~ s{/+\z}{};
        $refuse->($name, 'has an empty name')           if $key eq '' && $name !~ m{^/};
        $refuse->($name, 'is an absolute path')         if $name =~ m{^/};
        $refuse->($name, 'climbs out of the folder')    if grep { $_ eq '..' } split m{/}, $name;
        $refuse->($name, 'appears twice')               if $seen{$key}++;
        if (defined $target) {
            $refuse->($name, qq{is a link out of the folder (to "$target")})
                if $target =~ m{^/} || grep { $_ eq '..' } split m{/}, $target;
            $link{$key} = 1;
        }
    }
    for my $m (@members) {
        my @parts = split m{/}, $m->[0];
        pop @parts;
        for my $i (0 .. $#parts) {
            my $prefix = join '/', @parts[0 .. $i];
            $refuse->($m->[0], qq{lies below the link "$prefix"}) if $link{$prefix};
        }
    }
}

# ---------------------------------------------------------------------------
# Small helpers

sub _tempdir {
    return File::Temp::tempdir('kozXXXXX', TMPDIR => 1, CLEANUP => 1);
}

# Runs $code in $dir and always returns to the current folder.
sub _in_folder {
    my ($dir, $code) = @_;
    my $back = _getcwd();
    chdir $dir or die "Cannot change to the folder $dir: $!\n";
    my @r;
    my $ok = eval { @r = $code->(); 1 };
    my $err = $@;
    chdir $back or die "Cannot return to the folder $back: $!\n";
    die $err unless $ok;
    return $r[0];
}

sub _getcwd {
    my $cwd = Cwd::getcwd();
    die "Cannot tell the current folder: $!\n" unless defined $cwd;
    return $cwd;
}

# Paths relative to $dir of every file and folder below it, sorted.
sub _entries_under {
    my ($dir) = @_;
    require File::Find;
    my @found;
    File::Find::find({ no_chdir => 1, wanted => sub {
        return if $File::Find::name eq $dir;
        push @found, File::Spec->abs2rel($File::Find::name, $dir);
    } }, $dir);
    return sort @found;
}

# The readable files (not folders) below $dir, with "/" separators.
sub _files_under {
    my ($dir) = @_;
    return grep { my $p = File::Spec->catfile($dir, $_); -f $p && -r _ } _entries_under($dir);
}

sub _yaml_value {
    my ($text, $key) = @_;
    return unless $text =~ /^\Q$key\E:[ \t]*(.*?)[ \t]*$/m;
    my $value = $1;
    $value =~ s/\A(['"])(.*)\1\z/$2/;
    return $value;
}

sub _read_text {
    my ($file) = @_;
    open my $fh, '<:raw', $file or die "Cannot read $file: $!\n";
    local $/;
    my $text = <$fh>;
    close $fh;
    return defined $text ? $text : '';
}

sub _write_text {
    my ($file, $text) = @_;
    open my $fh, '>:raw', $file or die "Cannot write $file: $!\n";
    print {$fh} $text or die "Cannot write $file: $!\n";
    close $fh or die "Cannot write $file: $!\n";
}

sub _child_status {
    return "could not be run: $!" if $? == -1;
    return 'was killed by signal ' . ($? & 127) if $? & 127;
    return 'exited with status ' . ($? >> 8);
}

1;

__END__

=head1 NAME

KOZ::Dist - build, install, remove, sign and verify KOZ distribution archives

=head1 SYNOPSIS

    # In a distribution's folder (one with a Makefile.PL or Build.PL):
    use KOZ::Dist;
    my $archive = blib_to_koz();    # Foo-Bar-0.01-x86_64-linux-gnu-thread-multi-5.36.0.koz
    sign_koz($archive);
    verify_koz($archive) or die "the signature does not verify\n";
    install_koz(dist => $archive, install_base => "$ENV{HOME}/perl5");
    uninstall_koz(dist => $archive, install_base => "$ENV{HOME}/perl5");

From the command line, through the loader:

    koz -p                  # blib_to_koz
    koz -s Foo-Bar-0.01-*.koz
    koz -v Foo-Bar-0.01-*.koz
    PERL_MM_OPT=INSTALL_BASE=$HOME/perl5 koz -i Foo-Bar-0.01-*.koz
    PERL_MM_OPT=INSTALL_BASE=$HOME/perl5 koz -u Foo-Bar-0.01-*.koz

=head1 DESCRIPTION

A distribution archive is a zip file of a distribution's F<blib> folder
(what C<make> builds before C<make install>) with a F<META.yml> and a
F<MANIFEST>, named F<NAME-VERSION-ARCHNAME-PERLVERSION.koz>.  It can be
installed without building anything, loaded directly by the archive
runtime (C<koz -Aarchive.koz script.pl>, or C<use KOZ 'archive'>), and
signed with L<Module::Signature>.

All five functions are exported.  Each says on standard output what it
did, returns a true value on success and a false one on failure, and dies
with a message that names the problem when it cannot go on (no such
archive, no zip archive, a failed download, a member name that would land
outside the folder it is unpacked into).

=head2 Naming the archive

L</install_koz>, L</uninstall_koz>, L</sign_koz> and L</verify_koz> take

=over

=item no argument

the first F<*.koz> file of the current folder;

=item one argument

the archive: a path, or a URL (C<http://>, C<https://>, or
C<cpan://AUTHOR/FILE>, which names FILE in AUTHOR's folder of CPAN; the host
is C<$ENV{KOZ_CPAN_MIRROR}>, by default https://www.cpan.org/);

=item named options

C<< dist => ARCHIVE >> and the options of each function.

=back

A name without an extension gets C<-ARCHNAME-PERLVERSION.koz> appended (or
C<-SUFFIX> with the C<suffix> option).  An archive named by URL is
downloaded first, into C<$ENV{KOZ_TEMP}> or F<koz> under the temporary
folder; the folder must belong to the user and be closed to others.

=head1 FUNCTIONS

=head2 blib_to_koz

    my $archive = blib_to_koz();
    my $archive = blib_to_koz($path);
    my $archive = blib_to_koz(path => $path, dist => $where,
                              name => 'Foo-Bar', version => '0.01',
                              suffix => 'any.koz');

Builds the archive from the F<blib> folder of the distribution in C<path>
(default: the current folder).  Without a F<blib> folder it builds one
first: with F<Build>, F<Makefile>, F<Build.PL> or F<Makefile.PL>, in that
order of preference.  The name and version come from the options, from the
distribution's F<META.yml>, or from the F<Makefile>.  The archive is left
in the current folder (the folder C<blib_to_koz> was called from), or at
C<dist> (a path, or a folder to put it in).  Prints where it is and returns
its name.

=head2 install_koz

    install_koz($archive);
    install_koz(dist => $archive, install_base => $dir);
    install_koz(dist => $archive, lib => $dir, script => $bindir);

Installs the archive's modules, scripts and manual pages with
L<ExtUtils::Install>, and writes a packing list for L</uninstall_koz>.
Scripts get the interpreter line of the perl that installs them and mode
0555.  The module's name comes from the C<name> option or the archive's
F<META.yml>.

Where: into the interpreter's site folders (C<installsitelib>,
C<installsitebin> and so on of L<Config>), or below an install base: the
C<install_base> option, or else C<INSTALL_BASE=DIR> in
C<$ENV{PERL_MM_OPT}> (as L<local::lib> sets it), with modules in
F<DIR/lib/perl5> and scripts in F<DIR/bin>.  The options C<lib>, C<arch>,
C<bin>, C<script>, C<man1> and C<man3> set single targets.

An archive that carries a F<SIGNATURE> is verified first, and refused when
the signature does not match its files or cannot be checked.  An archive
named by URL is installed only when it carries a signature and the
signature verifies.  Prints what it installed and where.

=head2 uninstall_koz

    uninstall_koz($archive);
    uninstall_koz(dist => $archive, install_base => $dir);

Removes what L</install_koz> installed from the same archive into the same
place (the same options and C<PERL_MM_OPT> decide where), as its packing
list names it, and then the folders that this leaves empty, up to the
install base or the install targets.  Returns false, with a warning, when
there is no packing list.

=head2 sign_koz

    sign_koz($archive);
    sign_koz(dist => $archive, overwrite => 1, skip => 0);

Signs the archive with L<Module::Signature> 0.25 or later and the user's
default GnuPG key: a F<SIGNATURE> member is added (or replaced) and listed
in the F<MANIFEST>.  The archive is replaced only when signing succeeded.
No key server is asked about anything.

=head2 verify_koz

    verify_koz($archive) or die "not verified\n";

Checks the archive's F<SIGNATURE> against its files, with the keys in the
user's keyring (no key server is asked).  Every member must be listed in
the F<MANIFEST>.  Prints that the signature is good, or warns with what is
wrong (no signature, files changed after signing, an unknown key), and
returns true only for a good signature.

=head2 mirror_verified

    use KOZ::Dist 'mirror_verified';
    my $path = mirror_verified('https://example.org/Foo-Bar.koz');

Not exported by default.  Downloads the archive into the folder named by
C<$ENV{KOZ_CACHE}> (F<_koz> when unset, else F<koz> under the temporary
folder), by modification time when it was downloaded before, and returns
the local path when its signature verifies; otherwise it removes the
download and returns nothing.  The archive runtime uses it for archives
named by URL.

=head1 SEE ALSO

L<KOZ>, L<koz(1)>, L<Module::Signature>, L<ExtUtils::Install>

=cut
