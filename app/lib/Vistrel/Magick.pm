package Vistrel::Magick;

# Loads Image::Magick with size limits that fit whole-page captures.
#
# Debian's ImageMagick policy caps every image at 16384 pixels in width and
# height and at 128 million pixels in area; a stitched capture of a long page
# is far beyond that, and Image::Magick then fails without an error text.
# The library takes its resource limits from the first policy file on its
# configuration path when it starts, so a file of our own, holding only
# resource limits, is put in front of that path for the moment of loading.
# The system's other rules (coders, paths, delegates) still apply.  Whole
# captures are bounded by the capture module's own pixel limit instead.

use strict;
use warnings;

use File::Path qw(remove_tree);
use File::Temp qw(tempdir);

our $VERSION = '1.30';

# Whether the raised limits are in force (false when Image::Magick had been
# loaded by someone else first).
our $Raised = 0;

# Why the limits could not be raised, when they could not.
our $Problem;

BEGIN {
    unless ($INC{'Image/Magick.pm'}) {
        # Without a folder for the file the library starts with its own
        # limits; a capture that needs more says so when it makes its image.
        my $dir = eval { tempdir('vistrel-magick-XXXXXXXX', TMPDIR => 1) };
        $Problem = $@ unless defined $dir;
        chmod 0700, $dir if defined $dir;
        if (defined $dir && open my $fh, '>', "$dir/policy.xml") {
            print $fh <<'XML';
<policymap>
  <policy domain="resource" name="width" value="4GP"/>
  <policy domain="resource" name="height" value="4GP"/>
  <policy domain="resource" name="area" value="64GP"/>
  <policy domain="resource" name="memory" value="64GiB"/>
  <policy domain="resource" name="map" value="128GiB"/>
  <policy domain="resource" name="disk" value="1TiB"/>
</policymap>
XML
            close $fh;
            local $ENV{MAGICK_CONFIGURE_PATH} = join ':', $dir,
                grep { defined && length } $ENV{MAGICK_CONFIGURE_PATH};
            require Image::Magick;
            $Raised = 1;
        }
        # The limits were read as the library started; the file is done with.
        remove_tree($dir) if defined $dir;
    }
    require Image::Magick;
}

1;
