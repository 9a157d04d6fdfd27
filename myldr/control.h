// Control variables: the KOZ_* environment variables through which the stages
// of a packed executable talk to each other, and the cleaning default stored
// in the executable's own image.
#ifndef KOZ_CONTROL_H
#define KOZ_CONTROL_H

// The CLEAN marker field: 32 characters and a terminating zero in writable
// data.  As built it holds the marker and 15 spaces; a packing step may
// rewrite the spaces with "KOZ_CLEAN=" and a value, keeping the length.
constexpr int clean_field_size = 33;
extern "C" char koz_clean_field[clean_field_size];

// Drops inherited control variables, applies the KOZ_GLOBAL_* overrides and
// the CLEAN marker field, and sets KOZ_INITIALIZED to "1".
void init_control_env();

// 1 when the private directory is to be removed after the run, else 0.
// Decided from KOZ_CLEAN at the first call and fixed for the process.
int clean_requested();

// Asks for removal after the run: sets KOZ_CLEAN to "1" for this process and
// the stages after it, and the flag with it.
void request_clean();

#endif
