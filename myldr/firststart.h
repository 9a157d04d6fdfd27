// The files of a packed program's first start in a private folder, written
// by the host itself: the extracted tree (inc/), the extension libraries of
// the FILE records, the shared libraries under their own names and the copy
// of the main script.  A warm start then finds them in place, and the first
// start goes on as one, without compiling the boot script, the runtime or
// its zip reader.
//
// Everything is checked as it is read (each archive member against its
// CRC-32 as it is inflated) and written under a partial name of this
// process, renamed into place once whole: a start that is killed half way
// leaves nothing that a later start takes for a finished file or tree.
// Anything that fails leaves the start to the boot script, which does the
// same work again and says what is wrong in its own words.
#ifndef KOZ_FIRSTSTART_H
#define KOZ_FIRSTSTART_H

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>

#include "archive.h"

// A lock between the starts that share a private folder, the one the
// runtime takes (KOZ::_lock): an exclusive flock on `path`, waited for up
// to 10 seconds.  The kernel releases it when its holder ends, however it
// ends.  Returns the descriptor, or -1 when it could not be had: the work
// done without it is slower but still safe.
int first_start_lock(const std::string &path);

// Takes the lock file away while still holding it, as the runtime does: a
// start that waits on it finds the work done, a later one makes a new lock.
void first_start_unlock(const std::string &path, int fd);

// Writes `path` with `mode` through a partial name of this process: `fill`
// writes the content to the descriptor it is given.  A file that cannot be
// written whole leaves nothing behind.
bool write_through_partial(const std::string &path, unsigned mode, const std::function<bool(int)> &fill);

// Writes the content of archive member `entry`, whose stored data begins at
// `data`, to `fd`, inflating it piece by piece; true only when it is whole
// and matches its CRC-32.  `damaged`, when given, tells a member that is
// not from one that could not be written.
bool write_member(int fd, const unsigned char *data, const archive_entry &entry, bool *damaged = nullptr);

// Writes archive member `entry` as `relative` inside the folder `top`
// (making the folders between, mode 0700) through a partial name, with mode
// 0644.  False with `damaged` set for a member that is damaged, with errno
// set for one that could not be written.
bool place_tree_member(const program_archive &archive, const unsigned char *map, const std::string &top,
                       std::string_view relative, const archive_entry &entry, bool *damaged);

// Puts `length` bytes at `path` (mode `mode`) as a hard link to the user's
// shared copy of the same content, writing that copy first when it is
// missing, as the runtime does (KOZ::Heavy::_place_file): the extension
// libraries of many programs are the same files.  Outside a private
// per-user folder the file is written as it is.
bool place_shared_file(const std::string &path, const unsigned char *content, std::uint64_t length,
                       unsigned mode);

// The CRC-32 of the plain file `path` when it has `size` bytes; false when
// it is not such a file or cannot be read.
bool file_crc(const std::string &path, std::uint64_t size, std::uint32_t *crc);

// Removes the partial files and trees that starts which have ended left in
// `dir` (names ending in ".PID.partial" of a process that is gone).
void remove_dead_partials(const std::string &dir);

// Writes the archive's members, but those `skip` names, as the tree `inc`
// in one pass: into a partial folder of this process that is renamed to
// `inc` once whole; when another start has placed its tree first, ours is
// removed.  Folders are made with mode 0700, files with 0644.  False, with
// nothing left behind, for a member that cannot be written or is damaged,
// or names that would leave the tree (the boot script then says which).
bool extract_tree(const program_archive &archive, const unsigned char *map, const std::string &inc,
                  const std::function<bool(std::string_view)> &skip);

// The identity that the folder's record of placed files notes for the file
// `path` holding content of CRC-32 `crc` ("inode size mtime ctime crc"), or
// empty when the file changed within the current second and could change
// again without a new change time: such a file is left for a later start to
// note, as the runtime leaves it.
std::string placed_identity(const std::string &path, std::uint32_t crc);

// Writes the record of placed files `dir`/placed with `entries` (name =>
// identity) whole under a partial name, then renames it into place.
bool write_placed_record(const std::string &dir, const std::map<std::string, std::string> &entries);

#endif
