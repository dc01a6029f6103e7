// A player's walk through a recording of 10 000 one-minute blocks with a
// block iterator: the page queries to the indexer (2 hours, 120 blocks
// each), their decoding into the entry's block set and the steps from block
// to block. Beside it, its floor: the bare g_dbus_connection_call_sync
// round trips for the same pages (same method, same arguments, every text
// of every row read). Both run against the scripted indexer service on a
// private bus started by this program, and both do the same scripting work
// (each page is scripted as the answer before it is asked for, and the
// service's record of calls is looked at once a block), so that only the
// library's own work differs. The ratio is printed at the end.
#include <benchmark/benchmark.h>
#include <gio/gio.h>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "floor_reporter.h"
#include "model/recordingentry-private.h"
#include "recindexer-dbus.h"
#include "recindexer-navigation.h"
#include "recindexer.h"
#include "support/indexer_service.h"
#include "support/private_bus.h"

namespace {

constexpr const char *kByRange = "GetRecordingBlocksInformationByRange";
constexpr int kBlocks = 10000;
constexpr int kPerPage = 120;  // one-minute blocks in the 2-hour window
constexpr int kPages = (kBlocks + kPerPage - 1) / kPerPage;
// 2024-03-01T00:00:00Z
constexpr glong kStart = 1709251200;

rectest::ScriptedIndexerService *g_service = nullptr;

GTimeVal minute(glong m) { return {kStart + m * 60, 0}; }

std::string iso(GTimeVal t) {
  g_autofree gchar *text = g_time_val_to_iso8601(&t);
  return text;
}

// The pages as the indexer answers them, and the range each is asked with.
struct Pages {
  Pages() {
    for (int p = 0; p < kPages; p++) {
      std::vector<std::vector<std::string>> rows;
      for (int i = p * kPerPage; i < (p + 1) * kPerPage && i < kBlocks; i++) {
        const std::string id = "20240301_" + std::to_string(100000 + i);
        rows.push_back({"disk1", iso(minute(i)), iso(minute(i + 1)), "20240301_00/" + id + ".mkv", id, "", ""});
      }
      replies.push_back(g_variant_ref_sink(rectest::rows_reply(rows)));
      from.push_back(iso(minute(static_cast<glong>(p) * kPerPage)));
      to.push_back(iso(minute(static_cast<glong>(p + 1) * kPerPage)));
    }
    GVariant *none = g_variant_new_array(G_VARIANT_TYPE("(sssssss)"), nullptr, 0);
    empty = g_variant_ref_sink(g_variant_new_tuple(&none, 1));
  }
  ~Pages() {
    for (GVariant *r : replies) g_variant_unref(r);
    g_variant_unref(empty);
  }
  GVariant *reply(size_t p) const { return p < replies.size() ? replies[p] : empty; }

  std::vector<GVariant *> replies;
  std::vector<std::string> from, to;
  GVariant *empty;
};

const Pages &pages() {
  static const Pages p;
  return p;
}

// After each step: when a page was asked for, script the next one.
struct Pacer {
  size_t served = 0;
  void start() {
    served = 0;
    g_service->clear_calls();
    g_service->set_reply(kByRange, pages().reply(0));
  }
  void step() {
    if (g_service->call_count(kByRange) == 0) return;
    g_service->clear_calls();
    g_service->set_reply(kByRange, pages().reply(++served));
  }
};

// The walk: open at the start, read each block's identifier, move on until
// the last block.
void BM_LayerWalk(benchmark::State &state) {
  const GTimeVal start = minute(0), stop = minute(kBlocks);
  Pacer pacer;
  for (auto _ : state) {
    state.PauseTiming();
    RecordingEntry *entry = recording_entry_new("rec1", "disk1", &start);
    g_mutex_lock(&entry->mutex);
    entry->write_metafile = FALSE;
    g_mutex_unlock(&entry->mutex);
    recording_entry_set_recording_stop_time(entry, &stop);
    pacer.start();
    state.ResumeTiming();

    RecordingEntryBlockIter *it = rec_indexer_recording_block_iter_new_by_absolute_time(entry, &start);
    pacer.step();
    int visited = 0;
    for (;;) {
      gint32 t = 0;
      gchar *id = rec_indexer_recording_block_iter_block_id(entry, it, &t);
      if (!id) break;
      benchmark::DoNotOptimize(id);
      g_free(id);
      ++visited;
      if (rec_indexer_recording_block_iter_is_last(entry, it)) break;
      rec_indexer_recording_block_iter_next(entry, it);
      pacer.step();
    }
    rec_indexer_recording_block_iter_free(entry, it);

    state.PauseTiming();
    if (visited != kBlocks || pacer.served != static_cast<size_t>(kPages)) state.SkipWithError("incomplete walk");
    g_object_unref(entry);
    state.ResumeTiming();
  }
  state.counters["pages"] = kPages;
}

// Floor: the same pages asked for with the same arguments on the same
// connection, every text of every row read, and the same scripting.
void BM_BareWalk(benchmark::State &state) {
  GDBusConnection *connection = g_bus_get_sync(G_BUS_TYPE_SYSTEM, nullptr, nullptr);
  Pacer pacer;
  for (auto _ : state) {
    state.PauseTiming();
    pacer.start();
    state.ResumeTiming();
    int rows_read = 0;
    for (int p = 0; p < kPages; p++) {
      GVariant *reply = g_dbus_connection_call_sync(
          connection, DBUS_INDEXER_BUS_NAME, DBUS_INDEXER_OBJECT_PATH, DBUS_INDEXER_INTERFACE, kByRange,
          g_variant_new("(ssss)", "rec1", "disk1", pages().from[p].c_str(), pages().to[p].c_str()), nullptr,
          G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
      if (reply == nullptr) {
        state.SkipWithError("call failed");
        break;
      }
      GVariantIter *rows = nullptr;
      g_variant_get(reply, "(a(sssssss))", &rows);
      const gchar *c[7];
      while (g_variant_iter_loop(rows, "(&s&s&s&s&s&s&s)", &c[0], &c[1], &c[2], &c[3], &c[4], &c[5], &c[6])) {
        benchmark::DoNotOptimize(c[4]);
        ++rows_read;
        pacer.step();
      }
      g_variant_iter_free(rows);
      g_variant_unref(reply);
    }
    if (rows_read != kBlocks) state.SkipWithError("incomplete pages");
  }
  state.counters["pages"] = kPages;
  g_object_unref(connection);
}

BENCHMARK(BM_LayerWalk)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BareWalk)->UseRealTime()->Unit(benchmark::kMillisecond);


}  // namespace

int main(int argc, char **argv) {
  benchmark::Initialize(&argc, argv);
  if (!rectest::private_bus_start()) return 1;
  {
    rectest::ScriptedIndexerService service;
    if (!service.start()) {
      rectest::private_bus_stop();
      return 1;
    }
    g_service = &service;
    gdbus_holder_initialize();
    recbench::FloorRatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    gdbus_holder_deinitialize();
    g_service = nullptr;
    service.stop();
  }
  benchmark::Shutdown();
  rectest::private_bus_stop();
  return 0;
}
