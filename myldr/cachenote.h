// The launcher's note of a start in its cache directory, for the loader's
// cache commands (koz --cache, koz --cache-clean).
#ifndef KOZ_CACHENOTE_H
#define KOZ_CACHENOTE_H

// For a cache directory "koz-USER/cache-DIGEST" that the launcher made:
// holds a shared lock on `dir` until the process ends, so that cleaning
// never removes it under the running program; keeps the directory's
// modification time within an hour of the latest start (its last use);
// and keeps the identity record of `program_file` (found from the
// launcher's argv[0]) naming the file and the digest.  A start where
// nothing changed writes nothing.  Nothing here stops the program: a
// directory that cleaning removed meanwhile is made again, and a note that
// cannot be written is skipped.  Returns 0, or -1 after printing a line when
// the directory could not be made again.
int note_cache_use(const char *program, const char *dir, char *argv0);

#endif
