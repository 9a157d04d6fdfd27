#!/usr/bin/perl
# kozpack: packs a Perl program into one executable that runs where no Perl
# is installed.  It runs on the build machine, in its perl, because the
# modules it looks for are that perl's.

use strict;
use warnings;

BEGIN {
    # The build's copy of this program is told where the source tree and
    # the loader are; run from the source tree it finds them itself.
    require FindBin;
    $KOZ::Pack::Source = "$FindBin::RealBin/.." unless defined $KOZ::Pack::Source;
    $KOZ::Pack::Loader = "$KOZ::Pack::Source/build/koz" unless defined $KOZ::Pack::Loader;
}
use lib "$KOZ::Pack::Source/lib";

use Config ();
use Cwd ();
use File::Basename ();
use File::Find ();
use File::Spec ();
use File::Temp ();
use Getopt::Long ();
use POSIX ();
use Time::HiRes ();
use KOZ::Pack::Archive ();
use KOZ::Pack::Cleanup ();
use KOZ::Pack::Scan ();

our $VERSION = '0.85';

my $started = Time::HiRes::time();
my $me = 'kozpack';

sub fail { progress(); die "$me: $_[0]\n" }

# On a terminal, what kozpack is doing, on one line that each step
# rewrites (at most ten times a second); nothing when standard error is
# not a terminal or with -q.  Without a text the line is cleared.
my ($show_progress, $progress_shown, $progress_at) = (0, 0, 0);
sub progress {
    my ($text) = @_;
    return unless $show_progress;
    if (!defined $text) {
        print STDERR "\r\e[K" if $progress_shown;
        $progress_shown = 0;
        return;
    }
    my $now = Time::HiRes::time();
    return if $progress_shown and $now - $progress_at < 0.1 and $text =~ /^scanning/;
    $progress_at = $now;
    $text = substr($text, 0, 76) . '...' if length $text > 79;
    print STDERR "\r\e[K$me: $text";
    $progress_shown = 1;
}

# Work folders and the partial output go with kozpack when it is stopped.
KOZ::Pack::Cleanup::install();

@ARGV = options_from_files(@ARGV);

my %opt = (M => [], I => [], a => [], without => []);
# The words that are not options, in order, up to a "--"; what follows
# "--" Getopt::Long leaves in @ARGV.
my @words;
Getopt::Long::Configure(qw(no_ignore_case bundling no_auto_abbrev permute));
Getopt::Long::GetOptions(
    'o=s'     => \$opt{o},
    'M=s'     => $opt{M},
    'without=s' => $opt{without},
    'I=s'     => $opt{I},
    'a=s'     => $opt{a},
    'x'       => \$opt{x},
    'clean'   => \$opt{clean},
    'q'       => \$opt{q},
    'v'       => \$opt{v},
    'help|h'  => \$opt{help},
    'version' => \$opt{version},
    '<>'      => sub { push @words, "$_[0]" },
) or usage(2);
usage(0) if $opt{help};
$show_progress = !$opt{q} && -t STDERR;
if ($opt{version}) {
    print "kozpack $VERSION\n";
    exit 0;
}
# The program is the first word, or the first argument after "--" (so
# that a program whose name begins with "-" can be named); the run's
# arguments of -x follow it, after a "--" of their own where the program
# came after one.
my ($script, @run_args);
if (@words) {
    ($script, @run_args) = (@words, @ARGV);
}
else {
    $script = shift @ARGV;
    shift @ARGV if @ARGV and $ARGV[0] eq '--';
    @run_args = @ARGV;
}
usage(2, 'no program given') unless defined $script;
usage(2, "unexpected arguments after the program: @run_args (the arguments of -x follow --)")
    if @run_args and !$opt{x};

my $ok = eval { main(); 1 };
unless ($ok) {
    my $error = $@;
    progress();
    $error = "$me: $error" unless $error =~ /^\Q$me\E: /;
    print STDERR $error;
    exit 1;
}
exit 0;

