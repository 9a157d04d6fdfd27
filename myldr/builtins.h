// Built-ins of the host that the boot script and the runtime use before any
// module is loaded: raw inflate and the zip CRC-32, to read the program's
// zip archive, and SHA-1, to name the copies of files that a user's programs
// share; memory files for what a full disk has no room for.  And how the
// host runs Perl text of its own.
#ifndef KOZ_BUILTINS_H
#define KOZ_BUILTINS_H

#include <EXTERN.h>
#include <perl.h>

// Registers Internals::KOZ::INFLATE, Internals::KOZ::CRC32,
// Internals::KOZ::SHA1, Internals::KOZ::NOROOM and Internals::KOZ::MEMFILE.
void host_builtins_init(pTHX);

// Compiles and runs `text` as a string eval that the program does not see
// numbered: its own string evals are numbered from 1, as under perl.
// Croaks with the error when `croak_on_error`; otherwise leaves it in $@.
void eval_unnumbered(pTHX_ const char *text, bool croak_on_error);

#endif
