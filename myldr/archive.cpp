/*
 * Finds and reads a zip archive that lies between the payload start and a 12-byte trailer at the
 * end of a program file. archive_open reads that trailer and finds the end-of-central-directory
 * record. It then loads the whole central directory into memory, with the shift to add to its
 * offsets, and every later call works from that program_archive. Entries are walked by
 * archive_next (through archive_each) and located with archive_entry_data, or with
 * archive_entry_start followed by archive_entry_read. archive_read instead fetches one member by
 * name in a single step, inflating it and checking its CRC-32. All file reads go through pread, so
 * they leave the descriptor's file position alone.
 */
#include "archive.h"

#include "payload.h"
#include "zipend.h"

#include <cerrno>
#include <climits>
#include <cstring>
#include <sys/stat.h>
#include <unistd.h>
#include <libdeflate.h>

namespace {

// The payload trailer takes the last 12 bytes of the file, and the archive ends just before it.
constexpr std::uint64_t trailer_size = 12;
// Fixed part of a central directory header; the name, extra field and comment follow it in that
// order.
constexpr std::uint64_t cdh_size = 46;
// Fixed part of a local file header; the name and the header's own extra field follow it.
constexpr std::uint64_t lfh_size = 30;
// Deflate cannot expand data by much more than a thousand times; a size
// beyond that is damage and must not become an allocation.
constexpr std::uint64_t max_ratio = 1100;

// Zip fields are little-endian and may lie at any alignment, so they are built byte by byte rather
// than read through a cast.
std::uint16_t le16(const unsigned char *p) { return static_cast<std::uint16_t>(p[0] | (p[1] << 8)); }

std::uint32_t le32(const unsigned char *p)
{
    return std::uint32_t{p[0]} | (std::uint32_t{p[1]} << 8) | (std::uint32_t{p[2]} << 16) |
           (std::uint32_t{p[3]} << 24);
}

// Reads exactly `length` bytes at `offset`, looping over short reads and retrying on EINTR. End of
// file (a read of 0) or any other error gives false, so an offset past the end fails instead of
// looping.
bool read_at(int fd, std::uint64_t offset, std::size_t length, void *out)
{
    auto *p = static_cast<char *>(out);
    while (length > 0) {
        ssize_t got = pread(fd, p, length, static_cast<off_t>(offset));
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            return false;
        p += got;
        offset += static_cast<std::uint64_t>(got);
        length -= static_cast<std::size_t>(got);
    }
    return true;
}

} // namespace

bool inflate_exactly(const char *in, std::uint64_t in_length, char *out, std::uint64_t size)
{
    // A decompressor is allocated and freed on each call, so nothing is kept between calls.
    libdeflate_decompressor *decompressor = libdeflate_alloc_decompressor();
    if (!decompressor)
        return false;
    // Without a length to return, anything but exactly `size` bytes is an
    // error; what follows the end of the stream is not read.
    libdeflate_result result = libdeflate_deflate_decompress(decompressor, in, in_length, out, size, nullptr);
    libdeflate_free_decompressor(decompressor);
    return result == LIBDEFLATE_SUCCESS;
}

