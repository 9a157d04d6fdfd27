# KOZ and Pod::Usage.
#
# Pod::Usage looks for a program's documentation in $0, which in a packed
# program is the executable.  The host compiles this text as soon as
# Pod::Usage itself is compiled: from then on pod2usage reads the main
# script's text, which the start put in a file of the private folder
# ($KOZ::ScriptFile), wherever it would have read $0.  Like the boot script
# it loads no module.

package KOZ::PodUsage;

# Compiled inside a require or at the program's start: none of the
# caller's pragmas (strict, warnings) apply to this text.
BEGIN { $^H = 0; %^H = (); ${^WARNING_BITS} = undef }

my $original = \&Pod::Usage::pod2usage;

sub pod2usage {
    # The forms pod2usage takes: one message, one exit status, one hash of
    # options, or a list of options.
    my %opts;
    if (@_ == 1) {
        my $arg = $_[0];
        if    (ref $arg eq 'HASH')                       { %opts = %$arg }
        elsif (defined $arg and $arg =~ /^[-+]?\d+\z/)   { $opts{-exitval} = $arg }
        else                                              { $opts{-message} = $arg }
    }
    else {
        %opts = @_;
    }
    my $input = $opts{-input};
    my $program = defined $ENV{KOZ_PROGNAME} ? $ENV{KOZ_PROGNAME} : '';
    $opts{-input} = $KOZ::ScriptFile
        if !defined $input or (!ref $input and ($input eq $0 or $input eq $program));
    @_ = (\%opts);
    goto &$original;
}

# The program's -w must not make this a warning of its own.
if (defined $KOZ::ScriptFile and defined &$original) {
    local $^W = 0;
    *Pod::Usage::pod2usage = \&pod2usage;
}

1;
