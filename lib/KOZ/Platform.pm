package KOZ::Platform;

# The machine's desktop libraries, which a packed program never carries,
# and which decide which C library it runs on: kozpack and the loader's
# output mode both ask here.
#
# A copy of one of these would meet the machine's own in the same process
# (the machine's libraries load theirs by the same name), or talk to a part
# of the system that must match it.  They come from the machine and link to
# the machine's C library, so a program that needs one runs on that C
# library rather than on the one it carries.

use strict;
use warnings;

our $VERSION = '0.85';

our $DESKTOP = qr/^(?:
    # The display: X11 and xcb, Wayland, GL and the kernel's graphics
    # interface must match the display server and the graphics drivers.
    libX\w+|libxcb(?:-[\w-]+)?|libxkbcommon(?:-x11)?|libwayland-\w+
  | lib(?:GL|GLX|GLdispatch|OpenGL|EGL|GLESv\w+|gbm|glapi|vulkan|drm(?:_\w+)?)
    # GLib, GObject, GIO and the introspection repository: one copy per
    # process, or two type systems and two main loops meet.
  | lib(?:glib|gobject|gio|gmodule|gthread)-2\.0|libgirepository-1\.0
    # The desktop's drawing and text stack, loaded by GTK from the machine.
  | lib(?:gtk|gdk)-(?:3|4|x11-2\.0)|libgdk_pixbuf-2\.0|libatk-1\.0|libatk-bridge-2\.0|libatspi|libepoxy
  | libcairo(?:-gobject|-script-interpreter)?|libpango(?:cairo|ft2|xft)?-1\.0|libharfbuzz(?:-\w+)?
  | libfontconfig|libfreetype
    # ImageMagick: a library of the machine's own version loads the coder
    # modules and reads the policy files of the machine's installation.
  | libMagick(?:Core|Wand|\+\+)-[\w.]+
    # Sound, the message bus and the device manager speak protocols of
    # the running system.
  | libasound|libpulse(?:-simple|-mainloop-glib)?|libdbus-1|libsystemd|libudev
)\.so(?:\.[\d.]+)?$/x;

# The DT_NEEDED entries of the 64-bit little-endian ELF shared library whose
# bytes are BYTES (a reference); none for anything else or anything cut
# short.
sub needed_of_bytes {
    my ($bytes) = @_;
    my $size = length $$bytes;
    return () unless $size >= 64 and substr($$bytes, 0, 6) eq "\x7fELF\x02\x01";
    my ($phoff) = unpack 'Q<', substr($$bytes, 0x20, 8);
    my ($phentsize, $phnum) = unpack 'v v', substr($$bytes, 0x36, 4);
    return () if $phentsize < 56 or $phoff + $phnum * $phentsize > $size;
    my (@load, $dyn_off, $dyn_size);
    for my $i (0 .. $phnum - 1) {
        my ($type, undef, $offset, $vaddr, undef, $filesz) =
            unpack 'V V Q< Q< Q< Q<', substr($$bytes, $phoff + $i * $phentsize, 56);
        push @load, [ $vaddr, $offset, $filesz ] if $type == 1;
        ($dyn_off, $dyn_size) = ($offset, $filesz) if $type == 2;
    }
    return () unless defined $dyn_off and $dyn_off + $dyn_size <= $size;
    my ($strtab, @offsets);
    for (my $at = $dyn_off; $at + 16 <= $dyn_off + $dyn_size; $at += 16) {
        my ($tag, $value) = unpack 'q< Q<', substr($$bytes, $at, 16);
        last if $tag == 0;
        push @offsets, $value if $tag == 1;
        $strtab = $value if $tag == 5;
    }
    return () unless defined $strtab;
    my ($segment) = grep { $strtab >= $_->[0] and $strtab < $_->[0] + $_->[2] } @load or return ();
    my $base = $strtab - $segment->[0] + $segment->[1];
    my @names;
    for my $offset (@offsets) {
        next if $base + $offset >= $size;
        push @names, substr($$bytes, $base + $offset, 256) =~ /^([^\0]*)/;
    }
    return @names;
}

# The desktop libraries among those that the shared libraries whose bytes
# are given (references) link to, sorted.
sub desktop_needs {
    my %found;
    for my $bytes (@_) {
        $found{$_} = 1 for grep { $_ =~ $DESKTOP } needed_of_bytes($bytes);
    }
    return sort keys %found;
}

1;
