// What the indexer service spends on each recording event it ingests, each
// figure beside its floor in one run:
// - Apply: the writer's path for a batch of block events (the plausibility
//   check and the store's apply, in one transaction) beside bare SQLite
//   inserts of the same rows into the same tables (goal <= 3 x).
// - CPU: the daemon's processor time per event over all its threads, read
//   from /proc, while events come in chunks it keeps up with (a Sync after
//   each); beside it the bare consumer's (a process that only counts the
//   same broadcasts) and the figure this service had before its receive
//   path was trimmed (goal: at most half of that).
#include <benchmark/benchmark.h>
#include <gio/gio.h>
#include <glib/gstdio.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "admission.h"
#include "floor_reporter.h"
#include "store.h"
#include "support/indexerd_daemon.h"
#include "support/private_bus.h"
#include "support/scratch_dir.h"

namespace {

constexpr gint64 kT0 = G_GINT64_CONSTANT(1709287200) * G_USEC_PER_SEC;  // 2024-03-01T10:00:00Z
constexpr int kApplyBlocks = 1000;      // blocks per applied batch (two events each)
constexpr int kChunkBlocks = 99;        // a recording of 200 events per chunk
constexpr int kChunks = 50;             // chunks per measured run
// The daemon's processor time per event before its receive path was
// trimmed: 135 us across its threads when first measured, 126-134 us in
// three runs of this benchmark; the goal is half of it.
constexpr double kBeforeCpuUsPerEvent = 135;

rectest::ScratchDir *scratch;
std::string storage_path, state_dir;

std::string iso(gint64 us) { return indexerd::to_iso(us); }

// ---- Apply ----

using Batch = std::vector<std::pair<std::string, indexerd::Fields>>;

// The events of one recording with n closed blocks, as the writer gets them.
Batch block_events(const std::string &recording, int n) {
  Batch batch;
  batch.push_back({"CreateRecording",
                   {{"EventName", "CreateRecording"}, {"RecordingId", recording}, {"DiskID", "disk1"},
                    {"RecordingGroupId", ""}, {"Source", " "}, {"TriggerName", "e"}, {"TriggerTrigger", "t"},
                    {"TriggerType", "y"}, {"RecordingPath", "20240301/10/" + recording}, {"StartTime", iso(kT0)}}});
  for (int i = 0; i < n; ++i) {
    const std::string id = "b" + std::to_string(i);
    const gint64 s = kT0 + i * G_USEC_PER_SEC;
    batch.push_back({"NewRecordingBlock",
                     {{"EventName", "NewRecordingBlock"}, {"RecordingId", recording}, {"RecordingBlockId", id},
                      {"DiskID", "disk1"}, {"StartTime", iso(s)}, {"RecordingBlockPath", "20240301_10/" + id}}});
    batch.push_back({"FinishedRecordingBlock",
                     {{"EventName", "FinishedRecordingBlock"}, {"DiskID", "disk1"}, {"RecordingId", recording},
                      {"RecordingBlockId", id}, {"StopTime", iso(s + G_USEC_PER_SEC)}, {"FileSize", "4096"}}});
  }
  return batch;
}

std::unique_ptr<indexerd::Store> open_store(const std::string &name) {
  const std::string db = scratch->file(name);
  for (const char *suffix : {"", "-wal", "-shm"}) g_remove((db + suffix).c_str());
  bool fresh = false;
  std::string error;
  return indexerd::Store::open(db, &fresh, &error);
}

// The writer's path: each event checked, then applied, one transaction.
void BM_LayerApply(benchmark::State &state) {
  std::unique_ptr<indexerd::Store> store = open_store("apply.db");
  if (!store) return state.SkipWithError("store did not open");
  indexerd::Admission admission("", G_USEC_PER_SEC);
  static int run = 0;
  for (auto _ : state) {
    state.PauseTiming();
    const Batch batch = block_events("apply_" + std::to_string(run++), kApplyBlocks);
    state.ResumeTiming();
    store->begin();
    for (const auto &[name, fields] : batch)
      if (admission.implausible(name, fields, storage_path, *store) || !store->apply(name, fields))
        return state.SkipWithError("event refused");
    store->commit();
  }
  state.SetItemsProcessed(state.iterations() * (1 + 2 * kApplyBlocks));
}

// Floor: the same recording and block rows inserted by bare statements
// into a database of the same layout, one transaction.
void BM_BareApply(benchmark::State &state) {
  const std::string db = scratch->file("bare.db");
  open_store("bare.db");  // makes the layout, then closes
  sqlite3 *c = nullptr;
  if (sqlite3_open(db.c_str(), &c) != SQLITE_OK) return state.SkipWithError("database did not open");
  sqlite3_exec(c, "PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL", nullptr, nullptr, nullptr);
  sqlite3_stmt *rec = nullptr, *block = nullptr;
  sqlite3_prepare_v2(c,
                     "INSERT INTO recordings(recording_id, start_us, base_path, group_id, source, trigger_name,"
                     " event_name, trigger_type, storage_id) VALUES(?, ?, ?, '', '', 't', 'e', 'y', 'disk1')",
                     -1, &rec, nullptr);
  sqlite3_prepare_v2(c,
                     "INSERT INTO blocks(rec, grp, block_id, start_us, stop_us, path, size) VALUES(?, '', ?, ?, ?, ?,"
                     " 4096)",
                     -1, &block, nullptr);
  static int run = 0;
  for (auto _ : state) {
    state.PauseTiming();
    const std::string recording = "bare_" + std::to_string(run++), path = "20240301/10/" + recording;
    std::vector<std::pair<std::string, std::string>> blocks;  // id, path
    for (int i = 0; i < kApplyBlocks; ++i)
      blocks.emplace_back("b" + std::to_string(i), "20240301_10/b" + std::to_string(i));
    state.ResumeTiming();
    sqlite3_exec(c, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr);
    sqlite3_bind_text(rec, 1, recording.c_str(), -1, SQLITE_STATIC);
    sqlite3_bind_int64(rec, 2, kT0);
    sqlite3_bind_text(rec, 3, path.c_str(), -1, SQLITE_STATIC);
    sqlite3_step(rec);
    sqlite3_reset(rec);
    const gint64 row = sqlite3_last_insert_rowid(c);
    for (int i = 0; i < kApplyBlocks; ++i) {
      const gint64 s = kT0 + i * G_USEC_PER_SEC;
      sqlite3_bind_int64(block, 1, row);
      sqlite3_bind_text(block, 2, blocks[i].first.c_str(), -1, SQLITE_STATIC);
      sqlite3_bind_int64(block, 3, s);
      sqlite3_bind_int64(block, 4, s + G_USEC_PER_SEC);
      sqlite3_bind_text(block, 5, blocks[i].second.c_str(), -1, SQLITE_STATIC);
      if (sqlite3_step(block) != SQLITE_DONE) {
        state.SkipWithError(sqlite3_errmsg(c));
        break;
      }
      sqlite3_reset(block);
    }
    sqlite3_exec(c, "COMMIT", nullptr, nullptr, nullptr);
  }
  sqlite3_finalize(rec);
  sqlite3_finalize(block);
  sqlite3_close(c);
  state.SetItemsProcessed(state.iterations() * (1 + 2 * kApplyBlocks));
}

// ---- CPU per event ----

// Processor time of a process in microseconds, all its threads, from /proc.
double process_cpu_us(GPid pid) {
  gchar *text = nullptr;
  const std::string file = "/proc/" + std::to_string(pid) + "/stat";
  if (!g_file_get_contents(file.c_str(), &text, nullptr, nullptr)) return -1;
  // Fields after the command's closing parenthesis: utime and stime are
  // the 12th and 13th of them.
  const char *p = strrchr(text, ')');
  double ticks = -1;
  if (p) {
    gchar **fields = g_strsplit(p + 2, " ", -1);
    if (g_strv_length(fields) > 13)
      ticks = static_cast<double>(g_ascii_strtoull(fields[11], nullptr, 10) + g_ascii_strtoull(fields[12], nullptr, 10));
    g_strfreev(fields);
  }
  g_free(text);
  return ticks < 0 ? -1 : ticks * 1e6 / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// Processor time of each thread of a process ("name/tid" -> microseconds).
std::map<std::string, double> thread_cpu_us(GPid pid) {
  std::map<std::string, double> out;
  const std::string dir = "/proc/" + std::to_string(pid) + "/task";
  GDir *d = g_dir_open(dir.c_str(), 0, nullptr);
  if (!d) return out;
  while (const gchar *tid = g_dir_read_name(d)) {
    gchar *text = nullptr;
    if (!g_file_get_contents((dir + "/" + tid + "/stat").c_str(), &text, nullptr, nullptr)) continue;
    const char *open = strchr(text, '('), *close = strrchr(text, ')');
    if (open && close) {
      gchar **fields = g_strsplit(close + 2, " ", -1);
      if (g_strv_length(fields) > 13)
        out[std::string(open + 1, close) + "/" + tid] =
            static_cast<double>(g_ascii_strtoull(fields[11], nullptr, 10) + g_ascii_strtoull(fields[12], nullptr, 10)) *
            1e6 / static_cast<double>(sysconf(_SC_CLK_TCK));
      g_strfreev(fields);
    }
    g_free(text);
    // Its wake-ups, as a figure of their own ("name/tid:wakeups").
    if (g_file_get_contents((dir + "/" + tid + "/status").c_str(), &text, nullptr, nullptr)) {
      const char *v = strstr(text, "voluntary_ctxt_switches:");
      const char *n = strstr(text, "Name:");
      if (v && n) {
        std::string name(n + 5);
        name = name.substr(name.find_first_not_of(" \t"));
        name = name.substr(0, name.find('\n'));
        out[name + "/" + tid + ":wakeups"] = static_cast<double>(g_ascii_strtoull(v + 24, nullptr, 10));
      }
      g_free(text);
    }
  }
  g_dir_close(d);
  return out;
}

GPid owner_pid(const char *name) {
  GDBusConnection *bus = g_bus_get_sync(G_BUS_TYPE_SYSTEM, nullptr, nullptr);
  GVariant *reply = g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                "org.freedesktop.DBus", "GetConnectionUnixProcessID",
                                                g_variant_new("(s)", name), G_VARIANT_TYPE("(u)"),
                                                G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
  guint32 pid = 0;
  if (reply) g_variant_get(reply, "(u)", &pid);
  if (reply) g_variant_unref(reply);
  g_object_unref(bus);
  return static_cast<GPid>(pid);
}

// One chunk: a recording of kChunkBlocks blocks, 2 + 2 * kChunkBlocks events.
gint64 send_chunk(rectest::EventSender &sender, const std::string &recording) {
  const std::string start = iso(kT0), path = "20240301/10/" + recording;
  using Pairs = std::vector<std::pair<std::string, const char *>>;
  sender.send(Pairs{{"Category", "Recording"}, {"EventName", "CreateRecording"}, {"RecordingId", recording.c_str()},
                    {"DiskID", "disk1"}, {"RecordingGroupId", ""}, {"Source", " "}, {"TriggerName", "e"},
                    {"TriggerTrigger", "t"}, {"TriggerType", "y"}, {"RecordingPath", path.c_str()},
                    {"StartTime", start.c_str()}});
  for (int i = 0; i < kChunkBlocks; ++i) {
    const std::string id = "b" + std::to_string(i), bpath = "20240301_10/" + id;
    const std::string s = iso(kT0 + i * G_USEC_PER_SEC), e = iso(kT0 + (i + 1) * G_USEC_PER_SEC);
    sender.send(Pairs{{"Category", "Recording"}, {"EventName", "NewRecordingBlock"},
                      {"RecordingId", recording.c_str()}, {"RecordingBlockId", id.c_str()}, {"DiskID", "disk1"},
                      {"StartTime", s.c_str()}, {"RecordingBlockPath", bpath.c_str()}});
    sender.send(Pairs{{"Category", "Recording"}, {"EventName", "FinishedRecordingBlock"}, {"DiskID", "disk1"},
                      {"RecordingId", recording.c_str()}, {"RecordingBlockId", id.c_str()},
                      {"StopTime", e.c_str()}, {"FileSize", "4096"}});
  }
  const std::string stop = iso(kT0 + kChunkBlocks * G_USEC_PER_SEC);
  sender.send(Pairs{{"Category", "Recording"}, {"EventName", "FinishedRecording"}, {"DiskID", "disk1"},
                    {"RecordingId", recording.c_str()}, {"StopTime", stop.c_str()}});
  return 2 + 2 * static_cast<gint64>(kChunkBlocks);
}

double daemon_us_per_event = -1, consumer_us_per_event = -1;

void BM_DaemonCpuPerEvent(benchmark::State &state) {
  rectest::IndexerdDaemon daemon;
  const size_t mark = daemon.event_count();
  if (!daemon.start({"--state-dir", state_dir, "--storage", "disk1=" + storage_path, "--retention-interval", "0"}) ||
      !daemon.wait_status("Active", "disk1", mark, std::chrono::seconds(60)))
    return state.SkipWithError("indexer service did not start");
  const GPid pid = owner_pid("com.quor.Indexer");
  if (pid <= 0) return state.SkipWithError("no process id");
  rectest::EventSender sender;
  static int run = 0;
  gint64 events = 0, missed = 0;
  double cpu = 0;
  std::map<std::string, double> threads;  // CPU per thread over the runs
  for (auto _ : state) {
    const double before = process_cpu_us(pid);
    const std::map<std::string, double> threads_before = thread_cpu_us(pid);
    std::vector<std::string> recordings;
    for (int c = 0; c < kChunks; ++c) {
      recordings.push_back("cpu_" + std::to_string(run++));
      events += send_chunk(sender, recordings.back());
      // In the database before the next chunk: the daemon never falls
      // behind far enough to lose events.
      if (!daemon.call("Sync", nullptr)) return state.SkipWithError("Sync failed");
    }
    cpu += process_cpu_us(pid) - before;
    for (const auto &[name, us] : thread_cpu_us(pid))
      threads[name] += us - (threads_before.count(name) ? threads_before.at(name) : 0);
    state.PauseTiming();
    for (const std::string &r : recordings) {
      rectest::VariantPtr rows = daemon.call(
          "GetRecordingBlocksInformationByRange",
          g_variant_new("(ssss)", r.c_str(), "disk1", iso(kT0).c_str(), iso(kT0 + kChunkBlocks * G_USEC_PER_SEC).c_str()));
      g_autoptr(GVariant) array = rows ? g_variant_get_child_value(rows.get(), 0) : nullptr;
      missed += kChunkBlocks - (array ? static_cast<gint64>(g_variant_n_children(array)) : 0);
    }
    state.ResumeTiming();
  }
  daemon_us_per_event = events > 0 ? cpu / static_cast<double>(events) : -1;
  for (const auto &[name, us] : threads)
    if (events > 0 && us > 0)
      std::printf("daemon thread %s: %.2f %s per event\n", name.c_str(), us / static_cast<double>(events),
                  name.find(":wakeups") == std::string::npos ? "us" : "wake-ups");
  state.SetItemsProcessed(events);
  state.counters["cpu_us_per_event"] = daemon_us_per_event;
  state.counters["missed_blocks"] = static_cast<double>(missed);
}

// Floor: the bare consumer process, counting the same chunks; it reports
// each recording's count at its FinishedRecording.
void BM_ConsumerCpuPerEvent(benchmark::State &state) {
  const gchar *argv[] = {RECBENCH_CONSUMER, nullptr};
  GSubprocess *consumer = g_subprocess_newv(
      argv, static_cast<GSubprocessFlags>(G_SUBPROCESS_FLAGS_STDIN_PIPE | G_SUBPROCESS_FLAGS_STDOUT_PIPE), nullptr);
  if (!consumer) return state.SkipWithError("consumer did not start");
  const GPid pid = static_cast<GPid>(g_ascii_strtoll(g_subprocess_get_identifier(consumer), nullptr, 10));
  rectest::Notifier notifier;
  std::map<std::string, gint64> reported;  // guarded by notifier
  std::thread reader([&] {
    GDataInputStream *in = g_data_input_stream_new(g_subprocess_get_stdout_pipe(consumer));
    while (gchar *line = g_data_input_stream_read_line_utf8(in, nullptr, nullptr, nullptr)) {
      gchar **pieces = g_strsplit(line, " ", 2);
      if (pieces[0] && pieces[1])
        notifier.update([&] { reported[pieces[0]] = g_ascii_strtoll(pieces[1], nullptr, 10); });
      g_strfreev(pieces);
      g_free(line);
    }
    g_object_unref(in);
  });
  rectest::EventSender sender;
  static int run = 0;
  // Once a probe comes back, the consumer's subscription is in place.
  const bool ready = rectest::wait_for(
      [&] {
        const std::string probe = "probe_" + std::to_string(run++);
        using Pairs = std::vector<std::pair<std::string, const char *>>;
        sender.send(Pairs{{"Category", "Recording"}, {"EventName", "FinishedRecording"}, {"DiskID", "disk1"},
                          {"RecordingId", probe.c_str()}, {"StopTime", iso(kT0).c_str()}});
        return notifier.wait_until([&] { return reported.count(probe) > 0; }, std::chrono::milliseconds(200));
      },
      std::chrono::seconds(30));
  gint64 events = 0;
  double cpu = 0;
  for (auto _ : state) {
    if (!ready) {
      state.SkipWithError("consumer not subscribed");
      break;
    }
    const double before = process_cpu_us(pid);
    for (int c = 0; c < kChunks; ++c) {
      const std::string r = "consumed_" + std::to_string(run++);
      events += send_chunk(sender, r);
      notifier.wait_until([&] { return reported.count(r) > 0; }, std::chrono::seconds(60));
    }
    cpu += process_cpu_us(pid) - before;
  }
  g_output_stream_close(g_subprocess_get_stdin_pipe(consumer), nullptr, nullptr);
  g_subprocess_wait(consumer, nullptr, nullptr);
  reader.join();
  g_object_unref(consumer);
  consumer_us_per_event = events > 0 ? cpu / static_cast<double>(events) : -1;
  state.SetItemsProcessed(events);
  state.counters["cpu_us_per_event"] = consumer_us_per_event;
}

BENCHMARK(BM_LayerApply)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_BareApply)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_DaemonCpuPerEvent)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_ConsumerCpuPerEvent)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

}  // namespace

