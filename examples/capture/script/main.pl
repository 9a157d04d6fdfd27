# Captures one web page, whole, into an image file, from the command line:
#     capture URL [FILE]
# FILE defaults to capture.png; its extension chooses the image format.
use strict;
use warnings;
use Win32::Vistrel;

my ($url, $file) = @ARGV;
die "usage: $0 URL [FILE]\n" unless defined $url;
$file = 'capture.png' unless defined $file;

StartIE(width => 1024, height => 768);
Navigate($url);
my $image = CapturePage();
my $error = $image->Write(filename => $file);
QuitIE();
die "cannot write $file: $error\n" if $error;
my ($width, $height) = $image->Get('width', 'height');
print "captured $url: ${width} x ${height} pixels into $file\n";
