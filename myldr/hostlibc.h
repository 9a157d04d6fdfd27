// The host's side of running on the carried C library: what differs when
// the launcher started it through the carried dynamic loader.
#ifndef KOZ_HOSTLIBC_H
#define KOZ_HOSTLIBC_H

// Whether the process was started through the carried loader, which the
// launcher runs as "LOADER --library-path ... --argv0 NAME HOST ARGS":
// the program name then lies in the argument area right after "--argv0".
bool started_by_carried_loader(char **argv);

// Moves the program's own arguments (argv[0], which --argv0 set, and the
// rest) to the start of the process's argument area and clears the rest,
// so that process lists show the command the user ran rather than the
// loader's, and updates `argv` to match.  Does nothing where /proc is not
// there to say where the area lies.
void tidy_argument_area(int argc, char **argv);

// Names the process after the program file's last part, as the process
// of an executable of that name is named in process lists (ps, top,
// pgrep): a process started through a loader otherwise has the name of
// the loader's file, or of the descriptor it was started by.
void name_process(const char *program_file);

// The machine's locale files belong to the machine's C library, which may
// be of another version than the carried one and then cannot be loaded;
// the locale the user asked for may also not be installed.  Where the
// locale of the environment cannot be set, the interpreter starts in
// C.UTF-8 (or C, where even that is missing) without a warning; the
// environment that the program and its children see stays as it was.
// Call begin before the interpreter sets its locale, end after.
void quiet_locale_begin();
void quiet_locale_end();

#endif
