// A directory on tmpfs for a benchmark, removed with everything in it;
// path() is empty when it could not be made.
#pragma once

#include <glib.h>
#include <glib/gstdio.h>

#include <string>

namespace recbench {

class TmpfsDir {
 public:
  TmpfsDir() {
    g_autofree gchar *templ = g_strdup("/dev/shm/recindexer-bench-XXXXXX");
    if (g_mkdtemp(templ) != nullptr) path_ = templ;
  }
  ~TmpfsDir() {
    if (!path_.empty()) remove_tree(path_);
  }
  TmpfsDir(const TmpfsDir &) = delete;
  TmpfsDir &operator=(const TmpfsDir &) = delete;
  const std::string &path() const { return path_; }

 private:
  static void remove_tree(const std::string &path) {
    if (GDir *dir = g_dir_open(path.c_str(), 0, nullptr)) {
      while (const gchar *name = g_dir_read_name(dir)) {
        const std::string child = path + "/" + name;
        if (g_file_test(child.c_str(), G_FILE_TEST_IS_DIR) && !g_file_test(child.c_str(), G_FILE_TEST_IS_SYMLINK))
          remove_tree(child);
        else
          g_unlink(child.c_str());
      }
      g_dir_close(dir);
    }
    g_rmdir(path.c_str());
  }
  std::string path_;
};

}  // namespace recbench
