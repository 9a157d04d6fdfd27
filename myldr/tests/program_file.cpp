/*
 * Builds program files for the payload tests. Each record is "FILE", the name's length as four
 * big-endian bytes, the name, the content's length the same way, and the content. The archive
 * follows, then the payload's length and a fixed marker line. record_name puts eight hex digits of
 * the content's CRC-32 before the path.
 */
#include "program_file.h"

#include <cstdio>
#include <fcntl.h>
#include <unistd.h>

#include "payload.h"

namespace {

std::string be32(std::uint32_t n)
{
    // Most significant byte first: 0x01020304 gives the bytes 01 02 03 04.
    return {static_cast<char>(n >> 24), static_cast<char>(n >> 16), static_cast<char>(n >> 8), static_cast<char>(n)};
}

} // namespace

std::string record_name(const std::string &path, const std::string &content)
{
    char prefix[10];
    // Eight hex digits, the slash and the terminating null fill all ten bytes.
    std::snprintf(prefix, sizeof prefix, "%08x/",
                  payload_crc32(reinterpret_cast<const unsigned char *>(content.data()), content.size()));
    return prefix + path;
}

std::string program_file(const std::string &loader, const std::vector<std::pair<std::string, std::string>> &records,
                         const std::string &archive)
{
    std::string payload;
    for (const auto &[name, content] : records)
        payload += "FILE" + be32(name.size()) + name + be32(content.size()) + content;
    payload += archive;
    // The length counts the records and the archive, but not the loader bytes or the trailer
    // itself.
    return loader + payload + be32(payload.size()) + "\nKOZ.pm\n";
}

opened_file::opened_file(const std::string &path) : fd(open(path.c_str(), O_RDONLY | O_CLOEXEC)) {}

opened_file::~opened_file()
{
    if (fd >= 0)
        close(fd);
}
