#include "firststart.h"

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <memory>
#include <new>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <unordered_map>
#include <unordered_set>
#include <vector>
#include <zlib.h>

#include "env.h"
#include "payload.h"
#include "remove.h"
#include "sha1.h"
#include "writeall.h"

namespace {

// Members up to this size are inflated in memory in one piece; larger ones
// are streamed.
constexpr std::uint64_t whole_inflate_limit = 16u << 20;

std::string partial_name(const std::string &path)
{
    return path + "." + std::to_string(getpid()) + ".partial";
}

bool is_dir(const std::string &path)
{
    struct stat st;
    return lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Makes the folder `relative` and those above it inside `top` (which
// exists); `made` holds those made already.
bool make_folders(const std::string &top, std::string_view relative, std::unordered_set<std::string> *made)
{
    size_t at = 0;
    while (at < relative.size()) {
        size_t slash = relative.find('/', at);
        if (slash == std::string_view::npos)
            slash = relative.size();
        std::string folder(relative.substr(0, slash));
        if (!made->count(folder)) {
            const std::string path = top + "/" + folder;
            if (mkdir(path.c_str(), 0700) != 0 && !(errno == EEXIST && is_dir(path)))
                return false;
            made->insert(folder);
        }
        at = slash + 1;
    }
    return true;
}

// A member name as the runtime cleans it: no leading or trailing "/", no
// empty components.
std::string clean_name(std::string_view name)
{
    std::string clean;
    size_t at = 0;
    while (at < name.size()) {
        size_t slash = name.find('/', at);
        if (slash == std::string_view::npos)
            slash = name.size();
        if (slash > at) {
            if (!clean.empty())
                clean += '/';
            clean.append(name.substr(at, slash - at));
        }
        at = slash + 1;
    }
    return clean;
}

// The folder "shared" beside the cache folder `dir` when that lies in a
// per-user folder "koz-USER" that is private in fact; empty otherwise.  A
// folder named by the user may lie anywhere, and shares nothing.
std::string shared_dir(const std::string &dir)
{
    if (env_get("KOZ_GLOBAL_TEMP"))
        return {};
    size_t slash = dir.rfind('/');
    if (slash == std::string::npos || dir.compare(slash + 1, 6, "cache-") != 0)
        return {};
    const std::string parent = dir.substr(0, slash);
    size_t up = parent.rfind('/');
    if (parent.compare(up == std::string::npos ? 0 : up + 1, 4, "koz-") != 0)
        return {};
    const std::string shared = parent + "/shared";
    mkdir(shared.c_str(), 0700);
    for (const std::string &folder : {parent, shared}) {
        struct stat st;
        if (lstat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != geteuid() ||
            (st.st_mode & 077))
            return {};
    }
    return shared;
}

std::string sha1_hex(const unsigned char *content, std::uint64_t length)
{
    sha1_context context;
    sha1_init(&context);
    sha1_update(&context, content, length);
    char hex[sha1_hex_size];
    sha1_final_hex(hex, &context);
    return hex;
}

// A process that was killed a moment ago may linger as a zombie until its
// parent, or init, collects it.
bool alive(pid_t pid)
{
    if (kill(pid, 0) != 0 && errno == ESRCH)
        return false;
    char path[64];
    std::snprintf(path, sizeof path, "/proc/%ld/stat", static_cast<long>(pid));
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return true;
    char stat[512];
    ssize_t got = read(fd, stat, sizeof stat - 1);
    close(fd);
    if (got <= 0)
        return true;
    stat[got] = '\0';
    const char *paren = std::strrchr(stat, ')');
    return !(paren && paren[1] == ' ' && paren[2] == 'Z');
}

} // namespace

int first_start_lock(const std::string &path)
{
    // A lock folder of an earlier runtime, left by a start that died.
    struct stat st;
    if (lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode))
        rmdir(path.c_str());
    int fd = open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0)
        return -1;
    for (int i = 0; i < 100; ++i) {
        if (flock(fd, LOCK_EX | LOCK_NB) == 0)
            return fd;
        struct timespec pause = {0, 100 * 1000 * 1000};
        nanosleep(&pause, nullptr);
    }
    close(fd);
    return -1;
}

void first_start_unlock(const std::string &path, int fd)
{
    if (fd < 0)
        return;
    unlink(path.c_str());
    close(fd);
}

bool write_through_partial(const std::string &path, unsigned mode, const std::function<bool(int)> &fill)
{
    const std::string partial = partial_name(path);
    int fd = open(partial.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0)
        return false;
    bool ok = fill(fd) && fchmod(fd, mode) == 0;
    ok = close(fd) == 0 && ok;
    if (ok && rename(partial.c_str(), path.c_str()) == 0)
        return true;
    // The caller tells a full disk by it.
    int error = errno;
    unlink(partial.c_str());
    errno = error;
    return false;
}