bool archive_open(int fd, program_archive *archive)
{
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode))
        return false;
    std::uint64_t size = static_cast<std::uint64_t>(st.st_size);
    unsigned char trailer[trailer_size];
    std::uint64_t data_pos = 0;
    // The trailer yields data_pos, where the archive begins; every bound below keeps reads between
    // data_pos and the trailer.
    if (size < trailer_size || !read_at(fd, size - trailer_size, trailer_size, trailer) ||
        !payload_start(trailer, size, &data_pos))
        return false;
    std::uint64_t end = size - trailer_size;

    // The end record: looked for in a small read at the end first, then in
    // the whole window that a long comment may take.
    std::string tail;
    std::uint64_t tail_start = 0;
    std::size_t at = 0;
    bool found = false;
    for (std::uint64_t window : {zip_end_probe, zip_end_window}) {
        // Reads the last `window` bytes before the trailer, or the whole archive when it is
        // shorter than that.
        tail_start = end - data_pos > window ? end - window : data_pos;
        tail.assign(end - tail_start, '\0');
        if (tail.size() < zip_end_record_size || !read_at(fd, tail_start, tail.size(), tail.data()))
            return false;
        found = find_zip_end(reinterpret_cast<const unsigned char *>(tail.data()), tail.size(), &at);
        // Once a read already starts at data_pos, the wider window would read the same bytes, so
        // the search stops.
        if (found || tail_start == data_pos)
            break;
    }
    if (!found)
        return false;
    const auto *t = reinterpret_cast<const unsigned char *>(tail.data());
    const unsigned char *eocd = t + at;
    std::uint16_t disk = le16(eocd + 4), cd_disk = le16(eocd + 6);
    std::uint16_t disk_entries = le16(eocd + 8), entries = le16(eocd + 10);
    std::uint32_t cd_size = le32(eocd + 12), cd_offset = le32(eocd + 16);
    std::uint64_t eocd_pos = tail_start + at;
    // Multi-disk archives, a disk entry count that differs from the total, and the 0xFFFF count
    // that marks zip64 are rejected. cd_size must fit between data_pos and the end record, so
    // cd_start below cannot fall before data_pos.
    if (disk || cd_disk || disk_entries != entries || entries == 0xFFFF || cd_size > eocd_pos - data_pos)
        return false;

    archive->fd = fd;
    archive->size = size;
    // The directory is taken to end exactly where the end record begins.
    archive->cd_start = eocd_pos - cd_size;
    // Offsets are as the archive records them, moved by the distance
    // between where the directory lies and where the end record says it
    // lies: 0 for the absolute offsets of a packed program.
    if (cd_offset > archive->cd_start)
        return false;
    // For example, a directory recorded at offset 200 but found at 5200 gives a shift of 5000,
    // added to every local header offset when entries are read.
    archive->shift = archive->cd_start - cd_offset;
    archive->entries = entries;
    archive->directory.assign(cd_size, '\0');
    return read_at(fd, archive->cd_start, cd_size, archive->directory.data());
}

bool archive_next(const program_archive &archive, std::uint64_t *pos, archive_entry *entry)
{
    const auto *cd = reinterpret_cast<const unsigned char *>(archive.directory.data());
    const std::uint64_t cd_size = archive.directory.size();
    // `pos` starts at 0 and advances only on success. Each header must fit whole and carry the
    // central directory signature before any field is read.
    if (*pos + cdh_size > cd_size || std::memcmp(cd + *pos, "PK\001\002", 4) != 0)
        return false;
    const unsigned char *h = cd + *pos;
    std::uint16_t name_len = le16(h + 28), extra_len = le16(h + 30), comment_len = le16(h + 32);
    // Computed in 64 bits, so the three 16-bit lengths cannot wrap; the entry's variable part must
    // end within the directory.
    std::uint64_t next = *pos + cdh_size + name_len + extra_len + comment_len;
    if (next > cd_size)
        return false;
    // A view into archive.directory, valid only while that string lives unchanged.
    entry->name = std::string_view(reinterpret_cast<const char *>(h + cdh_size), name_len);
    entry->crc = le32(h + 16);
    entry->size = le32(h + 24);
    // The Unix mode sits in the high 16 bits of the external attributes.
    entry->mode = le32(h + 38) >> 16;
    entry->method = le16(h + 10);
    entry->csize = le32(h + 20);
    // Not bounded here; archive_entry_data, archive_entry_start and data_start check it before the
    // file is touched.
    entry->offset = le32(h + 42) + archive.shift;
    *pos = next;
    return true;
}

namespace {

// Where the data of `entry` begins, from its local header `l` (its fixed
// part and the name that follows it), which must agree with the directory.
bool data_start(const program_archive &archive, const unsigned char *l, const archive_entry &entry,
                std::uint64_t *start)
{
    const std::uint64_t name_len = entry.name.size();
    if (std::memcmp(l, "PK\003\004", 4) != 0 || std::memcmp(l + lfh_size, entry.name.data(), name_len) != 0)
        return false;
    *start = entry.offset + lfh_size + name_len + le16(l + 28);
    if (*start + entry.csize > archive.cd_start)
        return false;
    // Stored data must be exactly its stored size. Deflated data may claim at most csize × 1100 +
    // 64 bytes, so 10 stored bytes allow 11064. Any other method fails.
    return entry.method == 0 ? entry.size == entry.csize
                             : entry.method == 8 && entry.size <= std::uint64_t{entry.csize} * max_ratio + 64;
}

} // namespace

