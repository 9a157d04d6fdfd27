// Removal of the private temporary directory after a cleaning run.
// Best effort at process end: nothing is reported.
#ifndef KOZ_REMOVE_H
#define KOZ_REMOVE_H

// Removes `dir` and everything in it, then the loose files of its parent
// and the parent itself when it has become empty; only when cleaning was
// requested and the parent's name begins with "koz-".
void remove_private_dir(const char *dir);

// Deletes what `dir` holds (with `recurse`, subdirectories too, depth
// first) and then `dir` itself when it has become empty.
void remove_tree(const char *dir, bool recurse);

#endif
