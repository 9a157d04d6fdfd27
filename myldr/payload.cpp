#include "payload.h"

#include <climits>
#include <string>
#include <cstring>
#include <sys/mman.h>
#include <sys/stat.h>
#include <libdeflate.h>

namespace {

constexpr std::uint64_t trailer_size = 12;
constexpr char trailer_magic[] = "\nKOZ.pm\n";

std::uint32_t be32(const unsigned char *p)
{
    return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | p[3];
}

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

bool walk(program_payload *p, bool records_checked)
{
    const unsigned char *m = p->map;
    if (p->size < trailer_size || !payload_start(m + p->size - trailer_size, p->size, &p->data_pos))
        return false;
    const std::uint64_t end = p->size - trailer_size;

    std::uint32_t heads = 0;
    std::uint64_t pos = p->data_pos;
    while (pos + 4 <= end && std::memcmp(m + pos, "FILE", 4) == 0) {
        if (pos + 8 > end)
            return false;
        std::uint64_t name_length = be32(m + pos + 4);
        if (pos + 8 + name_length + 4 > end)
            return false;
        std::string_view name(reinterpret_cast<const char *>(m + pos + 8), name_length);
        std::uint64_t length = be32(m + pos + 8 + name_length);
        std::uint64_t content = pos + 12 + name_length;
        if (content + length > end)
            return false;
        heads = libdeflate_crc32(heads, m + pos, 12 + name_length);

        payload_record r{};
        if (!name_record(name, &r))
            return false;
        r.content = m + content;
        r.length = static_cast<std::uint32_t>(length);
        if (r.has_crc ? !records_checked && payload_crc32(r.content, length) != r.crc
                      : r.kind == record_kind::file)
            return false;
        p->records.push_back(r);
        pos = content + length;
    }
    if (pos + 4 <= end && std::memcmp(m + pos, "PK\003\004", 4) == 0) {
        p->has_archive = true;
        p->archive_pos = pos;
    } else if (pos != end && !(pos + 4 <= end && std::memcmp(m + pos, "PK\005\006", 4) == 0)) {
        return false;
    }
    p->heads_crc = static_cast<std::uint32_t>(heads);
    return !p->records.empty() || p->has_archive;
}

} // namespace

// Names a record as the boot script does: an optional "%08x/" CRC prefix,
// the path, its last component and the extension of that; then what the
// record is for.
bool name_record(std::string_view name, payload_record *r)
{
    r->has_crc = false;
    r->crc = 0;
    if (name.size() > 9 && name[8] == '/' && parse_hex32(name.substr(0, 8), &r->crc)) {
        r->has_crc = true;
        name.remove_prefix(9);
    }
    r->path = name;
    size_t slash = name.rfind('/');
    r->last = slash == std::string_view::npos ? name : name.substr(slash + 1);
    size_t dot = r->last.rfind('.');
    r->ext = dot == std::string_view::npos ? std::string_view() : r->last.substr(dot);

    bool source = false;
    for (std::string_view e : {".pm", ".ix", ".al", ".pl"})
        source = source || equal_ignoring_case(r->ext, e);
    if (!r->ext.empty() && !source) {
        r->kind = record_kind::file;
    } else if (name.substr(0, 6) == "shlib/" || name.substr(0, 7) == "/shlib/") {
        if (r->last.empty() || r->last == "." || r->last == "..")
            return false;
        r->kind = record_kind::shlib;
    } else {
        r->kind = record_kind::module;
    }
    return true;
}

bool payload_start(const unsigned char *trailer, std::uint64_t size, std::uint64_t *data_pos)
{
    if (size < trailer_size || std::memcmp(trailer + 4, trailer_magic, 8) != 0)
        return false;
    std::uint64_t payload = be32(trailer);
    if (payload > size - trailer_size)
        return false;
    *data_pos = size - trailer_size - payload;
    return true;
}

bool parse_hex32(std::string_view text, std::uint32_t *out)
{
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
    while (letters < rest.size() && rest[letters] >= 'a' && rest[letters] <= 'z')
        ++letters;
    if (letters == 0 || rest.size() < letters + 9 || rest[letters] != ':')
        return mark;
    // The field ends with its padding, or with the text that holds it.
    std::string_view after = rest.substr(letters + 9);
    if (!after.empty() && after[0] != ' ' && after[0] != '"')
        return mark;
    mark.present = parse_hex32(rest.substr(letters + 1, 8), &mark.heads_crc);
    mark.at = at;
    return mark;
}

bool payload_matches_mark(const program_payload &payload, const packed_mark &mark)
{
    return !mark.present || payload.heads_crc == mark.heads_crc;
}

std::uint32_t payload_crc32(const unsigned char *data, std::uint64_t length)
{
    return libdeflate_crc32(0, data, length);
}

bool payload_open(int fd, bool records_checked, program_payload *payload)
{
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size <= 0)
        return false;
    payload->size = static_cast<std::uint64_t>(st.st_size);
    void *map = mmap(nullptr, payload->size, PROT_READ, MAP_PRIVATE, fd, 0);
    if (map == MAP_FAILED)
        return false;
    payload->map = static_cast<const unsigned char *>(map);
    if (walk(payload, records_checked))
        return true;
    munmap(map, payload->size);
    payload->map = nullptr;
    payload->records.clear();
    return false;
}