bool write_member(int fd, const unsigned char *data, const archive_entry &entry, bool *damaged)
{
    bool sound = true;
    bool written = true;
    if (entry.method == 0) {
        written = write_all(fd, data, entry.size);
        sound = payload_crc32(data, entry.size) == entry.crc;
    } else if (entry.size <= whole_inflate_limit) {
        // Most members are inflated whole, at twice the speed of zlib's
        // stream; the archive checked their sizes against their
        // compressed sizes when it was opened.
        std::unique_ptr<unsigned char[]> out(new (std::nothrow) unsigned char[entry.size ? entry.size : 1]);
        sound = out && inflate_exactly(reinterpret_cast<const char *>(data), entry.csize,
                                       reinterpret_cast<char *>(out.get()), entry.size) &&
                payload_crc32(out.get(), entry.size) == entry.crc;
        written = !sound || write_all(fd, out.get(), entry.size);
    } else {
        z_stream stream{};
        if (inflateInit2(&stream, -MAX_WBITS) != Z_OK)
            return false;
        stream.next_in = const_cast<Bytef *>(data);
        stream.avail_in = static_cast<uInt>(entry.csize);
        // On the stack: a buffer of the thread's own would be set up, and
        // cleared, in every thread of every start, the program's included.
        unsigned char out[1 << 16];
        uLong crc = crc32(0L, Z_NULL, 0);
        std::uint64_t total = 0;
        int status = Z_OK;
        while (sound && written && status != Z_STREAM_END) {
            stream.next_out = out;
            stream.avail_out = sizeof out;
            status = inflate(&stream, Z_NO_FLUSH);
            size_t got = sizeof out - stream.avail_out;
            total += got;
            sound = (status == Z_OK || status == Z_STREAM_END) && total <= entry.size;
            written = !sound || got == 0 || write_all(fd, out, got);
            crc = crc32(crc, out, static_cast<uInt>(got));
        }
        inflateEnd(&stream);
        sound = sound && total == entry.size && static_cast<std::uint32_t>(crc) == entry.crc;
    }
    if (damaged)
        *damaged = !sound;
    return sound && written;
}

bool place_tree_member(const program_archive &archive, const unsigned char *map, const std::string &top,
                       std::string_view relative, const archive_entry &entry, bool *damaged)
{
    *damaged = false;
    const unsigned char *data = nullptr;
    if (!archive_entry_data(archive, map, entry, &data)) {
        *damaged = true;
        return false;
    }
    std::unordered_set<std::string> made;
    size_t slash = relative.rfind('/');
    if (slash != std::string_view::npos && !make_folders(top, relative.substr(0, slash), &made))
        return false;
    return write_through_partial(top + "/" + std::string(relative), 0644,
                                 [&](int fd) { return write_member(fd, data, entry, damaged); });
}

bool place_shared_file(const std::string &path, const unsigned char *content, std::uint64_t length,
                       unsigned mode)
{
    auto write = [&](int fd) { return write_all(fd, content, length); };
    size_t slash = path.rfind('/');
    const std::string shared = slash == std::string::npos ? std::string() : shared_dir(path.substr(0, slash));
    if (!shared.empty()) {
        size_t dot = path.rfind('.');
        std::string ext = dot != std::string::npos && dot > slash ? path.substr(dot) : std::string();
        char mode_text[8];
        std::snprintf(mode_text, sizeof mode_text, "-%04o", mode);
        const std::string copy = shared + "/" + sha1_hex(content, length) + mode_text + ext;
        struct stat st;
        bool there = lstat(copy.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
                     static_cast<std::uint64_t>(st.st_size) == length;
        if (there || write_through_partial(copy, mode, write)) {
            // Linked under a sibling name and renamed, as a written file is.
            const std::string partial = partial_name(path);
            unlink(partial.c_str());
            bool placed = link(copy.c_str(), partial.c_str()) == 0 && rename(partial.c_str(), path.c_str()) == 0;
            unlink(partial.c_str());
            if (placed)
                return true;
        }
    }
    return write_through_partial(path, mode, write);
}

bool file_crc(const std::string &path, std::uint64_t size, std::uint32_t *crc)
{
    int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return false;
    struct stat st;
    bool ok = fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && static_cast<std::uint64_t>(st.st_size) == size;
    uLong sum = crc32(0L, Z_NULL, 0);
    std::uint64_t total = 0;
    static unsigned char buffer[1 << 16];
    while (ok) {
        ssize_t got = read(fd, buffer, sizeof buffer);
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0) {
            ok = got == 0;
            break;
        }
        sum = crc32(sum, buffer, static_cast<uInt>(got));
        total += static_cast<std::uint64_t>(got);
    }
    close(fd);
    *crc = static_cast<std::uint32_t>(sum);
    return ok && total == size;
}

