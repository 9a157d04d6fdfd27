// Process environment access over the C library's `environ` array.
//
// Both executables read and change their environment only through these
// routines, and the launcher hands exactly this array to the host it starts,
// so every change made here reaches the next stage.
#ifndef KOZ_ENV_H
#define KOZ_ENV_H

// A name ends at its first "=" or at its end; names compare case-sensitively.

// Value of `name` (the text after the entry's "=") or null; stores the
// entry's position in `index` when it is not null.
char *env_lookup(const char *name, int *index);

// Value of `name` or null.
char *env_get(const char *name);

// Sets `name` to `value`; a value that begins with "=" loses that one "=".
// Returns 0, or -1 when memory runs out (the array is then unchanged).
int env_set(const char *name, const char *value);

// Sets `name` to `value` exactly as given, a leading "=" included.
int env_set_raw(const char *name, const char *value);

// Removes every entry of `name`.
void env_unset(const char *name);

#endif
