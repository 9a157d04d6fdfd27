/*
 * Checks a program file's payload by reading it front to back through one 128 KiB buffer instead
 * of mapping it, and finds the packed mark in the loader's bytes the same piecewise way.
 * file_reader serves copies and running CRC-32s from that buffer, refilling it at the requested
 * position on each miss. payload_read uses it to follow the trailer to the FILE records, check
 * each record's content CRC and fold the heads into heads_crc. find_packed_mark_in_file hands the
 * bytes around the field to find_packed_mark.
 */
#include "payloadread.h"

#include <cerrno>
#include <cstring>
#include <string_view>
#include <sys/stat.h>
#include <unistd.h>
#include <libdeflate.h>

namespace {

// Four length bytes and eight magic bytes.
constexpr std::uint64_t trailer_size = 12;

// Four bytes as a big-endian number, so 00 00 01 00 gives 256.
std::uint32_t be32(const unsigned char *p)
{
    return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | p[3];
}

// Reads the file from front to back through one buffer.
class file_reader {
public:
    // Does not own `fd`; reads go through pread, so the descriptor's file offset is left alone.
    explicit file_reader(int fd) : fd_(fd) {}

    // Copies `n` bytes at `pos` to `out`.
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

    // The CRC-32 `*crc` extended by `n` bytes at `pos`.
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

private:
    // The bytes from `pos` that the buffer holds, read into it first when
    // it does not hold `pos`.
    bool at(std::uint64_t pos, const unsigned char **p, std::size_t *got)
    {
        // A miss reads a full buffer starting at `pos`, so later forward reads hit until they pass
        // its end.
        if (pos < start_ || pos >= start_ + held_) {
            ssize_t n;
            do
                n = pread(fd_, buffer_, sizeof buffer_, static_cast<off_t>(pos));
            while (n < 0 && errno == EINTR);
            // End of file or any error other than EINTR fails.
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
    std::uint64_t start_ = 0;
    std::size_t held_ = 0;
    unsigned char buffer_[128 << 10];
};

} // namespace

packed_mark find_packed_mark_in_file(int fd, std::uint64_t length)
{
    // Put together here, as find_packed_mark does.
    const std::string field = std::string("__ENV_KOZ") + "_PACKED__" + "KOZ_PACKED=";
    // One static buffer shared by all calls.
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
            std::size_t take = length - at < sizeof around ? static_cast<std::size_t>(length - at) : sizeof around;
            ssize_t n = pread(fd, around, take, static_cast<off_t>(at));
            packed_mark mark =
                find_packed_mark(std::string_view(reinterpret_cast<const char *>(around), n > 0 ? n : 0));
            // Turns the field's offset within `around` into its offset in the file.
            mark.at += at;
            return mark;
        }
        // Stops when a piece is shorter than the 29-byte field or reaches `length`; otherwise the
        // next piece overlaps this one by 28 bytes.
        if (static_cast<std::uint64_t>(got) < field.size() || pos + static_cast<std::uint64_t>(got) >= length)
            break;
        // The next piece begins early enough to hold a field cut by this
        // one's end.
        pos += static_cast<std::uint64_t>(got) - (field.size() - 1);
    }
    return packed_mark();
}

bool payload_read(int fd, program_payload *payload, std::deque<std::string> *names)
{
    struct stat st;
    unsigned char trailer[trailer_size];
    // The file must be regular and hold at least the 12-byte trailer.
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size < static_cast<off_t>(trailer_size))
        return false;
    program_payload p;
    p.size = static_cast<std::uint64_t>(st.st_size);
    file_reader file(fd);
    if (!file.get(p.size - trailer_size, trailer_size, trailer) || !payload_start(trailer, p.size, &p.data_pos))
        return false;
    const std::uint64_t end = p.size - trailer_size;

    std::uint32_t heads = 0;
    std::uint64_t pos = p.data_pos;
    unsigned char head[8], tag[4];
    while (pos + 4 <= end && file.get(pos, 4, tag) && std::memcmp(tag, "FILE", 4) == 0) {
        if (pos + 8 > end || !file.get(pos, 8, head))
            return false;
        std::uint64_t name_length = be32(head + 4);
        if (pos + 8 + name_length + 4 > end)
            return false;
        // The name and the content length after it are read as one span of n + 4 bytes. The deque
        // keeps earlier strings in place, so earlier records' views stay valid.
        std::string &name = names->emplace_back(static_cast<std::size_t>(name_length + 4), '\0');
        if (!file.get(pos + 8, name.size(), reinterpret_cast<unsigned char *>(name.data())))
            return false;
        // The content length is the four bytes just past the name in the same string.
        std::uint64_t length = be32(reinterpret_cast<const unsigned char *>(name.data()) + name_length);
        std::uint64_t content = pos + 12 + name_length;
        if (content + length > end)
            return false;
        // The tag and name length, then the name and content length: the same bytes, in the same
        // order, as one span over the head would give.
        heads = libdeflate_crc32(heads, head, 8);
        heads = libdeflate_crc32(heads, name.data(), name.size());
        // Dropping the length field leaves the string holding just the name, which name_record
        // then views.
        name.resize(static_cast<std::size_t>(name_length));

        payload_record r{};
        if (!name_record(name, &r))
            return false;
        r.length = static_cast<std::uint32_t>(length);
        std::uint32_t crc = 0;
        // Every record with a CRC prefix is checked against its content, since this reader always
        // checks; a record without one fails if it is a plain file.
        if (r.has_crc ? !file.crc(content, length, &crc) || crc != r.crc : r.kind == record_kind::file)
            return false;
        p.records.push_back(r);
        pos = content + length;
    }
    // After the records: a zip local header starts the archive, the payload ends exactly at the
    // trailer, or an end-of-central-directory record stands there; anything else fails.
    if (pos + 4 <= end && file.get(pos, 4, tag) && std::memcmp(tag, "PK\003\004", 4) == 0) {
        p.has_archive = true;
        p.archive_pos = pos;
    } else if (pos != end && !(pos + 4 <= end && file.get(pos, 4, tag) && std::memcmp(tag, "PK\005\006", 4) == 0)) {
        return false;
    }
    p.heads_crc = heads;
    if (p.records.empty() && !p.has_archive)
        return false;
    *payload = std::move(p);
    return true;
}
