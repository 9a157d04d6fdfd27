package KOZ::Pack::Trace;

# Loaded first into a perl that compiles (or runs) a program for kozpack:
# when compilation or the run ends it appends every file that require
# loaded, and every shared library that the dynamic loader opened, to the
# file named by KOZPACK_TRACE.  It loads no module itself, so that what it
# reports is the program's own.

our $VERSION = '0.85';

# Taken as it is even under taint checks: kozpack names the file itself.
my ($out) = defined $ENV{KOZPACK_TRACE} ? $ENV{KOZPACK_TRACE} =~ /\A(.*)\z/s : ();
delete $ENV{KOZPACK_TRACE};    # not for the program's own children

sub _write {
    return unless defined $out;
    # Appended, with the process number: a program that forks reports from
    # every process that gets this far.
    open(my $fh, '>>', $out) or return;
    for my $name (sort keys %INC) {
        next if $name eq 'KOZ/Pack/Trace.pm';
        my $file = $INC{$name};
        next unless defined $file and !ref $file;
        print $fh "INC\t$name\t$file\n";
    }
    print $fh "SO\t$_\n" for grep { defined } @DynaLoader::dl_shared_objects;
    close $fh;
}

# Defined before anything else is compiled, so these run last of their kind.
CHECK { _write() if $^C }
END   { _write() }

1;

__END__

=head1 NAME

KOZ::Pack::Trace - report what a program loads, for kozpack

=head1 SYNOPSIS

    KOZPACK_TRACE=/tmp/trace perl -MKOZ::Pack::Trace -c program.pl

=head1 DESCRIPTION

When perl ends compiling (under C<-c>) or running a program, this module
appends one line per loaded file, C<INC>, the name as C<require> knows it
and its path, and one line per shared library that DynaLoader opened,
C<SO> and its path, to the file named by C<KOZPACK_TRACE>, separated by
tabs.

=cut
