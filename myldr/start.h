// What one start knows about itself, handed along the run sequence from the
// first step to the last, so that no step works it out again.
#ifndef KOZ_START_H
#define KOZ_START_H

#include <cstdint>

#include "identity.h"

struct start_state {
    const char *program = nullptr;   // argv[0]: names the program in messages
    char *program_file = nullptr;    // the program's file, found from argv[0] and PATH
    int program_fd = -1;             // open on program_file for the whole start
    file_identity id{};              // of program_fd
    bool have_id = false;
    char digest[identity_digest_length + 1] = "";   // names the cache directory
    bool verified = false;           // its FILE records were found sound for this identity
    // Checks the FILE records of the open program file, for a start that
    // reads the file (none: nothing is checked here), and finds where its
    // packed mark lies (0 when it has none).
    bool (*check_records)(int fd, uint64_t *mark_at) = nullptr;
    uint64_t mark_at = 0;
    // Work that needs no digest, done while a start that reads the whole
    // program file reads it (the per-user directory is held by then).
    void (*while_digesting)(start_state *start) = nullptr;
    content_mark mark{};             // of program_fd, for its identity record
    const char *mark_salt = nullptr; // what the launcher's build adds to the mark
    bool have_mark = false;
    char *dir = nullptr;             // the private directory as handed on, also in KOZ_TEMP
    char *user_dir = nullptr;        // the per-user directory's own path (null for a given KOZ_TEMP)
    char *leaf = nullptr;            // the private directory's name in the per-user directory
    // The per-user and private directories, held open for the whole start:
    // everything below them is reached through these, never again by path.
    int user_fd = -1;
    int dir_fd = -1;
    bool cache = false;              // dir is a cache directory below the per-user one
    char *host_path = nullptr;       // where the host was placed
};

#endif
