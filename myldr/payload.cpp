/*
 * Finds and checks the payload appended to a program file. The 12-byte trailer at the file's end
 * gives the payload's length, and from there a chain of FILE records is walked up to a zip archive
 * or the trailer. Each record is a tag, a big-endian name length, the name, a big-endian content
 * length and the content. One template walk does this through either of two byte sources (a
 * mapping that hands out pointers, or a buffered reader that keeps only names), so payload_open
 * and payload_read share every check. The walk also folds the records' heads into the CRC-32 that
 * payload_matches_mark compares with the loader's packed mark.
 */
#include "payload.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <string>
#include <cstring>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#include <libdeflate.h>

namespace {

// The trailer is a big-endian 32-bit payload length followed by the eight bytes of trailer_magic;
// the magic's terminating NUL is never compared.
constexpr std::uint64_t trailer_size = 12;
constexpr char trailer_magic[] = "\nKOZ.pm\n";

// Four bytes as a big-endian number, so 00 00 01 02 gives 258.
std::uint32_t be32(const unsigned char *p)
{
    return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | p[3];
}

// Folds only ASCII A to Z to lower case; every other byte must match exactly.
bool equal_ignoring_case(std::string_view a, std::string_view b)
{
    if (a.size() != b.size())
        return false;
    for (size_t i = 0; i < a.size(); ++i) {
        unsigned char x = static_cast<unsigned char>(a[i]), y = static_cast<unsigned char>(b[i]);
        if ((x >= 'A' && x <= 'Z' ? x + 32 : x) != (y >= 'A' && y <= 'Z' ? y + 32 : y))
            return false;
    }
    return true;
}

// The bytes of a program file as the walk below reads them: through its
// mapping, which needs no copy ...
class mapped_bytes {
public:
    // The walk bounds every position and count by the file's size before asking, so no read here
    // can fail and each method returns true.
    explicit mapped_bytes(const unsigned char *map) : map_(map) {}
    bool get(std::uint64_t pos, std::size_t n, unsigned char *out)
    {
        std::memcpy(out, map_ + pos, n);
        return true;
    }
    // The name is a view into the mapping and stays valid only while the file stays mapped.
    bool name(std::uint64_t pos, std::size_t n, std::string_view *out)
    {
        *out = std::string_view(reinterpret_cast<const char *>(map_ + pos), n);
        return true;
    }
    bool crc(std::uint64_t pos, std::uint64_t n, std::uint32_t *crc)
    {
        *crc = libdeflate_crc32(*crc, map_ + pos, n);
        return true;
    }
    // The record's content is then a pointer straight into the mapping.
    const unsigned char *content(std::uint64_t pos) { return map_ + pos; }

private:
    const unsigned char *map_;
};

// ... or read from front to back through one buffer, where a mapping would
// take a page fault for every page it touches; the records' names are
// copied into `names`, and their content is not kept.
class read_bytes {
public:
    // name() fills `names`, which must outlive every record whose name points into it.
    read_bytes(int fd, std::deque<std::string> *names) : fd_(fd), names_(names) {}

    // Copies piece by piece: when `n` runs past what the buffer holds, the next round misses and
    // refills at the new position.
    bool get(std::uint64_t pos, std::size_t n, unsigned char *out)
    {
        while (n > 0) {
            const unsigned char *p = nullptr;
            std::size_t got = 0;
            if (!at(pos, &p, &got))
                return false;
            std::size_t take = got < n ? got : n;
            std::memcpy(out, p, take);
            out += take;
            pos += take;
            n -= take;
        }
        return true;
    }

    bool name(std::uint64_t pos, std::size_t n, std::string_view *out)
    {
        // A deque's emplace_back leaves earlier elements in place, so the views handed out for
        // earlier names stay valid as more are added.
        std::string &name = names_->emplace_back(n, '\0');
        *out = name;
        return get(pos, n, reinterpret_cast<unsigned char *>(name.data()));
    }

    // Extends `*crc` as the buffer yields bytes, so content of any length passes through the one
    // buffer without being kept.
    bool crc(std::uint64_t pos, std::uint64_t n, std::uint32_t *crc)
    {
        while (n > 0) {
            const unsigned char *p = nullptr;
            std::size_t got = 0;
            if (!at(pos, &p, &got))
                return false;
            std::size_t take = got < n ? got : static_cast<std::size_t>(n);
            *crc = libdeflate_crc32(*crc, p, take);
            pos += take;
            n -= take;
        }
        return true;
    }

