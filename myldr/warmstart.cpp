#include "warmstart.h"

#include <XSUB.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <string_view>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#include <functional>
#include <map>
#include <unordered_map>
#include <vector>

#include "archive.h"
#include "builtins.h"
#include "env.h"
#include "firststart.h"
#include "identity.h"
#include "payload.h"
#include "recordindex.h"
#include "writeall.h"

extern char **environ;

// Generated from the boot scripts by the build; zero-terminated.
extern "C" const char koz_boot_script[];
extern "C" const char koz_warm_script[];
extern "C" const char koz_warm_later_script[];

namespace {

// What the checks found, for the boot built-in to set up.
struct warm_state {
    program_payload payload;
    // The archive's directory, for the extension libraries that the tree
    // gets only as the program loads them.
    program_archive archive;
    std::unordered_map<std::string_view, const payload_record *> modules;
    std::string dir;
    std::string program;
    std::string script_file;
    std::vector<std::string> inc_dirs;
    bool sealed = false;
    // The folder's index of the records, which their names point into.
    std::string index;
};

warm_state warm;

std::string perl_version()
{
    char text[32];
    std::snprintf(text, sizeof text, "%d.%d.%d", PERL_REVISION, PERL_VERSION, PERL_SUBVERSION);
    return text;
}

// The value written behind a marker field of the boot script, which output
// mode rewrites in every loader it copies.  The field's name is put together
// here at run time: as one literal it would be a second field in the file,
// for whatever looks for the real one.
std::string_view marker_value(std::string_view word, std::string_view key)
{
    std::string field = std::string("__ENV_KOZ") + "_" + std::string(word) + "__";
    std::string_view script(koz_boot_script);
    size_t at = script.find(field);
    if (at == std::string_view::npos)
        return {};
    std::string_view rest = script.substr(at + field.size());
    if (rest.substr(0, key.size()) != key)
        return {};
    rest.remove_prefix(key.size());
    size_t end = rest.find_first_of(" \"\n");
    return rest.substr(0, end);
}

bool truthy(const char *value)
{
    return value && *value && !(value[0] == '0' && value[1] == '\0');
}

// The identity of the file that the launcher checked as a whole
// (KOZ_CHECKED): the records need no second check when the file opened here
// is that very file, unchanged.
bool records_checked(int fd)
{
    const char *checked = env_get("KOZ_CHECKED");
    file_identity id;
    if (!checked || !identity_of(fd, &id))
        return false;
    char text[identity_text_size];
    identity_text(id, text);
    return std::strcmp(text, checked) == 0;
}

bool file_has_size(const std::string &path, std::uint64_t size)
{
    struct stat st;
    return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && static_cast<std::uint64_t>(st.st_size) == size;
}

// The private folder's record of the files placed there under their own
// names (KOZ::Heavy keeps it): each file's identity (inode, size,
// modification and change time, in seconds) and the CRC-32 of the content
// it was found to hold.  A file whose identity is still the recorded one
// holds that content.
std::unordered_map<std::string, std::string> placed;

// Files that this start has written or read whole itself; the record cannot
// vouch yet for one that changed within the current second.
std::unordered_map<std::string, std::uint32_t> placed_now;

// The content of one of the folder's own small files (up to 4 MiB); false
// for anything but a plain file of the user's (a FIFO would block the open
// and every read).
bool read_private_file(const std::string &path, std::string *text)
{
    int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0)
        return false;
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != geteuid() || st.st_size > (4 << 20)) {
        close(fd);
        return false;
    }
    text->clear();
    text->reserve(static_cast<size_t>(st.st_size));
    char buffer[16384];
    ssize_t got;
    while ((got = read(fd, buffer, sizeof buffer)) > 0 && text->size() < (4u << 20))
        text->append(buffer, static_cast<size_t>(got));
    close(fd);
    return got == 0;
}

void read_placed_record()
{
    std::string text;
    if (!read_private_file(warm.dir + "/placed", &text))
        return;
    std::string_view rest(text);
    constexpr std::string_view head = "KOZPLACED 1\n";
    if (rest.substr(0, head.size()) != head)
        return;
    rest.remove_prefix(head.size());
    while (!rest.empty()) {
        size_t end = rest.find('\n');
        if (end == std::string_view::npos)
            break;
        std::string_view line = rest.substr(0, end);
        rest.remove_prefix(end + 1);
        size_t space = line.find(' ');
        if (space != std::string_view::npos && space > 0)
            placed[std::string(line.substr(0, space))] = std::string(line.substr(space + 1));
    }
}

