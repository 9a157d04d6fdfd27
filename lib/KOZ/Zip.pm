package KOZ::Zip;

# A zip archive read in place: its central directory, and the members
# inflated on request.  The boot procedure opens the program's own archive
# with it before any module but the runtime is loaded, and the runtime
# serves modules, scripts and data through it.
#
# An object stands in for an Archive::Zip archive wherever a program sees
# one (%KOZ::LibCache): the read-only methods below answer from the central
# directory, and the first call of any other Archive::Zip method loads
# Archive::Zip, reads the same file into a real archive object and hands
# that call, and every later one, to it.
#
# Every length and offset is checked against the file before anything is
# allocated or read, and every member's CRC-32 is compared with the one the
# archive records: a damaged archive gives an error that names it and the
# member, never a wrong result.

use strict;
use warnings;
use KOZ::Heavy ();

our $VERSION = '0.01';

my $EOCD_SIZE = 22;
my $CDH_SIZE  = 46;
my $LFH_SIZE  = 30;
# Deflate cannot expand data by more than about 1032 times; a size beyond
# that bound is damage, not data, and must not become an allocation.
my $MAX_RATIO = 1100;

# Threads and forked processes share the file offset of an inherited
# descriptor, so each reads through a descriptor of its own, opened on its
# first read.
our $generation = 0;

# The zip CRC-32 of DATA as eight lower-case hexadecimal digits.
sub crc32_string { sprintf '%08x', _crc32($_[-1]) }

sub _crc32 {
    return Internals::KOZ::CRC32($_[0]) if defined &Internals::KOZ::CRC32;
    require Compress::Raw::Zlib;
    return Compress::Raw::Zlib::crc32($_[0]);
}

sub _inflate {
    my ($data, $size) = @_;
    return Internals::KOZ::INFLATE($data, $size) if defined &Internals::KOZ::INFLATE;
    require Compress::Raw::Zlib;
    # Output is taken in pieces, so a stream that inflates to more than SIZE
    # is refused before it has grown much past it.
    my ($inflater) = Compress::Raw::Zlib::Inflate->new(
        -WindowBits   => -Compress::Raw::Zlib::MAX_WBITS(),
        -LimitOutput  => 1,
        -ConsumeInput => 1,
        -AppendOutput => 1,
    ) or return undef;
    my $out = '';
    while (1) {
        my ($in_before, $out_before) = (length $data, length $out);
        my $status = $inflater->inflate($data, $out);
        return undef if length $out > $size;
        return length $out == $size ? $out : undef
            if $status == Compress::Raw::Zlib::Z_STREAM_END();
        return undef unless $status == Compress::Raw::Zlib::Z_OK()
                         or $status == Compress::Raw::Zlib::Z_BUF_ERROR();
        # The stream ended before its end mark.
        return undef if length $data == $in_before and length $out == $out_before;
    }
}

# Opens the archive in SOURCE: a path or a readable, seekable handle (which
# is duplicated, so the caller's position does not matter).  LABEL names the
# archive in messages.  Dies with a message that names the archive when it
# is not a zip archive or its directory is damaged.
sub new {
    my ($class, $source, $label) = @_;
    $label = $source unless defined $label;
    my $fh;
    if (ref $source) {
        open($fh, '<&', $source) or die "KOZ: cannot read $label: $!\n";
    }
    else {
        open($fh, '<', $source) or die "KOZ: cannot read $label: $!\n";
    }
    binmode $fh;
    my $self = bless { fh => $fh, label => $label, source => $source, owner => "$$/$generation" }, $class;
    $self->_read_directory;
    return $self;
}

sub _damaged {
    my ($self, $what) = @_;
    die "KOZ: $self->{label} is damaged: $what\n";
}

sub CLONE { $generation++ }

sub _reopen {
    my ($self) = @_;
    my $proc = '/proc/self/fd/' . fileno($self->{fh});
    my $source = !ref $self->{source} ? $self->{source} : -e $proc ? $proc : undef;
    if (defined $source) {
        open(my $fh, '<', $source) or die "KOZ: cannot read $self->{label}: $!\n";
        binmode $fh;
        $self->{fh} = $fh;
    }
    $self->{owner} = "$$/$generation";
}

