// Helpers for the unit tests: temporary directories, files, and running a
// piece of code in a child process of its own (the support library keeps
// process-wide state: the environment array and the clean flag).
#ifndef KOZ_TEST_SUPPORT_H
#define KOZ_TEST_SUPPORT_H

#include <functional>
#include <map>
#include <string>

// A fresh directory under TMPDIR (or /tmp), removed with its contents at the
// end of the scope.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir &) = delete;
    TempDir &operator=(const TempDir &) = delete;
    const std::string &path() const { return path_; }
    std::string operator/(const std::string &name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

void write_file(const std::string &path, const std::string &content, int mode = 0644);
std::string read_file(const std::string &path);
bool exists(const std::string &path);  // without following a final link
std::string sha1sum_of(const std::string &path);  // by the system's sha1sum

// What a child reported: the text its body returned, what it wrote to
// standard error, and whether it ended normally.
struct ChildResult {
    std::string result;
    std::string err;
    bool ok;
};

// Runs `body` in a forked child and reports what it returned.
ChildResult in_child(const std::function<std::string()> &body);

// Formats "key=value\n" lines and reads them back.
std::string line(const std::string &key, const char *value);
std::map<std::string, std::string> lines(const std::string &text);

#endif
