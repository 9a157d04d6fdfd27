// Writing stored files into the private directory.
//
// The contents go to a file of this process's own and are renamed into place
// only when complete.  Concurrent starts of the same program therefore never
// see a partly written library, a host being written is never the one being
// executed (execve refuses a file that is open for writing), and a damaged
// file of another size is replaced as a whole.  Where the file system
// allows it the file has no name until it is complete, so that a launcher
// killed while writing leaves nothing behind; otherwise it is created under
// a partial name with O_NOFOLLOW|O_EXCL, so that nothing is written through
// a link.
#include "stored.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <fcntl.h>
#include <libdeflate.h>
#include <elf.h>
#include <link.h>
#include <sys/auxv.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include "report.h"
#include "sha1.h"
#include "writeall.h"

namespace {

char *join(const char *dir, const char *name, const char *suffix)
{
    size_t size = std::strlen(dir) + std::strlen(name) + std::strlen(suffix) + 2;
    char *path = static_cast<char *>(std::malloc(size));
    if (path)
        std::snprintf(path, size, "%s/%s%s", dir, name, suffix);
    return path;
}

// Opens the file under its partial name.  Returns the descriptor, or -1
// with errno set.
int open_partial(const stored_target *target)
{
    // Left behind by an interrupted start that had the same process number.
    unlinkat(target->dir, target->partial, 0);
    return openat(target->dir, target->partial,
                  O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0755);
}

// Gives the complete unnamed file behind FD its partial name.
bool name_unnamed(int fd, const stored_target *target)
{
    unlinkat(target->dir, target->partial, 0);
    if (linkat(fd, "", target->dir, target->partial, AT_EMPTY_PATH) == 0)
        return true;
    // Without the capability that AT_EMPTY_PATH needs, through /proc.
    char proc[64];
    std::snprintf(proc, sizeof proc, "/proc/self/fd/%d", fd);
    return linkat(AT_FDCWD, proc, target->dir, target->partial, AT_SYMLINK_FOLLOW) == 0;
}

// The last file that could not be written for want of room, and why: a
// start that then cannot go on from memory files says that first.
std::string no_room_path;
int no_room_error = 0;

void note_no_room(const stored_target *target, int error)
{
    no_room_path = target->path ? target->path : "";
    no_room_error = error;
}

// Reports that no memory file could be made for `file` (`error`).
void report_no_memory_file(const char *program, const stored_file *file, int error)
{
    if (no_room_error == 0) {
        report_errno(program, "creating a memory file for", file->name, error);
        return;
    }
    std::string why = std::string(std::strerror(no_room_error)) +
                      " (and no memory file can stand in for it: " + std::strerror(error) + ")";
    report_error(program, "writing", no_room_path.c_str(), why.c_str());
}

int fail(const char *program, const char *operation, int fd, stored_target *target)
{
    if (target->room_may_lack && out_of_room(errno)) {
        target->full = true;
        note_no_room(target, errno);
    } else
        report_errno(program, operation, target->path, errno);
    if (fd >= 0)
        close(fd);
    unlinkat(target->dir, target->partial, 0);
    return -1;
}

// The time that tells a copy that was written whole from one changed since.
bool stamp(int fd)
{
    struct timespec times[2] = {{stored_file_mtime, 0}, {stored_file_mtime, 0}};
    return futimens(fd, times) == 0;
}

// The CRC-32 `crc` extended by `length` bytes of `file` that begin at
// `offset` (`data`), with the bytes of its fields as spaces.
uint32_t crc_as_built(uint32_t crc, const stored_file *file, const unsigned char *data, uint64_t offset,
                      uint32_t length)
{
    static const unsigned char spaces[64] = {
        ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ',
        ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ',
        ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ',
        ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' '};
    uint64_t at = offset, end = offset + length;
    for (uint32_t k = 0; k < file->field_count; ++k) {
        uint64_t from = file->fields[2 * k], to = from + file->fields[2 * k + 1];
        if (to <= at || from >= end)
            continue;
        if (from > at) {
            crc = libdeflate_crc32(crc, data + (at - offset), from - at);
            at = from;
        }
        for (uint64_t stop = to < end ? to : end; at < stop;) {
            uint64_t n = stop - at < sizeof spaces ? stop - at : sizeof spaces;
            crc = libdeflate_crc32(crc, spaces, n);
            at += n;
        }
    }
    if (at < end)
        crc = libdeflate_crc32(crc, data + (at - offset), end - at);
    return crc;
}

void report_damaged(const char *program, const stored_file *file)
{
    std::string why = std::string("its stored copy of ") + file->name +
                      " is damaged (it is not the one it was built with): get the program again";
    report_error(program, "starting", program, why.c_str());
}

// The linker's name for this executable's own ELF header, wherever it was
// loaded.
extern "C" const ElfW(Ehdr) __ehdr_start __attribute__((weak, visibility("hidden")));

// Where the `length` bytes at `data` lie in the executable's own file: in
// one read-only segment, whose bytes in memory are those of the file; -1
// when they do not.
off_t offset_in_own_file(const unsigned char *data, uint64_t length)
{
    auto *phdr = reinterpret_cast<const ElfW(Phdr) *>(getauxval(AT_PHDR));
    size_t count = getauxval(AT_PHNUM);
    if (!phdr || count == 0 || !&__ehdr_start)
        return -1;
    uintptr_t bias = 0;
    bool biased = false;
    for (size_t i = 0; i < count; ++i)
        if (phdr[i].p_type == PT_LOAD && phdr[i].p_offset == 0) {
            bias = reinterpret_cast<uintptr_t>(&__ehdr_start) - phdr[i].p_vaddr;
            biased = true;
            break;
        }
    if (!biased)
        return -1;
    const uintptr_t at = reinterpret_cast<uintptr_t>(data);
    for (size_t i = 0; i < count; ++i) {
        const ElfW(Phdr) &p = phdr[i];
        if (p.p_type != PT_LOAD || (p.p_flags & PF_W))
            continue;
        const uintptr_t start = bias + p.p_vaddr;
        if (at >= start && at - start <= p.p_filesz && length <= p.p_filesz - (at - start))
            return static_cast<off_t>(p.p_offset + (at - start));
    }
    return -1;
}

// The executable's own file, open for reading, or -1.
int own_file()
{
    static int fd = -2;
    if (fd == -2)
        fd = open("/proc/self/exe", O_RDONLY | O_CLOEXEC);
    return fd;
}

// Where `file`'s bytes lie in the executable's own file, open as `*own`;
// -1 when they do not lie there in one piece.
off_t stored_bytes_in_own_file(const stored_file *file, int *own)
{
    if (file->chunk_count == 0)
        return -1;
    const unsigned char *next = file->chunks[0];
    for (uint32_t i = 0; i < file->chunk_count; next += file->chunk_sizes[i], ++i)
        if (file->chunks[i] != next)
            return -1;
    off_t at = offset_in_own_file(file->chunks[0], file->size);
    struct stat st;
    *own = at >= 0 ? own_file() : -1;
    if (*own < 0 || fstat(*own, &st) != 0 || static_cast<uint64_t>(st.st_size) < static_cast<uint64_t>(at) + file->size)
        return -1;
    return at;
}

} // namespace

