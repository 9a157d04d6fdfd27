// Built-ins of the host that the boot script and the runtime use before any
// module is loaded: raw inflate and the zip CRC-32, to read the program's
// zip archive, and SHA-1, to name the copies of files that a user's programs
// share; memory files for what a full disk has no room for.
#ifndef KOZ_BUILTINS_H
#define KOZ_BUILTINS_H

#include <EXTERN.h>
#include <perl.h>

// Registers Internals::KOZ::INFLATE, Internals::KOZ::CRC32,
// Internals::KOZ::SHA1, Internals::KOZ::NOROOM and Internals::KOZ::MEMFILE.
void host_builtins_init(pTHX);

#endif
