package KOZ;

# The private temporary directory, when no launcher has made one: KOZ was
# loaded by a plain perl.  A packed program never compiles this file.

use strict;
use warnings;

our ($progname, $made_temp, $made_by);

sub _make_koz_temp {
    my $dir = _private_temp_dir($progname);
    return unless defined $dir;
    $ENV{KOZ_TEMP} = $dir;
    ($made_temp, $made_by) = ($dir, $$) if $ENV{KOZ_CLEAN};
}

1;