int main(int argc, char **argv) {
  benchmark::Initialize(&argc, argv);
  if (!rectest::private_bus_start()) return 1;
  {
    rectest::ScratchDir dir;
    scratch = &dir;
    storage_path = dir.file("disk1");
    state_dir = dir.file("state");
    g_mkdir_with_parents(storage_path.c_str(), 0755);
    recbench::FloorRatioReporter reporter;
    reporter.set_layer_goal(3.0);
    benchmark::RunSpecifiedBenchmarks(&reporter);
    if (daemon_us_per_event >= 0) {
      std::printf("daemon CPU per event: %.1f us (before: %.0f us; bare consumer: %.1f us)\n", daemon_us_per_event,
                  kBeforeCpuUsPerEvent, consumer_us_per_event);
      recbench::print_result("daemon CPU per event (us)", recbench::format(daemon_us_per_event, 1),
                             "<= " + recbench::format(kBeforeCpuUsPerEvent / 2, 1),
                             daemon_us_per_event <= kBeforeCpuUsPerEvent / 2);
      if (consumer_us_per_event > 0)
        recbench::print_result("daemon CPU per event over the bare consumer's",
                               recbench::format(daemon_us_per_event / consumer_us_per_event, 2), "-", "-");
    }
  }
  benchmark::Shutdown();
  rectest::private_bus_stop();
  return 0;
}
