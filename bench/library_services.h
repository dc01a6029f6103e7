// The storage and indexer services for a benchmark of the library, started
// as child processes (the including target defines RECTEST_STORAGED and
// RECTEST_INDEXERD, the services' binaries), and the library's wait for its
// storages and its drain at the end.
#pragma once

#include <glib.h>

#include <cstdio>
#include <functional>
#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

#include "recindexer.h"
#include "support/child_process.h"
#include "support/wait.h"

namespace recbench {

// The storage service on volumes (storage id, directory; the directories
// made here) with no free-space floor, and the indexer service on state_dir.
inline bool start_services(rectest::ChildProcess &storaged, rectest::ChildProcess &indexerd,
                           const std::vector<std::pair<std::string, std::string>> &volumes,
                           const std::string &state_dir) {
  std::vector<std::string> args{RECTEST_STORAGED};
  for (const auto &[id, dir] : volumes) {
    g_mkdir_with_parents(dir.c_str(), 0755);
    args.push_back("--volume=" + id + "=" + dir);
  }
  args.push_back("--min-free=0");
  return storaged.start(args) && indexerd.start({RECTEST_INDEXERD, "--state-dir=" + state_dir});
}

// Waits until the library may write on every storage; says so on stderr
// when one never became writable.
inline bool wait_writable(std::initializer_list<const char *> storages) {
  const bool ok = rectest::run_until(nullptr, [&] {
    for (const char *storage : storages)
      if (rec_indexer_is_writable(storage) == FALSE) return false;
    return true;
  });
  if (!ok) std::fprintf(stderr, storages.size() == 1 ? "the storage never became writable\n"
                                                     : "the storages never became writable\n");
  return ok;
}

// Lets the library's queued work drain, then cleans the library up.
inline void drain_and_cleanup() {
  rectest::run_until(nullptr, [] { return rec_indexer_is_busy() == FALSE; });
  rec_indexer_cleanup();
}

// Starts the library as name, runs run() once every storage is writable,
// then drains and cleans the library up; 0 when run() ran, 1 otherwise.
inline int run_with_library(const char *name, std::initializer_list<const char *> storages,
                            const std::function<void()> &run) {
  g_autoptr(GError) error = nullptr;
  if (!rec_indexer_init(name, &error)) return 1;
  int rc = 1;
  if (wait_writable(storages)) {
    run();
    rc = 0;
  }
  drain_and_cleanup();
  return rc;
}

}  // namespace recbench
