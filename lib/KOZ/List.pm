package KOZ::List;

# koz --list PROGRAM: what a packed program carries, as its start sees it.
# The loader's boot reads only its own file; this reads any other one with
# the same checks and the same words, so that a damaged file is reported as
# it is when it starts.  Loaded only for this command.

use strict;
use warnings;
use Fcntl qw(O_RDONLY O_NONBLOCK);
use KOZ::Heavy ();
use KOZ::Zip ();

# The loader, and with it every field output mode writes, lies in the first
# part of a packed program; a file that is no packed program is not read
# past this to find out.
our $LOADER_MAX = 64 << 20;

our $label;

# A name as one line shows it: whole, with the bytes that would break the
# line or the terminal escaped.
sub _shown {
    my ($name) = @_;
    $name =~ s/([^\x20-\x7e]|\\)/sprintf('\\x%02x', ord $1)/ge;
    return $name;
}

sub _damaged { die "KOZ: $label is damaged: $_[0]\n" }

sub _read_at {
    my ($fh, $offset, $length, $what) = @_;
    sysseek($fh, $offset, 0) or _damaged("$what cannot be read: $!");
    my $buf = '';
    while (length $buf < $length) {
        my $got = sysread $fh, $buf, $length - length $buf, length $buf;
        die "KOZ: cannot read $label: $!\n" unless defined $got;
        _damaged("$what is truncated") unless $got;
    }
    return $buf;
}

# The fields that output mode writes into the loader, as NAME => VALUE
# (an empty VALUE where the field was left as built).  The loader comes
# first in the file, so the first field of each name is the loader's own.
sub _marks {
    my ($fh, $end) = @_;
    $end = $LOADER_MAX if $end > $LOADER_MAX;
    my %marks;
    my ($pos, $tail) = (0, '');
    # The field names are put together here, so that this file, packed as a
    # record, holds none of them.
    my $prefix = '__ENV_' . 'KOZ_';
    while ($pos < $end and keys %marks < 4) {
        my $n = $end - $pos > 1 << 20 ? 1 << 20 : $end - $pos;
        my $chunk = $tail . _read_at($fh, $pos, $n, 'the loader');
        while ($chunk =~ /\Q$prefix\E(PACKED|SEAL|CLEAN|LIBC)__(KOZ_\1=(\S*))?/g) {
            $marks{$1} = defined $3 ? $3 : '' unless exists $marks{$1};
        }
        $tail = substr($chunk, -64);
        $pos += $n;
    }
    return \%marks;
}

# Which C library the program's host runs on, as its LIBC field says.
sub _libc_way {
    my ($marks) = @_;
    return 'unknown: the loader has no field for it' unless exists $marks->{LIBC};
    return 'carried: runs on the C library it carries, on any x86-64 Linux'
        unless ($marks->{LIBC} || '') eq 'machine';
    require Config;
    my $version = $Config::Config{gnulibc_version};
    return "the machine's: runs on the machine's own C library"
         . ($version ? ", $version or newer" : '') . ', for the libraries it loads from the machine';
}

