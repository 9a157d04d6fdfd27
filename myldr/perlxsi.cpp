// Extension initialisation of the host: the dynamic loader, on which every
// other extension rests, and the host's built-ins.
#include "perlxsi.h"
#include "builtins.h"

EXTERN_C void boot_DynaLoader(pTHX_ CV *cv);

void host_xs_init(pTHX)
{
    // newXS keeps the file name pointer, so it must be static text.
    static const char file[] = "perlxsi.c";
    newXS("DynaLoader::boot_DynaLoader", boot_DynaLoader, file);

    CV *boot = newXS("Internals::KOZ::BOOT", boot_builtin, "");
    // An empty prototype: the built-in takes no arguments.
    sv_setpv(reinterpret_cast<SV *>(boot), "");

    CV *clear = newXS("Internals::KOZ::CLEARSTACK", clear_stack_builtin, "");
    sv_setpv(reinterpret_cast<SV *>(clear), "");

    host_builtins_init(aTHX);
}
