// Cost per block of building a recording's block set from blocks that
// arrive in start-time order (as the indexer and recorders deliver them),
// at growing set sizes: it must stay flat. Beside it, the floor (prepending
// the same number of ready blocks to a bare list) and, for contrast, a
// sorted insertion that walks the list from its head.
//
// Then a page of 120 indexer blocks put into a recording of 10 000, as a
// player stepping backwards through pages delivers it (newest first), once
// before all known blocks and once into a gap in the middle, beside its
// floor: the same page in order after all known blocks, the way a
// recording's blocks usually arrive. The page is taken out again between
// rounds, outside the timing.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "floor_reporter.h"
#include "model/recordingblockentry-private.h"
#include "model/recordingentry-private.h"
#include "recindexer-recordingentry.h"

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

constexpr int kPageBlocks = 120;
constexpr int kKnownBlocks = 10000;
constexpr glong kBlockSeconds = 10;

enum class Where { kBefore, kMiddle, kAfter };

// A recording of kKnownBlocks indexer blocks with room for one page of
// kPageBlocks before, in a gap in the middle of, or after all of them.
struct PagedRecording {
  explicit PagedRecording(Where where) {
    entry = recording_entry_new("rec", "disk1", &kStart);
    const glong page_seconds = kPageBlocks * kBlockSeconds;
    const glong page_start = kStart.tv_sec + (where == Where::kBefore   ? 0
                                              : where == Where::kMiddle ? (kKnownBlocks / 2) * kBlockSeconds
                                                                        : kKnownBlocks * kBlockSeconds);
    g_mutex_lock(&entry->mutex);
    for (int i = 0; i < kKnownBlocks; i++) {
      glong start = kStart.tv_sec + i * kBlockSeconds;
      if (start >= page_start) start += page_seconds;
      add(("known_" + std::to_string(i)).c_str(), start);
    }
    g_mutex_unlock(&entry->mutex);
    for (int i = 0; i < kPageBlocks; i++) {
      page_ids.push_back("page_" + std::to_string(i));
      page_starts.push_back(page_start + i * kBlockSeconds);
    }
  }
  ~PagedRecording() { g_object_unref(entry); }

  void add(const char *id, glong start) {
    const GTimeVal from = {start, 0}, to = {start + kBlockSeconds, 0};
    recording_entry_new_block_full_locked(entry, nullptr, nullptr, id, "disk1", "20231114_22/x.mkv", &from, &to);
  }
  void add_page(bool newest_first) {
    g_mutex_lock(&entry->mutex);
    for (int k = 0; k < kPageBlocks; k++) {
      const int i = newest_first ? kPageBlocks - 1 - k : k;
      add(page_ids[i].c_str(), page_starts[i]);
    }
    g_mutex_unlock(&entry->mutex);
  }
  void remove_page() {
    g_mutex_lock(&entry->mutex);
    for (const std::string &id : page_ids) recording_entry_remove_block_locked(entry, id.c_str(), FALSE);
    g_mutex_unlock(&entry->mutex);
  }

  RecordingEntry *entry;
  std::vector<std::string> page_ids;
  std::vector<glong> page_starts;
};

void page(benchmark::State &state, Where where, bool newest_first) {
  PagedRecording recording(where);
  for (auto _ : state) {
    recording.add_page(newest_first);
    state.PauseTiming();
    recording.remove_page();
    state.ResumeTiming();
  }
  per_block(state, kPageBlocks);
}

// A page newest first, as a player stepping backwards gets it, before all
// known blocks (argument 0) or into a gap in their middle (1).
void BM_PageNewestFirst(benchmark::State &state) {
  page(state, state.range(0) == 0 ? Where::kBefore : Where::kMiddle, true);
}

// Its floor: the same page in order after all known blocks. The argument
// only pairs it with each case above.
void BM_PageInOrder(benchmark::State &state) { page(state, Where::kAfter, false); }

}  // namespace

BENCHMARK(BM_PageNewestFirst)->ArgName("gap_in_middle")->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_PageInOrder)->ArgName("gap_in_middle")->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_BlockSetInOrder)->Arg(100)->Arg(1000)->Arg(10000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ListPrependFloor)->Arg(100)->Arg(1000)->Arg(10000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_SortedInsertFromHead)->Arg(100)->Arg(1000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_SortedInsertFromHead)->Arg(10000)->Iterations(2)->Unit(benchmark::kMillisecond);

int main(int argc, char **argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  recbench::FloorRatioReporter reporter;
  reporter.add_ratio("blockset: 120-block page newest first into 10 000", "BM_PageNewestFirst", "BM_PageInOrder",
                     2.0);
  reporter.add_ratio("blockset: in-order blocks over a bare list prepend", "BM_BlockSetInOrder",
                     "BM_ListPrependFloor", 0);
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
