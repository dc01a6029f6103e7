// Retention on the indexer service at scale, each figure beside its floor
// in the same run, at every size of scale_sizes() (10 000 blocks unless
// RECBENCH_SCALE_SIZES asks for more):
// - a pass of 1 000 deletions: from the closed block that puts the storage
//   1 000 blocks over its --max-bytes until the deletion event of the last
//   of them comes, beside the same work done bare: SQLite deletes of the
//   same rows in one transaction on a copy of the same database, unlinks of
//   the same files and the same deletion events sent on the event service
//   until the last comes (goal: at most 2 x);
// - the longest wait of an ingest batch during the same pass, run apart:
//   an event and a Sync call behind it, one after the other while the pass
//   runs (goal: at most 50 ms; the same probe on the idle service is
//   printed beside it).
// Printed without a goal: the writer's share of the pass (until the last
// row is gone) beside the bare deletes and unlinks alone.
// Every iteration starts from a fresh copy of the same fill, with the
// metafile and media file of each block that is to go.
#include <benchmark/benchmark.h>
#include <gio/gio.h>
#include <glib/gstdio.h>
#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common.h"
#include "floor_reporter.h"
#include "scale_fill.h"
#include "settle_disk.h"
#include "support/indexerd_daemon.h"
#include "support/private_bus.h"
#include "support/scratch_dir.h"
#include "support/wait.h"

