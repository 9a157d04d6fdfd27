// Per-user shared copies of the stored files.
#ifndef KOZ_SHARED_H
#define KOZ_SHARED_H

#include "stored.h"

// Makes `name` in the cache directory open as `dir` a hard link to the
// per-user copy of `file`, kept below the per-user directory open as
// `user_dir`, writing that copy first when it is missing.  Nothing happens
// when `name` exists already.  Returns 0 when the file is in place, -1 when
// it cannot be shared here; the caller then writes it itself.  Prints
// nothing.
int link_shared_copy(int user_dir, int dir, const char *name, const stored_file *file);

// Writes the per-user copy of `file` when it is missing, as
// link_shared_copy would, without linking it anywhere yet.  Returns 0 when
// it is there.  Prints nothing.
int place_shared_copy(int user_dir, const stored_file *file);

#endif
