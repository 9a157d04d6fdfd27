package KOZ::Pack::Archive;

# Puts a program together as a packed executable: the archive with the
# program, its data files, its modules and shared libraries, a driver that
# runs the program from its own folder, and the loader's output mode to
# put the loader in front.  The same inputs always give the same bytes.

use strict;
use warnings;
use Archive::Zip qw(:ERROR_CODES :CONSTANTS);
use File::Temp ();
use KOZ::Pack::Scan ();

our $VERSION = '0.85';

# Every member gets this time stamp, so that two packs are byte-identical.
my $STAMP = 315_532_800 + 86_400 * 366 * 20;    # early 2000, local-time safe

# Archive folders and files the packed program uses itself.
my %RESERVED = map { $_ => 1 } qw(lib shlib script META.yml);

sub reserved_name { $RESERVED{ (split m{/}, $_[0])[0] } }

# The record paths of the FILE records a loader carries.
sub loader_records {
    my ($file) = @_;
    open(my $fh, '<', $file) or die "cannot read the loader $file: $!\n";
    binmode $fh;
    my $size = -s $fh;
    my $bad = "$file is not a KOZ loader";
    die "$bad\n" unless $size and $size >= 12;
    seek $fh, $size - 12, 0;
    read($fh, my $trailer, 12) == 12 or die "$bad\n";
    return () unless substr($trailer, 4) eq "\nKOZ.pm\n";
    my $n = unpack 'N', $trailer;
    die "$bad: its payload length runs past its start\n" if $n > $size - 12;
    my $pos = $size - 12 - $n;
    my $end = $size - 12;
    my @names;
    while ($pos + 8 <= $end) {
        seek $fh, $pos, 0;
        read($fh, my $head, 8) == 8 or last;
        last unless substr($head, 0, 4) eq 'FILE';
        my $len = unpack 'N', substr($head, 4);
        die "$bad: a record runs past its end\n" if $pos + 12 + $len > $end;
        read($fh, my $name, $len) == $len or die "$bad\n";
        read($fh, my $clen, 4) == 4 or die "$bad\n";
        $clen = unpack 'N', $clen;
        $pos += 12 + $len + $clen;
        die "$bad: a record runs past its end\n" if $pos > $end;
        $name =~ s{^[0-9a-f]{8}/}{};
        push @names, $name;
    }
    return @names;
}

# The shebang switches a packed program can honour, as driver settings.
# Returns (settings, warnings); dies naming a switch it cannot honour.
sub shebang_switches {
    my ($text, $script) = @_;
    my ($line) = $text =~ /\A#![^\n]*?perl\S*[ \t]+([^\n]*)/ or return ({}, []);
    my (%set, @warn);
    for my $word (split ' ', $line) {
        last if $word !~ /^-/ or $word eq '--';
        for my $switch (split //, substr($word, 1)) {
            if    ($switch eq 'w' or $switch eq 'W') { $set{warnings} = 1 }
            elsif ($switch eq 'X')                   { $set{warnings} = 0 }
            elsif ($switch eq 'l')                   { $set{line_ends} = 1 }
            elsif ($switch eq 'T' or $switch eq 't') {
                # Perl compiles such a program only with the same switch.
                $set{taint} = "-$switch";
                push @warn, "$script asks for taint checks (-$switch) on its #! line; a packed program runs without them";
            }
            else {
                die "$script: its #! line asks for the switch -$switch, which a packed program cannot honour;"
                  . " do what it does in the program itself\n";
            }
        }
    }
    return (\%set, \@warn);
}

# Where the program's text ends for perl when it ends with __END__: a
# program run from the driver is not perl's main program, so the driver
# opens DATA there itself.
sub data_offset {
    my ($text) = @_;
    return undef unless $text =~ /^__(END|DATA)__[ \t]*\r?$/mg;
    return undef unless $1 eq 'END';
    my $pos = pos($text);
    $pos++ if substr($text, $pos, 1) eq "\n";
    return $pos;
}

