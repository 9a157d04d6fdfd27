// The host's extension initialisation, given to perl_parse.
#ifndef KOZ_PERLXSI_H
#define KOZ_PERLXSI_H

#include <EXTERN.h>
#include <perl.h>
#include <XSUB.h>

// Registers DynaLoader::boot_DynaLoader and the Internals::KOZ::BOOT and
// Internals::KOZ::CLEARSTACK built-ins.
void host_xs_init(pTHX);

// The Internals::KOZ::BOOT built-in (defined by the host).
XS(boot_builtin);

// The Internals::KOZ::CLEARSTACK built-in (defined by the host).
XS(clear_stack_builtin);

#endif
