/*
 * Helpers shared by the tests. TempDir makes a fresh directory under TMPDIR or /tmp and, when
 * destroyed, removes it with everything inside. The other helpers read and write whole files, test
 * existence with lstat, and ask the system sha1sum for a file's digest. in_child runs a function
 * in a forked process and returns what it returned, its stderr, and whether it exited with 0. line
 * and lines write and read the key=value text children report with.
 */
#include "test_support.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <ftw.h>
#include <sstream>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

TempDir::TempDir()
{
    const char *base = std::getenv("TMPDIR");
    // An empty TMPDIR counts as unset.
    std::string pattern = std::string(base && *base ? base : "/tmp") + "/koz-test-XXXXXX";
    char *made = mkdtemp(pattern.data());
    if (!made) {
        std::perror("mkdtemp");
        std::abort();
    }
    path_ = made;
}

namespace {
int remove_entry(const char *path, const struct stat *, int, struct FTW *)
{
    std::remove(path);
    return 0;
}
} // namespace

TempDir::~TempDir()
{
    // Tests hand directories to other users and take write access away.
    std::string restore = "chown -R 0:0 '" + path_ + "' 2>/dev/null; chmod -R u+rwx '" +
                          path_ + "' 2>/dev/null";
    if (std::system(restore.c_str()) != 0) {
    }
    // FTW_DEPTH visits contents before their directory, so each directory is empty when removed;
    // FTW_PHYS removes links without following them.
    nftw(path_.c_str(), remove_entry, 16, FTW_DEPTH | FTW_PHYS);
}

void write_file(const std::string &path, const std::string &content, int mode)
{
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, mode);
    if (fd < 0 || write(fd, content.data(), content.size()) != static_cast<ssize_t>(content.size())) {
        std::perror(path.c_str());
        std::abort();
    }
    // fchmod because open's mode is reduced by the umask and is not applied to a file that already
    // exists.
    fchmod(fd, mode);
    close(fd);
}

std::string read_file(const std::string &path)
{
    std::string content;
    int fd = open(path.c_str(), O_RDONLY);
    // A file that cannot be opened reads as empty.
    if (fd < 0)
        return content;
    char buffer[65536];
    ssize_t got;
    while ((got = read(fd, buffer, sizeof buffer)) > 0)
        content.append(buffer, static_cast<size_t>(got));
    close(fd);
    return content;
}

bool exists(const std::string &path)
{
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

std::string sha1sum_of(const std::string &path)
{
    std::string command = "sha1sum '" + path + "'";
    FILE *pipe = popen(command.c_str(), "r");
    // 40 hex digits plus the null; any failure returns an empty string.
    char hex[41] = {0};
    if (!pipe || std::fscanf(pipe, "%40s", hex) != 1)
        hex[0] = '\0';
    if (pipe)
        pclose(pipe);
    return hex;
}

namespace {
std::string read_all(FILE *file)
{
    std::string text;
    // Parent and child share the file offset, which the child's writes left at the end.
    std::rewind(file);
    char buffer[4096];
    size_t got;
    while ((got = std::fread(buffer, 1, sizeof buffer, file)) > 0)
        text.append(buffer, got);
    return text;
}
} // namespace

ChildResult in_child(const std::function<std::string()> &body)
{
    FILE *out = std::tmpfile();
    FILE *err = std::tmpfile();
    // Flushed before fork so buffered output is not written twice, once by each process.
    std::fflush(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
        dup2(fileno(err), 2);
        std::string result = body();
        std::fwrite(result.data(), 1, result.size(), out);
        std::fflush(nullptr);
        // _exit skips the exit handlers and the test framework the child inherited. A child that
        // crashes or exits non-zero gives ok false.
        _exit(0);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    ChildResult child{read_all(out), read_all(err), WIFEXITED(status) && WEXITSTATUS(status) == 0};
    std::fclose(out);
    std::fclose(err);
    return child;
}

std::string line(const std::string &key, const char *value)
{
    return key + "=" + (value ? value : "<unset>") + "\n";
}

std::map<std::string, std::string> lines(const std::string &text)
{
    std::map<std::string, std::string> map;
    std::istringstream in(text);
    std::string l;
    while (std::getline(in, l)) {
        size_t eq = l.find('=');
        // Lines without '=' are skipped; when a key repeats, the later value wins.
        if (eq != std::string::npos)
            map[l.substr(0, eq)] = l.substr(eq + 1);
    }
    return map;
}