    // Content is not kept, so records read this way have null content.
    const unsigned char *content(std::uint64_t) { return nullptr; }

private:
    // The bytes from `pos` that the buffer holds, read into it first when
    // it does not hold `pos`.
    bool at(std::uint64_t pos, const unsigned char **p, std::size_t *got)
    {
        // A miss refills the whole buffer from `pos`, so the trailer read and the jump back to
        // data_pos each cost one refill, and the forward walk then mostly hits.
        if (pos < start_ || pos >= start_ + held_) {
            ssize_t n;
            do
                n = pread(fd_, buffer_, sizeof buffer_, static_cast<off_t>(pos));
            while (n < 0 && errno == EINTR);
            // End of file (0) or any error other than EINTR fails the read.
            if (n <= 0)
                return false;
            start_ = pos;
            held_ = static_cast<std::size_t>(n);
        }
        *p = buffer_ + (pos - start_);
        *got = held_ - static_cast<std::size_t>(pos - start_);
        return true;
    }

    int fd_;
    std::deque<std::string> *names_;
    std::uint64_t start_ = 0;
    std::size_t held_ = 0;
    unsigned char buffer_[128 << 10];
};

// Walks the FILE records of a program file of `p->size` bytes, read
// through `bytes`.
template <typename Bytes>
bool walk(Bytes &bytes, program_payload *p, bool records_checked)
{
    unsigned char trailer[trailer_size];
    // A file shorter than the trailer has no payload; otherwise payload_start checks the magic and
    // that the length fits, giving data_pos.
    if (p->size < trailer_size || !bytes.get(p->size - trailer_size, trailer_size, trailer) ||
        !payload_start(trailer, p->size, &p->data_pos))
        return false;
    // Records and archive lie before the trailer: for a 1000-byte file whose trailer says 300,
    // data_pos is 688 and end is 988.
    const std::uint64_t end = p->size - trailer_size;

    // One CRC-32 over every record's head, chained in file order, so renaming, resizing or
    // reordering any record changes it.
    std::uint32_t heads = 0;
    std::uint64_t pos = p->data_pos;
    unsigned char head[8], tag[4];
    // Records follow one another as long as the next four bytes are a FILE tag; anything else ends
    // the chain.
    while (pos + 4 <= end && bytes.get(pos, 4, tag) && std::memcmp(tag, "FILE", 4) == 0) {
        if (pos + 8 > end || !bytes.get(pos, 8, head))
            return false;
        std::uint64_t name_length = be32(head + 4);
        // Positions are 64-bit, so adding a name length of up to 4 GiB to `pos` cannot wrap before
        // the comparison with `end`.
        if (pos + 8 + name_length + 4 > end)
            return false;
        std::string_view name;
        unsigned char length_field[4];
        if (!bytes.name(pos + 8, name_length, &name) || !bytes.get(pos + 8 + name_length, 4, length_field))
            return false;
        std::uint64_t length = be32(length_field);
        // A record at 688 named "lib/Foo.pm" (10 bytes) has its content length at 698 and its
        // content at 702.
        std::uint64_t content = pos + 12 + name_length;
        // The head's CRC covers tag, name length, name and content length, the 12 + name_length
        // bytes before the content.
        if (content + length > end || !bytes.crc(pos, 12 + name_length, &heads))
            return false;

        payload_record r{};
        if (!name_record(name, &r))
            return false;
        r.content = bytes.content(content);
        r.length = static_cast<std::uint32_t>(length);
        std::uint32_t crc = 0;
        // A record with a CRC prefix must match it unless this file was checked already; one
        // without a prefix passes only when it is not a plain file, so every file record carries a
        // CRC.
        if (r.has_crc ? !records_checked && (!bytes.crc(content, length, &crc) || crc != r.crc)
                      : r.kind == record_kind::file)
            return false;
        p->records.push_back(r);
        pos = content + length;
    }
    // After the records come either a zip local header, nothing at all, or an
    // end-of-central-directory record; anything else fails.
    if (pos + 4 <= end && bytes.get(pos, 4, tag) && std::memcmp(tag, "PK\003\004", 4) == 0) {
        p->has_archive = true;
        p->archive_pos = pos;
    } else if (pos != end && !(pos + 4 <= end && bytes.get(pos, 4, tag) && std::memcmp(tag, "PK\005\006", 4) == 0)) {
        return false;
    }
    p->heads_crc = heads;
    // A payload needs at least one record or an archive.
    return !p->records.empty() || p->has_archive;
}

} // namespace

