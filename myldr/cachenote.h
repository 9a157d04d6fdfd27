// The launcher's hold on its cache directory, for the loader's cache
// commands (koz --cache, koz --cache-clean).
#ifndef KOZ_CACHENOTE_H
#define KOZ_CACHENOTE_H

struct start_state;

// For a cache directory that the launcher made (start->cache): holds a
// shared lock on it (on start->dir_fd) until the process ends, so that
// cleaning never removes it under the running program, and keeps its
// modification time within an hour of the latest start (its last use).  A
// start within the hour writes nothing.  Nothing here stops the program: a
// directory that cleaning removed meanwhile is made again, under the same
// descriptor numbers, and a lock that cannot be had is done without.
// Returns 0, or -1 after printing a line when the directory could not be
// made again.
int hold_cache_dir(start_state *start);

#endif
