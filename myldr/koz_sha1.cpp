// koz-sha1: prints the SHA-1 of each named file (or of standard input) the
// way sha1sum does, using the loader's own digest, so that its speed can be
// compared with the system's.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

#include "sha1.h"

namespace {

int digest_fd(int fd, const char *label)
{
    static unsigned char buffer[1 << 16];
    sha1_context context;
    sha1_init(&context);
    ssize_t got;
    while ((got = read(fd, buffer, sizeof buffer)) != 0) {
        if (got < 0) {
            if (errno == EINTR)
                continue;
            std::fprintf(stderr, "koz-sha1: %s: %s\n", label, std::strerror(errno));
            return 1;
        }
        sha1_update(&context, buffer, static_cast<size_t>(got));
    }
    unsigned char digest[sha1_digest_size];
    sha1_final(digest, &context);
    for (unsigned char byte : digest)
        std::printf("%02x", byte);
    std::printf("  %s\n", label);
    return 0;
}

} // namespace

int main(int argc, char **argv)
{
    if (argc < 2)
        return digest_fd(0, "-");
    int status = 0;
    for (int i = 1; i < argc; ++i) {
        int fd = open(argv[i], O_RDONLY | O_CLOEXEC);
        if (fd < 0) {
            std::fprintf(stderr, "koz-sha1: %s: %s\n", argv[i], std::strerror(errno));
            status = 1;
            continue;
        }
        status |= digest_fd(fd, argv[i]);
        close(fd);
    }
    return status;
}
