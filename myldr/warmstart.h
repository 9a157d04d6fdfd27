// The warm start of a packed program: one that has run before, with its
// files already in the private directory.  The host then sets the program
// up itself, without compiling the boot script or the runtime: it serves
// the modules of the FILE records from the mapped file through an @INC
// hook, puts the program's extracted archive on @INC, and leaves the
// runtime (KOZ, KOZ::Zip, KOZ::Heavy) to compile when the program first
// asks for it or loads its first extension library.
//
// Anything unusual (a first start, a cleaning run, progress messages, a
// file that is not where it should be, damage of any kind) leaves the start
// to the boot script, which does the whole procedure and reports problems.
#ifndef KOZ_WARMSTART_H
#define KOZ_WARMSTART_H

#include <EXTERN.h>
#include <perl.h>

#include <string>

#include "archive.h"

// Maps the program file `program`, open as `fd` with its archive's
// directory read into `archive`, and checks that everything a warm start
// takes as given is in place in `private_dir`.  `script_crc` is the CRC-32
// of the main script, whose copy the start also expects there.
bool warm_start_prepare(const char *program, int fd, const program_archive &archive, const char *private_dir,
                        unsigned script_crc);

// Sets the program up inside the interpreter; called from the boot
// built-in, before the main script compiles.
void warm_start_boot(pTHX);

#endif