bool placed_with_mark(const std::string &name, std::uint64_t size, std::uint32_t crc)
{
    struct stat st;
    const std::string path = warm.dir + "/" + name;
    if (lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || static_cast<std::uint64_t>(st.st_size) != size)
        return false;
    auto now = placed_now.find(name);
    if (now != placed_now.end() && now->second == crc)
        return true;
    auto found = placed.find(name);
    if (found == placed.end())
        return false;
    char noted[128];
    std::snprintf(noted, sizeof noted, "%llu %llu %lld %lld %lu", static_cast<unsigned long long>(st.st_ino),
                  static_cast<unsigned long long>(st.st_size), static_cast<long long>(st.st_mtim.tv_sec),
                  static_cast<long long>(st.st_ctim.tv_sec), static_cast<unsigned long>(crc));
    return found->second == noted;
}

// Names in the private directory that are the runtime's own; a library
// placed under such a name is refused by the boot script.
bool reserved_name(std::string_view name)
{
    const char *own_names[] = {env_get("KOZ_PROGNAME"), warm.program.c_str()};
    for (const char *own : own_names) {
        if (!own)
            continue;
        const char *slash = std::strrchr(own, '/');
        if (name == (slash ? slash + 1 : own))
            return true;
    }
    if (name.substr(0, 7) == "libperl" || name == "shared" || name == "placed" || name == record_index_name ||
        name == "libc" || name.substr(0, 3) == "inc")
        return true;
    if (name.size() > 9 && name[8] == '.') {
        std::uint32_t ignored;
        if (parse_hex32(name.substr(0, 8), &ignored))
            return true;
    }
    return name.find(".partial") != std::string_view::npos || name.find(".part-") != std::string_view::npos;
}

bool records_in_place()
{
    for (const payload_record &r : warm.payload.records) {
        switch (r.kind) {
        case record_kind::module:
            warm.modules.emplace(r.path, &r);
            break;
        case record_kind::file:
            if (!file_has_size(warm.dir + "/" + hex8(r.crc) + std::string(r.ext), r.length))
                return false;
            break;
        case record_kind::shlib:
            if (!r.has_crc || reserved_name(r.last) || !placed_with_mark(std::string(r.last), r.length, r.crc))
                return false;
            break;
        }
    }
    return true;
}

// A shared library in an extension's auto/ folder other than the
// extension's own (auto/Foo/Bar/Bar.so).
bool is_companion_library(std::string_view name)
{
    if (name.find("auto/") == std::string_view::npos)
        return false;
    size_t slash = name.rfind('/');
    if (slash == std::string_view::npos || slash == 0)
        return false;
    std::string_view last = name.substr(slash + 1);
    if (last.find(".so") == std::string_view::npos)
        return false;
    std::string_view folder = name.substr(0, slash);
    size_t up = folder.rfind('/');
    std::string_view parent = up == std::string_view::npos ? folder : folder.substr(up + 1);
    return last != std::string(parent) + ".so";
}

// A member's name as the runtime looks it up: without the leading slash
// that some archives give it.
std::string_view member_path(std::string_view name)
{
    return name.substr(0, 1) == "/" ? name.substr(1) : name;
}

// The name that a member of the archive's shlib/ folder is placed under
// (shlib/NAME, shlib/VERSION/NAME, shlib/ARCHNAME/NAME or both levels), or
// empty for any other member.
std::string_view library_name(std::string_view name)
{
    name = member_path(name);
    if (name.substr(0, 6) != "shlib/")
        return {};
    name.remove_prefix(6);
    const std::string version = perl_version();
    for (std::string_view level : {std::string_view(version), std::string_view(ARCHNAME)})
        if (name.size() > level.size() && name.substr(0, level.size()) == level && name[level.size()] == '/')
            name.remove_prefix(level.size() + 1);
    if (name.find('/') != std::string_view::npos)
        return {};
    return name;
}