# LENGTH bytes at OFFSET; the caller has checked both against the file.
sub _read_at {
    my ($self, $offset, $length, $what) = @_;
    $self->_reopen if $self->{owner} ne "$$/$generation";
    my $fh = $self->{fh};
    sysseek($fh, $offset, 0) or $self->_damaged("$what cannot be read: $!");
    my $buf = '';
    while (length $buf < $length) {
        my $got = sysread $fh, $buf, $length - length $buf, length $buf;
        $self->_damaged("$what cannot be read: $!") unless defined $got;
        $self->_damaged("$what is truncated") unless $got;
    }
    return $buf;
}

sub _read_directory {
    my ($self) = @_;
    my $size = -s $self->{fh};
    die "KOZ: $self->{label} is not a zip archive\n" unless defined $size and $size >= $EOCD_SIZE;

    # The end record lies within the last 64 KiB (its comment) plus the
    # packed executable's trailer; the last signature that fits is it.
    my $tail_length = $size < 65535 + $EOCD_SIZE + 12 ? $size : 65535 + $EOCD_SIZE + 12;
    my $tail_start = $size - $tail_length;
    my $tail = $self->_read_at($tail_start, $tail_length, 'end of central directory');
    my ($eocd, $at);
    for (my $i = rindex($tail, "PK\005\006"); $i >= 0; $i = rindex($tail, "PK\005\006", $i - 1)) {
        next if $i + $EOCD_SIZE > $tail_length;
        my $comment = unpack 'v', substr($tail, $i + 20, 2);
        next if $i + $EOCD_SIZE + $comment > $tail_length;
        ($eocd, $at) = (substr($tail, $i, $EOCD_SIZE), $tail_start + $i);
        last;
    }
    die "KOZ: $self->{label} is not a zip archive\n" unless defined $eocd;

    my ($disk, $cd_disk, $disk_entries, $entries, $cd_size, $cd_offset)
        = unpack 'x4 v v v v V V', $eocd;
    $self->_damaged('it spans several disks') if $disk or $cd_disk or $disk_entries != $entries;
    $self->_damaged('it is a ZIP64 archive, which is not supported')
        if $entries == 0xFFFF or $cd_size == 0xFFFFFFFF or $cd_offset == 0xFFFFFFFF;
    $self->_damaged("its central directory ($cd_size bytes) runs past its end record")
        if $cd_size > $at;

    # Offsets are as the archive records them, moved by the distance between
    # where the directory lies and where the end record says it lies: 0 for
    # the absolute offsets of a packed executable.
    my $cd_start = $at - $cd_size;
    my $shift = $cd_start - $cd_offset;
    my $cd = $self->_read_at($cd_start, $cd_size, 'central directory');

    my (@names, %entry);
    my $pos = 0;
    for my $n (1 .. $entries) {
        $self->_damaged("central directory entry $n is truncated")
            if $pos + $CDH_SIZE > $cd_size or substr($cd, $pos, 4) ne "PK\001\002";
        my ($flags, $method, $crc, $csize, $usize, $name_len, $extra_len,
            $comment_len, $attr, $offset)
            = unpack 'x8 v v x4 V V V v v v x4 V V', substr($cd, $pos, $CDH_SIZE);
        my $end = $pos + $CDH_SIZE + $name_len + $extra_len + $comment_len;
        $self->_damaged("central directory entry $n is truncated") if $end > $cd_size;
        my $name = substr($cd, $pos + $CDH_SIZE, $name_len);
        $pos = $end;

        $offset += $shift;
        $self->_damaged(sprintf 'member "%s" lies outside the archive', KOZ::Heavy::_printable($name))
            if $offset < 0 or $offset + $LFH_SIZE + $csize > $cd_start;
        my $mode = $attr >> 16;
        # The local header repeats the name.  Nothing else covers the names
        # of the central directory: a changed one would hide its member.
        my $shown = KOZ::Heavy::_printable($name);
        my $local = $self->_read_at($offset, $LFH_SIZE + $name_len, qq(the local header of member "$shown"));
        $self->_damaged(qq(the name of member "$shown" differs from its local header))
            unless substr($local, 0, 4) eq "PK\003\004" and substr($local, $LFH_SIZE) eq $name;
        push @names, $name unless exists $entry{$name};
        $entry{$name} = [ $offset, $csize, $usize, $method, $crc, $flags, $mode ];
    }
    $self->_damaged('its central directory holds more than its end record counts')
        if $pos != $cd_size;

    $self->{names} = \@names;
    $self->{entry} = \%entry;
    $self->{cd_start} = $cd_start;
}

