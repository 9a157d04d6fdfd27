// Built-ins of the host with which the boot script reads the program's zip
// archive before any module is loaded: raw inflate and the zip CRC-32.
#ifndef KOZ_ZIPCODEC_H
#define KOZ_ZIPCODEC_H

#include <EXTERN.h>
#include <perl.h>

// Registers Internals::KOZ::INFLATE and Internals::KOZ::CRC32.
void host_zipcodec_init(pTHX);

#endif
