// Failure messages: one form for every stage written in C++.
#include "report.h"

#include <cstdio>
#include <cstring>

void report_error(const char *program, const char *operation, const char *file,
                  const char *reason)
{
    // With no file the quoted part is dropped, as in "prog: error reading: reason".
    if (file)
        std::fprintf(stderr, "%s: error %s '%s': %s\n", program, operation, file, reason);
    else
        std::fprintf(stderr, "%s: error %s: %s\n", program, operation, reason);
}

// The reason is strerror's text for the number, as in "No such file or directory".
void report_errno(const char *program, const char *operation, const char *file, int error)
{
    report_error(program, operation, file, std::strerror(error));
}
