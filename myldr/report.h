// Failure messages of the launcher and the host.  Every failure is one line
// on standard error in one form:
//
//   <program>: error <operation> '<file>': <reason>
//
// where the reason is the system's error text when a call failed.
#ifndef KOZ_REPORT_H
#define KOZ_REPORT_H

// Prints the line; `file` may be null for an operation on no file.
void report_error(const char *program, const char *operation, const char *file,
                  const char *reason);

// The same, with the text of the error number `error` as the reason.
void report_errno(const char *program, const char *operation, const char *file, int error);

#endif
