package KOZ::Pack::Hooks;

# What Perl's own library, well-known modules and perl itself load at run
# time by a name that no scan can read: a formatter chosen by an option, an
# adapter named in a configuration, the backend a front end picks from
# what is installed, the module perl loads by itself for a feature asked
# for in the code's text.  Kept as data: a module that is missing from a
# packed program is one more line here.
#
# Entries name modules ("Pod::Text"), every installed module right below a
# name ("TAP::Formatter::*"), or files as require names them
# ("unicore/Name.pl").  Each is packed where it is installed here, as the
# program would find it under perl; one that is not installed is skipped.

use strict;
use warnings;

our $VERSION = '0.85';

# A module => what it loads at run time.  Its own computed loads count as
# known: kozpack does not warn about them (an empty list says that they
# are none of a packed program's business).
our %LOADS = (
    # Test harnesses pick their formatter, source handlers and iterators
    # by name (prove -f, --formatter, TAP::Harness's formatter_class).
    'TAP::Harness' => [qw(
        TAP::Formatter::* TAP::Formatter::Console::* TAP::Formatter::File::*
        TAP::Parser TAP::Parser::* TAP::Parser::SourceHandler::* TAP::Parser::Iterator::*
        TAP::Parser::Scheduler::* TAP::Parser::Result::* TAP::Parser::YAMLish::*
        TAP::Harness::Env
    )],
    'App::Prove' => [qw(App::Prove::State App::Prove::State::* App::Prove::Plugin::* TAP::Harness::Env)],
    'Test::Builder' => [qw(Test2::Formatter::TAP Test2::Event::* Test2::Hub::*)],

    # --help: Pod::Usage formats with Pod::Text, which reads the text with
    # Pod::Simple; a page with =encoding needs Encode.
    'Pod::Usage' => [qw(Pod::Text Pod::Text::Termcap Pod::Text::Color Pod::Simple)],
    'Pod::Simple' => [qw(Pod::Simple::Transcode Pod::Simple::TranscodeSmart Pod::Simple::TranscodeDumb
                         Encode Pod::Escapes)],

    # Logging front ends load their adapters by name.
    'Log::Any' => [qw(Log::Any::Adapter Log::Any::Adapter::* Log::Any::Proxy Log::Any::Proxy::*
                      Log::Any::Manager)],
    'Log::Any::Adapter' => [qw(Log::Any::Adapter::*)],
    'Log::Log4perl' => [qw(Log::Log4perl::Appender::* Log::Log4perl::Layout::*)],
    'Log::Dispatch' => [qw(Log::Dispatch::*)],

    # Front ends that take the best backend installed.
    'JSON' => [qw(JSON::XS JSON::PP Cpanel::JSON::XS)],
    'JSON::MaybeXS' => [qw(Cpanel::JSON::XS JSON::XS JSON::PP)],
    'JSON::Any' => [qw(JSON::XS JSON::PP JSON JSON::DWIW)],
    'YAML::Any' => [qw(YAML::XS YAML::Syck YAML::Old YAML YAML::Tiny)],
    'Text::CSV' => [qw(Text::CSV_XS Text::CSV_PP)],
    'Digest' => [qw(Digest::SHA Digest::MD5 Digest::SHA1 Digest::base)],
    'Math::BigInt' => [qw(Math::BigInt::Calc Math::BigInt::FastCalc Math::BigInt::GMP)],
    'Term::ReadLine' => [qw(Term::ReadLine::Gnu Term::ReadLine::Perl Term::ReadLine::Perl5)],
    'XML::SAX' => [qw(XML::SAX::PurePerl XML::SAX::Expat XML::LibXML::SAX XML/SAX/ParserDetails.ini)],
    'XML::Simple' => [qw(XML::SAX XML::Parser XML::SAX::Expat)],

    # Network clients load protocols, TLS and decoders when a URL or a
    # response asks for them.
    'LWP::UserAgent' => [qw(LWP::Protocol::* LWP::Authen::* HTTP::Cookies HTTP::Request::Common
                            IO::Socket::SSL Net::HTTPS Mozilla::CA HTML::HeadParser)],
    'HTTP::Tiny' => [qw(IO::Socket::SSL Net::SSLeay Mozilla::CA IO::Socket::IP)],
    'HTTP::Message' => [qw(IO::Uncompress::Gunzip IO::Uncompress::Inflate IO::Uncompress::RawInflate
                           IO::Uncompress::Bunzip2 Compress::Raw::Zlib Encode Encode::Locale)],
    'IO::Socket' => [qw(IO::Socket::INET IO::Socket::UNIX IO::Socket::IP)],
    'Net::SMTP' => [qw(IO::Socket::SSL Authen::SASL)],
    'Net::FTP' => [qw(IO::Socket::SSL Net::FTP::A Net::FTP::I Net::FTP::E Net::FTP::L Net::FTP::dataconn)],
    'IO::Uncompress::AnyUncompress' => [qw(IO::Uncompress::* IO::Uncompress::Adapter::*)],
    'IO::Uncompress::AnyInflate' => [qw(IO::Uncompress::* IO::Uncompress::Adapter::*)],
    'Archive::Tar' => [qw(IO::Zlib IO::Compress::Gzip IO::Uncompress::Gunzip IO::Compress::Bzip2
                          IO::Uncompress::Bunzip2 IO::String)],
    'Email::Sender::Simple' => [qw(Email::Sender::Transport::*)],

    # Build helpers that come with a binding's distribution: they load the
    # build settings of installed modules by path, when a module is built,
    # never when a program runs.
    'ExtUtils::Depends' => [],

    # \N{NAME} at run time reads the name tables.
    '_charnames' => [qw(unicore/Name.pl unicore/Name.pm)],
);

