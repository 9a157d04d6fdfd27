package KOZ::Pack::Archive;

# Puts a program together as a packed executable: the archive with the
# program as its main script, its data files, its modules and shared
# libraries, and the loader's output mode to put the loader in front.  The
# same inputs always give the same bytes.

use strict;
use warnings;
use Archive::Zip qw(:ERROR_CODES :CONSTANTS);
use File::Temp ();
use KOZ::Pack::Cleanup ();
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

# The program's text as its packed main script.  The interpreter runs it as
# its main program, switches on the #! line included, but a packed program
# runs without taint checks: perl refuses a #! line with -T or -t that its
# command line lacks, so those two leave the line (with a warning).
# Returns (text, warnings).
sub main_script {
    my ($text, $script) = @_;
    my @warn;
    $text =~ s{\A(#![^\n]*?perl\S*[ \t]+)([^\n]*)}{
        my ($head, $rest) = ($1, $2);
        my @words = split /([ \t]+)/, $rest;
        for my $word (@words) {
            last if $word !~ /^-/ or $word eq '--';
            next unless $word =~ /^-[^-]*[Tt]/;
            (my $kept = $word) =~ tr/Tt//d;
            push @warn, "$script asks for taint checks (" . join(q( ), map { "-$_" } $word =~ /([Tt])/g) . ") on its #! line; a packed program runs without them";
            $word = $kept eq '-' ? '' : $kept;
        }
        $head . join('', @words);
    }e;
    return ($text, \@warn);
}

# Whether the program's #! line asks for taint checks: perl compiles such a
# program only with the same switch.
sub taint_switch {
    my ($text) = @_;
    my ($line) = $text =~ /\A#![^\n]*?perl\S*[ \t]+([^\n]*)/ or return undef;
    for my $word (split ' ', $line) {
        last if $word !~ /^-/ or $word eq '--';
        return "-$1" if $word =~ /^-[^-]*([Tt])/;
    }
    return undef;
}

# diagnostics (use diagnostics, and splain, which is its text as a
# program) reads perldiag.pod from the build machine's library folder,
# which no other machine has.  The packed text looks first at the copy
# packed as DIAG_MEMBER.
our $DIAG_MEMBER = 'lib/pod/perldiag.pod';

sub reads_perldiag {
    my ($text) = @_;
    return $text =~ /^my \@trypod = \($/m && $text =~ /perldiag\.pod/;
}

sub patch_perldiag {
    my ($text) = @_;
    $text =~ s{^(my \@trypod = \()$}{$1 (grep { defined } KOZ::data_file('$DIAG_MEMBER')),}m;
    return $text;
}

sub meta_yml {
    my (%opt) = @_;
    my $text = "---\nname: " . _yaml($opt{name}) . "\ngenerated_by: kozpack $VERSION\nkoz:\n";
    $text .= "  clean: 1\n" if $opt{clean};
    $text .= "  seal: 1\n";
    $text .= "  libc: $opt{libc}\n" if $opt{libc};
    return $text;
}

# The most members a zip archive without ZIP64 records holds.
our $MAX_MEMBERS = 65_535;

# Writes the archive of MEMBERS ([name, content or \path, mode]) to FILE,
# in name order, with fixed time stamps.
sub write_zip {
    my ($file, @members) = @_;
    die "cannot write the archive $file: " . @members . " members, more than $MAX_MEMBERS\n"
        if @members > $MAX_MEMBERS;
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
    my $status = KOZ::Pack::Cleanup::run([ $loader, '-q', '-B', "-O$out", $archive ], sub {
        delete $ENV{$_} for grep { /^(?:KOZ_|PERL5LIB\z|PERLLIB\z|PERL5OPT\z)/ } keys %ENV;
        # Packing leaves no private directory of the loader behind.
        $ENV{KOZ_GLOBAL_CLEAN} = 1;
        open(STDOUT, '>', '/dev/null');
    });
    die "the loader $loader could not write $out (status " . ($status >> 8) . ")\n" if $status;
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
    my ($text) = KOZ::Pack::Archive::main_script(KOZ::Pack::Scan::slurp('prog.pl'), 'prog.pl');
    KOZ::Pack::Archive::write_zip('app.koz',
        [ 'script/main.pl', $text ],
        [ 'META.yml', KOZ::Pack::Archive::meta_yml(name => 'prog') ]);
    KOZ::Pack::Archive::run_output_mode('build/koz', 'app.koz', 'prog');

=head1 DESCRIPTION

Used by L<kozpack>.

=head2 loader_records

The record paths of the FILE records that a loader carries.

=head2 main_script

The program's text as the packed program's main script, and warnings:
taint switches leave its C<#!> line, since a packed program runs without
taint checks.

=head2 taint_switch

The taint switch (C<-T> or C<-t>) on a program's C<#!> line, or undef.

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
