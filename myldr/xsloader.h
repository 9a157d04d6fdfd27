// XSLoader::load as a warm start has it: see xsloader.cpp.
#ifndef KOZ_XSLOADER_H
#define KOZ_XSLOADER_H

#include <EXTERN.h>
#include <perl.h>

// Puts the warm start's XSLoader::load in place of the one XSLoader.pm has
// just compiled, once per interpreter.
void warm_take_over_xsloader(pTHX);

#endif
