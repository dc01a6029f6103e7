// Heap per recording block and per cached recording, over 10 000 of each:
// the growth of the process heap (malloc's bytes in use, GLib's slices
// included) while they are made, divided by their number.
//
// - A recorder's block: made and closed through the block set, its metafile
//   written twice to a scratch volume that a live volume manager serves.
// - A reader's block: an indexer row put into the block set the way the
//   reply decoder puts it.
// - A cached recording: an entry made from an indexer reply the way the
//   decoder makes it (identifier, storage, start, base path, trigger data,
//   stop), put into a recording entry cache.
// Events are not sent (no event server runs), so no queue of the event
// service is counted. Each figure is measured in a process of its own
// (this program runs itself once per case), so that memory freed by one
// case and kept by GLib's slice allocator does not serve the next one.
// Each figure is printed with its goal.
#include <malloc.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "floor_reporter.h"
#include "model/recordingentry-private.h"
#include "recindexer-recordingentrycache.h"
#include "recindexer-utils.h"
#include "recindexer.h"
#include "support/private_bus.h"
#include "support/scratch_dir.h"
#include "support/storage_fixture.h"

namespace {

constexpr int kCount = 10000;
constexpr GTimeVal kStart = {1700000000, 0};
constexpr const char *kStorage = "SD_DISK";

double heap_in_use() {
  const struct mallinfo2 info = mallinfo2();
  return static_cast<double>(info.uordblks + info.hblkhd);
}

// A recording identifier as the library makes them, with a hardware part.
std::string recording_id(int i) {
  char text[64];
  std::snprintf(text, sizeof text, "20231114_221320_%04X_0242AC110002", (i * 7 + 1) & 0xFFFF);
  return text;
}

// Drops the warning of every block event that has no event server to go
// to; everything else is logged as usual.
void quiet_events(const gchar *domain, GLogLevelFlags level, const gchar *message, gpointer) {
  if (message && std::strstr(message, "No event server running")) return;
  g_log_default_handler(domain, level, message, nullptr);
}

double recorder_blocks(int count) {
  const GTimeVal start = kStart;
  RecordingEntry *entry = recording_entry_new(recording_id(0).c_str(), kStorage, &start);
  recording_entry_set_recording_start_time(entry, &start);
  const double before = heap_in_use();
  for (int i = 0; i < count; i++) {
    const GTimeVal from = {kStart.tv_sec + 10 * i, 0}, to = {kStart.tv_sec + 10 * i + 10, 0};
    gchar *id = recording_entry_get_new_block(entry, &from);
    if (!id) {
      std::fprintf(stderr, "no block %d\n", i);
      break;
    }
    recording_entry_set_block_stop_time(entry, id, &to, FALSE);
    g_free(id);
  }
  const double per_block = (heap_in_use() - before) / count;
  g_object_unref(entry);
  return per_block;
}

double reader_blocks(int count) {
  const std::string id = recording_id(1);
  RecordingEntry *entry = recording_entry_new(id.c_str(), kStorage, &kStart);
  std::vector<std::string> block_ids, paths;
  const std::string recording_path = "20231114/22/" + id;
  for (int i = 0; i < count; i++) {
    char text[32];
    std::snprintf(text, sizeof text, "20231114_%06d_%04X", i, (i * 13 + 1) & 0xFFFF);
    block_ids.push_back(text);
    paths.push_back(std::string("20231114_22/") + text + ".mkv");
  }
  g_mutex_lock(&entry->mutex);
  recording_entry_get_base_path_locked(entry);
  const double before = heap_in_use();
  for (int i = 0; i < count; i++) {
    const GTimeVal from = {kStart.tv_sec + 10 * i, 0}, to = {kStart.tv_sec + 10 * i + 10, 0};
    recording_entry_new_block_full_locked(entry, id.c_str(), recording_path.c_str(), block_ids[i].c_str(), kStorage,
                                          paths[i].c_str(), &from, &to);
  }
  const double per_block = (heap_in_use() - before) / count;
  g_mutex_unlock(&entry->mutex);
  g_object_unref(entry);
  return per_block;
}

// Entries stay referenced here too, so that the cache's sweeping keeps
// them; they are dropped with the cache.
double cached_recordings(RecordingEntryCache *cache, int count, std::vector<RecordingEntry *> *entries) {
  std::vector<std::string> ids;
  for (int i = 0; i < count; i++) ids.push_back(recording_id(static_cast<int>(entries->size()) + i + 2));
  entries->reserve(entries->size() + static_cast<size_t>(count));
  const GTimeVal stop = {kStart.tv_sec + 3600, 0};
  const double before = heap_in_use();
  for (int i = 0; i < count; i++) {
    RecordingEntry *entry = recording_entry_new(ids[i].c_str(), kStorage, &kStart);
    recording_entry_add_trigger_data(entry, "Motion", "MotionTrigger", "io");
    {
      g_autoptr(GMutexLocker) locker = g_mutex_locker_new(&entry->mutex);
      entry->base_path.reset(g_strdup_printf("20231114/22/%s", ids[i].c_str()));
      entry->stop_time = stop;
    }
    recording_entry_cache_insert(cache, entry);
    entries->push_back(entry);
  }
  return (heap_in_use() - before) / count;
}

void print(const char *path, double bytes, double goal) {
  std::printf("%-45s %7.1f B (goal <= %.0f B)\n", path, bytes, goal);
  recbench::print_result(path, recbench::format(bytes, 1) + " B", "<= " + recbench::format(goal, 0) + " B",
                         bytes <= goal);
}


// One case, in a process with its own private bus and volume.
int run_case(const std::string &which) {
  if (!rectest::private_bus_start()) return 1;
  int rc = 0;
  {
    rectest::ScratchDir volume;
    rectest::StorageFixture storage;
    if (!storage.add_ready_storage(kStorage, volume.path())) {
      std::fprintf(stderr, "the scratch volume did not become ready\n");
      rc = 1;
    } else {
      g_log_set_handler(nullptr, G_LOG_LEVEL_WARNING, quiet_events, nullptr);
      // A few first, so that one-time allocations are not counted.
      if (which == "recorder") {
        recorder_blocks(10);
        print("memory: heap per recorder block", recorder_blocks(kCount), 400);
      } else if (which == "reader") {
        reader_blocks(10);
        print("memory: heap per reader block", reader_blocks(kCount), 350);
      } else if (which == "cached") {
        auto *cache =
            RECORDING_ENTRY_CACHE(g_object_new(RECORDING_ENTRY_CACHE_TYPE, "job_queue", storage.queue(), nullptr));
        std::vector<RecordingEntry *> entries;
        cached_recordings(cache, 10, &entries);
        print("memory: heap per cached recording", cached_recordings(cache, kCount, &entries), 900);
        for (RecordingEntry *entry : entries) g_object_unref(entry);
        g_object_unref(cache);
      } else {
        rc = 2;
      }
      storage.sync();
    }
  }
  rectest::private_bus_stop();
  return rc;
}

}  // namespace

int main(int argc, char **argv) {
  // One case in this process when the parent asks for it; Google Benchmark
  // flags (the test command passes --benchmark_min_time) are ignored.
  if (argc == 2 && argv[1][0] != '-') return run_case(argv[1]);
  int rc = 0;
  for (const char *which : {"recorder", "reader", "cached"}) {
    const gchar *child[] = {"/proc/self/exe", which, nullptr};
    gint status = 0;
    g_autoptr(GError) error = nullptr;
    if (!g_spawn_sync(nullptr, const_cast<gchar **>(child), nullptr, G_SPAWN_CHILD_INHERITS_STDIN, nullptr, nullptr,
                      nullptr, nullptr, &status, &error) ||
        !g_spawn_check_wait_status(status, nullptr)) {
      std::fprintf(stderr, "case %s failed%s%s\n", which, error ? ": " : "", error ? error->message : "");
      rc = 1;
    }
  }
  return rc;
}
