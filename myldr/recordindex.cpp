#include "recordindex.h"

#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr std::string_view index_magic = "KOZRECORDS 1 ";

// One decimal number up to the next space or line end of `text`, which is
// moved past it and the separator `after`.
bool take_number(std::string_view *text, char after, std::uint64_t *value)
{
    size_t digits = 0;
    std::uint64_t n = 0;
    while (digits < text->size() && (*text)[digits] >= '0' && (*text)[digits] <= '9' && digits < 19)
        n = n * 10 + static_cast<std::uint64_t>((*text)[digits++] - '0');
    if (digits == 0 || digits >= text->size() || (*text)[digits] != after)
        return false;
    text->remove_prefix(digits + 1);
    *value = n;
    return true;
}

bool take_hex(std::string_view *text, char after, std::uint32_t *value)
{
    if (text->size() < 9 || (*text)[8] != after || !parse_hex32(text->substr(0, 8), value))
        return false;
    text->remove_prefix(9);
    return true;
}

// The record's name as its head has it: the CRC prefix and the path.
std::string record_name(const payload_record &r)
{
    return hex8(r.crc) + "/" + std::string(r.path);
}

} // namespace

std::string record_index_text(const program_payload &payload)
{
    if (!payload.has_archive)
        return std::string();
    std::string text(index_magic);
    text += std::to_string(payload.size) + " " + std::to_string(payload.data_pos) + " " +
            std::to_string(payload.archive_pos) + " " + hex8(payload.heads_crc) + " " +
            std::to_string(payload.records.size()) + "\n";
    for (const payload_record &r : payload.records) {
        if (!r.has_crc || r.path.find('\n') != std::string_view::npos)
            return std::string();
        text += std::to_string(r.length) + " " + record_name(r) + "\n";
    }
    text += "end " + hex8(payload_crc32(reinterpret_cast<const unsigned char *>(text.data()), text.size())) + "\n";
    return text;
}

bool payload_open_indexed(int fd, std::string_view index, std::uint32_t heads_crc, program_payload *payload)
{
    // The text is whole: its last line holds the CRC-32 of all before it.
    constexpr size_t end_line = 13;  // "end XXXXXXXX\n"
    std::uint32_t sum = 0;
    if (index.size() < index_magic.size() + end_line || index.substr(index.size() - end_line, 4) != "end " ||
        index.back() != '\n' || !parse_hex32(index.substr(index.size() - 9, 8), &sum))
        return false;
    std::string_view body = index.substr(0, index.size() - end_line);
    if (payload_crc32(reinterpret_cast<const unsigned char *>(body.data()), body.size()) != sum ||
        body.substr(0, index_magic.size()) != index_magic)
        return false;
    body.remove_prefix(index_magic.size());

    std::uint64_t size = 0, data_pos = 0, archive_pos = 0, count = 0;
    std::uint32_t noted_heads = 0;
    if (!take_number(&body, ' ', &size) || !take_number(&body, ' ', &data_pos) ||
        !take_number(&body, ' ', &archive_pos) || !take_hex(&body, ' ', &noted_heads) ||
        !take_number(&body, '\n', &count) || noted_heads != heads_crc)
        return false;

    // The file is the one the index was made from: its size, and the
    // payload start its trailer gives, read without mapping it.
    struct stat st;
    unsigned char trailer[12];
    std::uint64_t file_data_pos = 0;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || static_cast<std::uint64_t>(st.st_size) != size ||
        size < sizeof trailer ||
        pread(fd, trailer, sizeof trailer, static_cast<off_t>(size - sizeof trailer)) != sizeof trailer ||
        !payload_start(trailer, size, &file_data_pos) || file_data_pos != data_pos)
        return false;

    program_payload p;
    p.size = size;
    p.data_pos = data_pos;
    p.heads_crc = heads_crc;
    p.has_archive = true;
    p.archive_pos = archive_pos;
    p.records.reserve(static_cast<size_t>(count < 100000 ? count : 0));
    const std::uint64_t end = size - sizeof trailer;
    std::uint64_t pos = data_pos;
    // The names point into the index, which the caller keeps for the
    // run; the content into the mapping made below.
    std::vector<std::uint64_t> content_at;
    for (std::uint64_t i = 0; i < count; ++i) {
        std::uint64_t length = 0;
        size_t line_end = body.find('\n');
        if (!take_number(&body, ' ', &length) || line_end == std::string_view::npos || length > UINT32_MAX)
            return false;
        std::string_view name = body.substr(0, body.find('\n'));
        body.remove_prefix(name.size() + 1);
        payload_record r{};
        if (!name_record(name, &r) || !r.has_crc)
            return false;
        std::uint64_t content = pos + 12 + name.size();
        if (content + length > end)
            return false;
        r.length = static_cast<std::uint32_t>(length);
        content_at.push_back(content);
        p.records.push_back(r);
        pos = content + length;
    }
    if (!body.empty() || pos != archive_pos || archive_pos >= end)
        return false;

    void *map = mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
    if (map == MAP_FAILED)
        return false;
    p.map = static_cast<const unsigned char *>(map);
    for (size_t i = 0; i < p.records.size(); ++i)
        p.records[i].content = p.map + content_at[i];
    *payload = std::move(p);
    return true;
}