stored_bytes write_stored_bytes(int fd, const stored_file *file)
{
    uint32_t crc = 0;
    int own = -1;
    const off_t from = stored_bytes_in_own_file(file, &own);
    bool read_whole = from >= 0;
    if (read_whole) {
        // Read rather than mapped: a read copies the file's pages, where
        // the mapping of the image would take a page fault for each.  The
        // launcher writes its stored files from one thread.
        static unsigned char buffer[128 << 10];
        for (uint64_t done = 0; read_whole && done < file->size;) {
            size_t want = file->size - done < sizeof buffer ? file->size - done : sizeof buffer;
            ssize_t got = pread(own, buffer, want, from + static_cast<off_t>(done));
            if (got < 0 && errno == EINTR)
                continue;
            if (got <= 0) {
                read_whole = false;
                break;
            }
            crc = crc_as_built(crc, file, buffer, done, static_cast<uint32_t>(got));
            if (!write_all(fd, buffer, static_cast<size_t>(got)))
                return stored_bytes::failed;
            done += static_cast<uint64_t>(got);
        }
        // A file that could not be read to its end: written again from the
        // image.
        if (!read_whole && (ftruncate(fd, 0) != 0 || lseek(fd, 0, SEEK_SET) != 0))
            return stored_bytes::failed;
    }
    if (!read_whole) {
        crc = 0;
        uint64_t at = 0;
        for (uint32_t i = 0; i < file->chunk_count; at += file->chunk_sizes[i], ++i) {
            crc = crc_as_built(crc, file, file->chunks[i], at, file->chunk_sizes[i]);
            if (!write_all(fd, file->chunks[i], file->chunk_sizes[i]))
                return stored_bytes::failed;
        }
    }
    return file->crc32_known && crc != file->crc32 ? stored_bytes::damaged : stored_bytes::written;
}

bool stored_copy_in_place(const struct stat &st, uint32_t size)
{
    return S_ISREG(st.st_mode) && st.st_size == static_cast<off_t>(size) &&
           st.st_mtim.tv_sec == stored_file_mtime;
}

std::string stored_shared_name(const stored_file *file)
{
    char hex[sha1_hex_size];
    sha1_context context;
    sha1_init(&context);
    if (!file->sha1) {
        for (uint32_t i = 0; i < file->chunk_count; ++i)
            sha1_update(&context, file->chunks[i], file->chunk_sizes[i]);
        sha1_final_hex(hex, &context);
        return std::string(file->name) + "-" + hex;
    }
    if (file->field_count == 0)
        return std::string(file->name) + "-" + file->sha1;
    // What each field holds, in order, wherever the chunks cut it.
    for (uint32_t k = 0; k < file->field_count; ++k) {
        uint64_t from = file->fields[2 * k], to = from + file->fields[2 * k + 1], at = 0;
        for (uint32_t i = 0; i < file->chunk_count && at < to; at += file->chunk_sizes[i], ++i) {
            uint64_t end = at + file->chunk_sizes[i];
            if (end <= from)
                continue;
            uint64_t lo = from > at ? from : at, hi = to < end ? to : end;
            sha1_update(&context, file->chunks[i] + (lo - at), hi - lo);
        }
    }
    sha1_final_hex(hex, &context);
    return std::string(file->name) + "-" + file->sha1 + "-" + hex;
}