sub driver {
    my (%opt) = @_;
    my $script = _quote($opt{script});
    my $warnings = defined $opt{warnings} ? ($opt{warnings} ? 1 : 0) : 'undef';
    my $line_ends = $opt{line_ends} ? 1 : 0;
    my $data_at = defined $opt{data_at} ? $opt{data_at} : 'undef';
    return <<"EOF";
# Made by kozpack: runs the packed program from its own folder, where its
# data files lie beside it, as perl would run it.
package KOZ::Pack::Run;

# The program runs from inside the boot, several calls deep: the
# temporaries its callers still hold would otherwise live as long as it.
Internals::KOZ::CLEARSTACK() if defined &Internals::KOZ::CLEARSTACK;

my \$script = $script;
my \$dir = "\$ENV{KOZ_TEMP}/inc";
unless (-f "\$dir/\$script") {
    # A cleaning run extracts no folder for the program: its own files
    # are written out for this run alone.
    die "KOZ: \$dir/\$script is missing; remove \$ENV{KOZ_TEMP} and start the program again\\n"
        unless \$ENV{KOZ_CLEAN};
    my \$zip = KOZ::koz_handle(\$ENV{KOZ_PROGNAME})
        or die "KOZ: the archive of \$ENV{KOZ_PROGNAME} is not open\\n";
    require File::Path;
    for my \$member (\$zip->members) {
        my \$name = \$member->fileName;
        next if \$member->isDirectory or \$name =~ m{^(?:lib|shlib|script)/} or \$name eq 'META.yml';
        die qq(KOZ: archive member "\$name" would be written outside \$dir\\n)
            if \$name =~ m{^/} or grep { \$_ eq '..' } split m{/}, \$name;
        (my \$folder = "\$dir/\$name") =~ s{/[^/]*\\z}{};
        File::Path::make_path(\$folder, { mode => 0700 });
        \$member->extractToFileNamed("\$dir/\$name") == 0
            or die "KOZ: cannot write \$dir/\$name\\n";
    }
}

\$0 = "\$dir/\$script";
# Code that cuts \$0 down to its last part finds the program along PATH,
# as it would find an installed script.  Nothing in the folder is
# executable, so no command is ever taken from there.
\$ENV{PATH} = "\$dir:\$ENV{PATH}" if defined \$ENV{PATH} and length \$ENV{PATH};
my \$warnings = $warnings;
\$^W = \$warnings if defined \$warnings;
\$\\ = "\\n" if $line_ends;
my \$data_at = $data_at;
if (defined \$data_at and open(main::DATA, '<', \$0)) {
    binmode main::DATA;
    seek main::DATA, \$data_at, 0;
}

package main;
do \$0;
die \$@ if \$@;
EOF
}

sub meta_yml {
    my (%opt) = @_;
    my $text = "---\nname: " . _yaml($opt{name}) . "\ngenerated_by: kozpack $VERSION\nkoz:\n";
    $text .= "  clean: 1\n" if $opt{clean};
    $text .= "  seal: 1\n";
    return $text;
}

# Writes the archive of MEMBERS ([name, content or \path, mode]) to FILE,
# in name order, with fixed time stamps.
sub write_zip {
    my ($file, @members) = @_;
    my $zip = Archive::Zip->new;
    for my $m (sort { $a->[0] cmp $b->[0] } @members) {
        my ($name, $content, $mode) = @$m;
        $content = KOZ::Pack::Scan::slurp($$content) if ref $content;
        my $member = $zip->addString($content, $name);
        $member->desiredCompressionMethod(COMPRESSION_DEFLATED);
        $member->setLastModFileDateTimeFromUnix($STAMP);
        $member->unixFileAttributes($mode || 0644);
    }
    my $status = $zip->writeToFileNamed($file);
    die "cannot write the archive $file\n" unless $status == AZ_OK;
}

# The loader's output mode: the loader and its own modules in front, the
# archive behind.  Nothing from the caller's environment steers it.
sub run_output_mode {
    my ($loader, $archive, $out) = @_;
    my $pid = fork // die "cannot fork: $!\n";
    if (!$pid) {
        delete $ENV{$_} for grep { /^(?:KOZ_|PERL5LIB\z|PERLLIB\z|PERL5OPT\z)/ } keys %ENV;
        # Packing leaves no private directory of the loader behind.
        $ENV{KOZ_GLOBAL_CLEAN} = 1;
        open(STDOUT, '>', '/dev/null');
        exec { $loader } $loader, '-q', '-B', "-O$out", $archive or CORE::exit(127);
    }
    waitpid $pid, 0;
    die "the loader $loader could not write $out (status " . ($? >> 8) . ")\n" if $?;
}

sub _quote {
    my ($text) = @_;
    $text =~ s/([\\'])/\\$1/g;
    return "'$text'";
}

sub _yaml {
    my ($text) = @_;
    return $text if $text =~ /^[\w.-]+\z/;
    $text =~ s/'/''/g;
    return "'$text'";
}

1;

__END__

=head1 NAME

KOZ::Pack::Archive - put a packed program together, for kozpack

=head1 SYNOPSIS

    my @carried = KOZ::Pack::Archive::loader_records('build/koz');
    KOZ::Pack::Archive::write_zip('app.koz',
        [ 'script/main.pl', KOZ::Pack::Archive::driver(script => 'prog.pl') ],
        [ 'prog.pl', \'prog.pl' ],
        [ 'META.yml', KOZ::Pack::Archive::meta_yml(name => 'prog') ]);
    KOZ::Pack::Archive::run_output_mode('build/koz', 'app.koz', 'prog');

=head1 DESCRIPTION

Used by L<kozpack>.

=head2 loader_records

The record paths of the FILE records that a loader carries.

=head2 shebang_switches

The switches on a program's C<#!> line that the driver honours
(C<-w>, C<-W>, C<-X>, C<-l>), with warnings for taint switches; any
other switch is refused with an error that names it.

=head2 data_offset

The byte offset behind a program's C<__END__> line, or undef.

=head2 driver

The text of F<script/main.pl>: runs the program from the folder the
archive is extracted to, with C<$0> its file there.

=head2 meta_yml

F<META.yml> with the C<koz:> settings C<seal> and, when asked, C<clean>.

=head2 write_zip

Writes an archive whose bytes depend on nothing but its members.

=head2 run_output_mode

Runs the loader's output mode on the archive.

=head2 reserved_name

Whether a member name would land in a folder the packed program uses
itself.

=cut
