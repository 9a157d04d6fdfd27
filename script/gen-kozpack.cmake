# Writes the build's copy of kozpack: the program as it stands in the
# source tree, told where the source tree and the build's loader are.
#
# cmake -DSCRIPT=script/kozpack.pl -DSOURCE=... -DLOADER=... -DOUT=... -P gen-kozpack.cmake

file(READ "${SCRIPT}" text)
string(REGEX REPLACE "^#![^\n]*\n" "" text "${text}")
string(REPLACE "'" "\\'" source "${SOURCE}")
string(REPLACE "'" "\\'" loader "${LOADER}")
file(WRITE "${OUT}.tmp"
"#!/usr/bin/perl
# Generated from ${SCRIPT} by script/gen-kozpack.cmake; do not edit.
BEGIN { $KOZ::Pack::Source = '${source}'; $KOZ::Pack::Loader = '${loader}' }
#line 2 \"${SCRIPT}\"
${text}")
file(CHMOD "${OUT}.tmp" PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE
     GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
file(RENAME "${OUT}.tmp" "${OUT}")