int open_stored_file(const char *program, int dir, const char *dir_path, const char *name, uint32_t size,
                     stored_target *target)
{
    char suffix[32];
    std::snprintf(suffix, sizeof suffix, ".part-%u", static_cast<unsigned>(getpid()));
    target->dir = dir;
    target->name = name;
    target->path = join(dir_path, name, "");
    size_t partial_size = std::strlen(name) + std::strlen(suffix) + 1;
    target->partial = static_cast<char *>(std::malloc(partial_size));
    if (!target->path || !target->partial) {
        report_error(program, "writing", name, "out of memory");
        return 0;
    }
    std::snprintf(target->partial, partial_size, "%s%s", name, suffix);

    struct stat st;
    if (fstatat(dir, name, &st, AT_SYMLINK_NOFOLLOW) == 0 && stored_copy_in_place(st, size))
        return stored_file_present;

    int fd = -1;
    target->unnamed = false;
#ifdef O_TMPFILE
    fd = openat(dir, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, 0755);
    target->unnamed = fd >= 0;
#endif
    if (fd < 0)
        fd = open_partial(target);
    if (fd < 0) {
        if (target->room_may_lack && out_of_room(errno)) {
            target->full = true;
            note_no_room(target, errno);
        } else
            report_errno(program, "creating", target->path, errno);
        return 0;
    }
    // 0 means failure to the caller; a launcher started with its standard
    // input closed would get exactly that descriptor.
    if (fd == 0) {
        int moved = fcntl(fd, F_DUPFD_CLOEXEC, 3);
        close(fd);
        if (moved < 0) {
            report_errno(program, "creating", target->path, errno);
            unlinkat(dir, target->partial, 0);
            return 0;
        }
        fd = moved;
    }
    return fd;
}

int write_stored_file(const char *program, int fd, const stored_file *file,
                      stored_target *target)
{
    // A damaged copy in the program file would crash the loader or the host
    // with a signal; it is said here instead, and what was written goes.
    stored_bytes wrote = write_stored_bytes(fd, file);
    if (wrote == stored_bytes::damaged) {
        close(fd);
        unlinkat(target->dir, target->partial, 0);
        report_damaged(program, file);
        return -1;
    }
    if (wrote == stored_bytes::failed)
        return fail(program, "writing", fd, target);
    // The creation mode was narrowed by the umask.
    if (fchmod(fd, 0755) != 0 || !stamp(fd))
        return fail(program, "writing", fd, target);
    if (target->unnamed && !name_unnamed(fd, target)) {
        // No way to name it: written again, under the partial name.
        close(fd);
        target->unnamed = false;
        fd = open_partial(target);
        if (fd < 0)
            return fail(program, "creating", -1, target);
        return write_stored_file(program, fd, file, target);
    }
    if (close(fd) != 0)
        return fail(program, "writing", -1, target);
    if (renameat(target->dir, target->partial, target->dir, target->name) != 0)
        return fail(program, "creating", -1, target);
    return 0;
}

int memory_stored_file(const char *program, const stored_file *file, const char *name, int *fd)
{
    // Sealed, so that nothing can change it once it is checked; the
    // descriptor that the loader and the host inherit is a read-only one,
    // which exec takes as it takes a file that nobody is writing.
    int written = memfd_create(name, MFD_CLOEXEC | MFD_ALLOW_SEALING);
    if (written < 0) {
        report_no_memory_file(program, file, errno);
        return -1;
    }
    stored_bytes wrote = write_stored_bytes(written, file);
    if (wrote != stored_bytes::written) {
        if (wrote == stored_bytes::damaged)
            report_damaged(program, file);
        else
            report_no_memory_file(program, file, errno);
        close(written);
        return -1;
    }
    char proc[64];
    std::snprintf(proc, sizeof proc, "/proc/self/fd/%d", written);
    bool sealed = seal_memory_file(written);
    int error = errno;
    int reading = sealed ? open(proc, O_RDONLY) : -1;
    if (reading < 0 && sealed)
        error = errno;
    close(written);
    // Never standard input, output or error, which the host takes as its own.
    if (reading >= 0 && reading <= 2) {
        int moved = fcntl(reading, F_DUPFD, 3);
        error = errno;
        close(reading);
        reading = moved;
    }
    if (reading < 0) {
        report_no_memory_file(program, file, error);
        return -1;
    }
    *fd = reading;
    return 0;
}
