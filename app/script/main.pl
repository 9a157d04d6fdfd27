# The program's entry: runs the application script out of the program's own
# archive.
use strict;
use warnings;

no warnings 'once';
my $zip = $KOZ::LibCache{ $ENV{KOZ_PROGNAME} // '' };
unless ($zip) {
    require Archive::Zip;
    my $own = Archive::Zip->new;
    Archive::Zip::setErrorHandler(sub { });
    $zip = $own if $own->read(__FILE__) == Archive::Zip::AZ_OK();
    Archive::Zip::setErrorHandler();
}
my $member = $zip && $zip->memberNamed('script/vistrel.pl');
die qq{Can't open perl script "script/vistrel.pl": No such file or directory (}
    . (defined $zip ? "$zip" : '') . ")\n"
    unless $member;
KOZ::_run_member($member, 1);