# ---------------------------------------------------------------------------
# The runtime's own interface

sub label { $_[0]{label} }

# Member names in the archive's order.
sub names { @{ $_[0]{names} } }

# The member named NAME (exactly), or nothing.
sub member {
    my ($self, $name) = @_;
    my $entry = $self->{entry}{$name} or return;
    return $self->{member}{$name} ||= KOZ::Zip::Member->_new($self, $name, $entry);
}

# The member whose lower-cased name is NAME lower-cased; of names that
# differ only in case, the later in the archive.
sub member_ignoring_case {
    my ($self, $name) = @_;
    my $lower = $self->{lower} ||= { map { lc($_) => $_ } $self->names };
    my $real = $lower->{lc $name};
    return defined $real ? $self->member($real) : ();
}

# The content of the member described by ENTRY, checked against its CRC-32.
sub _contents {
    my ($self, $name, $entry) = @_;
    my ($start, $csize, $usize, $method, $crc, $shown) = $self->_data_start($name, $entry);

    my $data;
    if ($method == 0) {
        $data = $self->_read_at($start, $csize, qq(member "$shown"));
    }
    else {
        $data = _inflate($self->_read_at($start, $csize, qq(member "$shown")), $usize);
        $self->_damaged(qq(member "$shown" does not inflate to its recorded size)) unless defined $data;
    }
    $self->_damaged(qq(member "$shown" does not match its CRC-32)) if _crc32($data) != $crc;
    return $data;
}