namespace {

constexpr int kDeletions = 1000;
constexpr double kPassGoal = 2.0;
constexpr double kPauseGoalMs = 50;

rectest::ScratchDir *scratch = nullptr;
GDBusConnection *bus = nullptr;
rectest::IndexerdDaemon *receiver = nullptr;  // the floor's deletion events, received
rectest::EventSender *floor_sender = nullptr;
// The longest probe of each size, during the pass and idle (ms).
std::mutex pauses_mutex;  // guards pauses and db_parts
std::map<gint64, std::pair<double, double>> pauses;
// The writer's share of each pass (ms): until the last row is gone (the
// deletes, the link-safe removal of the files, the events of the slices
// before the last), and the bare deletes with the unlinks of the same
// files; by size, service then floor.
std::map<gint64, std::pair<std::vector<double>, std::vector<double>>> db_parts;

using Clock = std::chrono::steady_clock;
using Pairs = std::vector<std::pair<std::string, const char *>>;


// A fresh copy of the fill of n blocks on a settled disk; false with the
// error as the skip.
bool fill(benchmark::State &state, gint64 n, recbench::ScaleStorage *s) {
  recbench::ScaleOptions options;
  options.blocks = n;
  std::string error;
  if (!recbench::scale_fill(options, scratch->file("state"), scratch->file("disk1"), s, &error)) {
    state.SkipWithError(error.c_str());
    return false;
  }
  // The copy's write-back is not the pass's (bounded: others may keep writing).
  recbench::settle_disk(8 * 1024, std::chrono::seconds(2));
  return true;
}

std::string db_path() { return scratch->file("state") + "/disk1.db"; }

// What the pass is to delete: the oldest closed blocks as retention takes
// them, the one after them, and every block's bytes.
struct Due {
  std::vector<gint64> rows;         // the kDeletions oldest closed blocks
  std::vector<std::string> ids;     // their block identifiers
  std::vector<std::string> owners;  // their recordings
  std::vector<std::string> stems;   // their files without the suffix
  gint64 next = 0;                  // the oldest block that stays
  gint64 bytes = 0;                 // of the rows
  gint64 total = 0;                 // of every block
};

// The due blocks of the fill in s, with their files made.
bool read_due(const recbench::ScaleStorage &st, Due *due) {
  sqlite3 *db = nullptr;
  if (sqlite3_open_v2(db_path().c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) return sqlite3_close(db), false;
  sqlite3_stmt *s = nullptr;
  sqlite3_prepare_v2(db,
                     "SELECT b.id, b.size, b.block_id, r.recording_id, r.base_path || '/' || b.path FROM blocks b"
                     " JOIN recordings r ON r.id = b.rec WHERE b.stop_us IS NOT NULL ORDER BY b.start_us LIMIT ?",
                     -1, &s, nullptr);
  sqlite3_bind_int(s, 1, kDeletions + 1);
  while (sqlite3_step(s) == SQLITE_ROW) {
    if (due->rows.size() == kDeletions) {
      due->next = sqlite3_column_int64(s, 0);
      break;
    }
    due->rows.push_back(sqlite3_column_int64(s, 0));
    due->bytes += sqlite3_column_int64(s, 1);
    due->ids.push_back(reinterpret_cast<const char *>(sqlite3_column_text(s, 2)));
    due->owners.push_back(reinterpret_cast<const char *>(sqlite3_column_text(s, 3)));
    due->stems.push_back(st.storage_path + "/" + reinterpret_cast<const char *>(sqlite3_column_text(s, 4)));
  }
  sqlite3_finalize(s);
  sqlite3_prepare_v2(db, "SELECT sum(size) FROM blocks", -1, &s, nullptr);
  if (sqlite3_step(s) == SQLITE_ROW) due->total = sqlite3_column_int64(s, 0);
  sqlite3_finalize(s);
  sqlite3_close(db);
  const std::string media(64, 'm');
  for (const std::string &stem : due->stems) {
    g_autofree gchar *dir = g_path_get_dirname(stem.c_str());
    g_mkdir_with_parents(dir, 0755);
    if (!g_file_set_contents((stem + ".mkv").c_str(), media.c_str(), -1, nullptr) ||
        !g_file_set_contents((stem + ".xml").c_str(), "<RecordingBlock/>", -1, nullptr))
      return false;
  }
  return due->rows.size() == kDeletions && due->next != 0;
}

// Whether block row is in the database (a read of its own, as a query would).
bool present(sqlite3 *db, gint64 row) {
  sqlite3_stmt *s = nullptr;
  sqlite3_prepare_v2(db, "SELECT 1 FROM blocks WHERE id = ?", -1, &s, nullptr);
  sqlite3_bind_int64(s, 1, row);
  const bool found = sqlite3_step(s) == SQLITE_ROW;
  sqlite3_finalize(s);
  return found;
}

// A closed or open block of the fill's running recording, sent as its recorder does.
void send_block(rectest::EventSender &sender, const recbench::ScaleRecording &live, const std::string &id,
                gint64 start_s, const char *size) {
  const std::string start = indexerd::to_iso(start_s * G_USEC_PER_SEC);
  const std::string stop = indexerd::to_iso((start_s + 1) * G_USEC_PER_SEC);
  const std::string path = "20270101_00/" + id;
  sender.send(Pairs{{"Category", "Recording"}, {"EventName", "NewRecordingBlock"}, {"RecordingId", live.id.c_str()},
                    {"RecordingBlockId", id.c_str()}, {"DiskID", "disk1"}, {"StartTime", start.c_str()},
                    {"RecordingBlockPath", path.c_str()}});
  if (!size) return;
  sender.send(Pairs{{"Category", "Recording"}, {"EventName", "FinishedRecordingBlock"}, {"DiskID", "disk1"},
                    {"RecordingId", live.id.c_str()}, {"RecordingBlockId", id.c_str()}, {"StopTime", stop.c_str()},
                    {"FileSize", size}});
}

bool sync_call() {
  GVariant *reply = g_dbus_connection_call_sync(bus, "com.quor.Indexer", "/com/quor/Indexer/Db", "com.quor.Indexer.Db",
                                                "Sync", nullptr, nullptr, G_DBUS_CALL_FLAGS_NONE, 60000, nullptr,
                                                nullptr);
  if (reply) g_variant_unref(reply);
  return reply != nullptr;
}

// Ingest probes one after the other: an open block of the running
// recording, then a Sync call behind it; each one's span.
class Probe {
 public:
  struct Span {
    Clock::time_point start, end;
  };
  explicit Probe(const recbench::ScaleRecording &live) : live_(live) {
    thread_ = std::thread([this] { run(); });
  }
  ~Probe() { stop(); }
  void stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }
  // The longest probe that overlapped [from, to] (ms).
  double longest(Clock::time_point from, Clock::time_point to) const {
    double worst = 0;
    for (const Span &s : spans_)
      if (s.end >= from && s.start <= to)
        worst = std::max(worst, std::chrono::duration<double, std::milli>(s.end - s.start).count());
    return worst;
  }
  size_t count() const { return spans_.size(); }

 private:
  void run() {
    rectest::EventSender sender;
    for (int i = 0; !stop_; ++i) {
      const Clock::time_point start = Clock::now();
      send_block(sender, live_, "probe_" + std::to_string(i), G_GINT64_CONSTANT(1798761600) + i, nullptr);
      if (!sync_call()) break;
      spans_.push_back({start, Clock::now()});
    }
  }

  const recbench::ScaleRecording live_;
  std::atomic<bool> stop_{false};
  std::vector<Span> spans_;  // the probe thread's until stop()
  std::thread thread_;
};

// The daemon on a fresh fill with --max-bytes at its total; one closed
// block as large as the kDeletions oldest puts it over by exactly those.
// With probes, the longest ingest wait meanwhile.
void run_pass(benchmark::State &state, bool probes) {
  const gint64 n = state.range(0);
  double worst = 0, idle = 0;
  for (auto _ : state) {
    recbench::ScaleStorage s;
    Due due;
    if (!fill(state, n, &s)) return;
    if (!read_due(s, &due)) return state.SkipWithError("cannot read the fill");
    rectest::IndexerdDaemon daemon;
    daemon.log_to(scratch->file("indexerd.log"));
    const size_t mark = daemon.event_count();
    if (!daemon.start({"--state-dir", s.state_dir, "--storage", "disk1=" + s.storage_path, "--retention-interval", "0",
                       "--max-bytes", std::to_string(due.total)}) ||
        !daemon.wait_status("Active", "disk1", mark, std::chrono::seconds(300)))
      return state.SkipWithError("the daemon did not start");
    sqlite3 *db = nullptr;
    if (sqlite3_open_v2(db_path().c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK)
      return state.SkipWithError("cannot read the database");
    const recbench::ScaleRecording &live = s.recordings.back();
    rectest::EventSender sender;
    std::unique_ptr<Probe> probe;
    if (probes) {
      // The idle probes first, then the pass.
      probe = std::make_unique<Probe>(live);
      while (probe->count() < 20) std::this_thread::yield();
      idle = std::max(idle, probe->longest(Clock::time_point(), Clock::now()));
    }
    const size_t before = daemon.event_count();
    const Clock::time_point t0 = Clock::now();
    // When the last row is gone from the database, read on a connection of its own.
    Clock::time_point gone;
    std::thread watch([&] {
      sqlite3 *reader = nullptr;
      sqlite3_open_v2(db_path().c_str(), &reader, SQLITE_OPEN_READONLY, nullptr);
      // Looked at every 200 µs, so as not to take the service's time.
      while (present(reader, due.rows.back()) && Clock::now() - t0 < std::chrono::minutes(10)) g_usleep(200);
      gone = Clock::now();
      sqlite3_close(reader);
    });
    const std::string size = std::to_string(due.bytes);
    send_block(sender, live, "over", G_GINT64_CONSTANT(1798700000), size.c_str());
    const bool told = daemon.wait_event("DeletedRecordingBlock", due.ids.back(), before, std::chrono::minutes(10));
    const Clock::time_point t1 = Clock::now();
    state.SetIterationTime(std::chrono::duration<double>(t1 - t0).count());
    watch.join();
    if (!probes) {
      std::lock_guard<std::mutex> lock(pauses_mutex);
      db_parts[n].first.push_back(std::chrono::duration<double, std::milli>(gone - t0).count());
    }
    if (probe) {
      probe->stop();
      worst = std::max(worst, probe->longest(t0, t1));
    }
    const bool exact = !present(db, due.rows.front()) && !present(db, due.rows.back()) && present(db, due.next) &&
                       !g_file_test((due.stems.back() + ".mkv").c_str(), G_FILE_TEST_EXISTS);
    sqlite3_close(db);
    daemon.terminate();
    if (!told) return state.SkipWithError("the last deletion was not told");
    if (!exact) return state.SkipWithError("the pass did not delete exactly the oldest blocks");
  }
  if (!probes) return;
  state.counters["wait_ms"] = worst;
  state.counters["idle_ms"] = idle;
  std::lock_guard<std::mutex> lock(pauses_mutex);
  auto &p = pauses[n];
  p.first = std::max(p.first, worst);
  p.second = std::max(p.second, idle);
}

void BM_ServiceRetention(benchmark::State &state) { run_pass(state, false); }
void BM_RetentionWait(benchmark::State &state) { run_pass(state, true); }

// Floor: the same rows deleted by their ids in one transaction, on a
// fresh copy of the same database opened as the service opens it; the
// same files unlinked by their paths; the same deletion events sent bare
// until the last comes.
void BM_FloorRetention(benchmark::State &state) {
  const gint64 n = state.range(0);
  for (auto _ : state) {
    recbench::ScaleStorage s;
    Due due;
    if (!fill(state, n, &s)) return;
    if (!read_due(s, &due)) return state.SkipWithError("cannot read the fill");
    sqlite3 *db = nullptr;
    if (sqlite3_open_v2(db_path().c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK)
      return state.SkipWithError("cannot open the database");
    sqlite3_exec(db, "PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL", nullptr, nullptr, nullptr);
    sqlite3_stmt *del = nullptr;
    sqlite3_prepare_v2(db, "DELETE FROM blocks WHERE id = ?", -1, &del, nullptr);
    const Clock::time_point t0 = Clock::now();
    sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr);
    for (gint64 row : due.rows) {
      sqlite3_bind_int64(del, 1, row);
      sqlite3_step(del);
      sqlite3_reset(del);
    }
    const bool ok = sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr) == SQLITE_OK;
    for (const std::string &stem : due.stems)
      for (const char *suffix : {".mkv", ".xml", ".temp"}) g_unlink((stem + suffix).c_str());
    {
      std::lock_guard<std::mutex> lock(pauses_mutex);
      db_parts[n].second.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    }
    const size_t before = receiver->event_count();
    for (size_t i = 0; i < due.rows.size(); ++i) {
      floor_sender->send(Pairs{{"Category", "RecordingIndexer"}, {"EventName", "DeletedRecordingBlock"},
                               {"RecordingId", due.owners[i].c_str()}, {"RecordingBlockId", due.ids[i].c_str()},
                               {"RecordingNewStartTime", "2024-03-01T10:01:00Z"}});
    }
    const bool told = receiver->wait_event("DeletedRecordingBlock", due.ids.back(), before, std::chrono::minutes(1));
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - t0).count());
    if (!told) return state.SkipWithError("the last deletion event did not come");
    sqlite3_finalize(del);
    sqlite3_close(db);
    if (!ok) return state.SkipWithError("the deletes failed");
  }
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
    rectest::IndexerdDaemon events_in;
    rectest::EventSender events_out;
    receiver = &events_in;
    floor_sender = &events_out;
    // The floor's events are received once the subscription is in place.
    const bool subscribed = rectest::wait_for([&] {
      const size_t mark = events_in.event_count();
      events_out.send(Pairs{{"Category", "RecordingIndexer"}, {"EventName", "DeletedRecordingBlock"},
                            {"RecordingId", "ready"}, {"RecordingBlockId", "ready"}});
      return events_in.wait_event("DeletedRecordingBlock", "ready", mark, std::chrono::milliseconds(200));
    }, std::chrono::seconds(30));
    if (!bus || !subscribed) {
      rc = 1;
    } else {
      for (gint64 n : recbench::scale_sizes()) {
        const std::pair<const char *, void (*)(benchmark::State &)> runs[] = {
            {"BM_ServiceRetention", &BM_ServiceRetention},
            {"BM_FloorRetention", &BM_FloorRetention},
            {"BM_RetentionWait", &BM_RetentionWait}};
        for (const auto &[name, fn] : runs)
          benchmark::RegisterBenchmark(name, fn)->Arg(n)->UseManualTime()->Iterations(1)->Unit(
              benchmark::kMillisecond);
      }
      recbench::FloorRatioReporter reporter;
      reporter.add_ratio("retention pass of 1000 deletions", "BM_ServiceRetention", "BM_FloorRetention", kPassGoal);
      benchmark::RunSpecifiedBenchmarks(&reporter);
      std::lock_guard<std::mutex> lock(pauses_mutex);
      // No goal: the service finds each block, trims its recording, removes
      // its files without following links and tells it, which the bare
      // deletes do not.
      for (const auto &[n, parts] : db_parts) {
        const double service = recbench::median(parts.first), bare = recbench::median(parts.second);
        if (service <= 0 || bare <= 0) continue;
        std::printf("%-60s %.1f ms, bare deletes and unlinks %.1f ms\n",
                    ("writer's share of a retention pass/" + std::to_string(n)).c_str(), service, bare);
        recbench::print_result("writer's share of a retention pass over bare deletes and unlinks/" + std::to_string(n),
                               recbench::format(service / bare), "-", "-");
      }
      for (const auto &[n, p] : pauses) {
        const std::string size = std::to_string(n);
        std::printf("%-60s %.1f ms (idle: %.1f ms)\n", ("longest ingest wait during retention/" + size).c_str(),
                    p.first, p.second);
        recbench::print_result("longest ingest wait during a retention pass/" + size + " (ms)",
                               recbench::format(p.first, 1), "<= " + recbench::format(kPauseGoalMs, 0),
                               p.first <= kPauseGoalMs);
        recbench::print_result("ingest wait of the idle service/" + size + " (ms)", recbench::format(p.second, 1),
                               "-", "-");
      }
    }
    if (bus) g_object_unref(bus);
  }
  benchmark::Shutdown();
  rectest::private_bus_stop();
  return rc;
}