bool archive_entry_data(const program_archive &archive, const unsigned char *map, const archive_entry &entry,
                        const unsigned char **data)
{
    std::uint64_t start = 0;
    // The fixed header and name must lie before the directory before `map` is read at
    // entry.offset, and `map` must cover the whole file.
    if (entry.offset + lfh_size + entry.name.size() > archive.cd_start ||
        !data_start(archive, map + entry.offset, entry, &start))
        return false;
    *data = map + start;
    return true;
}

bool archive_entry_start(const program_archive &archive, const archive_entry &entry, std::uint64_t *start)
{
    const std::uint64_t name_len = entry.name.size();
    if (entry.offset + lfh_size + name_len > archive.cd_start)
        return false;
    // Headers up to 512 bytes are read onto the stack; a longer name (up to 65535 bytes) uses a
    // heap string instead.
    unsigned char small[512];
    std::string large;
    unsigned char *header = small;
    if (lfh_size + name_len > sizeof small) {
        large.assign(lfh_size + name_len, '\0');
        header = reinterpret_cast<unsigned char *>(large.data());
    }
    return read_at(archive.fd, entry.offset, lfh_size + name_len, header) &&
           data_start(archive, header, entry, start);
}

bool archive_entry_read(const program_archive &archive, const archive_entry &entry, std::uint64_t start,
                        std::vector<unsigned char> *buffer)
{
    if (start + entry.csize > archive.cd_start)
        return false;
    // A larger buffer left from an earlier member is kept as it is, so its size says nothing about
    // this member; only csize bytes are filled.
    if (buffer->size() < std::size_t{entry.csize} + 1)
        buffer->resize(std::size_t{entry.csize} + 1);
    return read_at(archive.fd, start, entry.csize, buffer->data());
}

bool archive_read(const program_archive &archive, std::string_view name, std::string *content,
                  std::uint32_t *content_crc)
{
    const auto *cd = reinterpret_cast<const unsigned char *>(archive.directory.data());
    const std::uint64_t cd_size = archive.directory.size();
    std::uint64_t pos = 0;
    // Walks the directory as archive_next does but parses each header itself. The first entry with
    // the name decides, and damage found there fails the lookup rather than moving on to a later
    // entry of the same name.
    for (std::uint32_t n = 0; n < archive.entries; ++n) {
        if (pos + cdh_size > cd_size || std::memcmp(cd + pos, "PK\001\002", 4) != 0)
            return false;
        const unsigned char *h = cd + pos;
        std::uint16_t method = le16(h + 10);
        std::uint32_t crc = le32(h + 16), csize = le32(h + 20), usize = le32(h + 24);
        std::uint16_t name_len = le16(h + 28), extra_len = le16(h + 30), comment_len = le16(h + 32);
        std::uint64_t offset = le32(h + 42) + archive.shift;
        std::uint64_t next = pos + cdh_size + name_len + extra_len + comment_len;
        if (next > cd_size)
            return false;
        std::string_view entry_name(reinterpret_cast<const char *>(h + cdh_size), name_len);
        pos = next;
        if (entry_name != name)
            continue;

        if (offset + lfh_size + name_len > archive.cd_start)
            return false;
        std::string local(lfh_size + name_len, '\0');
        if (!read_at(archive.fd, offset, local.size(), local.data()))
            return false;
        const auto *l = reinterpret_cast<const unsigned char *>(local.data());
        // The local header must carry its signature and repeat the requested name before its
        // extra-field length is trusted.
        if (std::memcmp(l, "PK\003\004", 4) != 0 || local.compare(lfh_size, name_len, name) != 0)
            return false;
        std::uint64_t data = offset + lfh_size + name_len + le16(l + 28);
        if (data + csize > archive.cd_start)
            return false;
        if (method == 0 ? usize != csize : method != 8 || usize > std::uint64_t{csize} * max_ratio + 64)
            return false;

        std::string stored(csize, '\0');
        if (!read_at(archive.fd, data, csize, stored.data()))
            return false;
        // Stored data is already the content and is moved rather than copied.
        if (method == 0) {
            *content = std::move(stored);
        } else {
            content->assign(usize, '\0');
            if (!inflate_exactly(stored.data(), stored.size(), content->data(), usize))
                return false;
        }
        *content_crc = crc;
        // The recorded CRC-32 is handed back even when this check fails, and `content` then holds
        // the unchecked bytes.
        return payload_crc32(reinterpret_cast<const unsigned char *>(content->data()), content->size()) == crc;
    }
    // Reached only when no entry carries the name.
    return false;
}
