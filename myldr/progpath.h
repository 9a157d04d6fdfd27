// Program location and path helpers.  "/" separates path components and ":"
// separates the elements of a search list.
#ifndef KOZ_PROGPATH_H
#define KOZ_PROGPATH_H

// Locates the running program's file and publishes it in KOZ_PROGNAME.
// `name` is argv[0]; `search` is a private, modifiable copy of PATH (or
// null), split in place.  Returns a new copy of the located path, or `name`
// itself when nothing better was found.
char *find_program(char *name, char *search);

// find_program along a private copy of the environment's PATH.
char *locate_program(char *name);

// The search that find_program falls back on when the running image's path
// cannot be read from the system: `name` itself when it holds a "/",
// otherwise the first executable regular file along `search`.
char *find_program_on_path(char *name, char *search);

// The part of `path` after its last "/" (a position inside `path`).
char *path_basename(char *path);
const char *path_basename(const char *path);

// The directory part of `path`, never ending in "/": a shared buffer that
// the next call overwrites, a new "." or "/", or null when it is too long.
char *path_dirname(const char *path);

// Size of the path buffers, terminator included.
constexpr int path_buffer_size = 1024;

#endif