# @FILE stands for the options in FILE, one a line: the option, then after
# the first spaces its value, the rest of the line as it stands ("-M
# Foo::Bar", "-a data/table.txt=table.txt", "-o myprog", the program).
# Empty lines and lines that begin with # are skipped.  Up to a "--": what
# follows it is the program and its arguments.
sub options_from_files {
    my @args;
    while (@_) {
        my $arg = shift;
        if ($arg eq '--') {
            push @args, $arg, @_;
            last;
        }
        unless ($arg =~ /^\@(.+)/s) {
            push @args, $arg;
            next;
        }
        my $file = $1;
        open(my $fh, '<', $file) or usage(2, "$arg: cannot read $file: $!");
        while (my $line = <$fh>) {
            $line =~ s/^\s+|\s+\z//g;
            next if $line eq '' or $line =~ /^#/;
            push @args, split /\s+/, $line, 2;
        }
    }
    return @args;
}

sub usage {
    my ($status, $message) = @_;
    require Pod::Usage;
    Pod::Usage::pod2usage(
        -exitval => $status,
        -verbose => $status ? 0 : 1,
        (defined $message ? (-message => "$me: $message") : ()),
    );
}

sub main {
    # --- Checks before anything is written --------------------------------
    fail("$script: no such file") unless -e $script;
    fail("$script is a directory, not a program") if -d $script;
    fail("$script cannot be read") unless -r $script;
    my $text = KOZ::Pack::Scan::slurp($script);
    my ($main_text, $warnings) = KOZ::Pack::Archive::main_script($text, $script);
    my $taint = KOZ::Pack::Archive::taint_switch($text);

    my $script_name = File::Basename::basename($script);

    (my $default = $script_name) =~ s/\.pl\z//;
    my $out = defined $opt{o} ? $opt{o} : $default;
    fail('-o needs a file name') unless length $out;
    fail("the output $out is a directory") if -d $out;

    my @data = map { data_spec($_) } @{ $opt{a} };
    my %member_seen;
    for my $d (@data) {
        fail("-a $d->{spec}: $d->{name} is already the name of another -a")
            if $member_seen{ $d->{name} }++;
    }
    # The main script and META.yml are members too.
    my $data_files = 0;
    $data_files += @{ $_->{files} } for @data;
    check_member_count(2 + $data_files);
    check_output($out, $script, $KOZ::Pack::Loader, map { $_->{path} } @data);
    # Before the program is compiled: that runs its code and may take long.
    # access() and not -w: it also knows read-only file systems, and
    # what root may not write.
    my $out_dir = File::Basename::dirname(File::Spec->rel2abs($out));
    fail("cannot write into $out_dir: no such directory") unless -d $out_dir;
    POSIX::access($out_dir, POSIX::W_OK() | POSIX::X_OK()) or fail("cannot write into $out_dir: $!");
    KOZ::Pack::Cleanup::remove_leftovers(File::Spec->tmpdir, $out_dir);

    my $loader = $KOZ::Pack::Loader;
    fail("the loader $loader is missing; build it with make") unless -x $loader;
    my %carried = map { $_ => 1 } KOZ::Pack::Archive::loader_records($loader);

    my $scan = KOZ::Pack::Scan->new(
        inc     => [ map { File::Spec->rel2abs($_) } @{ $opt{I} } ],
        carried => \%carried,
        tracer  => "$KOZ::Pack::Source/lib/KOZ/Pack/Trace.pm",
        without => $opt{without},
    );
    for my $dir (@{ $opt{I} }) {
        fail("-I $dir: no such directory") unless -d $dir;
    }
    # -M Name::* stands for every installed module right below Name.
    my @named;
    for my $module (@{ $opt{M} }) {
        if (my ($space) = $module =~ /^(\w+(?:::\w+)*)::\*\z/) {
            my @under = $scan->installed_under($space);
            (my $dir = $space) =~ s{::}{/}g;
            fail("-M $module: no module is installed below $space (looked in $dir/ of " . join(' ', $scan->search) . ')')
                unless @under;
            push @named, @under;
            next;
        }
        fail("-M $module: not a module name") unless $module =~ /^\w+(?:::\w+)*\z/;
        my $file = KOZ::Pack::Scan::module_file($module);
        fail("-M $module: no such module is installed (looked for $file in " . join(' ', $scan->search) . ')')
            unless $scan->locate($file);
        push @named, $module;
    }
    $opt{M} = \@named;

    my %named_with_M = map { $_ => 1 } @{ $opt{M} };
    for my $module (@{ $opt{without} }) {
        fail("--without $module: not a module name") unless $module =~ /^\w+(?:::\w+)*\z/;
        fail("--without $module: also named with -M") if $named_with_M{$module};
        my $file = KOZ::Pack::Scan::module_file($module);
        fail("--without $module: no such module is installed (looked for $file in " . join(' ', $scan->search) . ')')
            unless $scan->locate($file);
        fail("--without $module: the packed program's runtime needs it")
            if $carried{$file};
    }

    # The compile check is also the compile-time trace.
    progress("compiling $script");
    my ($status, $errors) = $scan->trace($script, modules => $opt{M}, taint => $taint);
    if ($status) {
        $errors =~ s/\s+\z//;
        fail("$script does not compile:\n$errors");
    }
    progress();
    print STDERR "$me: warning: $_\n" for @$warnings;
    my %left_out = $scan->left_out;
    for my $module (sort grep { $left_out{$_} eq 'loaded by compiling' } keys %left_out) {
        print STDERR "$me: warning: --without $module: compiling $script loads it;"
                   . " the packed program fails where it needs it\n";
    }

    # --- Discovery ----------------------------------------------------------
    $scan->scan_program($script);
    $scan->add_module($_, 'named with -M') for @{ $opt{M} };
    # What the runtime itself loads on the way to the program.
    for my $module (qw(KOZ KOZ::Heavy)) {
        my $file = KOZ::Pack::Scan::module_file($module);
        $scan->scan_runtime("$KOZ::Pack::Source/lib/$file", $file);
    }
    if ($opt{x}) {
        progress();
        print STDERR "$me: running $script @run_args\n" unless $opt{q};
        my ($run_status) = $scan->trace($script, run => 1, modules => $opt{M}, args => \@run_args,
                                     taint => $taint);
        print STDERR "$me: warning: the run of $script ended with status " . ($run_status >> 8)
                   . ($run_status & 127 ? ' (signal ' . ($run_status & 127) . ')' : '')
                   . "; what it loaded is packed all the same\n"
            if $run_status and !$opt{q};
    }
    $scan->resolve(sub { progress("scanning: $_[0] files, $_[1] to go") });
    $scan->save_cache;
    warn_unknown_loads($scan, $script);
    my %missing = $scan->missing_shlibs;
    for my $soname (sort keys %missing) {
        fail("$missing{$soname} needs the shared library $soname, which is not installed here");
    }

    # --- The archive --------------------------------------------------------
    my %files = $scan->files;
    my %shlibs = $scan->shlibs;
    my @members = (
        [ 'script/main.pl', $main_text, 0644 ],
        [ 'META.yml', KOZ::Pack::Archive::meta_yml(name => $default, clean => $opt{clean},
                                                          libc => $scan->libc_way) ],
    );
    my %source = ('script/main.pl' => $script);
    my $perldiag;
    for my $name (sort keys %files) {
        my $content = \$files{$name};
        if ($name eq 'diagnostics.pm') {
            my $text = KOZ::Pack::Scan::slurp($files{$name});
            if (KOZ::Pack::Archive::reads_perldiag($text)) {
                $content = KOZ::Pack::Archive::patch_perldiag($text);
                $perldiag = 1;
            }
        }
        push @members, [ "lib/$name", $content, $name =~ /\.so\z/ ? 0755 : 0644 ];
        $source{"lib/$name"} = $files{$name};
    }
    if (KOZ::Pack::Archive::reads_perldiag($main_text)) {
        $members[0][1] = KOZ::Pack::Archive::patch_perldiag($main_text);
        $perldiag = 1;
    }
    if ($perldiag) {
        my $pod = "$Config::Config{privlibexp}/pod/perldiag.pod";
        fail("the program uses diagnostics, whose text $pod is not installed here") unless -f $pod;
        push @members, [ $KOZ::Pack::Archive::DIAG_MEMBER, \$pod, 0644 ];
        $source{$KOZ::Pack::Archive::DIAG_MEMBER} = $pod;
    }
    for my $soname (sort keys %shlibs) {
        push @members, [ "shlib/$soname", \$shlibs{$soname}, 0755 ];
        $source{"shlib/$soname"} = $shlibs{$soname};
    }
    for my $d (@data) {
        for my $file (@{ $d->{files} }) {
            my ($name, $path) = @$file;
            push @members, [ $name, \$path, 0644 ];
            $source{$name} = $path;
        }
    }

    check_member_count(scalar @members);

    # --- The executable, whole or not at all --------------------------------
    my $work = File::Temp::tempdir(KOZ::Pack::Cleanup::template('kozpack'), TMPDIR => 1, CLEANUP => 1);
    progress("writing $out: " . scalar(@members) . ' archive members');
    KOZ::Pack::Archive::write_zip("$work/program.koz", @members);
    my $partial = File::Temp->new(DIR => $out_dir, TEMPLATE => KOZ::Pack::Cleanup::template('.kozpack'),
                                  UNLINK => 1);
    KOZ::Pack::Cleanup::remove_file($partial->filename);
    KOZ::Pack::Archive::run_output_mode($loader, "$work/program.koz", $partial->filename);
    chmod 0755, $partial->filename;
    rename $partial->filename, $out or fail("cannot rename the finished program to $out: $!");
    KOZ::Pack::Cleanup::keep_file($partial->filename);
    $partial->unlink_on_destroy(0);

    progress();

    # --- Report -------------------------------------------------------------
    if ($opt{v}) {
        printf "  %-50s carried by the loader\n", $_ for sort keys %carried;
        for my $m (sort { $a->[0] cmp $b->[0] } @members) {
            my $name = $m->[0];
            my $from = $source{$name};
            my $why = $name =~ m{^lib/(.*)} ? $scan->why($1) : undef;
            printf "  %-50s %s\n", $name,
                join ' ', grep { defined } ($from, defined $why ? "($why)" : undef,
                                            !defined $from ? '(made by kozpack)' : undef);
        }
        my %machine_shlibs = $scan->machine_shlibs;
        printf "  %-50s not carried: %s\n", "shlib $_", $machine_shlibs{$_} for sort keys %machine_shlibs;
        # Features the program has only where a module is installed.
        my %optional = $scan->optional;
        my %left = $scan->left_out;
        for my $module (sort keys %optional) {
            my ($by, $packed) = @{ $optional{$module} };
            printf "  optional %-41s %s (for %s)\n", $module,
                $packed ? 'packed' : $left{$module} ? 'left out with --without' : 'missing: not installed here', $by;
        }
        printf "  %-50s left out with --without (%s)\n", $_, $left{$_}
            for sort grep { !$optional{$_} } keys %left;
    }
    unless ($opt{q}) {
        my @archived = grep { m{^lib/.*\.p[ml]\z} } map { $_->[0] } @members;
        my $modules = @archived + grep { /\.p[ml]\z/ } keys %carried;
        my $extensions = (grep { m{^lib/.*\.so\z} } map { $_->[0] } @members)
                       + (grep { /\.so\z/ } keys %carried);
        my $libraries = keys %shlibs;
        printf "%s: wrote %s: %d modules, %d extension librar%s, %d shared librar%s, %.1f MB, in %.1f s; %s\n",
            $me, $out, $modules, $extensions, $extensions == 1 ? 'y' : 'ies',
            $libraries, $libraries == 1 ? 'y' : 'ies', (-s $out) / 1e6, Time::HiRes::time() - $started,
            libc_way_text($scan);
    }
}

