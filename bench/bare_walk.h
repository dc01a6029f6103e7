// The floor of a rebuild: a walk that reads every metafile below a storage
// root and stats every other file, with no index made.
#pragma once

#include <benchmark/benchmark.h>
#include <glib.h>
#include <glib/gstdio.h>
#include <sys/stat.h>

#include <string>
#include <vector>

namespace recbench {

// Reads every metafile and measures every media file below root; the count
// of metafiles read.
inline gint64 bare_walk(const std::string &root) {
  gint64 files = 0;
  std::vector<std::string> dirs{root};
  while (!dirs.empty()) {
    const std::string dir = dirs.back();
    dirs.pop_back();
    GDir *d = g_dir_open(dir.c_str(), 0, nullptr);
    if (!d) continue;
    while (const gchar *name = g_dir_read_name(d)) {
      const std::string path = dir + "/" + name;
      GStatBuf st;
      if (g_lstat(path.c_str(), &st) != 0) continue;
      if (S_ISDIR(st.st_mode)) {
        dirs.push_back(path);
      } else if (g_str_has_suffix(name, ".xml")) {
        gchar *text = nullptr;
        gsize length = 0;
        if (g_file_get_contents(path.c_str(), &text, &length, nullptr)) ++files;
        benchmark::DoNotOptimize(text);
        g_free(text);
      }
    }
    g_dir_close(d);
  }
  return files;
}

}  // namespace recbench
