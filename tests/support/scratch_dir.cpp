// Scratch directories: made fresh for each test, removed with their contents.
#include "support/scratch_dir.h"

#include <glib.h>
#include <glib/gstdio.h>

#include <stdexcept>

namespace rectest {
// Gives a test its own directory in the system's temporary directory and deletes it along with the
// object. ScratchDir resolves relative paths through file(); a failed creation or write throws,
// while a failed read gives an empty string. remove_tree() empties a directory before g_rmdir(),
// which removes only empty ones, and uses g_lstat() so that a symbolic link is unlinked and its
// target left alone.
void remove_tree(const std::string &path) {
  GStatBuf st;
  if (g_lstat(path.c_str(), &st) != 0) return;
  if (S_ISDIR(st.st_mode)) {
    if (GDir *dir = g_dir_open(path.c_str(), 0, nullptr)) {
      while (const gchar *name = g_dir_read_name(dir)) remove_tree(path + "/" + name);
      g_dir_close(dir);
    }
    g_rmdir(path.c_str());
  } else {
    g_unlink(path.c_str());
  }
}

ScratchDir::ScratchDir() {
  g_autofree gchar *dir = g_dir_make_tmp("recindexer-test-XXXXXX", nullptr);
  if (!dir) throw std::runtime_error("cannot make a scratch directory");
  path_ = dir;
}

ScratchDir::~ScratchDir() { remove_tree(path_); }

std::string ScratchDir::file(const std::string &relative) const { return path_ + "/" + relative; }

void ScratchDir::write(const std::string &relative, const std::string &contents) const {
  const std::string full = file(relative);
  g_autofree gchar *parent = g_path_get_dirname(full.c_str());
  g_mkdir_with_parents(parent, 0755);
  // The length is passed explicitly, so contents with embedded zero bytes are written whole.
  if (!g_file_set_contents(full.c_str(), contents.data(), static_cast<gssize>(contents.size()), nullptr))
    throw std::runtime_error("cannot write " + full);
}

std::string ScratchDir::read(const std::string &relative) const {
  gchar *data = nullptr;
  gsize length = 0;
  if (!g_file_get_contents(file(relative).c_str(), &data, &length, nullptr)) return {};
  std::string out(data, length);
  g_free(data);
  return out;
}

bool ScratchDir::exists(const std::string &relative) const {
  // True for a directory as well as for a file.
  return g_file_test(file(relative).c_str(), G_FILE_TEST_EXISTS);
}

namespace {

void list_files_below(const std::string &dir, const std::string &relative, std::vector<std::string> *out) {
  const std::string path = relative.empty() ? dir : dir + "/" + relative;
  GDir *d = g_dir_open(path.c_str(), 0, nullptr);
  if (!d) return;
  while (const gchar *name = g_dir_read_name(d)) {
    // Builds the path relative to the top: below "a", an entry "b" becomes "a/b", and it is passed
    // down in that form when it is a directory.
    const std::string child = relative.empty() ? std::string(name) : relative + "/" + name;
    if (g_file_test((dir + "/" + child).c_str(), G_FILE_TEST_IS_DIR))
      list_files_below(dir, child, out);
    else
      out->push_back(child);
  }
  g_dir_close(d);
}

}  // namespace

std::vector<std::string> list_files(const std::string &dir) {
  // Names come in the order the directory reads give them, unsorted; a directory that cannot be
  // opened adds nothing.
  std::vector<std::string> files;
  list_files_below(dir, "", &files);
  return files;
}

}  // namespace rectest
