// The warm start of a packed program: one with its files in the private
// directory, placed by an earlier start or, on a first start, by the host
// itself just before (firststart.h).  The host then sets the program
// up itself, without compiling the boot script or the runtime: it serves
// the modules of the FILE records from the mapped file through an @INC
// hook, puts the program's extracted archive on @INC, and leaves the
// runtime (KOZ, KOZ::Zip, KOZ::Heavy) to compile when the program first
// asks for it or loads its first extension library.
//
// Anything unusual (a cleaning run, progress messages, an archive that only
// the runtime can deal with, a file that cannot be written, damage of any
// kind) leaves the start to the boot script, which does the whole procedure
// and reports problems.
#ifndef KOZ_WARMSTART_H
#define KOZ_WARMSTART_H

#include <EXTERN.h>
#include <perl.h>

#include <string>
#include <string_view>

#include "archive.h"

// Maps the program file `program`, open as `fd` with its archive's
// directory read into `archive`, checks its FILE records, and checks that
// everything a warm start takes as given is in place in `private_dir`; on a
// first start there (or when something is missing) it writes those files
// first (see firststart.h).  `script_text` is the main script and
// `script_crc` its CRC-32, whose copy the start also expects there.
bool warm_start_prepare(const char *program, int fd, const program_archive &archive, const char *private_dir,
                        unsigned script_crc, std::string_view script_text);

// Sets the program up inside the interpreter; called from the boot
// built-in, before the main script compiles.
void warm_start_boot(pTHX);

// Compiles the routines that a warm start needs only now and then (a
// module that is not packed, @INC reordered, an extension library), the
// first time one of them is needed; nothing when they are there already.
void warm_start_compile_later(pTHX);

#endif