# Where the data of the member described by ENTRY begins, after the checks
# that come before reading it; with its sizes, method, CRC-32 and the name
# as messages show it.
sub _data_start {
    my ($self, $name, $entry) = @_;
    my ($offset, $csize, $usize, $method, $crc, $flags) = @$entry;
    my $shown = KOZ::Heavy::_printable($name);
    $self->_damaged(qq(member "$shown" is encrypted)) if $flags & 1;
    my $header = $self->_read_at($offset, $LFH_SIZE, qq(member "$shown"));
    $self->_damaged(qq(member "$shown" has no local header)) if substr($header, 0, 4) ne "PK\003\004";
    my ($name_len, $extra_len) = unpack 'x26 v v', $header;
    my $start = $offset + $LFH_SIZE + $name_len + $extra_len;
    $self->_damaged(qq(member "$shown" runs past its archive's directory))
        if $start + $csize > $self->{cd_start};
    if ($method == 0) {
        $self->_damaged(qq(member "$shown" has a stored size unlike its size)) if $csize != $usize;
    }
    elsif ($method == 8) {
        $self->_damaged(qq(member "$shown" claims an impossible size))
            if $usize > $csize * $MAX_RATIO + 1024;
    }
    else {
        $self->_damaged(qq(member "$shown" uses compression method $method, which is not supported));
    }
    return ($start, $csize, $usize, $method, $crc, $shown);
}

# Hands the content of the member described by ENTRY to SINK (a reference
# to each piece) as it inflates, checked as _contents checks it, so that
# memory stays bounded whatever the member's size.  Once the data proves
# damaged nothing more is handed on; the caller drops what it was given.
sub _stream {
    my ($self, $name, $entry, $sink) = @_;
    my ($start, $csize, $usize, $method, $crc, $shown) = $self->_data_start($name, $entry);
    require Compress::Raw::Zlib;
    my ($inflater, $ended);
    if ($method == 8) {
        ($inflater) = Compress::Raw::Zlib::Inflate->new(
            -WindowBits   => -Compress::Raw::Zlib::MAX_WBITS(),
            -Bufsize      => 1 << 18,
            -LimitOutput  => 1,
            -ConsumeInput => 1,
        ) or die "KOZ: cannot inflate member \"$shown\" of $self->{label}\n";
    }
    my ($got, $got_crc) = (0, 0);
    my $emit = sub {
        my ($piece) = @_;
        $got += length $$piece;
        $self->_damaged(qq(member "$shown" does not inflate to its recorded size)) if $got > $usize;
        $got_crc = Compress::Raw::Zlib::crc32($$piece, $got_crc);
        $sink->($piece);
    };
    my ($at, $left) = ($start, $csize);
    while ($left > 0) {
        my $n = $left < 1 << 16 ? $left : 1 << 16;
        my $piece = $self->_read_at($at, $n, qq(member "$shown"));
        ($at, $left) = ($at + $n, $left - $n);
        unless ($inflater) {
            $emit->(\$piece);
            next;
        }
        $self->_damaged(qq(member "$shown" does not inflate to its recorded size)) if $ended;
        while (1) {
            my $out;
            my $status = $inflater->inflate($piece, $out);
            $emit->(\$out) if defined $out and length $out;
            if ($status == Compress::Raw::Zlib::Z_STREAM_END()) {
                $ended = 1;
                last;
            }
            $self->_damaged(qq(member "$shown" does not inflate to its recorded size))
                unless $status == Compress::Raw::Zlib::Z_OK() or $status == Compress::Raw::Zlib::Z_BUF_ERROR();
            last unless length $piece or (defined $out and length $out);
        }
    }
    $self->_damaged(qq(member "$shown" does not inflate to its recorded size))
        if ($inflater and !$ended) or $got != $usize;
    $self->_damaged(qq(member "$shown" does not match its CRC-32)) if $got_crc != $crc;
    return;
}

# ---------------------------------------------------------------------------
# Archive::Zip's interface

sub members          { my $self = shift; return $self->_real->members(@_) if $self->{real}; map { $self->member($_) } $self->names }
sub memberNames      { my $self = shift; return $self->_real->memberNames(@_) if $self->{real}; $self->names }
sub numberOfMembers  { my $self = shift; return $self->_real->numberOfMembers(@_) if $self->{real}; scalar $self->names }

sub memberNamed {
    my $self = shift;
    return $self->_real->memberNamed(@_) if $self->{real};
    my ($name) = @_;
    return $self->member($name) || undef;
}

sub membersMatching {
    my $self = shift;
    return $self->_real->membersMatching(@_) if $self->{real};
    my $pattern = ref $_[0] eq 'HASH' ? $_[0]{regex} : $_[0];
    return map { $self->member($_) } grep { /$pattern/ } $self->names;
}

sub isa {
    my ($self, $class) = @_;
    return 1 if $class eq 'Archive::Zip::Archive' or $class eq 'Archive::Zip';
    return $self->SUPER::isa($class);
}

sub can {
    my ($self, $method) = @_;
    my $own = $self->SUPER::can($method);
    return $own if $own or !ref $self;
    require Archive::Zip;
    return unless Archive::Zip::Archive->can($method);
    return sub { my $self = shift; $self->_real->$method(@_) };
}

# The Archive::Zip object that reads the same file, made on first use.
sub _real {
    my ($self) = @_;
    return $self->{real} if $self->{real};
    require Archive::Zip;
    my $zip = Archive::Zip->new;
    my $error = '';
    Archive::Zip::setErrorHandler(sub { $error .= join '', @_ });
    my $status = ref $self->{source}
        ? do {
            open(my $fh, '<&', $self->{fh}) or die "KOZ: cannot read $self->{label}: $!\n";
            binmode $fh;
            $zip->readFromFileHandle($fh, $self->{label});
        }
        : $zip->read($self->{source});
    Archive::Zip::setErrorHandler();
    $error =~ s/\s+\z//;
    $self->_damaged("Archive::Zip cannot read it: $error") unless $status == Archive::Zip::AZ_OK();
    return $self->{real} = $zip;
}

our $AUTOLOAD;
sub AUTOLOAD {
    my $self = shift;
    (my $method = $AUTOLOAD) =~ s/.*:://;
    die qq(Can't locate object method "$method" via package "KOZ::Zip"\n) unless ref $self;
    return $self->_real->$method(@_);
}

sub DESTROY { }

# ---------------------------------------------------------------------------

package KOZ::Zip::Member;

# One member of a KOZ::Zip archive.  Archive::Zip member methods that are not
# defined here are handed to the same member of the real archive object.

our @ISA;

sub _new {
    my ($class, $zip, $name, $entry) = @_;
    return bless { zip => $zip, name => $name, entry => $entry }, $class;
}

sub fileName         { $_[0]{name} }
sub compressedSize   { $_[0]{entry}[1] }
sub uncompressedSize { $_[0]{entry}[2] }
sub compressionMethod { $_[0]{entry}[3] }
sub crc32            { $_[0]{entry}[4] }
sub crc32String      { sprintf '%08x', $_[0]{entry}[4] }
sub unixFileAttributes { $_[0]{entry}[6] & 07777 }
sub isDirectory      { substr($_[0]{name}, -1) eq '/' and !$_[0]{entry}[2] }
sub isSymbolicLink   { ($_[0]{entry}[6] & 0170000) == 0120000 }

# In list context Archive::Zip also returns its status, which is always
# success here: a member that cannot be read raises an error instead.
sub contents {
    my $self = shift;
    return $self->_real->contents(@_) if @_;
    my $data = $self->{zip}->_contents($self->{name}, $self->{entry});
    return wantarray ? ($data, 0) : $data;
}

# Hands the content to SINK piece by piece, as the archive's _stream does.
sub stream {
    my ($self, $sink) = @_;
    return $self->{zip}->_stream($self->{name}, $self->{entry}, $sink);
}

sub isa {
    my ($self, $class) = @_;
    return 1 if $class eq 'Archive::Zip::Member';
    return $self->SUPER::isa($class);
}

sub _real {
    my ($self) = @_;
    my $real = $self->{zip}->_real->memberNamed($self->{name})
        or die qq(KOZ: member "$self->{name}" is no longer in $self->{zip}{label}\n);
    return $real;
}

our $AUTOLOAD;
sub AUTOLOAD {
    my $self = shift;
    (my $method = $AUTOLOAD) =~ s/.*:://;
    die qq(Can't locate object method "$method" via package "KOZ::Zip::Member"\n) unless ref $self;
    return $self->_real->$method(@_);
}

sub DESTROY { }

1;

__END__

=head1 NAME

KOZ::Zip - a zip archive read in place, standing in for an Archive::Zip archive

=head1 SYNOPSIS

    use KOZ::Zip;

    my $zip = KOZ::Zip->new('app.koz');
    for my $name ($zip->names) {
        my $member = $zip->member($name);
        print $name, "\n" unless $member->isDirectory;
    }
    my $text = $zip->member('script/main.pl')->contents;

    # Any other Archive::Zip method loads Archive::Zip and works as there.
    $zip->extractMember('data/readme.txt', '/tmp/readme.txt');

=head1 DESCRIPTION

The archive runtime (L<KOZ>) opens every archive with this reader: the
packed program's own, archives named by C<-A> or by C<use KOZ>, and the
archives nested in them.  It reads the central directory when it opens an
archive and a member's data only when the member's content is asked for.
Members are stored or deflated; the zip CRC-32 of every content is
compared with the one the archive records.

The objects in C<@KOZ::LibCache> and C<%KOZ::LibCache> are of this class.
They answer C<members>, C<memberNames>, C<memberNamed>, C<membersMatching>
and C<numberOfMembers> themselves, and say that they are
C<Archive::Zip::Archive> objects.  The first call of any other
Archive::Zip method loads Archive::Zip, reads the same file into an
Archive::Zip archive and hands that call and every later one to it; a
member's own methods that are not listed below go to the same member of
that archive.

Errors are raised as one line that names the archive: "KOZ: NAME is not a
zip archive", or "KOZ: NAME is damaged: " and what is wrong, naming the
member where one is at fault.

=head2 new

    my $zip = KOZ::Zip->new($path_or_handle, $label);

Opens the archive in a file or on a readable, seekable handle (which is
duplicated, so its position does not matter).  C<$label> names the archive
in messages; the path by default.

=head2 names

The member names in the archive's order.

=head2 member

    my $member = $zip->member('lib/Foo.pm');

The member of exactly that name, or nothing.

=head2 member_ignoring_case

The member whose name equals the given one ignoring letter case; of names
that differ only in case, the later in the archive.

=head2 label

The name of the archive in messages.

=head2 crc32_string

    my $crc = KOZ::Zip::crc32_string($data);

The zip CRC-32 of the data as eight lower-case hexadecimal digits.

=head2 Member methods

C<fileName>, C<contents> (with Archive::Zip's status as a second value in
list context, always success), C<crc32>, C<crc32String>,
C<uncompressedSize>, C<compressedSize>, C<compressionMethod>,
C<unixFileAttributes>, C<isDirectory> and C<isSymbolicLink>.

=cut