// An extension library of the archive (auto/.../NAME.so): the tree gets it
// only when the program first loads it (xs_place_extension), so that a
// first start writes no library that the run does not load.
bool is_extension_library(std::string_view name)
{
    return name.size() > 3 && name.substr(name.size() - 3) == ".so" &&
           (name.substr(0, 5) == "auto/" || name.find("/auto/") != std::string_view::npos);
}

// The shared libraries of the archive's shlib/ folder, to be placed under
// their own names; of members that give the same name the last one counts.
// False when the archive holds what only the runtime deals with.
bool archive_libraries(const program_archive &archive, std::map<std::string, archive_entry> *last_of)
{
    bool sound = true;
    bool read = archive_each(archive, [&](const archive_entry &e) {
        // Archives nested under koz/ serve modules through the runtime, and
        // so do extension libraries with libraries beside them, which the
        // runtime places under their own names as it loads the extension.
        std::string_view name = member_path(e.name);
        if (name.substr(0, 4) == "koz/" || is_companion_library(name))
            sound = false;
        std::string_view last = library_name(e.name);
        if (last.empty())
            return;
        if (last == "." || last == ".." || (e.mode & S_IFMT) == S_IFLNK || reserved_name(last))
            sound = false;
        (*last_of)[std::string(last)] = e;
    });
    return read && sound;
}

bool archive_libraries_in_place(const program_archive &archive)
{
    std::map<std::string, archive_entry> last_of;
    if (!archive_libraries(archive, &last_of))
        return false;
    for (const auto &[name, e] : last_of)
        if (!placed_with_mark(name, e.size, e.crc))
            return false;
    return true;
}

// A shared library under its own name: left alone when the folder's record
// vouches for it, or when it holds this content already; written otherwise.
// Noted in `stamps` for the record.
bool place_library(const std::string &name, std::uint64_t size, std::uint32_t crc,
                   const std::function<bool(int)> &fill, std::map<std::string, std::string> *stamps)
{
    if (placed_with_mark(name, size, crc))
        return true;
    const std::string path = warm.dir + "/" + name;
    std::uint32_t have = 0;
    if (!(file_crc(path, size, &have) && have == crc) && !write_through_partial(path, 0755, fill))
        return false;
    placed_now[name] = crc;
    std::string identity = placed_identity(path, crc);
    if (!identity.empty())
        (*stamps)[name] = identity;
    return true;
}

