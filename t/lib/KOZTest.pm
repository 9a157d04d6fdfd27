package KOZTest;

# Shared fixtures of the loader tests: the built executables, a private
# scratch directory, running a command with a clean KOZ environment, and
# taking packed executables apart and putting them together.

use strict;
use warnings;
use Exporter 'import';
use Cwd ();
use File::Basename ();
use File::Temp ();
use POSIX ();
use Archive::Zip qw(:ERROR_CODES :CONSTANTS);

our @EXPORT_OK = qw(
    root koz launcher scratch run slurp spew
    make_zip zip_bytes read_payload write_packed pack_app mark_packed
    installed_extension
);

my $root = Cwd::abs_path(File::Basename::dirname(__FILE__) . '/../..');

sub root     { $root }
sub koz      { $ENV{KOZ_TEST_KOZ} || "$root/build/koz" }             # carries its own modules
sub launcher { "$root/build/koz-launcher" }    # the bare launcher

# A directory private to this test file, removed at its end.  Every command
# run through run() gets it as TMPDIR, so the per-user directories the
# loader makes stay inside it.
my $scratch;
sub scratch {
    $scratch ||= File::Temp::tempdir('koz-test-XXXXXX', TMPDIR => 1, CLEANUP => 1);
    return $scratch;
}

sub slurp {
    my ($file) = @_;
    open(my $fh, '<', $file) or die "$file: $!";
    binmode $fh;
    local $/;
    my $data = <$fh>;
    return defined $data ? $data : '';
}

sub spew {
    my ($file, $data, $mode) = @_;
    open(my $fh, '>', $file) or die "$file: $!";
    binmode $fh;
    print $fh $data;
    close $fh or die "$file: $!";
    chmod $mode, $file if defined $mode;
    return $file;
}

# Runs COMMAND (an array reference) and returns { status, signal, out, err }.
# Options: env (added to a copy of the environment without KOZ_ variables),
# argv0 (the program name the command sees), dir (working directory),
# stdin (text).
sub run {
    my ($command, %opt) = @_;
    my $io = File::Temp::tempdir(CLEANUP => 1);
    spew("$io/in", defined $opt{stdin} ? $opt{stdin} : '');
    my $pid = fork;
    die "fork: $!" unless defined $pid;
    if (!$pid) {
        open(STDIN, '<', "$io/in");
        open(STDOUT, '>', "$io/out");
        open(STDERR, '>', "$io/err");
        chdir $opt{dir} or POSIX::_exit(126) if defined $opt{dir};
        delete $ENV{$_} for grep { /^(?:KOZ_|PERL5LIB\z|PERLLIB\z|PERL5OPT\z)/ } keys %ENV;
        $ENV{TMPDIR} = scratch();
        my $env = $opt{env} || {};
        for my $name (keys %$env) {
            if (defined $env->{$name}) { $ENV{$name} = $env->{$name} }
            else { delete $ENV{$name} }
        }
        my @argv = @$command;
        $argv[0] = $opt{argv0} if defined $opt{argv0};
        { no warnings 'exec'; exec { $command->[0] } @argv; }
        POSIX::_exit(127);
    }
    waitpid($pid, 0);
    my $wait = $?;
    return {
        status => $wait >> 8,
        signal => $wait & 127,
        out    => slurp("$io/out"),
        err    => slurp("$io/err"),
    };
}

# An extension module as the installed Perl has it: its module file and its
# shared library, as NAME => CONTENT pairs named as under a library folder,
# each name after PREFIX ("lib/" for an archive's members).
sub installed_extension {
    my ($module, $prefix) = @_;
    $prefix = '' unless defined $prefix;
    (my $pm = "$module.pm") =~ s{::}{/}g;
    require $pm;
    (my $auto = $module) =~ s{::}{/}g;
    my ($base) = $module =~ /(\w+)\z/;
    my ($so) = grep { -f } map { "$_/auto/$auto/$base.so" } @INC;
    return ("$prefix$pm" => slurp($INC{$pm}), "${prefix}auto/$auto/$base.so" => slurp($so));
}

# An Archive::Zip object holding NAME => CONTENT pairs (deflated), in the
# order given.
sub make_zip {
    my @pairs = @_;
    my $zip = Archive::Zip->new;
    while (my ($name, $content) = splice @pairs, 0, 2) {
        my $member = $zip->addString($content, $name);
        $member->desiredCompressionMethod(COMPRESSION_DEFLATED);
        $member->setLastModFileDateTimeFromUnix(1_700_000_000);
    }
    return $zip;
}