# Where the program runs, for the summary line: on its own C library
# anywhere, or on the machine's, which its desktop libraries link to.
sub libc_way_text {
    my ($scan) = @_;
    return 'runs on any x86-64 Linux (carries its C library)' if $scan->libc_way eq 'carried';
    my @reasons = $scan->libc_reasons;
    my $version = $Config::Config{gnulibc_version} || 'this machine\'s';
    return "runs on the machine's C library, $version or newer (it loads "
         . join(', ', @reasons[0 .. ($#reasons < 2 ? $#reasons : 2)]) . ($#reasons > 2 ? ', ...' : '')
         . ')';
}

# Loads by a name that only the run computes, and that neither the scan
# nor the table of run-time loads resolved: all of them at once, so that
# one more pack names every module a run may miss.
sub warn_unknown_loads {
    my ($scan, $script) = @_;
    my @unknown = $scan->unknown_loads or return;
    progress();
    my $count = @unknown;
    print STDERR "$me: warning: $count load" . ($count == 1 ? '' : 's')
               . " by a name computed at run time, which kozpack cannot know;"
               . " name what the program needs there with -M (-M 'Name::*' for a whole folder):\n";
    for my $load (@unknown) {
        my ($path, $line, $code) = @$load;
        $code = substr($code, 0, 60) . '...' if length $code > 63;
        print STDERR "  $path line $line: $code\n";
    }
}

# -a PATH[=NAME]: a file or a folder, under NAME (by default the last part
# of PATH) in the program's archive.
sub data_spec {
    my ($spec) = @_;
    my ($path, $name) = $spec =~ /^(.*?)(?:=(.*))?\z/s;
    fail("-a $spec: no such file or folder $path") unless length $path and -e $path;
    $path =~ s{(?<=.)/+\z}{};
    $name = File::Basename::basename($path) unless defined $name;
    $name =~ s{^\./+}{};
    $name =~ s{/+\z}{};
    fail("-a $spec: the name must be a relative path without ..")
        if $name eq '' or $name =~ m{^/} or grep { $_ eq '..' or $_ eq '.' } split m{/+}, $name;
    fail("-a $spec: $name is a name the packed program uses itself (lib/, shlib/, script/, META.yml)")
        if KOZ::Pack::Archive::reserved_name($name);

    my @files;
    if (-d $path) {
        File::Find::find({ no_chdir => 1, wanted => sub {
            return unless -f $_;
            push @files, [ $name . '/' . File::Spec->abs2rel($_, $path), $_ ];
        } }, $path);
        fail("-a $spec: the folder $path holds no files") unless @files;
    }
    elsif (-f $path) {
        @files = ([ $name, $path ]);
    }
    else {
        fail("-a $spec: $path is neither a file nor a folder");
    }
    return { spec => $spec, path => $path, name => $name, files => \@files };
}

# A packed program's archive is a plain zip archive, whose directory
# counts its members in 16 bits: one with more would be a ZIP64 archive,
# which the packed program cannot read.
sub check_member_count {
    my ($count) = @_;
    return if $count <= $KOZ::Pack::Archive::MAX_MEMBERS;
    fail(sprintf 'the program would have %d archive members, more than the %d a packed program can hold'
         . ' (each file of an -a folder is one)', $count, $KOZ::Pack::Archive::MAX_MEMBERS);
}

# The output must not be one of the inputs, nor lie inside a data folder.
sub check_output {
    my ($out, @inputs) = @_;
    my @out_id = (stat $out)[0, 1];
    my $out_abs = File::Spec->rel2abs($out);
    my $out_real = Cwd::realpath(File::Basename::dirname($out_abs));
    $out_real = defined $out_real ? "$out_real/" . File::Basename::basename($out_abs) : $out_abs;
    for my $input (@inputs) {
        next unless -e $input;
        my @id = (stat $input)[0, 1];
        my $real = Cwd::realpath($input) // '';
        fail("the output $out is the input $input; choose another name with -o")
            if (@out_id and $out_id[0] == $id[0] and $out_id[1] == $id[1]) or $real eq $out_real;
        fail("the output $out lies inside the data folder $input; choose another name with -o")
            if -d $input and index($out_real, "$real/") == 0;
    }
}

__END__

=head1 NAME

kozpack - pack a Perl program into one executable that runs without Perl

=head1 SYNOPSIS

    kozpack [options] SCRIPT
    kozpack -x [options] SCRIPT [-- ARGS...]
    kozpack [options] -- -SCRIPT-WITH-A-DASH [-- ARGS...]
    kozpack @FILE [options] [SCRIPT]

=head1 OPTIONS

=over 4

=item B<-o> FILE

The executable to write; by default the script's file name without
".pl", in the current folder.

=item B<-M> MODULE

Also pack MODULE and whatever it loads, for modules that nothing names
where kozpack can see it.  C<-M 'Name::*'> packs every installed module
right below Name (a folder of plug-ins).

=item B<--without> MODULE

Leave MODULE (and its extension library) out, even where the program
names it: for an optional feature that the packed program should do
without.  A module that compiling the program loads is left out with a
warning; the packed program then fails where it needs it.

=item B<-I> DIR

Look for modules in DIR first, as perl's own B<-I> does.

=item B<-a> PATH[=NAME]

Add a data file or a folder under NAME (by default the last part of
PATH) to the program's archive, where the program reads it with
C<KOZ::read_file(NAME)> (or as a file, C<KOZ::data_file(NAME)>).  The
program may say C<use KOZ ();>; L<KOZ> shows how a program reads a data
file both under perl during development and packed.

=item B<-x>

Also run the program once while packing, with the ARGS given after
B<-->, and pack what it loaded.  This runs the program, with all that
it does, on the machine where it is packed.

=item B<--clean>

The program removes its private folder after every run instead of
keeping it for the next start.

=item B<-q>

Print nothing but errors.  Without B<-q>, on a terminal, kozpack shows
its steps (compiling, scanning, writing) on one line that each step
rewrites.

=item B<-v>

List every member of the executable, where it came from and why it is
there; then each shared library that is needed but left to the machine,
and why; then each optional module (one that the program or a module it
brings loads only if it is installed): packed, left out with
B<--without>, or missing because it is not installed here.

=item B<@>FILE

The options in FILE, one a line: the option, then after the first spaces
its value, the rest of the line as it stands (C<-M Foo::Bar>,
C<-a data/table.txt=table.txt>, C<-o myprog>, or the program itself).
Empty lines and lines that begin with C<#> are skipped.  A repeatable
build is then a file in the program's repository: C<kozpack @pack.opts>.

=item B<--help>

Print this usage text.

=item B<--version>

Print kozpack's version.

=back

=head1 DESCRIPTION

B<kozpack> turns a Perl program that uses installed modules into one
executable file.  That file carries a Perl runtime, the program, every
module it needs, their extension libraries and the shared libraries
those link to, so that it runs on a Linux machine that has no Perl
installed:

    kozpack -o myprog myprog.pl
    ./myprog args

It finds what the program needs without being told: it compiles the
program and notes every file that compiling loaded, each module from the
file that its name resolves to (a name that a module enters for a class
it declares, as L<Exception::Class> does, is no file of its own); it
scans the program and every module that goes in, however it came, for
the modules they name, until nothing new turns up; each module brings the
rest of its distribution (its Debian package or its F<.packlist>; in the
interpreter's own library, the modules below its name), so that plug-ins
and tables loaded at run time by computed names come along; with
B<-x> it runs the program once and adds what the run loaded.

Some modules are loaded by a name that only the run computes.  Those that
Perl's own library and well-known modules load that way (the formatter a
test harness is given, L<Pod::Usage>'s formatter for B<--help>, a logging
adapter, a JSON backend), and those that perl loads by itself for a
feature asked for in the code (F<attributes.pm> for an attribute, L<Errno>
for C<%!>, L<IO::File> for a method called on a file handle), come from a
table kept as data in L<KOZ::Pack::Hooks>.  A computed name with a constant
head (C<"TAP::Formatter::$kind">, also through a variable given such a
value) brings every installed module below that head.  Every other load of
a computed name in the program or in a module outside perl's own library
is listed, at once, in one warning with its file and line: name what the
program needs there with B<-M>.

A program that uses L<diagnostics> (C<use diagnostics>, or B<splain>)
carries Perl's text of its messages, F<perldiag.pod>, and reads it from
there.

A module that the code loads only if it is there (C<eval { require X }>,
C<eval "use X; 1">, C<require X if ...>, L<Module::Runtime> or
L<Module::Load> with a constant name) is packed when it is installed
here, as the program would find it under perl; B<--without> leaves one
out.  So is a module named in a string of the program or of a module
outside perl's own library, when the string is exactly the name of an
installed module with a C<::> in it (C<'My::Plugin::Foo'>), and the
driver of a DBI data source named in a string (C<"dbi:SQLite:..."> brings
L<DBD::SQLite>).

Packing compiles the program, as C<perl -c> does: that runs its C<BEGIN>
and C<CHECK> blocks and the code of every module it uses, on the machine
where it is packed.  Pack only programs you would run.  With B<-x> the
program runs as a whole.

Before anything is compiled it checks that the output is neither one of
the inputs nor a folder, that its folder exists and can be written, and
that every module named with B<-M> or B<--without> is installed; then
that the program compiles.  The executable appears whole or not at all,
and packing the same inputs twice gives the same bytes.  One line sums up
what went in.  Interrupted (SIGINT, SIGTERM, SIGHUP), kozpack stops what
it started and leaves no work folder and no partial output behind.
Killed outright (SIGKILL), it takes what it started with it, and the
next kozpack removes the work folders and partial output it left.

Shared libraries of the platform are never carried: X11, xcb, Wayland
and GL, GLib, GObject and GIO, GTK and its drawing stack (cairo, pango,
harfbuzz, fontconfig, freetype, gdk-pixbuf, atk), ImageMagick, sound,
D-Bus and udev.  The packed program finds them on the machine where it
runs, as desktop programs do; so does every library that one of them
loads, which therefore is not carried either: the machine's own library
would load it too, and two copies of one library would meet in one
process.

=head2 Which C library the program runs on

A packed program carries the GNU C library it was built with (its
dynamic loader, F<libc.so.6>, F<libm>, F<libcrypt>, F<libz> and the rest
of the family) and runs on it, so that it needs nothing of the machine
but a Linux kernel (3.2 or newer): it runs on older distributions, on
others, and where no C library is installed.  Such a program also
carries, when its extension libraries need them, libstdc++, libgcc_s and
any other library of the C library's family.

A program that needs one of the platform's libraries above cannot: those
come from the machine and link to the machine's C library.  It runs on
the machine's C library with the machine's libstdc++, libgcc_s and zlib,
and needs the GNU C library of the machine that packed it or a newer
one; on an older machine it stops before anything else with one line:

    vistrel: needs the GNU C library 2.36 or newer; this machine has 2.31

The summary line ends with the way kozpack chose (C<runs on any x86-64
Linux (carries its C library)>, or C<runs on the machine's C library,
2.36 or newer (it loads libMagickCore-6.Q16.so.6, libcairo.so.2, ...)>), and C<koz --list PROGRAM>
shows it on its C<libc> line.

On its carried C library the program reads the machine's locales and
character-set conversion modules (those of other versions of the GNU C
library load), and C</etc/passwd>, C</etc/group> and C</etc/hosts>
through the look-ups built into the C library; other name services that
the machine's F<nsswitch.conf> names (LDAP, SSSD, systemd) are used where
the machine's plug-in loads into the carried C library (a plug-in built
for an older one does; one that needs a newer one is skipped, and the
look-up goes on with the next service).  Where the locale that C<LANG>
or C<LC_ALL> names cannot be set (the machine lacks it, or keeps it in
files the carried library cannot read), the program starts in
C<C.UTF-8>, or C<C> where the machine has no C<C.UTF-8>, without a
warning; C<%ENV> and the program's children still see the variables as
the user set them.  A library that the program loads from the machine by
a name of its own at run time (through an FFI module, say), rather than
one its extension libraries link to, runs on the carried C library too:
one built for a newer C library than the carried one does not load.

A program whose file name begins with "-" is named after B<-->:
C<kozpack -o prog -- -prog.pl>.

=head2 The packed program

A packed program is sealed: it looks for modules only in what it
carries, never in the Perl folders of the machine it runs on, so that a
program that runs on the build machine runs on any other.  A module it
lacks fails with a message that names the module and says how to add
it:

    Can't locate Foo/Bar.pm in @INC (module Foo::Bar is not packed into
    ./myprog; pack the program again with kozpack -M Foo::Bar) at ...

It runs as perl runs a script: the program is the interpreter's main
program, so that C<caller> is empty at its top level (C<main() unless
caller> works), C<__END__> and C<__DATA__> open C<DATA>, the switches on
its C<#!> line take effect, and its messages, exit statuses and string
evals are those perl gives.  C<$0> and C<__FILE__> are the executable's
path, so that a program that runs itself again (C<system($0, ...)>)
starts the executable, and L<FindBin> gives the executable's folder;
L<Pod::Usage> still finds the program's own documentation for B<--help>.
Its data files (B<-a>) are readable with C<KOZ::read_file(NAME)>.  The
processes it starts get the environment it was started with: neither
C<PATH> nor C<LD_LIBRARY_PATH> shows anything of the packed program, and
they run on the machine's own C library.

Modules it carries always win: a folder that the program adds to C<@INC>
at run time (C<use lib>, C<unshift @INC>) serves only modules that were
not packed, so that a folder that exists on the build machine cannot
replace what was packed from it where it runs.

Limits, where a packed program is not the same as C<perl PROGRAM>:
B<-T> and B<-t> on the C<#!> line make the compile check run with taint
checks, as perl needs, but the packed program runs without them (kozpack
warns); C<@INC> holds the loader's hooks in front, not the build
machine's folders; C<$^X> is C<perl>, which names no interpreter on a
machine without Perl; and C<PERL5LIB>, C<PERLLIB> and C<PERL5OPT> are
not read at run time.

=head1 EXIT STATUS

0 when the executable was written; 1 with a message on standard error
otherwise; 2 for a usage error.

=head1 ENVIRONMENT

C<PERL5LIB> is searched as perl searches it.

=head1 SEE ALSO

L<koz(1)>

=cut
