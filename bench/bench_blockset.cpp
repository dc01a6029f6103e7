// Cost per block of building a recording's block set from blocks that
// arrive in start-time order (as the indexer and recorders deliver them),
// at growing set sizes: it must stay flat. Beside it, the floor (prepending
// the same number of ready blocks to a bare list) and, for contrast, a
// sorted insertion that walks the list from its head.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "model/recordingblockentry-private.h"
#include "model/recordingentry-private.h"
#include "recindexer-recordingentry.h"

G_GNUC_BEGIN_IGNORE_DEPRECATIONS

namespace {

constexpr GTimeVal kStart = {1700000000, 0};

// Block identifiers and 10-second blocks in order.
struct Blocks {
  explicit Blocks(int n) {
    for (int i = 0; i < n; i++) {
      ids.push_back("20231114_221320_" + std::to_string(i));
      starts.push_back({kStart.tv_sec + 10 * i, 0});
      stops.push_back({kStart.tv_sec + 10 * i + 10, 0});
    }
  }
  std::vector<std::string> ids;
  std::vector<GTimeVal> starts, stops;
};

void per_block(benchmark::State &state, int n) {
  state.counters["per_block"] =
      benchmark::Counter(static_cast<double>(n), benchmark::Counter::kIsIterationInvariantRate |
                                                     benchmark::Counter::kInvert);
}

// Indexer blocks, in order, into a fresh entry: the table, the list and
// the blocks themselves.
void BM_BlockSetInOrder(benchmark::State &state) {
  const int n = static_cast<int>(state.range(0));
  const Blocks blocks(n);
  for (auto _ : state) {
    RecordingEntry *entry = recording_entry_new("rec", "disk1", &kStart);
    g_mutex_lock(&entry->mutex);
    for (int i = 0; i < n; i++) {
      recording_entry_new_block_full_locked(entry, nullptr, nullptr, blocks.ids[i].c_str(), "disk1",
                                            "20231114_22/x.mkv", &blocks.starts[i], &blocks.stops[i]);
    }
    g_mutex_unlock(&entry->mutex);
    state.PauseTiming();
    g_object_unref(entry);
    state.ResumeTiming();
  }
  per_block(state, n);
}

// Ready blocks made once, for the list-only measures.
std::vector<RecordingBlockEntry *> make_blocks(const Blocks &blocks) {
  std::vector<RecordingBlockEntry *> out;
  for (size_t i = 0; i < blocks.ids.size(); i++) {
    auto *b = static_cast<RecordingBlockEntry *>(g_object_new(RECORDING_BLOCK_ENTRY_TYPE, nullptr));
    b->start_time = blocks.starts[i];
    out.push_back(b);
  }
  return out;
}

// Floor: the same number of nodes prepended to a bare list.
void BM_ListPrependFloor(benchmark::State &state) {
  const int n = static_cast<int>(state.range(0));
  std::vector<RecordingBlockEntry *> ready = make_blocks(Blocks(n));
  for (auto _ : state) {
    GList *list = nullptr;
    for (RecordingBlockEntry *b : ready) list = g_list_prepend(list, b);
    benchmark::DoNotOptimize(list);
    g_list_free(list);
  }
  per_block(state, n);
  for (RecordingBlockEntry *b : ready) g_object_unref(b);
}

// Contrast: g_list_insert_sorted walks from the head for every block.
void BM_SortedInsertFromHead(benchmark::State &state) {
  const int n = static_cast<int>(state.range(0));
  std::vector<RecordingBlockEntry *> ready = make_blocks(Blocks(n));
  for (auto _ : state) {
    GList *list = nullptr;
    for (RecordingBlockEntry *b : ready) list = g_list_insert_sorted(list, b, recording_block_start_time_compare_func);
    benchmark::DoNotOptimize(list);
    g_list_free(list);
  }
  per_block(state, n);
  for (RecordingBlockEntry *b : ready) g_object_unref(b);
}

}  // namespace

BENCHMARK(BM_BlockSetInOrder)->Arg(100)->Arg(1000)->Arg(10000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ListPrependFloor)->Arg(100)->Arg(1000)->Arg(10000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_SortedInsertFromHead)->Arg(100)->Arg(1000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_SortedInsertFromHead)->Arg(10000)->Iterations(2)->Unit(benchmark::kMillisecond);

G_GNUC_END_IGNORE_DEPRECATIONS

BENCHMARK_MAIN();