sub zip_bytes {
    my ($zip) = @_;
    open(my $fh, '>', \my $bytes) or die;
    $zip->writeToFileHandle($fh, 0) == AZ_OK or die 'cannot write zip';
    close $fh;
    return $bytes;
}

# Takes a packed executable apart: { loader, records => [[name, content]],
# archive => bytes or undef }.  Trusts its input: tests feed it good files.
sub read_payload {
    my ($file) = @_;
    my $data = slurp($file);
    return { loader => $data, records => [], archive => undef }
        unless substr($data, -8) eq "\nKOZ.pm\n";
    my $n = unpack 'N', substr($data, -12, 4);
    my $pos = length($data) - 12 - $n;
    my %payload = (loader => substr($data, 0, $pos), records => []);
    while (substr($data, $pos, 4) eq 'FILE') {
        my $name_len = unpack 'N', substr($data, $pos + 4, 4);
        my $name = substr($data, $pos + 8, $name_len);
        my $content_len = unpack 'N', substr($data, $pos + 8 + $name_len, 4);
        my $content = substr($data, $pos + 12 + $name_len, $content_len);
        push @{ $payload{records} }, [ $name, $content ];
        $pos += 12 + $name_len + $content_len;
    }
    $payload{archive} = substr($data, $pos, length($data) - 12 - $pos)
        if substr($data, $pos, 4) eq "PK\003\004";
    return \%payload;
}

# Writes a packed executable: the loader, FILE records ([name, content];
# a name is used as given), then an archive (an Archive::Zip object written
# at the current offset, or raw bytes as given), then N and the magic.  A
# loader marked as packed gets the mark of the records written (unless
# keep_mark is given), as output mode would have made it.
sub write_packed {
    my ($out, %part) = @_;
    my @heads = map { 'FILE' . pack('N', length $_->[0]) . $_->[0] . pack('N', length $_->[1]) }
                @{ $part{records} || [] };
    my $loader = $part{loader};
    if (!$part{keep_mark} and my ($mode) = packed_mode($loader)) {
        $loader = mark_packed($loader, $mode, join '', @heads);
    }
    open(my $fh, '+>', $out) or die "$out: $!";
    binmode $fh;
    print $fh $loader;
    for my $record (@{ $part{records} || [] }) {
        print $fh shift(@heads), $record->[1];
    }
    if (ref $part{archive}) {
        $part{archive}->writeToFileHandle($fh, 1) == AZ_OK or die 'cannot write zip';
    }
    elsif (defined $part{archive}) {
        print $fh $part{archive};
    }
    my $n = defined $part{n} ? $part{n} : tell($fh) - length $loader;
    print $fh pack('N', $n), "\nKOZ.pm\n";
    close $fh or die "$out: $!";
    chmod 0755, $out;
    return $out;
}

# The mark by which a packed program knows that it was packed: how its
# start gets its modules ("all", "site", "archive") and the CRC-32 of the
# heads of its FILE records.  mark_packed sets it in LOADER for MODE and
# HEADS, or clears it when MODE is undefined; packed_mode reads the mode.
my $marker = '__ENV_KOZ_' . 'PACKED__';
sub mark_packed {
    my ($loader, $mode, $heads) = @_;
    my $text = defined $mode
        ? sprintf('KOZ_PACKED=%s:%08x', $mode, Archive::Zip::computeCRC32(defined $heads ? $heads : ''))
        : '';
    $loader =~ s{\Q$marker\E((?:KOZ_PACKED=\S*)? +)}{$marker . $text . (' ' x (length($1) - length $text))}ge;
    return $loader;
}

sub packed_mode {
    my ($loader) = @_;
    return $loader =~ /\Q$marker\EKOZ_PACKED=([a-z]+):/ ? $1 : ();
}

# A packed executable made the way the tests need it: the loader and the
# records of build/koz (plus EXTRA records, with ones named in DROP left
# out), then an archive of MEMBERS.
sub pack_app {
    my ($out, $members, %opt) = @_;
    my $koz = read_payload(koz());
    my %drop = map { $_ => 1 } @{ $opt{drop} || [] };
    my @records = grep { !$drop{ ($_->[0] =~ m{^[0-9a-f]{8}/(.*)}s)[0] // $_->[0] } } @{ $koz->{records} };
    push @records, @{ $opt{extra} || [] };
    return write_packed($out, loader => $koz->{loader}, records => \@records,
                        archive => make_zip(@$members));
}

1;
