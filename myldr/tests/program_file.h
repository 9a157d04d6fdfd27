// Program files made up for the tests of the payload readers: a loader's
// bytes, FILE records and a stub archive, then the trailer.
#ifndef KOZ_TEST_PROGRAM_FILE_H
#define KOZ_TEST_PROGRAM_FILE_H

#include <string>
#include <utility>
#include <vector>

// A record's name as a packed program gives it: the CRC-32 of `content`,
// a slash, then `path`.
std::string record_name(const std::string &path, const std::string &content);

// The bytes of a program file: `loader`, a FILE record for each (name,
// content), then `archive` and the trailer.
std::string program_file(const std::string &loader, const std::vector<std::pair<std::string, std::string>> &records,
                         const std::string &archive = std::string("PK\003\004") + "stub archive");

// A file open for reading for the rest of the scope.
struct opened_file {
    int fd;
    explicit opened_file(const std::string &path);
    ~opened_file();
    opened_file(const opened_file &) = delete;
    opened_file &operator=(const opened_file &) = delete;
};

#endif
