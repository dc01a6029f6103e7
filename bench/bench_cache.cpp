// A player's look-up of a recording that the cache holds: the cache's own
// recording_entry_cache_get, and rec_indexer_get_recording with its
// usable-storage check, each without (storage:0) and with (storage:1) a
// storage identifier, on 1 and on 8 threads, each thread looking up a
// recording of its own among kRecordings (shared:0) or all the same one
// (shared:1). Beside each, its floor: a string
// hash table look-up under one process-wide mutex plus a reference on the
// same entry (and its release, as the layer's callers release theirs).
// BM_UseableStorageCheck times the volume manager's answer alone.
// The whole library runs against the scripted services on a private bus
// started by this program; the ratios are printed at the end.
#include <benchmark/benchmark.h>
#include <gio/gio.h>

#include <cstdio>
#include <string>
#include <vector>

#include "api/frontend.h"
#include "floor_reporter.h"
#include "recindexer-recordingentrycache.h"
#include "recindexer-volumemanager.h"
#include "recindexer.h"
#include "support/library_fixture.h"
#include "support/private_bus.h"
#include "support/scratch_dir.h"

namespace {

constexpr const char *kStorage = "disk1";
constexpr int kRecordings = 64;  // cached recordings; the first 8 are looked up
constexpr GTimeVal kStart{1709251200, 0};

// The recordings, held by the benchmark so that no sweep drops them, and
// the floor's table of the same identifiers and entries.
struct Recordings {
  std::vector<std::string> ids;
  std::vector<RecordingEntry *> entries;
  GHashTable *table = nullptr;  // id -> entry (borrowed); guarded by mutex
  GMutex mutex;
};

Recordings *g_recordings = nullptr;

const char *id_of(const benchmark::State &state) {
  return g_recordings->ids[state.range(1) ? 0 : static_cast<size_t>(state.thread_index())].c_str();
}

const char *storage_of(const benchmark::State &state) { return state.range(0) ? kStorage : nullptr; }

void floor_hit(benchmark::State &state) {
  const char *id = id_of(state);
  for (auto _ : state) {
    g_mutex_lock(&g_recordings->mutex);
    auto *entry = static_cast<GObject *>(g_object_ref(g_hash_table_lookup(g_recordings->table, id)));
    g_mutex_unlock(&g_recordings->mutex);
    benchmark::DoNotOptimize(entry);
    g_object_unref(entry);
  }
}

void BM_LayerCacheGet(benchmark::State &state) {
  RecordingEntryCache *cache = rec_indexer_cache();
  const char *id = id_of(state);
  const char *storage_id = storage_of(state);
  for (auto _ : state) {
    RecordingEntry *entry = recording_entry_cache_get(cache, id, storage_id);
    if (!entry) {
      state.SkipWithError("cache miss");
      break;
    }
    benchmark::DoNotOptimize(entry);
    g_object_unref(entry);
  }
}

void BM_BareCacheGet(benchmark::State &state) { floor_hit(state); }

// Paired by name below, with a goal of its own.
void BM_GetRecording(benchmark::State &state) {
  const char *id = id_of(state);
  const char *storage_id = storage_of(state);
  for (auto _ : state) {
    RecordingEntry *entry = rec_indexer_get_recording(id, storage_id);
    if (!entry) {
      state.SkipWithError("no recording");
      break;
    }
    benchmark::DoNotOptimize(entry);
    g_object_unref(entry);
  }
}

void BM_GetRecordingFloor(benchmark::State &state) { floor_hit(state); }

// Not a pair: the volume manager's usable-storage answer alone, the part of
// rec_indexer_get_recording beside the cache.
void BM_UseableStorageCheck(benchmark::State &state) {
  for (auto _ : state) benchmark::DoNotOptimize(volume_manager_is_useable(volume_manager(), kStorage));
}
BENCHMARK(BM_UseableStorageCheck)->UseRealTime()->Threads(1)->Threads(8);

#define CACHE_BENCH(fn)                                                                            \
  BENCHMARK(fn)->ArgNames({"storage", "shared"})->Args({0, 0})->Args({1, 0})->UseRealTime()->Threads(1) \
      ->Threads(8);                                                                                    \
  BENCHMARK(fn)->ArgNames({"storage", "shared"})->Args({0, 1})->Args({1, 1})->UseRealTime()->Threads(8)
CACHE_BENCH(BM_LayerCacheGet);
CACHE_BENCH(BM_BareCacheGet);
CACHE_BENCH(BM_GetRecording);
CACHE_BENCH(BM_GetRecordingFloor);

// The goal of the cache's pairs, and of rec_indexer_get_recording's (whose
// storage check reads the entry without its lock), for a reporter that
// judges its ratios (one with set_layer_goal); others print the ratios only.
constexpr double kGoal = 1.5;
constexpr double kGetRecordingGoal = 1.3;
template <typename Reporter>
auto set_goal(Reporter &reporter, int) -> decltype(reporter.set_layer_goal(kGoal), void()) {
  reporter.set_layer_goal(kGoal);
  reporter.add_ratio("BM_LayerGetRecording", "BM_GetRecording", "BM_GetRecordingFloor", kGetRecordingGoal);
}
template <typename Reporter>
void set_goal(Reporter &, long) {}

bool set_up(Recordings &r) {
  g_mutex_init(&r.mutex);
  r.table = g_hash_table_new_full(g_str_hash, g_str_equal, g_free, nullptr);
  for (int i = 0; i < kRecordings; i++) {
    r.ids.push_back("20240301_0000" + std::to_string(10 + i) + "_bench");
    RecordingEntry *entry = rec_indexer_new_recording(r.ids.back().c_str(), kStorage, &kStart);
    if (!entry) {
      std::fprintf(stderr, "could not create recording %s\n", r.ids.back().c_str());
      return false;
    }
    r.entries.push_back(entry);
    g_hash_table_insert(r.table, g_strdup(r.ids.back().c_str()), entry);
  }
  return true;
}

void tear_down(Recordings &r) {
  if (r.table) g_hash_table_destroy(r.table);
  for (RecordingEntry *entry : r.entries) g_object_unref(entry);
  g_mutex_clear(&r.mutex);
}

}  // namespace

int main(int argc, char **argv) {
  benchmark::Initialize(&argc, argv);
  if (!rectest::private_bus_start()) return 1;
  int rc = 1;
  {
    rectest::ScratchDir scratch;
    rectest::LibraryFixture library;
    Recordings recordings;
    if (library.started() && library.add_ready_storage(kStorage, scratch.path()) && set_up(recordings)) {
      g_recordings = &recordings;
      recbench::FloorRatioReporter reporter;
      set_goal(reporter, 0);
      benchmark::RunSpecifiedBenchmarks(&reporter);
      g_recordings = nullptr;
      rc = 0;
    } else {
      std::fprintf(stderr, "could not start the library\n");
    }
    tear_down(recordings);
  }
  benchmark::Shutdown();
  rectest::private_bus_stop();
  return rc;
}