// Writes what is missing of what a warm start takes as given: the FILE
// records' files named by CRC-32, the shared libraries (those of the FILE
// records, then the archive's), the main script's copy and the extracted
// tree; the caller holds the lock.
bool place_files(const program_archive &archive, const std::map<std::string, archive_entry> &libraries,
                 std::string_view script_text, const std::string &script_file)
{
    const unsigned char *map = warm.payload.map;
    for (const payload_record &r : warm.payload.records) {
        if (r.kind != record_kind::file)
            continue;
        const std::string path = warm.dir + "/" + hex8(r.crc) + std::string(r.ext);
        if (!file_has_size(path, r.length) && !place_shared_file(path, r.content, r.length, 0755))
            return false;
    }
    std::map<std::string, std::string> stamps;
    for (const payload_record &r : warm.payload.records) {
        if (r.kind != record_kind::shlib)
            continue;
        auto fill = [&](int fd) { return write_all(fd, r.content, r.length); };
        if (!place_library(std::string(r.last), r.length, r.crc, fill, &stamps))
            return false;
    }
    for (const auto &[name, e] : libraries) {
        auto fill = [&, entry = e](int fd) {
            const unsigned char *data = nullptr;
            return archive_entry_data(archive, map, entry, &data) && write_member(fd, data, entry);
        };
        if (!place_library(name, e.size, e.crc, fill, &stamps))
            return false;
    }
    if (!stamps.empty()) {
        std::map<std::string, std::string> record(placed.begin(), placed.end());
        for (const auto &[name, identity] : stamps)
            record[name] = identity;
        // A start that cannot note them only reads the files again next time.
        write_placed_record(warm.dir, record);
    }

    struct stat st;
    if ((stat(script_file.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) &&
        !write_through_partial(script_file, 0644,
                               [&](int fd) { return write_all(fd, script_text.data(), script_text.size()); }))
        return false;

    const std::string inc = warm.dir + "/inc";
    if (stat(inc.c_str(), &st) == 0 && S_ISDIR(st.st_mode))
        return true;
    remove_dead_partials(warm.dir);
    return extract_tree(archive, map, inc, [](std::string_view name) {
        return !library_name(name).empty() || is_extension_library(name);
    });
}

// The first start in this private folder, or a later one that finds
// something missing: the files are written in one pass over the archive,
// under the lock that the runtime takes for its tree.
bool place_first_start_files(const program_archive &archive, std::string_view script_text,
                             const std::string &script_file)
{
    std::map<std::string, archive_entry> libraries;
    if (!archive_libraries(archive, &libraries))
        return false;
    for (const payload_record &r : warm.payload.records)
        if (r.kind == record_kind::shlib && (!r.has_crc || reserved_name(r.last)))
            return false;
    const std::string lock_path = warm.dir + "/inc.lock";
    int lock = first_start_lock(lock_path);
    // What another start placed while this one waited is read again.
    placed.clear();
    read_placed_record();
    bool placed_all = place_files(archive, libraries, script_text, script_file);
    first_start_unlock(lock_path, lock);
    return placed_all;
}

bool extracted_tree_in_place()
{
    const std::string inc = warm.dir + "/inc";
    struct stat st;
    if (stat(inc.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
        return false;
    // A start that extracts the tree holds this lock while it does.
    if (lstat((inc + ".lock").c_str(), &st) == 0)
        return false;
    // The same folders as the runtime's _tree_dirs: none inside another,
    // for programs that walk @INC; the root only when it has no module
    // folder.
    const std::string version = perl_version();
    for (const std::string &sub : {std::string("lib"), std::string("arch"), std::string(ARCHNAME), version,
                                   version + "/" + ARCHNAME}) {
        const std::string dir = inc + "/" + sub;
        bool nested = false;
        for (const std::string &taken : warm.inc_dirs)
            nested = nested || (dir + "/").rfind(taken + "/", 0) == 0 || (taken + "/").rfind(dir + "/", 0) == 0;
        if (!nested && stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode))
            warm.inc_dirs.push_back(dir);
    }
    if (warm.inc_dirs.empty())
        warm.inc_dirs.push_back(inc);
    return true;
}

// The arguments live in the argument vector alone: argument variables in
// the environment are left over from elsewhere, as the boot script says.
void settle_environment()
{
    for (bool removed = true; removed;) {
        removed = false;
        for (char **entry = environ; *entry; ++entry) {
            if (std::strncmp(*entry, "KOZ_ARGV_", 9) != 0)
                continue;
            std::string name(*entry, std::strcspn(*entry, "="));
            env_unset(name.c_str());
            removed = true;
            break;
        }
    }
}

// The @INC hook that serves the modules of the FILE records: their text,
// checked against the CRC-32 in the record's name as it is read.
XS(xs_serve_module)
{
    dXSARGS;
    PERL_UNUSED_VAR(cv);
    if (items < 2 || SvROK(ST(1)) || !SvTRUE(ST(1)))
        XSRETURN_EMPTY;
    STRLEN length = 0;
    const char *name = SvPV(ST(1), length);
    auto found = warm.modules.find(std::string_view(name, length));
    if (found == warm.modules.end())
        XSRETURN_EMPTY;
    const payload_record &r = *found->second;
    if (r.has_crc && payload_crc32(r.content, r.length) != r.crc)
        croak("KOZ: %s is damaged: FILE record \"%s\" does not match the CRC-32 in its name\n",
              warm.program.c_str(), std::string(r.path).c_str());

    // The form a record's module has always had in %INC.
    SV *where = newSVpvf("/loader/HASH(0x%" UVxf ")/%s", PTR2UV(&r), name);
    hv_store(GvHVn(PL_incgv), name, static_cast<I32>(length), where, 0);

    std::string_view text(reinterpret_cast<const char *>(r.content), r.length);
    bool data_section = text.substr(0, 9) == "__DATA__\n" || text.find("\n__DATA__\n") != std::string_view::npos ||
                        text.find("\n__DATA__\r\n") != std::string_view::npos;
    if (!data_section) {
        ST(0) = sv_2mortal(newRV_noinc(newSVpvn(text.data(), text.size())));
        XSRETURN(1);
    }
    // A module with a __DATA__ section reads it from the handle that it was
    // compiled from.
    PerlIO *file = PerlIO_tmpfile();
    if (!file || PerlIO_write(file, text.data(), text.size()) != static_cast<SSize_t>(text.size()) ||
        PerlIO_seek(file, 0, SEEK_SET) != 0)
        croak("KOZ: cannot create a temporary file: %s\n", std::strerror(errno));
    GV *gv = newGVgen("__koz_pl");
    IoIFP(GvIOn(gv)) = file;
    IoTYPE(GvIOn(gv)) = IoTYPE_RDONLY;
    ST(0) = sv_2mortal(newRV_inc(reinterpret_cast<SV *>(gv)));
    XSRETURN(1);
}

// A sealed memory file (/proc/self/fd/N, open for the rest of the run)
// holding archive member `entry`, for a disk without room for it; empty
// when none can be made, with `damaged` set for a damaged member.
std::string member_in_memory(const archive_entry &entry, bool *damaged)
{
    const unsigned char *data = nullptr;
    if (!archive_entry_data(warm.archive, warm.payload.map, entry, &data)) {
        *damaged = true;
        return std::string();
    }
    std::string_view path = member_path(entry.name);
    std::string name(path.substr(path.rfind('/') + 1));
    int fd = memfd_create(name.c_str(), MFD_CLOEXEC | MFD_ALLOW_SEALING);
    if (fd < 0)
        return std::string();
    if (!write_member(fd, data, entry, damaged) || !seal_memory_file(fd)) {
        close(fd);
        return std::string();
    }
    return "/proc/self/fd/" + std::to_string(fd);
}

// The path in the extracted tree of the extension library KEY
// (auto/Foo/Bar/Bar.so) that the archive holds, written there first when
// it is not there yet, checked against its CRC-32 as it is written; nothing
// when the archive holds no such library.
XS(xs_place_extension)
{
    dXSARGS;
    PERL_UNUSED_VAR(cv);
    if (items != 1 || !SvOK(ST(0)))
        XSRETURN_UNDEF;
    STRLEN length = 0;
    const char *text = SvPV(ST(0), length);
    std::string_view key(text, length);
    bool safe = key.substr(0, 5) == "auto/" && is_extension_library(key);
    for (size_t at = 0; safe && at <= key.size();) {
        size_t slash = std::min(key.find('/', at), key.size());
        std::string_view part = key.substr(at, slash - at);
        safe = !part.empty() && part != "." && part != ".." && part.find('\0') == std::string_view::npos;
        at = slash + 1;
    }
    if (!safe || !warm.payload.map)
        XSRETURN_UNDEF;
    const std::string inc = warm.dir + "/inc";
    for (const std::string &dir : warm.inc_dirs) {
        const std::string member = (dir == inc ? std::string() : dir.substr(inc.size() + 1) + "/") + std::string(key);
        archive_entry found{};
        bool held = false;
        archive_each(warm.archive, [&](const archive_entry &e) {
            std::string_view name = member_path(e.name);
            if (name == member) {
                found = e;
                held = true;
            }
        });
        if (!held)
            continue;
        const std::string path = dir + "/" + std::string(key);
        bool damaged = false;
        std::string placed = path;
        if (!file_has_size(path, found.size) &&
            !place_tree_member(warm.archive, warm.payload.map, dir, key, found, &damaged)) {
            int error = errno;
            if (!damaged && out_of_room(error))
                placed = member_in_memory(found, &damaged);
            if (damaged)
                croak("KOZ: %s is damaged: member \"%s\" does not match its CRC-32\n", warm.program.c_str(),
                      member.c_str());
            if (placed.empty())
                croak("KOZ: cannot write %s: %s\n", path.c_str(), std::strerror(error));
        }
        ST(0) = sv_2mortal(newSVpvn(placed.data(), placed.size()));
        XSRETURN(1);
    }
    XSRETURN_UNDEF;
}

// Whether the program's archive may hold the member NAME: a sealed
// program's search asks before it compiles the runtime to put back a
// module that is gone from the tree, so that looking for a module that was
// never packed (Encode::ConfigLocal, at every start of a program that uses
// Encode) costs no runtime.  A name that differs only in case counts, for
// the runtime to decide on a file system that ignores case.
XS(xs_archive_holds)
{
    dXSARGS;
    PERL_UNUSED_VAR(cv);
    if (items != 1 || !SvOK(ST(0)))
        XSRETURN_NO;
    STRLEN length = 0;
    const char *text = SvPV(ST(0), length);
    std::string_view wanted(text, length);
    bool held = false;
    archive_each(warm.archive, [&](const archive_entry &e) {
        std::string_view name = member_path(e.name);
        held = held || (name.size() == wanted.size() &&
                        std::equal(name.begin(), name.end(), wanted.begin(), [](char a, char b) {
                            return std::tolower(static_cast<unsigned char>(a)) ==
                                   std::tolower(static_cast<unsigned char>(b));
                        }));
    });
    if (held)
        XSRETURN_YES;
    XSRETURN_NO;
}

// __koz_pl::_compile_later: the warm start's later routines, compiled
// when a routine of the warm start's script first needs one of them.
XS(xs_compile_later)
{
    dXSARGS;
    PERL_UNUSED_VAR(cv);
    PERL_UNUSED_VAR(items);
    warm_start_compile_later(aTHX);
    XSRETURN_EMPTY;
}

void set_environment(pTHX_ const char *name, const std::string &value)
{
    SV *entry = *hv_fetch(GvHVn(PL_envgv), name, static_cast<I32>(std::strlen(name)), TRUE);
    sv_setpvn(entry, value.data(), value.size());
    SvSETMAGIC(entry);
}

void set_scalar(pTHX_ const char *name, const std::string &value)
{
    sv_setpvn(get_sv(name, GV_ADD), value.data(), value.size());
}

// Whether the program carries KOZ itself.  One packed without modules takes
// KOZ from the machine's Perl, and the boot script says what to do where
// that has none.
bool carries_runtime(const program_payload &payload)
{
    for (const payload_record &r : payload.records)
        if (r.kind == record_kind::module && r.path == "KOZ.pm")
            return true;
    return false;
}

} // namespace

bool warm_start_prepare(const char *program, int fd, const program_archive &archive, const char *private_dir,
                        unsigned script_crc, std::string_view script_text)
{
    if (truthy(env_get("KOZ_CLEAN")) || truthy(env_get("KOZ_DEBUG")) || !private_dir || !*private_dir)
        return false;
    warm.dir = private_dir;
    warm.program = program;
    warm.sealed = !marker_value("SEAL", "KOZ_SEAL=").empty();
    warm.script_file = warm.dir + "/" + hex8(script_crc) + ".pl";

    // Every record is checked here, as it is read, unless the launcher has
    // checked this very file; then the folder's index of them serves, once
    // a start has written it.
    const bool checked = records_checked(fd);
    const packed_mark mark = find_packed_mark(koz_boot_script);
    const std::string index_file = warm.dir + "/" + record_index_name;
    const bool indexed = checked && mark.present && read_private_file(index_file, &warm.index) &&
                         payload_open_indexed(fd, warm.index, mark.heads_crc, &warm.payload);
    if (!indexed && !payload_open(fd, checked, &warm.payload))
        return false;
    if (!payload_matches_mark(warm.payload, mark) || !warm.payload.has_archive || !carries_runtime(warm.payload))
        return false;
    if (checked && mark.present && !indexed) {
        // A start that cannot write it walks the records again next time.
        const std::string index = record_index_text(warm.payload);
        if (!index.empty())
            write_through_partial(index_file, 0600, [&](int out) { return write_all(out, index.data(), index.size()); });
    }
    auto in_place = [&] {
        struct stat st;
        warm.modules.clear();
        warm.inc_dirs.clear();
        return extracted_tree_in_place() && records_in_place() && archive_libraries_in_place(archive) &&
               stat(warm.script_file.c_str(), &st) == 0 && S_ISREG(st.st_mode);
    };
    read_placed_record();
    if (!in_place() && !(place_first_start_files(archive, script_text, warm.script_file) && in_place()))
        return false;
    warm.archive = archive;
    settle_environment();
    return true;
}

void warm_start_compile_later(pTHX)
{
    // Once per interpreter: a thread made before that has its own.
    CV *compiled = get_cv("__koz_pl::_warm_dynaloader", 0);
    if (compiled && (CvROOT(compiled) || CvXSUB(compiled)))
        return;
    // The error the program may be looking at does not notice this.
    ENTER;
    SV *error = newSVsv(ERRSV);
    SAVEFREESV(error);
    eval_unnumbered(aTHX_ koz_warm_later_script, true);
    sv_setsv(ERRSV, error);
    LEAVE;
}

void warm_start_boot(pTHX)
{
    eval_unnumbered(aTHX_ koz_warm_script, true);

    CV *hook = newXS("__koz_pl::_bootstrap_resolver", xs_serve_module, "warmstart.cpp");
    newXS("__koz_pl::_place_extension", xs_place_extension, "warmstart.cpp");
    newXS("__koz_pl::_archive_holds", xs_archive_holds, "warmstart.cpp");
    newXS("__koz_pl::_compile_later", xs_compile_later, "warmstart.cpp");
    AV *inc = GvAVn(PL_incgv);
    AV *packed = get_av("__koz_pl::packed_inc", GV_ADD);
    av_push(packed, newRV_inc(reinterpret_cast<SV *>(hook)));
    for (const std::string &dir : warm.inc_dirs)
        av_push(packed, newSVpvn(dir.data(), dir.size()));

    // A sealed program looks for modules in what it carries alone.
    AV *search = newAV();
    for (SSize_t i = 0; i <= av_len(packed); ++i)
        av_push(search, newSVsv(*av_fetch(packed, i, 0)));
    if (warm.sealed) {
        av_push(search, newRV_inc(reinterpret_cast<SV *>(get_cv("__koz_pl::_search_end", 0))));
    } else {
        for (SSize_t i = 0; i <= av_len(inc); ++i)
            av_push(search, newSVsv(*av_fetch(inc, i, 0)));
        av_clear(packed);
    }
    av_clear(inc);
    for (SSize_t i = 0; i <= av_len(search); ++i)
        av_push(inc, newSVsv(*av_fetch(search, i, 0)));
    SvREFCNT_dec(reinterpret_cast<SV *>(search));

    // Extension libraries of the FILE records, both ways, for the runtime's
    // loader when the first extension loads.
    HV *full = get_hv("KOZ::Heavy::FullCache", GV_ADD);
    for (const payload_record &r : warm.payload.records) {
        if (r.kind != record_kind::file)
            continue;
        std::string file = warm.dir + "/" + hex8(r.crc) + std::string(r.ext);
        hv_store(full, r.path.data(), static_cast<I32>(r.path.size()), newSVpvn(file.data(), file.size()), 0);
        hv_store(full, file.data(), static_cast<I32>(file.size()), newSVpvn(r.path.data(), r.path.size()), 0);
    }

    // The runtime is there to be loaded, as it always was: KOZ.pm is in
    // %INC as the record that serves it.
    auto runtime = warm.modules.find("KOZ.pm");
    if (runtime != warm.modules.end())
        hv_stores(GvHVn(PL_incgv), "KOZ.pm", newSVpvf("/loader/HASH(0x%" UVxf ")/KOZ.pm", PTR2UV(runtime->second)));

    set_scalar(aTHX_ "__koz_pl::progname", warm.program);
    set_scalar(aTHX_ "__koz_pl::koz_temp", warm.dir);
    sv_setuv(get_sv("__koz_pl::start_pos", GV_ADD), static_cast<UV>(warm.payload.archive_pos));
    sv_setiv(get_sv("__koz_pl::main_program", GV_ADD), 1);
    sv_setiv(get_sv("KOZ::MainProgram", GV_ADD), 1);
    set_scalar(aTHX_ "KOZ::ScriptFile", warm.script_file);
    set_environment(aTHX_ "KOZ_0", warm.script_file);
    // The launcher's hand-over has been taken, as the boot script marks it.
    set_environment(aTHX_ "KOZ_INITIALIZED", "2");
}
