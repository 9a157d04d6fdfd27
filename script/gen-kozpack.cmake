# Writes a copy of kozpack: the program as it stands in the source tree,
# told where its modules and its loader are.  The build's copy names the
# source tree and the build's loader; an installed copy (RELATIVE set) finds
# them beside itself, in the tree it was installed into: the loader as
# bin/koz, the modules under share/koz/lib.  An installed tree thus works
# wherever it is moved, with or without the checkout it came from.
#
# cmake -DSCRIPT=script/kozpack.pl -DSOURCE=... -DLOADER=... -DOUT=... -P gen-kozpack.cmake
# cmake -DSCRIPT=script/kozpack.pl -DRELATIVE=1 -DOUT=... -P gen-kozpack.cmake

file(READ "${SCRIPT}" text)
string(REGEX REPLACE "^#![^\n]*\n" "" text "${text}")
if(RELATIVE)
    set(where "BEGIN { require FindBin; $KOZ::Pack::Source = \"$FindBin::RealBin/../share/koz\"; $KOZ::Pack::Loader = \"$FindBin::RealBin/koz\" }")
    set(origin "kozpack")
else()
    string(REPLACE "'" "\\'" source "${SOURCE}")
    string(REPLACE "'" "\\'" loader "${LOADER}")
    set(where "BEGIN { $KOZ::Pack::Source = '${source}'; $KOZ::Pack::Loader = '${loader}' }")
    set(origin "${SCRIPT}")
endif()
get_filename_component(script_name "${SCRIPT}" NAME)
file(WRITE "${OUT}.tmp"
"#!/usr/bin/perl
# Generated from ${script_name} by script/gen-kozpack.cmake; do not edit.
${where}
#line 2 \"${origin}\"
${text}")
file(CHMOD "${OUT}.tmp" PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE
     GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
file(RENAME "${OUT}.tmp" "${OUT}")
