// Deletions below a storage's recording path that no symbolic link can
// redirect: every directory on the way is opened with
// O_NOFOLLOW|O_DIRECTORY from the storage's root, and every name is removed
// with unlinkat() relative to its directory's descriptor. A directory
// swapped for a link at any moment of the walk leads nowhere: the walk keeps
// the directory it opened, and a link is never opened, only unlinked itself.
#pragma once

#include <initializer_list>
#include <string>

namespace indexerd {

enum class Removal {
  kRemoved,   // the tree is gone (or as much of it as could go)
  kMissing,   // relative names nothing
  kNotBelow,  // relative is no plain path below root, or a piece of it is a link or a file
};

// Removes root/relative with everything below it (directories, regular
// files and links themselves, never what a link points to), then up to
// parents directories above it while they are empty (never root itself).
Removal remove_tree_below(const std::string &root, const std::string &relative, int parents);

// Unlinks root/relative_stem + each extension that is a regular file, then
// the stem's directory when it is left empty.
void remove_files_below(const std::string &root, const std::string &relative_stem,
                        std::initializer_list<const char *> extensions);

}  // namespace indexerd