# Lists PROGRAM on standard output; dies with the message its start would
# give when it is damaged.
sub list {
    my ($program) = @_;
    local $label = $program;
    die "KOZ: $program: no such file\n" unless -e $program;
    die "KOZ: $program is a directory, not a program\n" if -d _;
    die "KOZ: $program is not a packed program: not a regular file\n" unless -f _;
    # Never waiting: a file swapped for a FIFO meanwhile is not waited on.
    sysopen(my $fh, $program, O_RDONLY | O_NONBLOCK) or die "KOZ: cannot read $program: $!\n";
    die "KOZ: $program is not a packed program: not a regular file\n" unless -f $fh;
    binmode $fh;
    my $size = -s $fh;

    my $magic = $size >= 8 ? _read_at($fh, $size - 8, 8, 'trailer') : '';
    my $has_payload = $magic eq "\nKOZ.pm\n";
    my $data_pos = $size;
    if ($has_payload) {
        _damaged('trailer is incomplete') if $size < 12;
        my $n = unpack 'N', _read_at($fh, $size - 12, 4, 'trailer');
        _damaged("payload length $n runs past the start of the file") if $n > $size - 12;
        $data_pos = $size - 12 - $n;
    }
    my $marks = _marks($fh, $data_pos);
    my ($mode, $heads_crc) = ($marks->{PACKED} || '') =~ /^([a-z]+):([0-9a-f]{8})\z/;
    unless ($has_payload) {
        _damaged('the end of the file, with the payload behind the loader, is cut off or damaged')
            if defined $mode;
        die exists $marks->{PACKED}
            ? "KOZ: $program is a loader that carries nothing: it has no payload\n"
            : "KOZ: $program is not a packed program\n";
    }

    # The FILE records, each checked against the CRC-32 in its name.
    my $payload_end = $size - 8 - 4;
    my ($pos, $heads, $bad, @records) = ($data_pos, '');
    my $tag = $pos + 4 <= $payload_end ? _read_at($fh, $pos, 4, 'FILE records') : '';
    while ($tag eq 'FILE') {
        my $offset = $pos;
        $pos += 4;
        _damaged("FILE record at offset $offset is truncated") if $pos + 4 > $payload_end;
        my $name_len = unpack 'N', _read_at($fh, $pos, 4, 'FILE records');
        _damaged("FILE record name at offset $offset runs past the end")
            if $pos + 4 + $name_len + 4 > $payload_end;
        my $head = _read_at($fh, $pos + 4, $name_len + 4, 'FILE records');
        my $name = substr($head, 0, $name_len);
        my $content_len = unpack 'N', substr($head, $name_len);
        $pos += 4 + $name_len + 4;
        _damaged(sprintf 'FILE record "%s" at offset %d runs past the end',
                 KOZ::Heavy::_printable($name), $offset)
            if $pos + $content_len > $payload_end;
        $heads .= 'FILE' . pack('N', $name_len) . $head;
        if (!defined $bad and my ($crc) = $name =~ m{^([0-9a-f]{8})/}s) {
            my ($at, $left, $sum) = ($pos, $content_len, 0);
            while ($left > 0) {
                my $n = $left > 1 << 20 ? 1 << 20 : $left;
                $sum = KOZ::Zip::_crc32(_read_at($fh, $at, $n, 'FILE records'), $sum);
                ($at, $left) = ($at + $n, $left - $n);
            }
            $bad = sprintf 'FILE record "%s" at offset %d does not match the CRC-32 in its name',
                           KOZ::Heavy::_printable($name), $offset
                unless sprintf('%08x', $sum) eq $crc;
        }
        push @records, [ $name, $content_len ];
        $pos += $content_len;
        $tag = $pos + 4 <= $payload_end ? _read_at($fh, $pos, 4, 'FILE records') : '';
    }
    my $archive = $tag eq "PK\003\004";
    _damaged("unknown data at offset $pos, where a FILE record or the archive should begin")
        if !$archive and $pos != $payload_end and $tag ne "PK\005\006";
    if (defined $mode) {
        _damaged('it carries neither FILE records nor an archive') if !@records and !$archive;
        _damaged('the names and lengths of its FILE records are not those it was packed with')
            unless KOZ::Zip::crc32_string($heads) eq $heads_crc;
    }
    _damaged($bad) if defined $bad;

    # The archive: its directory as the start reads it, and every member
    # checked against its CRC-32 as the program would when it reads it.
    my (@members, $zip);
    if ($archive) {
        $zip = eval { KOZ::Zip->new($fh, $program) };
        unless ($zip) {
            my $error = $@;
            die $error unless $error =~ /is not a zip archive/;
            _damaged('its archive cannot be read: it has no end of central directory');
        }
        for my $name ($zip->names) {
            my $member = $zip->member($name);
            # Checked as it inflates: memory stays bounded whatever size a
            # member claims.
            $member->stream(sub { }) unless $member->isDirectory;
            push @members, [ $name, $member->uncompressedSize, $member->compressedSize ];
        }
    }

    my $sum = sub { my $t = 0; $t += $_->[1] for @_; $t };
    my %kind = (
        all     => 'every module the start needs is among the FILE records',
        site    => "the interpreter's own library comes from the machine it runs on",
        archive => 'no FILE records: the modules come from the archive',
    );
    print "program  $program: $size bytes; loader $data_pos, payload " . ($size - $data_pos) . "\n";
    print 'bundle   ' . (defined $mode ? "$mode: $kind{$mode}" : 'none: no mark of how it was packed') . "\n"
        if defined $mode or exists $marks->{PACKED};
    print "marks    FILE record heads CRC-32 $heads_crc (matches)\n" if defined $mode;
    printf "marks    sealed: %s; clean after every run: %s\n",
        $marks->{SEAL} ? 'yes, modules only from the program' : 'no',
        $marks->{CLEAN} ? $marks->{CLEAN} : 'not stored';
    print 'libc     ', _libc_way($marks), "\n";
    printf "records  %d FILE records, %d bytes\n", scalar @records, $sum->(@records);
    printf "archive  %d members, %d bytes, %d compressed\n", scalar @members, $sum->(@members),
        do { my $t = 0; $t += $_->[2] for @members; $t }
        if $archive;
    printf "FILE    %10d  %s\n", $_->[1], _shown($_->[0]) for @records;
    printf "member  %10d  %s\n", $_->[1], _shown($_->[0]) for @members;
    return 1;
}

1;