# What perl loads by itself when code asks for a feature in its text, not
# by a module's name: [ pattern on the code, what it loads ].
our @IMPLICIT = (
    [ qr/:encoding\(/,               qw(PerlIO PerlIO::encoding Encode) ],
    [ qr/:via\(/,                    qw(PerlIO PerlIO::via) ],
    [ qr/\bopen\b/,                  qw(PerlIO::scalar) ],
    [ qr/\\N\{/,                     qw(charnames _charnames) ],
    # %! and $!{...}: Errno.
    [ qr/%!|\$!\{/,                  qw(Errno) ],
    # %+ and %-: the named captures' tie class.
    [ qr/\$[+-]\{|%[+-](?![\w%])/,   qw(Tie::Hash::NamedCapture) ],
    # A method called on a file handle loads IO::File.
    [ qr/(?:\bSTD(?:OUT|ERR|IN)|\$\w+)->(?:autoflush|binmode|blocking|printflush|input_line_number|
         getline|getlines|ungetc|opened|fileno|flush|sync|truncate|format_write)\b/x, qw(IO::File) ],
    # An attribute on a variable, or one of a module's own on a sub, is
    # applied by attributes.pm.
    [ qr/\b(?:my|our|state)\s*(?:[\$\@%]\w+|\([^()]*\))\s*:\s*\w/,                     qw(attributes) ],
    [ qr/\bsub\s+\w+\s*(?:\([^()]*\)\s*)?:\s*(?!lvalue\b|method\b|const\b|prototype\b)[A-Za-z_]/, qw(attributes) ],
    [ qr/\bdbmopen\b/,               qw(AnyDBM_File) ],
    # Getopt::Long's auto_help hands --help to Pod::Usage.
    [ qr/\bauto_help\b/,             qw(Pod::Usage) ],
);

# An extension library whose boot code sets attributes (XS "ATTRS:")
# makes perl load attributes.pm when its module loads.
our %SHARED_SYMBOLS = (
    'Perl_apply_attrs_string' => [qw(attributes)],
);

# The entries for MODULE.
sub loads_of {
    my ($module) = @_;
    return @{ $LOADS{$module} || [] };
}

# Whether the table answers for the run-time loads of MODULE.
sub knows {
    my ($module) = @_;
    return exists $LOADS{$module};
}

# The modules that perl loads for what TEXT (code) asks for.
sub implicit_in {
    my ($text) = @_;
    my (@modules, %seen);
    for my $rule (@IMPLICIT) {
        my ($pattern, @loads) = @$rule;
        push @modules, grep { !$seen{$_}++ } @loads if $text =~ $pattern;
    }
    return @modules;
}

1;

__END__

=head1 NAME

KOZ::Pack::Hooks - the run-time loads kozpack knows without seeing them

=head1 SYNOPSIS

    use KOZ::Pack::Hooks ();
    my @more = KOZ::Pack::Hooks::loads_of('Pod::Usage');   # Pod::Text, ...
    my @perl = KOZ::Pack::Hooks::implicit_in($code);        # Errno for %!, ...

=head1 DESCRIPTION

A table, used by L<KOZ::Pack::Scan>, of the modules that Perl's own
library and well-known modules load at run time by a name they compute
(C<%LOADS>: a module and what it loads), of what perl itself loads when
code asks for a feature in its text (C<@IMPLICIT>: a pattern and the
modules), and of what an extension library's imported symbols make perl
load (C<%SHARED_SYMBOLS>).  An entry is a module name, C<Name::*> for every
installed module right below Name, or a file name as C<require> takes it.
Each is packed where it is installed.  To teach kozpack one more, add a
line to the table.

=head2 loads_of

The entries of C<%LOADS> for a module, or an empty list.

=head2 knows

Whether C<%LOADS> has an entry for a module: its computed loads are then
accounted for, and kozpack does not warn about them.

=head2 implicit_in

The modules that the patterns of C<@IMPLICIT> find in a text of code.

=cut