// Names a record as the boot script does: an optional "%08x/" CRC prefix,
// the path, its last component and the extension of that; then what the
// record is for.
bool name_record(std::string_view name, payload_record *r)
{
    // Reset first, since nothing else clears these when no prefix is found.
    r->has_crc = false;
    r->crc = 0;
    // The prefix needs eight lower-case hex digits, a slash and at least one more byte, so
    // "0000abcd/x" loses it while "0000ABCD/x" keeps it as part of the path.
    if (name.size() > 9 && name[8] == '/' && parse_hex32(name.substr(0, 8), &r->crc)) {
        r->has_crc = true;
        name.remove_prefix(9);
    }
    r->path = name;
    size_t slash = name.rfind('/');
    r->last = slash == std::string_view::npos ? name : name.substr(slash + 1);
    size_t dot = r->last.rfind('.');
    // The extension keeps its dot: "Foo.so" gives ".so", and "Makefile" gives none.
    r->ext = dot == std::string_view::npos ? std::string_view() : r->last.substr(dot);

    bool source = false;
    for (std::string_view e : {".pm", ".ix", ".al", ".pl"})
        source = source || equal_ignoring_case(r->ext, e);
    // Any extension other than the four source ones, compared without case, makes a plain file;
    // ".PM" still counts as source.
    if (!r->ext.empty() && !source) {
        r->kind = record_kind::file;
    } else if (name.substr(0, 6) == "shlib/" || name.substr(0, 7) == "/shlib/") {
        if (r->last.empty() || r->last == "." || r->last == "..")
            return false;
        r->kind = record_kind::shlib;
    } else {
        // Everything else, whether without an extension or with a source one, is a module.
        r->kind = record_kind::module;
    }
    return true;
}

bool payload_start(const unsigned char *trailer, std::uint64_t size, std::uint64_t *data_pos)
{
    if (size < trailer_size || std::memcmp(trailer + 4, trailer_magic, 8) != 0)
        return false;
    std::uint64_t payload = be32(trailer);
    // The length counts the bytes between data_pos and the trailer; a length of exactly size - 12
    // puts the payload at offset 0.
    if (payload > size - trailer_size)
        return false;
    *data_pos = size - trailer_size - payload;
    return true;
}

bool parse_hex32(std::string_view text, std::uint32_t *out)
{
    // Only exactly eight digits and only lower-case a to f, as hex8 writes them, so "0000ABCD" is
    // refused.
    if (text.size() != 8)
        return false;
    std::uint32_t value = 0;
    for (char c : text) {
        int digit = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
        if (digit < 0)
            return false;
        value = (value << 4) | static_cast<std::uint32_t>(digit);
    }
    *out = value;
    return true;
}

std::string hex8(std::uint32_t value)
{
    char text[9];
    // Nine bytes hold the eight digits and the terminating NUL.
    std::snprintf(text, sizeof text, "%08x", static_cast<unsigned>(value));
    return text;
}

packed_mark find_packed_mark(std::string_view text)
{
    packed_mark mark;
    // Put together here, so that this code holds no second field for
    // whatever looks for the real one.
    const std::string field = std::string("__ENV_KOZ") + "_PACKED__" + "KOZ_PACKED=";
    size_t at = text.find(field);
    if (at == std::string_view::npos)
        return mark;
    std::string_view rest = text.substr(at + field.size());
    size_t letters = 0;
    // The mode is one or more lower-case letters directly after the field.
    while (letters < rest.size() && rest[letters] >= 'a' && rest[letters] <= 'z')
        ++letters;
    // After the mode come a colon and eight bytes that parse_hex32 checks below.
    if (letters == 0 || rest.size() < letters + 9 || rest[letters] != ':')
        return mark;
    // The field ends with its padding, or with the text that holds it.
    std::string_view after = rest.substr(letters + 9);
    if (!after.empty() && after[0] != ' ' && after[0] != '"')
        return mark;
    // If those eight bytes are not lower-case hex, the mark comes back not present, though `at` is
    // still set.
    mark.present = parse_hex32(rest.substr(letters + 1, 8), &mark.heads_crc);
    mark.at = at;
    return mark;
}

