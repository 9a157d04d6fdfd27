// Which C library the host runs on, and what running it on the carried one
// takes: the launcher's side.
//
// A packed program carries the dynamic loader and the C library that its
// host was built with and, unless it was packed to use the machine's own,
// starts the host through that loader, so that it needs nothing of the
// machine but the kernel.  A program whose extension libraries link to the
// machine's desktop libraries (GTK, cairo, ImageMagick...) cannot: those
// come from the machine and link to the machine's C library, so its host
// runs on the machine's loader, as a program built here normally does.
#ifndef KOZ_CARRIED_H
#define KOZ_CARRIED_H

#include <string>

#include "stored.h"

// The LIBC marker field: 40 characters and a terminating zero in writable
// data.  As built it holds the marker and 24 spaces (the carried C
// library); output mode writes "KOZ_LIBC=machine" into the spaces for a
// program packed to run on the machine's own, and spaces stay after it.
constexpr int libc_field_size = 41;
extern "C" char koz_libc_field[libc_field_size];

// Whether the program runs its host on the machine's C library.
bool uses_machine_libc();

// The GNU C library version the host was built against, as major * 1000 +
// minor: what the program needs of a machine whose C library it uses.
int needed_libc_version();

// For a program that uses the machine's C library: true when the machine's
// is recent enough; otherwise prints the one line that says so, naming the
// program by `program`'s last part, and returns false.
bool machine_libc_suffices(const char *program);

// The folder of the private directory that holds the carried C library.
// It is a folder of its own so that a host started on the machine's loader
// (whose RUNPATH names the private directory) never meets it.
constexpr const char *c_library_folder = "libc";

// The stored name under which the carried loader is placed in the C
// library's folder: the program's own file name, so that process lists and
// /proc/PID/exe show the program rather than a loader, unless that name is
// one of the carried libraries'.
const char *loader_name(const char *program_file);

// The argument vector that runs `host` with `argv`'s arguments through the
// carried loader at `loader`: the loader's search path is the C library's
// folder, then the private directory `dir` (where the packed shared
// libraries lie), the machine's loader cache is not read, and the
// program sees `argv[0]` as its name.  `preload`, when not null, is the
// loader's list of libraries to load ahead of the host's own, which then
// stand for the libraries of their names.  Null when memory runs out.
char **carried_loader_argv(const char *loader, const char *dir, const char *host, char **argv,
                           const char *preload = nullptr);

// The same for the machine's loader: its search path and cache are its
// own, as for the host started directly.
char **machine_loader_argv(const char *loader, const char *host, char **argv);

// The dynamic loader that the stored host names (its PT_INTERP), or empty
// when the stored host names none that can be read.
std::string stored_host_interpreter();

#endif
