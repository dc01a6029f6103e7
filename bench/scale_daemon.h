// The indexer service on a storage of every size of scale_sizes(), for the
// benchmarks that query one service at all sizes.
#pragma once

#include <glib.h>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "scale_fill.h"
#include "support/indexerd_daemon.h"
#include "support/scratch_dir.h"

namespace recbench {

// Fills storage "disk<n>" below dir for every size n (its metafiles and
// media files too when files), then starts daemon on all of them with its
// state in dir/state, no retention passes, its log in dir/indexerd.log.
// *storages: the fills by size.
inline bool start_on_scale_sizes(const rectest::ScratchDir &dir, bool files,
                                 std::map<gint64, ScaleStorage> *storages, rectest::IndexerdDaemon *daemon) {
  std::vector<std::string> args{"--state-dir", dir.file("state"), "--retention-interval", "0"};
  for (gint64 n : scale_sizes()) {
    ScaleOptions options;
    options.blocks = n;
    options.files = files;
    options.storage_id = "disk" + std::to_string(n);
    std::string error;
    ScaleStorage s;
    if (!scale_fill(options, dir.file("state"), dir.file(options.storage_id), &s, &error)) {
      std::fprintf(stderr, "fill of %lld blocks: %s\n", static_cast<long long>(n), error.c_str());
      return false;
    }
    (*storages)[n] = s;
    args.push_back("--storage");
    args.push_back(s.storage_id + "=" + s.storage_path);
  }
  daemon->log_to(dir.file("indexerd.log"));
  return daemon->start(args);
}

}  // namespace recbench
