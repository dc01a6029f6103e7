// The indexer service after missed events and in a full rebuild, at every
// size of scale_sizes() (10 000 blocks unless RECBENCH_SCALE_SIZES asks for
// more):
// - missed event: the running recording of the storage gets a block whose
//   NewRecordingBlock is missed; the time from the event that shows the gap
//   until the block is in the index, whole (goal: within 1 s at every size),
//   with the longest answer of a query made meanwhile beside it;
// - rebuild: the storage's index made from its metafiles as a rebuild makes
//   it, beside a bare walk that reads every metafile and measures every
//   media file (goal: at most 1.3 x).
#include <benchmark/benchmark.h>
#include <gio/gio.h>
#include <glib/gstdio.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "bare_walk.h"
#include "common.h"
#include "evsvc.h"
#include "floor_reporter.h"
#include "metafiles.h"
#include "scale_daemon.h"
#include "store.h"
#include "support/indexerd_daemon.h"
#include "support/private_bus.h"
#include "support/scratch_dir.h"
#include "support/wait.h"

namespace {

constexpr double kWholeGoalSeconds = 1.0;
constexpr double kRebuildGoal = 1.3;

rectest::ScratchDir *scratch = nullptr;
std::unique_ptr<rectest::IndexerdDaemon> daemon_;
GDBusConnection *bus = nullptr;
std::map<gint64, recbench::ScaleStorage> storages;  // by size

// The running recording of a storage as this benchmark extends it: its
// last block (open) and the numbers of the recorder's two block streams.
struct Running {
  const recbench::ScaleRecording *recording = nullptr;
  gint64 last = 0;  // index of its open block
  guint64 new_seq = 0, finished_seq = 0;
};
std::map<gint64, Running> running;      // by size
std::map<gint64, std::vector<double>> whole_seconds;  // by size, per iteration

std::string iso(gint64 us) { return indexerd::to_iso(us); }

bool write_file(const std::string &path, const std::string &text) {
  // Through a new file: the fill's files are links into its cache.
  const std::string temp = path + ".new";
  return g_file_set_contents(temp.c_str(), text.c_str(), static_cast<gssize>(text.size()), nullptr) &&
         g_rename(temp.c_str(), path.c_str()) == 0;
}

// Block i of the running recording of storage s as the library writes it;
// its size once closed (media file and metafile), else 0.
gint64 write_block(const recbench::ScaleStorage &s, const recbench::ScaleRecording &r, gint64 i, bool closed) {
  const std::string stem = s.storage_path + "/" + r.base_path + "/" + recbench::scale_block_path(s, r, i);
  g_mkdir_with_parents(stem.substr(0, stem.rfind('/')).c_str(), 0755);
  const gint64 start = recbench::scale_block_start(s, r, i);
  const std::string xml = "<RecordingBlock RecordingBlockToken=\"" + recbench::scale_block_id(s, r, i) +
                          "\" ><RecordingToken>" + r.id + "</RecordingToken><StartTime>" + iso(start) +
                          "</StartTime>" +
                          (closed ? "<StopTime>" + iso(start + s.block_us) + "</StopTime><Status>Complete</Status>"
                                  : "<Status>Recording</Status>") +
                          "</RecordingBlock>";
  write_file(stem + ".xml", xml);
  if (!closed) return 0;
  const std::string media(64, 'm');
  write_file(stem + ".mkv", media);
  return static_cast<gint64>(media.size() + xml.size());
}

// A recording event as the recorders' producer sends it, numbered seq in
// the stream of its name.
void emit(const recbench::ScaleStorage &s, const char *name, guint64 seq,
          const std::vector<std::pair<const char *, std::string>> &keys) {
  GVariantBuilder entries;
  g_variant_builder_init(&entries, G_VARIANT_TYPE("a(sss)"));
  g_variant_builder_add(&entries, "(sss)", "Category", "", "Recording");
  g_variant_builder_add(&entries, "(sss)", "EventName", "", name);
  g_variant_builder_add(&entries, "(sss)", "DiskID", "", s.storage_id.c_str());
  for (const auto &[key, value] : keys) g_variant_builder_add(&entries, "(sss)", key, "", value.c_str());
  GVariant *body = g_variant_new("(ssssstta(sss)s)", "Recording", name, "", "", "LIB_INDEXER",
                                 static_cast<guint64>(s.blocks), seq, &entries, "");
  g_dbus_connection_emit_signal(bus, nullptr, EVSVC_OBJECT_PATH, EVSVC_INTERFACE, EVSVC_SIGNAL_EVENT, body, nullptr);
}

void new_block(const recbench::ScaleStorage &s, Running &run, gint64 i, bool missed) {
  const recbench::ScaleRecording &r = *run.recording;
  ++run.new_seq;
  if (missed) return;
  emit(s, "NewRecordingBlock", run.new_seq,
       {{"RecordingId", r.id}, {"RecordingBlockId", recbench::scale_block_id(s, r, i)},
        {"StartTime", iso(recbench::scale_block_start(s, r, i))},
        {"RecordingBlockPath", recbench::scale_block_path(s, r, i)}});
}

void finished_block(const recbench::ScaleStorage &s, Running &run, gint64 i, gint64 size) {
  const recbench::ScaleRecording &r = *run.recording;
  emit(s, "FinishedRecordingBlock", ++run.finished_seq,
       {{"RecordingId", r.id}, {"RecordingBlockId", recbench::scale_block_id(s, r, i)},
        {"StopTime", iso(recbench::scale_block_start(s, r, i) + s.block_us)}, {"FileSize", std::to_string(size)}});
}

// Whether block i is in the index with its start and stop.
bool indexed_whole(const recbench::ScaleStorage &s, const recbench::ScaleRecording &r, gint64 i) {
  const gint64 start = recbench::scale_block_start(s, r, i);
  rectest::VariantPtr rows = daemon_->call(
      "GetRecordingBlocksInformationByRange",
      g_variant_new("(ssss)", r.id.c_str(), s.storage_id.c_str(), iso(start).c_str(), iso(start + 1).c_str()));
  const std::string id = recbench::scale_block_id(s, r, i), stop = iso(start + s.block_us);
  for (const std::vector<std::string> &row : rectest::rows(rows))
    if (row.size() > 4 && row[4] == id && row[2] == stop) return true;
  return false;
}

// The last block closes; the next one comes and closes while its
// NewRecordingBlock is missed (when miss); the one after it opens, and its
// event shows the gap. Returns the block that must become whole.
gint64 step(const recbench::ScaleStorage &s, Running &run, bool miss) {
  const recbench::ScaleRecording &r = *run.recording;
  finished_block(s, run, run.last, write_block(s, r, run.last, true));
  const gint64 next = run.last + 1;
  write_block(s, r, next, false);
  new_block(s, run, next, miss);
  finished_block(s, run, next, write_block(s, r, next, true));
  run.last = next + 1;
  write_block(s, r, run.last, false);
  new_block(s, run, run.last, false);
  return next;
}

void BM_MissedEvent(benchmark::State &state, gint64 n) {
  const recbench::ScaleStorage &s = storages.at(n);
  Running &run = running.at(n);
  const recbench::ScaleRecording &r = *run.recording;
  double slowest_query = 0;
  for (auto _ : state) {
    // Queries all along, each timed.
    std::atomic<bool> done{false};
    double slowest = 0;
    std::thread queries([&] {
      while (!done) {
        const auto t0 = std::chrono::steady_clock::now();
        daemon_->call("GetRecordingInformation", g_variant_new("(ss)", r.id.c_str(), s.storage_id.c_str()));
        slowest = std::max(slowest, std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
      }
    });
    const auto t0 = std::chrono::steady_clock::now();
    const gint64 block = step(s, run, true);
    g_dbus_connection_flush_sync(bus, nullptr, nullptr);
    const bool whole = rectest::wait_for([&] { return indexed_whole(s, r, block); }, std::chrono::seconds(120));
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    done = true;
    queries.join();
    if (!whole) {
      state.SkipWithError("the missed block never came into the index");
      break;
    }
    state.SetIterationTime(seconds);
    whole_seconds[n].push_back(seconds);
    slowest_query = std::max(slowest_query, slowest);
  }
  state.counters["slowest_query_ms"] = slowest_query * 1000;
}

// The index of the storage made from its metafiles, as a rebuild makes it.
// Both this and its floor start from the files in the page cache (other
// sizes' runs may have pushed them out).
void BM_LayerRebuild(benchmark::State &state, gint64 n) {
  const recbench::ScaleStorage &s = storages.at(n);
  recbench::bare_walk(s.storage_path);
  for (auto _ : state) {
    const std::string db = scratch->file("rebuild.db");
    for (const char *suffix : {"", "-wal", "-shm"}) g_remove((db + suffix).c_str());
    bool fresh = false;
    std::string error;
    auto store = indexerd::Store::open(db, &fresh, &error);
    if (!store) return state.SkipWithError(error.c_str());
    size_t recordings = 0, blocks = 0;
    const bool ok = store->begin() && store->clear() &&
                    indexerd::index_metafiles(*store, s.storage_path, &recordings, &blocks) && store->commit();
    if (!ok || static_cast<gint64>(blocks) < n) return state.SkipWithError("blocks missing");
    state.PauseTiming();
    store.reset();
    state.ResumeTiming();
  }
}

// Floor: reading every metafile and measuring every media file.
void BM_BareRebuild(benchmark::State &state, gint64 n) {
  const recbench::ScaleStorage &s = storages.at(n);
  recbench::bare_walk(s.storage_path);
  for (auto _ : state)
    if (recbench::bare_walk(s.storage_path) < n) return state.SkipWithError("files missing");
}

// Fills every size with its files, starts the daemon on all of them and
// primes the recorder's streams of each running recording.
bool set_up(rectest::ScratchDir &dir) {
  daemon_ = std::make_unique<rectest::IndexerdDaemon>();
  if (!recbench::start_on_scale_sizes(dir, true, &storages, daemon_.get())) return false;
  for (auto &entry : storages) {
    auto &s = entry.second;  // a plain reference, which the lambdas below may capture
    Running &run = running[entry.first];
    for (const recbench::ScaleRecording &r : s.recordings)
      if (r.running) run.recording = &r;
    if (!run.recording) return false;
    const recbench::ScaleRecording &r = *run.recording;
    if (!rectest::wait_for(
            [&] {
              return daemon_->call("GetRecordingInformation",
                                   g_variant_new("(ss)", r.id.c_str(), s.storage_id.c_str())) != nullptr;
            },
            std::chrono::seconds(600)))
      return false;
    run.last = run.recording->blocks - 1;
    const gint64 block = step(s, run, false);
    if (!rectest::wait_for([&] { return indexed_whole(s, *run.recording, block); }, std::chrono::seconds(60)))
      return false;
  }
  return true;
}

}  // namespace

int main(int argc, char **argv) {
  benchmark::Initialize(&argc, argv);
  if (!rectest::private_bus_start()) return 1;
  int rc = 0;
  {
    rectest::ScratchDir dir;
    scratch = &dir;
    bus = g_bus_get_sync(G_BUS_TYPE_SYSTEM, nullptr, nullptr);
    if (!bus || !set_up(dir)) {
      std::fprintf(stderr, "set-up failed\n");
      rc = 1;
    } else {
      recbench::FloorRatioReporter reporter;
      reporter.set_layer_goal(kRebuildGoal);
      for (const auto &[n, s] : storages) {
        const std::string size = "/" + std::to_string(n);
        const gint64 blocks = n;
        benchmark::RegisterBenchmark(("BM_MissedEvent" + size).c_str(),
                                     [blocks](benchmark::State &st) { BM_MissedEvent(st, blocks); })
            ->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);
        benchmark::RegisterBenchmark(("BM_LayerRebuild" + size).c_str(),
                                     [blocks](benchmark::State &st) { BM_LayerRebuild(st, blocks); })
            ->Unit(benchmark::kMillisecond)->Iterations(2);
        benchmark::RegisterBenchmark(("BM_BareRebuild" + size).c_str(),
                                     [blocks](benchmark::State &st) { BM_BareRebuild(st, blocks); })
            ->Unit(benchmark::kMillisecond)->Iterations(2);
      }
      benchmark::RunSpecifiedBenchmarks(&reporter);
      for (const auto &[n, seconds] : whole_seconds) {
        const double median = recbench::median(seconds);
        recbench::print_result("one missed event at " + std::to_string(n) + " blocks: whole again (s)",
                               recbench::format(median), "<= " + recbench::format(kWholeGoalSeconds, 2),
                               median <= kWholeGoalSeconds);
      }
    }
    daemon_.reset();
    if (bus) g_object_unref(bus);
  }
  benchmark::Shutdown();
  rectest::private_bus_stop();
  return rc;
}