void remove_dead_partials(const std::string &dir)
{
    DIR *d = opendir(dir.c_str());
    if (!d)
        return;
    std::vector<std::string> dead;
    constexpr std::string_view suffix = ".partial";
    while (struct dirent *e = readdir(d)) {
        std::string_view name(e->d_name);
        if (name.size() <= suffix.size() || name.substr(name.size() - suffix.size()) != suffix)
            continue;
        std::string_view rest = name.substr(0, name.size() - suffix.size());
        size_t dot = rest.rfind('.');
        if (dot == std::string_view::npos || dot + 1 == rest.size() || rest.size() - dot > 11)
            continue;
        long pid = 0;
        bool digits = true;
        for (char c : rest.substr(dot + 1)) {
            digits = digits && c >= '0' && c <= '9';
            pid = pid * 10 + (c - '0');
        }
        if (digits && pid != getpid() && !alive(static_cast<pid_t>(pid)))
            dead.emplace_back(name);
    }
    closedir(d);
    for (const std::string &name : dead) {
        const std::string path = dir + "/" + name;
        if (is_dir(path))
            remove_tree(path.c_str(), true);
        else
            unlink(path.c_str());
    }
}

bool extract_tree(const program_archive &archive, const unsigned char *map, const std::string &inc,
                  const std::function<bool(std::string_view)> &skip)
{
    struct planned {
        archive_entry entry;
        std::string name;
        bool folder;
        std::uint64_t data_start;
    };
    std::vector<planned> members;
    std::unordered_map<std::string, bool> files;
    // Every member's local header must agree with the directory, also
    // where no data is read (a folder, a member left out of the tree), as
    // the runtime's zip reader holds it to when the program opens its
    // archive: damage found only then would show half way through a run.
    bool headers_agree = true;
    // They are read rather than mapped: a mapping would fault in every
    // page of the archive that holds a header.
    bool sound = archive_each(archive, [&](const archive_entry &e) {
        std::uint64_t start = 0;
        if (!headers_agree || !archive_entry_start(archive, e, &start))
            headers_agree = false;
        if (skip(e.name))
            return;
        planned p{e, clean_name(e.name), e.name.size() > 0 && e.name.back() == '/' && e.size == 0, start};
        members.push_back(p);
    });
    if (!sound || !headers_agree)
        return false;
    for (const planned &p : members) {
        std::string_view name = p.entry.name;
        bool leaves = (name.substr(0, 1) == "/" && name.substr(0, 7) != "/shlib/") || (p.entry.mode & S_IFMT) == S_IFLNK;
        for (size_t at = 0; !leaves && at <= name.size();) {
            size_t slash = name.find('/', at);
            if (slash == std::string_view::npos)
                slash = name.size();
            leaves = name.substr(at, slash - at) == "..";
            at = slash + 1;
        }
        if (leaves)
            return false;
        if (!p.folder && !p.name.empty() && p.name != ".")
            files[p.name] = true;
    }
    // A file where a folder must go: neither could be written.
    for (const planned &p : members)
        for (size_t slash = p.name.find('/'); slash != std::string::npos; slash = p.name.find('/', slash + 1))
            if (files.count(p.name.substr(0, slash)))
                return false;

    const std::string partial = partial_name(inc);
    if (is_dir(partial))
        remove_tree(partial.c_str(), true);
    if (mkdir(partial.c_str(), 0700) != 0)
        return false;
    // The files, each once (of members that give the same name the last
    // one counts), written by as many threads as the machine has
    // processors, up to four; each thread makes the folders that a file or
    // folder member of its needs as it comes to it, so that no thread
    // waits for the folders of the whole tree.  Two threads that make the
    // same folder both find it there.
    //
    // The tree's folders, each with the one it lies in (none at the top),
    // and per member the folder it needs: its own, or the one it lies in.
    constexpr size_t no_folder = static_cast<size_t>(-1);
    std::vector<std::pair<std::string, size_t>> folders;
    std::unordered_map<std::string, size_t> folder_index;
    auto note_folder = [&](std::string_view path) {
        size_t index = no_folder;
        for (size_t slash = path.find('/');; slash = path.find('/', slash + 1)) {
            auto [at, added] = folder_index.emplace(std::string(path.substr(0, slash)), folders.size());
            if (added)
                folders.emplace_back(at->first, index);
            index = at->second;
            if (slash == std::string_view::npos)
                return index;
        }
    };
    std::unordered_map<std::string, const planned *> last;
    std::vector<size_t> needs(members.size(), no_folder);
    std::vector<size_t> writes;
    for (size_t m = 0; m < members.size(); ++m) {
        const planned &p = members[m];
        if (p.name.empty() || p.name == ".")
            continue;
        const size_t slash = p.name.rfind('/');
        if (p.folder)
            needs[m] = note_folder(p.name);
        else if (slash != std::string::npos)
            needs[m] = note_folder(std::string_view(p.name).substr(0, slash));
        if (!p.folder)
            last[p.name] = &p;
    }
    for (size_t m = 0; m < members.size(); ++m) {
        const planned &p = members[m];
        if (!p.name.empty() && p.name != "." && (p.folder || last[p.name] == &p))
            writes.push_back(m);
    }
    std::unique_ptr<std::atomic<bool>[]> made(new std::atomic<bool>[folders.size()]);
    for (size_t i = 0; i < folders.size(); ++i)
        made[i] = false;
    // Makes folder `i`, and first those it lies in, but for those made.
    auto make_folder = [&](size_t i) {
        std::vector<size_t> missing;
        for (; i != no_folder && !made[i]; i = folders[i].second)
            missing.push_back(i);
        for (auto f = missing.rbegin(); f != missing.rend(); ++f) {
            const std::string path = partial + "/" + folders[*f].first;
            if (mkdir(path.c_str(), 0700) != 0 && !(errno == EEXIST && is_dir(path)))
                return false;
            made[*f] = true;
        }
        return true;
    };
    // Files are made with mode 0644, which only a umask that takes more
    // than the group's and others' write bits narrows; no other thread of
    // the host runs yet to make a file meanwhile.
    const mode_t mask = umask(022);
    umask(mask);
    const bool narrowed = (0644 & ~mask) != 0644;
    std::atomic<size_t> next{0};
    std::atomic<bool> failed{false};
    auto write_files = [&] {
        // Each thread reads the members it writes into a buffer of its own;
        // the few members too large to inflate whole stream from the map.
        std::vector<unsigned char> stored;
        for (size_t i; !failed && (i = next++) < writes.size();) {
            const planned &p = members[writes[i]];
            if (!make_folder(needs[writes[i]])) {
                failed = true;
                break;
            }
            if (p.folder)
                continue;
            const unsigned char *data = nullptr;
            const std::string dest = partial + "/" + p.name;
            bool read = p.entry.size > whole_inflate_limit
                            ? archive_entry_data(archive, map, p.entry, &data)
                            : archive_entry_read(archive, p.entry, p.data_start, &stored);
            if (read && !data)
                data = stored.data();
            int fd = read ? open(dest.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644) : -1;
            bool written = fd >= 0 && write_member(fd, data, p.entry) && (!narrowed || fchmod(fd, 0644) == 0);
            written = (fd < 0 || close(fd) == 0) && written;
            if (!written)
                failed = true;
        }
    };
    long processors = sysconf(_SC_NPROCESSORS_ONLN);
    std::vector<pthread_t> helpers;
    auto run = [](void *work) -> void * {
        (*static_cast<decltype(write_files) *>(work))();
        return nullptr;
    };
    for (long n = 1; n < processors && n < 4 && writes.size() > 16 * static_cast<size_t>(n); ++n) {
        pthread_t helper;
        if (pthread_create(&helper, nullptr, run, &write_files) != 0)
            break;
        helpers.push_back(helper);
    }
    write_files();
    for (pthread_t helper : helpers)
        pthread_join(helper, nullptr);
    const bool ok = !failed;
    if (ok && rename(partial.c_str(), inc.c_str()) == 0)
        return true;
    // Another start finished first: its tree is as good as ours.
    remove_tree(partial.c_str(), true);
    return ok && is_dir(inc);
}

std::string placed_identity(const std::string &path, std::uint32_t crc)
{
    struct stat st;
    if (lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_ctim.tv_sec >= time(nullptr))
        return {};
    char noted[128];
    std::snprintf(noted, sizeof noted, "%llu %llu %lld %lld %lu", static_cast<unsigned long long>(st.st_ino),
                  static_cast<unsigned long long>(st.st_size), static_cast<long long>(st.st_mtim.tv_sec),
                  static_cast<long long>(st.st_ctim.tv_sec), static_cast<unsigned long>(crc));
    return noted;
}

bool write_placed_record(const std::string &dir, const std::map<std::string, std::string> &entries)
{
    std::string text = "KOZPLACED 1\n";
    for (const auto &[name, identity] : entries)
        text += name + " " + identity + "\n";
    const std::string path = dir + "/placed";
    const std::string partial = partial_name(path);
    int fd = open(partial.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0)
        return false;
    bool ok = write_all(fd, text.data(), text.size());
    ok = close(fd) == 0 && ok;
    ok = ok && rename(partial.c_str(), path.c_str()) == 0;
    unlink(partial.c_str());
    return ok;
}