bool payload_matches_mark(const program_payload &payload, const packed_mark &mark)
{
    // A loader without a mark accepts any payload.
    return !mark.present || payload.heads_crc == mark.heads_crc;
}

std::uint32_t payload_crc32(const unsigned char *data, std::uint64_t length)
{
    // Seeded with 0, the start of a fresh zip CRC-32.
    return libdeflate_crc32(0, data, length);
}

bool payload_open(int fd, bool records_checked, program_payload *payload)
{
    struct stat st;
    // Only a non-empty regular file is mapped and walked.
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size <= 0)
        return false;
    payload->size = static_cast<std::uint64_t>(st.st_size);
    void *map = mmap(nullptr, payload->size, PROT_READ, MAP_PRIVATE, fd, 0);
    if (map == MAP_FAILED)
        return false;
    payload->map = static_cast<const unsigned char *>(map);
    mapped_bytes bytes(payload->map);
    // On success the map stays in `payload->map`, and the records' views point into it.
    if (walk(bytes, payload, records_checked))
        return true;
    // On failure nothing stays mapped, and no record is left pointing into the dropped mapping.
    munmap(map, payload->size);
    payload->map = nullptr;
    payload->records.clear();
    return false;
}

bool payload_read(int fd, program_payload *payload, std::deque<std::string> *names)
{
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size <= 0)
        return false;
    // The walk fills a local copy, so `*payload` is untouched on failure, while `names` keeps
    // whatever was read.
    program_payload p;
    p.size = static_cast<std::uint64_t>(st.st_size);
    read_bytes bytes(fd, names);
    // Passes false, so every record's CRC is checked.
    if (!walk(bytes, &p, false))
        return false;
    *payload = std::move(p);
    return true;
}

packed_mark find_packed_mark_in_file(int fd, std::uint64_t length)
{
    // Put together here, as find_packed_mark does.
    const std::string field = std::string("__ENV_KOZ") + "_PACKED__" + "KOZ_PACKED=";
    // One static buffer serves all calls, keeping 128 KiB off the stack.
    static unsigned char buffer[128 << 10];
    std::uint64_t pos = 0;
    while (pos < length) {
        std::size_t want = length - pos < sizeof buffer ? static_cast<std::size_t>(length - pos) : sizeof buffer;
        ssize_t got = pread(fd, buffer, want, static_cast<off_t>(pos));
        // An interrupted read is retried at the same position.
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            break;
        std::string_view text(reinterpret_cast<const char *>(buffer), static_cast<std::size_t>(got));
        std::size_t found = text.find(field);
        if (found != std::string_view::npos) {
            // The field and what follows it, as much as the loader holds.
            unsigned char around[256];
            std::uint64_t at = pos + found;
            // Takes up to 256 bytes from the field's start, fewer near `length`.
            std::size_t take = length - at < sizeof around ? static_cast<std::size_t>(length - at) : sizeof around;
            ssize_t n = pread(fd, around, take, static_cast<off_t>(at));
            packed_mark mark =
                find_packed_mark(std::string_view(reinterpret_cast<const char *>(around), n > 0 ? n : 0));
            // find_packed_mark counts from the start of `around`, so adding `at` gives the field's
            // offset in the file.
            mark.at += at;
            return mark;
        }
        // With the 29-byte field, each next piece begins 28 bytes before this one's end, so a full
        // 128 KiB read advances by 131044. A piece shorter than the field could not advance, and
        // the last piece has nothing after it.
        if (static_cast<std::uint64_t>(got) < field.size() || pos + static_cast<std::uint64_t>(got) >= length)
            break;
        // The next piece begins early enough to hold a field cut by this
        // one's end.
        pos += static_cast<std::uint64_t>(got) - (field.size() - 1);
    }
    return packed_mark();
}
