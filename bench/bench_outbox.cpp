// The cost of the site's outbox in the indexer's writer: a transaction that
// opens and closes one block, with the outbox on, beside the same
// transaction without it; and the expansion of a resync of a storage's
// full state (arg: its blocks; 10 000 at most here, where each run also builds the storage) beside copying the same rows with plain SQL.
#include <benchmark/benchmark.h>
#include <glib/gstdio.h>
#include <sqlite3.h>

#include <memory>
#include <string>

#include "floor_reporter.h"
#include "outbox.h"
#include "store.h"

namespace {

std::string scratch_dir() {
  static std::string dir = [] {
    g_autofree gchar *d = g_dir_make_tmp("recindexer-bench-outbox-XXXXXX", nullptr);
    return std::string(d ? d : "/tmp");
  }();
  return dir;
}

void configure(bool on) {
  indexerd::OutboxOptions o;
  if (on) {
    o.site = "site1";
    o.camera = "cam1";
    o.urls = {"nats://127.0.0.1:1"};
    o.max_entries = G_MAXINT64 / 8;
  }
  indexerd::outbox_configure(o);
}

std::unique_ptr<indexerd::Store> fresh_store(const std::string &name) {
  const std::string db = scratch_dir() + "/" + name + ".db";
  for (const char *suffix : {"", "-wal", "-shm", ".outbox-seq"}) g_remove((db + suffix).c_str());
  bool fresh = false;
  std::string error;
  return indexerd::Store::open(db, &fresh, &error);
}

std::string utc(gint64 seconds) {
  g_autoptr(GDateTime) t = g_date_time_new_from_unix_utc(1709287200 + seconds);
  g_autofree gchar *text = g_date_time_format(t, "%Y-%m-%dT%H:%M:%SZ");
  return text;
}

// One block opened and closed per transaction, as a recorder's minute.
void block_commits(benchmark::State &state, bool outbox) {
  configure(outbox);
  auto store = fresh_store(outbox ? "on" : "off");
  if (!store) return state.SkipWithError("no store");
  store->begin();
  store->apply("CreateRecording", {{"RecordingId", "r1"}, {"DiskID", "disk"}, {"RecordingPath", "20240301/10/r1"},
                                   {"StartTime", utc(0)}});
  store->commit();
  gint64 i = 0;
  for (auto _ : state) {
    const std::string id = "b" + std::to_string(i);
    store->begin();
    store->apply("NewRecordingBlock", {{"RecordingId", "r1"}, {"RecordingBlockId", id}, {"DiskID", "disk"},
                                       {"StartTime", utc(i * 60)}, {"RecordingBlockPath", "20240301_10/" + id}});
    store->apply("FinishedRecordingBlock", {{"RecordingId", "r1"}, {"RecordingBlockId", id}, {"DiskID", "disk"},
                                            {"StopTime", utc(i * 60 + 60)}, {"FileSize", "1000000"}});
    if (!store->commit()) return state.SkipWithError("commit failed");
    ++i;
  }
  store.reset();
  configure(false);
}

void BM_LayerBlockCommit(benchmark::State &state) { block_commits(state, true); }
void BM_BareBlockCommit(benchmark::State &state) { block_commits(state, false); }

// A storage of n blocks with its outbox emptied, then a resync asked for.
std::unique_ptr<indexerd::Store> storage_of(gint64 n, const std::string &name) {
  configure(true);
  auto store = fresh_store(name);
  store->begin();
  indexerd::RecordingRow r;
  r.recording_id = "r1";
  r.start = 1709287200000000;
  store->put_recording_meta(r);
  for (gint64 i = 0; i < n; i++) {
    indexerd::BlockRow b;
    b.block_id = "b" + std::to_string(i);
    b.start = r.start + i * 60000000;
    b.has_stop = true;
    b.stop = b.start + 60000000;
    b.path = "20240301_10/" + b.block_id;
    b.size = 1000000;
    store->put_blocks_meta("r1", {b});
  }
  store->commit();
  return store;
}

// The resync of the storage, expanded and taken (not sent).
void BM_LayerResync(benchmark::State &state) {
  auto store = storage_of(state.range(0), "resync");
  std::string error;
  sqlite3 *db = indexerd::outbox_open(scratch_dir() + "/resync.db", &error);
  std::vector<indexerd::OutboxEntry> batch;
  for (auto _ : state) {
    state.PauseTiming();
    while (indexerd::outbox_take(db, 100000, &batch, &error) && !batch.empty())
      indexerd::outbox_remove_upto(db, batch.back().seq, &error);
    indexerd::outbox_request_resync(db, &error);
    state.ResumeTiming();
    indexerd::outbox_take(db, 1, &batch, &error);
  }
  sqlite3_close(db);
  store.reset();
  configure(false);
}

// Floor: the same rows copied into a table with plain SQL in a transaction.
void BM_BareResync(benchmark::State &state) {
  auto store = storage_of(state.range(0), "bare");
  std::string error;
  sqlite3 *db = indexerd::outbox_open(scratch_dir() + "/bare.db", &error);
  sqlite3_exec(db, "CREATE TABLE copy(seq INTEGER PRIMARY KEY, body TEXT)", nullptr, nullptr, nullptr);
  for (auto _ : state) {
    sqlite3_exec(db,
                 "BEGIN IMMEDIATE; DELETE FROM copy; INSERT INTO copy(body) SELECT json_object('block_id', block_id,"
                 " 'start_us', start_us, 'stop_us', stop_us, 'path', path, 'size', size) FROM blocks; COMMIT",
                 nullptr, nullptr, nullptr);
  }
  sqlite3_close(db);
  store.reset();
  configure(false);
}

BENCHMARK(BM_LayerBlockCommit)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_BareBlockCommit)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_LayerResync)->Arg(1000)->Arg(10000)->Iterations(5)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BareResync)->Arg(1000)->Arg(10000)->Iterations(5)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char **argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  recbench::FloorRatioReporter reporter;
  reporter.set_layer_goal(0);
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  for (const char *name : {"on", "off", "resync", "bare"})
    for (const char *suffix : {".db", ".db-wal", ".db-shm", ".db.outbox-seq"})
      g_remove((scratch_dir() + "/" + name + suffix).c_str());
  g_rmdir(scratch_dir().c_str());
  return 0;
}
