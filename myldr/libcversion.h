// The version of a GNU C library, read from its libc.so.6 file without
// loading it: what the launcher compares the machine's C library with.
#ifndef KOZ_LIBCVERSION_H
#define KOZ_LIBCVERSION_H

#include <cstddef>

// Versions are major * 1000 + minor (2.31 is 2031); 0 means none.

// The release that the bytes of a libc.so.6 name: the banner it prints
// when run ("GNU C Library (...) stable release version 2.31."), or else
// the highest version of its interfaces ("GLIBC_2.30"; not every release
// adds one, so this can be lower than the release).
int libc_version_in(const unsigned char *bytes, size_t size);

// The same for the file at `path`; 0 when it cannot be read.
int libc_version_of_file(const char *path);

// The machine's GNU C library: the first of the places where distributions
// keep the libc.so.6 their loader loads; 0 when there is none.
int machine_libc_version();

#endif
