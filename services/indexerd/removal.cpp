// Link-safe deletions below a storage's root, by directory descriptors.
#include "removal.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "common.h"

namespace indexerd {

namespace {

// Recording directories hold block directories of files; anything deeper
// is not the library's layout and is not walked further.
constexpr int kMaxDepth = 8;

// A directory descriptor, closed when it goes.
class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) close(fd_);
  }
  Fd(Fd &&other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  Fd &operator=(Fd &&) = delete;
  Fd(const Fd &) = delete;
  int get() const { return fd_; }
  bool ok() const { return fd_ >= 0; }

 private:
  int fd_;
};

int open_dir_at(int parent, const char *name) {
  return openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
}

// The pieces of a relative path, empty when it is not a plain one.
std::vector<std::string> pieces_of(const std::string &relative) {
  std::vector<std::string> out;
  if (!relative_path_ok(relative.c_str())) return out;
  size_t from = 0;
  while (true) {
    const size_t slash = relative.find('/', from);
    out.push_back(relative.substr(from, slash == std::string::npos ? std::string::npos : slash - from));
    if (slash == std::string::npos) break;
    from = slash + 1;
  }
  return out;
}

// Opens root, then each of the first count pieces below it, never through a
// link: chain[0] is root and chain[k] the directory that holds pieces[k].
// *missing tells a piece that does not exist from one that is no directory.
bool open_chain(const std::string &root, const std::vector<std::string> &pieces, size_t count,
                std::vector<Fd> *chain, bool *missing) {
  // The root is the storage's recording path as its service gave it.
  chain->emplace_back(open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!chain->back().ok()) return *missing = errno == ENOENT, false;
  for (size_t k = 0; k < count; ++k) {
    chain->emplace_back(open_dir_at(chain->back().get(), pieces[k].c_str()));
    if (!chain->back().ok()) return *missing = errno == ENOENT, false;
  }
  return true;
}

// The exclusive flock that the library's metafile writers take on the
// storage's recording path (root_fd, chain[0]) for each write. A writer
// makes or opens a block's hour directory and only then puts its file in
// it: an emptied directory is removed only under this lock, so that it is
// not taken from under a write in flight. A writer holds it for one write,
// so the wait is short; without the lock the directory stays.
class VolumeLock {
 public:
  explicit VolumeLock(int root_fd) : fd_(root_fd) {
    int rc;
    do {
      rc = flock(fd_, LOCK_EX);
    } while (rc != 0 && errno == EINTR);
    held_ = rc == 0;
  }
  ~VolumeLock() {
    if (held_) flock(fd_, LOCK_UN);
  }
  VolumeLock(const VolumeLock &) = delete;
  VolumeLock &operator=(const VolumeLock &) = delete;
  bool held() const { return held_; }

 private:
  int fd_;
  bool held_ = false;
};

void remove_entry(int parent, const char *name, int depth);

// Removes everything in the directory dir.
void remove_entries(int dir, int depth) {
  const int copy = dup(dir);
  if (copy < 0) return;
  DIR *d = fdopendir(copy);
  if (!d) {
    close(copy);
    return;
  }
  // Names first: the directory is not changed while it is read.
  std::vector<std::string> names;
  while (const struct dirent *e = readdir(d)) {
    if (e->d_name[0] == '.' && (e->d_name[1] == '\0' || (e->d_name[1] == '.' && e->d_name[2] == '\0'))) continue;
    names.emplace_back(e->d_name);
  }
  closedir(d);
  for (const std::string &name : names) remove_entry(dir, name.c_str(), depth);
}

// Removes parent/name: a directory with its contents, a regular file or a
// link itself. Whatever the name turns into meanwhile, the calls stay in
// parent: unlinkat() of a directory fails, rmdir of a link fails, and a
// link is never opened.
void remove_entry(int parent, const char *name, int depth) {
  struct stat st;
  if (fstatat(parent, name, &st, AT_SYMLINK_NOFOLLOW) != 0) return;
  if (S_ISDIR(st.st_mode)) {
    if (depth >= kMaxDepth) return;
    Fd dir(open_dir_at(parent, name));
    if (!dir.ok()) return;
    remove_entries(dir.get(), depth + 1);
    unlinkat(parent, name, AT_REMOVEDIR);
  } else if (S_ISREG(st.st_mode) || S_ISLNK(st.st_mode)) {
    unlinkat(parent, name, 0);
  }
}

}  // namespace

Removal remove_tree_below(const std::string &root, const std::string &relative, int parents) {
  const std::vector<std::string> pieces = pieces_of(relative);
  if (pieces.empty()) return Removal::kNotBelow;
  std::vector<Fd> chain;
  bool missing = false;
  if (!open_chain(root, pieces, pieces.size(), &chain, &missing)) return missing ? Removal::kMissing : Removal::kNotBelow;
  // chain.back() is the tree itself; chain[k] holds pieces[k].
  const size_t leaf = pieces.size() - 1;
  remove_entries(chain.back().get(), 0);
  // The empty directories above go under the writers' lock: a new
  // recording's writer may be making its directory in one of them.
  VolumeLock lock(chain[0].get());
  if (!lock.held()) return Removal::kRemoved;
  if (unlinkat(chain[leaf].get(), pieces[leaf].c_str(), AT_REMOVEDIR) != 0) return Removal::kRemoved;
  for (int i = 1; i <= parents && static_cast<size_t>(i) <= leaf; ++i) {
    const size_t k = leaf - static_cast<size_t>(i);
    if (unlinkat(chain[k].get(), pieces[k].c_str(), AT_REMOVEDIR) != 0) break;
  }
  return Removal::kRemoved;
}

void remove_files_below(const std::string &root, const std::string &relative_stem,
                        std::initializer_list<const char *> extensions) {
  const std::vector<std::string> pieces = pieces_of(relative_stem);
  if (pieces.size() < 2) return;
  std::vector<Fd> chain;
  bool missing = false;
  const size_t leaf = pieces.size() - 1;
  if (!open_chain(root, pieces, leaf, &chain, &missing)) return;
  const int dir = chain.back().get();
  for (const char *ext : extensions) {
    const std::string name = pieces[leaf] + ext;
    struct stat st;
    if (fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode))
      unlinkat(dir, name.c_str(), 0);
  }
  // Only when empty, and not while a writer may be about to fill it.
  VolumeLock lock(chain[0].get());
  if (lock.held()) unlinkat(chain[leaf - 1].get(), pieces[leaf - 1].c_str(), AT_REMOVEDIR);
}

}  // namespace indexerd
