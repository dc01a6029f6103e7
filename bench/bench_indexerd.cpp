// The indexer database service, each figure beside its floor in one run:
// - Ingest: recording events sent as fast as the event service takes them;
//   the daemon's rate until the last one is in its database, beside a bare
//   consumer process that only counts the same broadcasts, without and with
//   a retention byte limit. Missed blocks are counted (goal: none, and at
//   least 0.9 x the bare rate).
// - Page: a 2-hour page of a 10 000-block recording, at its start and at its
//   end, through the library's query against the daemon, beside the bare
//   round trip of the same reply from the scripted service (goal <= 1.3 x).
// - Rebuild: a 10 000-block storage's index made from its metafiles beside
//   reading those files (goal <= 1.3 x); the database's bytes per block
//   (goal <= 300).
#include <benchmark/benchmark.h>
#include <gio/gio.h>
#include <glib/gstdio.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <map>
#include <memory>
#include <thread>
#include <string>
#include <vector>

#include "bare_walk.h"
#include "floor_reporter.h"
#include "metafiles.h"
#include "recindexer-dbus.h"
#include "store.h"
#include "support/indexer_service.h"
#include "support/indexerd_daemon.h"
#include "support/private_bus.h"
#include "support/scratch_dir.h"

namespace {

// 10 000 blocks of 60 s cover 600 000 s, so the recording runs from kT0 to 2024-03-08T08:40:00Z.
// The rebuild benchmarks check their counts against this number, so write_storage must make
// exactly one metafile per block.
constexpr int kBlocks = 10000;
constexpr gint64 kBlockSeconds = 60;
constexpr gint64 kT0 = G_GINT64_CONSTANT(1709287200);  // 2024-03-01T10:00:00Z
constexpr int kPageBlocks = 120;                       // two hours
constexpr const char *kRecording = "20240301_100000_1234_020000ABCDEF";

// Borrowed from main, where the directory object lives; valid only while the benchmarks run.
rectest::ScratchDir *scratch;
std::string storage_path, state_dir;
// At most one of these two is up at a time, because the same bus name is called whichever of them
// answers. Switch between them through use_daemon and use_scripted, which take the other one down
// first.
std::unique_ptr<rectest::IndexerdDaemon> service_daemon;
std::unique_ptr<rectest::ScriptedIndexerService> scripted;
std::unique_ptr<rectest::EventSender> sender;

// Takes whole seconds; to_iso wants microseconds.
std::string iso(gint64 seconds) { return indexerd::to_iso(seconds * G_USEC_PER_SEC); }

// Local-time directory names, as the library makes them.
std::string local(gint64 seconds, const char *format) {
  GDateTime *t = g_date_time_new_from_unix_local(seconds);
  gchar *text = g_date_time_format(t, format);
  std::string out = text;
  g_free(text);
  g_date_time_unref(t);
  return out;
}

// The suffix runs from 0001 to FFFE: i = 0 gives _0001, i = 9999 gives _2710 (10 000 in hex), and
// the modulo keeps it at four digits for larger i. That is five characters and the terminator,
// which fit in tail.
std::string block_id(int i) {
  char tail[8];
  g_snprintf(tail, sizeof tail, "_%04X", (i % 65534) + 1);
  return local(kT0 + i * kBlockSeconds, "%Y%m%d_%H%M%S") + tail;
}

// Relative to the storage root. With a UTC local zone this is
// 20240301/10/20240301_100000_1234_020000ABCDEF; in another zone the directories shift while the
// recording's name stays fixed.
std::string recording_base() { return local(kT0, "%Y%m%d/%H/") + kRecording; }

// The recording and its blocks as metafiles and 1 KiB media files.
void write_storage() {
  const std::string base = storage_path + "/" + recording_base();
  g_mkdir_with_parents(base.c_str(), 0755);
  const std::string doc = "<Recording RecordingToken=\"" + std::string(kRecording) +
                          "\" ><RecordingGroup>grp</RecordingGroup><SourceToken> </SourceToken><StartTime>" + iso(kT0) +
                          "</StartTime><StopTime>" + iso(kT0 + kBlocks * kBlockSeconds) +
                          "</StopTime><Content></Content><Application>QuorCamera</Application><CustomAttributes>"
                          "  <TriggerTrigger>t</TriggerTrigger>  <TriggerName>e</TriggerName>  <TriggerType>y"
                          "</TriggerType></CustomAttributes></Recording>";
  g_file_set_contents((base + "/recording.xml").c_str(), doc.c_str(), -1, nullptr);
  const std::string media(1024, 'm');
  for (int i = 0; i < kBlocks; ++i) {
    const gint64 s = kT0 + i * kBlockSeconds;
    // One directory per local hour, so 60 consecutive blocks share one; making a directory that is
    // already there succeeds. The metafile and the media file of a block differ only in their
    // suffix.
    const std::string dir = base + "/" + local(s, "%Y%m%d_%H");
    g_mkdir_with_parents(dir.c_str(), 0755);
    const std::string id = block_id(i);
    const std::string xml = "<RecordingBlock RecordingBlockToken=\"" + id + "\" ><RecordingToken>" + kRecording +
                            "</RecordingToken><StartTime>" + iso(s) + "</StartTime><StopTime>" +
                            iso(s + kBlockSeconds) + "</StopTime><Status>Complete</Status></RecordingBlock>";
    g_file_set_contents((dir + "/" + id + ".xml").c_str(), xml.c_str(), -1, nullptr);
    g_file_set_contents((dir + "/" + id + ".mkv").c_str(), media.c_str(), static_cast<gssize>(media.size()), nullptr);
  }
}

// The daemon, started again when it runs with other extra arguments.
bool use_daemon(const std::vector<std::string> &extra = {}) {
  static std::vector<std::string> running_extra;
  if (scripted) {
    scripted->stop();
    scripted.reset();
  }
  if (service_daemon && service_daemon->running() && running_extra == extra) return true;
  if (service_daemon) service_daemon->terminate();
  service_daemon = std::make_unique<rectest::IndexerdDaemon>();
  running_extra = extra;
  const size_t mark = service_daemon->event_count();
  std::vector<std::string> args{"--state-dir", state_dir, "--storage", "disk1=" + storage_path, "--retention-interval",
                                "0"};
  args.insert(args.end(), extra.begin(), extra.end());
  if (!service_daemon->start(args)) return false;
  return service_daemon->wait_status("Active", "disk1", mark, std::chrono::seconds(120));
}

// The counterpart of use_daemon: the daemon has to leave the bus before the scripted service can
// answer in its place. The replies must be set by the caller afterwards, as each new service
// object starts without those of the last one.
bool use_scripted() {
  if (service_daemon) {
    service_daemon->terminate();
    service_daemon.reset();
  }
  if (scripted) return true;
  scripted = std::make_unique<rectest::ScriptedIndexerService>();
  return scripted->start();
}

// The start and stop texts of a two-hour page. At the start it is 10:00 to 12:00 on 1 March; at
// the end first is 10000 - 120 = 9880, which gives 2024-03-08T06:40:00Z to 08:40:00Z, the
// recording's own stop time.
std::pair<std::string, std::string> page(bool at_end) {
  const gint64 first = at_end ? kBlocks - kPageBlocks : 0;
  return {iso(kT0 + first * kBlockSeconds), iso(kT0 + (first + kPageBlocks) * kBlockSeconds)};
}

// A page through the library's query function, every text read.
void BM_LayerPage(benchmark::State &state) {
  if (!use_daemon()) return state.SkipWithError("indexer service did not start");
  const auto [from, to] = page(state.range(0) != 0);
  guint rows = 0;
  for (auto _ : state) {
    GdbusMsgResp *resp = dbus_get_recording_blocks_information_by_range(kRecording, "disk1", from.c_str(), to.c_str());
    // The reply is flattened to seven texts per row, so a full page has at least 120 * 7 = 840.
    // More is accepted, so an extra block that touches the edge of the range does not fail the
    // run; the rows counter shows how many came.
    const guint n = gdbus_msg_get_nbr_parameters(resp);
    if (gdbus_msg_send_failed(resp) || n < kPageBlocks * 7) {
      gdbus_msg_resp_free(resp);
      return state.SkipWithError("query failed");
    }
    for (guint i = 0; i < n; ++i) benchmark::DoNotOptimize(gdbus_msg_get_string(resp, i));
    gdbus_msg_resp_free(resp);
    rows = n / 7;
  }
  state.counters["rows"] = rows;
}

// The bare call of a page, every text read; false when it fails.
bool bare_page_call(GDBusConnection *connection, const std::string &from, const std::string &to) {
  GVariant *reply = g_dbus_connection_call_sync(
      connection, DBUS_INDEXER_BUS_NAME, DBUS_INDEXER_OBJECT_PATH, DBUS_INDEXER_INTERFACE,
      "GetRecordingBlocksInformationByRange", g_variant_new("(ssss)", kRecording, "disk1", from.c_str(), to.c_str()),
      nullptr, G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
  if (!reply) return false;
  GVariantIter *it = nullptr;
  // The iterator is allocated here and freed below. The &s formats lend pointers into the reply
  // instead of copying, so the reply must be held until the last text has been read.
  g_variant_get(reply, "(a(sssssss))", &it);
  const gchar *c[7];
  while (g_variant_iter_loop(it, "(&s&s&s&s&s&s&s)", &c[0], &c[1], &c[2], &c[3], &c[4], &c[5], &c[6]))
    benchmark::DoNotOptimize(c[0]);
  g_variant_iter_free(it);
  g_variant_unref(reply);
  return true;
}

// Floor: the bare call answered with the same rows by the scripted service.
void BM_BarePage(benchmark::State &state) {
  const auto [from, to] = page(state.range(0) != 0);
  // The daemon's reply, captured before it steps aside.
  std::vector<std::vector<std::string>> rows;
  {
    // The order matters: the daemon has to answer before use_scripted ends it. The benchmark
    // library may call this function several times while it looks for an iteration count, and each
    // call repeats the capture and the switch, outside the timed loop.
    if (!use_daemon()) return state.SkipWithError("indexer service did not start");
    rectest::VariantPtr reply = service_daemon->call(
        "GetRecordingBlocksInformationByRange", g_variant_new("(ssss)", kRecording, "disk1", from.c_str(), to.c_str()));
    if (!reply) return state.SkipWithError("query failed");
    GVariantIter *it = nullptr;
    g_variant_get(reply.get(), "(a(sssssss))", &it);
    const gchar *c[7];
    // Copied into strings, because the lent pointers die with the reply at the end of this block
    // while the rows are needed for the scripted answer.
    while (g_variant_iter_loop(it, "(&s&s&s&s&s&s&s)", &c[0], &c[1], &c[2], &c[3], &c[4], &c[5], &c[6]))
      rows.push_back({c[0], c[1], c[2], c[3], c[4], c[5], c[6]});
    g_variant_iter_free(it);
  }
  if (!use_scripted()) return state.SkipWithError("scripted service did not start");
  scripted->set_reply("GetRecordingBlocksInformationByRange", rectest::rows_reply(rows));
  GDBusConnection *connection = g_bus_get_sync(G_BUS_TYPE_SYSTEM, nullptr, nullptr);
  for (auto _ : state)
    if (!bare_page_call(connection, from, to)) {
      state.SkipWithError("call failed");
      break;
    }
  g_object_unref(connection);
  state.counters["rows"] = static_cast<double>(rows.size());
}

// The daemon's share alone: the bare call answered by the daemon, beside
// the same floor.
void BM_LayerServicePage(benchmark::State &state) {
  // Differs from BM_LayerPage in the client's side only: same daemon and same page, but without
  // the library's holder look-up and flattening. The gap between the two is what the library adds.
  if (!use_daemon()) return state.SkipWithError("indexer service did not start");
  const auto [from, to] = page(state.range(0) != 0);
  GDBusConnection *connection = g_bus_get_sync(G_BUS_TYPE_SYSTEM, nullptr, nullptr);
  for (auto _ : state)
    if (!bare_page_call(connection, from, to)) {
      state.SkipWithError("call failed");
      break;
    }
  g_object_unref(connection);
}

// The work of BM_BarePage again, under the name that matches BM_LayerServicePage.
void BM_BareServicePage(benchmark::State &state) { BM_BarePage(state); }

// One ingest run of n block events (a NewRecordingBlock and a
// FinishedRecordingBlock each) for a fresh recording, then FinishedRecording.
struct IngestRun {
  std::string recording;
  // Counts the events sent, including the one that creates the recording and the one that finishes
  // it.
  gint64 events = 0;
};

// The run number must not have been used before: both ingest benchmarks wait for something
// recorded under this name, and an earlier run's result would end the wait at once.
// FinishedRecording goes last, so its arrival marks the end of the run.
IngestRun send_events(int run, int blocks) {
  IngestRun r;
  r.recording = "ingest_" + std::to_string(run);
  const std::string start = iso(kT0);
  using Pairs = std::vector<std::pair<std::string, const char *>>;
  const std::string path = "20240301/10/" + r.recording;
  sender->send(Pairs{{"Category", "Recording"}, {"EventName", "CreateRecording"}, {"RecordingId", r.recording.c_str()},
                     {"DiskID", "disk1"}, {"RecordingGroupId", ""}, {"Source", " "}, {"TriggerName", "e"},
                     {"TriggerTrigger", "t"}, {"TriggerType", "y"}, {"RecordingPath", path.c_str()},
                     {"StartTime", start.c_str()}});
  for (int i = 0; i < blocks; ++i) {
    // The pairs hold bare pointers, so each text made here is kept in a named string that outlives
    // the send. Blocks are one second long: block 0 runs from 10:00:00 to 10:00:01.
    const std::string id = "b" + std::to_string(i), bpath = "20240301_10/" + id;
    const std::string s = iso(kT0 + i), e = iso(kT0 + i + 1);
    sender->send(Pairs{{"Category", "Recording"}, {"EventName", "NewRecordingBlock"},
                       {"RecordingId", r.recording.c_str()}, {"RecordingBlockId", id.c_str()}, {"DiskID", "disk1"},
                       {"StartTime", s.c_str()}, {"RecordingBlockPath", bpath.c_str()}});
    sender->send(Pairs{{"Category", "Recording"}, {"EventName", "FinishedRecordingBlock"}, {"DiskID", "disk1"},
                       {"RecordingId", r.recording.c_str()}, {"RecordingBlockId", id.c_str()},
                       {"StopTime", e.c_str()}, {"FileSize", "4096"}});
  }
  const std::string stop = iso(kT0 + blocks);
  sender->send(Pairs{{"Category", "Recording"}, {"EventName", "FinishedRecording"}, {"DiskID", "disk1"},
                     {"RecordingId", r.recording.c_str()}, {"StopTime", stop.c_str()}});
  // For 5000 blocks this is 2 + 2 * 5000 = 10 002 events.
  r.events = 2 + 2 * static_cast<gint64>(blocks);
  return r;
}

constexpr int kIngestBlocks = 5000;

// The daemon's arguments of an ingest run: range 1 sets a byte limit of
// retention (far above what the runs write, so that nothing is deleted).
std::vector<std::string> ingest_args(const benchmark::State &state) {
  if (state.range(0) == 0) return {};
  return {"--max-bytes", "100000000000"};
}

void BM_LayerIngest(benchmark::State &state) {
  if (!use_daemon(ingest_args(state))) return state.SkipWithError("indexer service did not start");
  static int run = 0;
  gint64 missed = 0, events = 0;
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    const IngestRun r = send_events(run++, kIngestBlocks);
    const std::string stop = iso(kT0 + kIngestBlocks);
    // In the database: the last event applied.
    rectest::wait_for(
        [&] {
          rectest::VariantPtr info =
              service_daemon->call("GetRecordingInformation", g_variant_new("(ss)", r.recording.c_str(), "disk1"));
          if (!info) return false;
          g_autoptr(GVariant) v = g_variant_get_child_value(info.get(), 2);
          return stop == g_variant_get_string(v, nullptr);
        },
        std::chrono::seconds(120));
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    state.SetIterationTime(seconds);
    rectest::VariantPtr rows = service_daemon->call(
        "GetRecordingBlocksInformationByRange",
        g_variant_new("(ssss)", r.recording.c_str(), "disk1", iso(kT0).c_str(), iso(kT0 + kIngestBlocks).c_str()));
    g_autoptr(GVariant) array = rows ? g_variant_get_child_value(rows.get(), 0) : nullptr;
    missed += kIngestBlocks - (array ? static_cast<gint64>(g_variant_n_children(array)) : 0);
    events += r.events;
  }
  state.SetItemsProcessed(events);
  state.counters["missed_blocks"] = static_cast<double>(missed);
}

// Floor: a bare consumer in a process of its own counting the same
// broadcasts; it reports each recording's count at its FinishedRecording.
void BM_BareIngest(benchmark::State &state) {
  if (!use_daemon(ingest_args(state))) return state.SkipWithError("indexer service did not start");
  const gchar *argv[] = {RECBENCH_CONSUMER, nullptr};
  GSubprocess *consumer = g_subprocess_newv(
      argv, static_cast<GSubprocessFlags>(G_SUBPROCESS_FLAGS_STDIN_PIPE | G_SUBPROCESS_FLAGS_STDOUT_PIPE), nullptr);
  if (!consumer) return state.SkipWithError("consumer did not start");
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
  static int run = 1000;
  // Once a small run comes back, the consumer's subscription is in place.
  const bool ready = rectest::wait_for([&] {
    const IngestRun r = send_events(run++, 0);
    return notifier.wait_until([&] { return reported.count(r.recording) > 0; }, std::chrono::milliseconds(200));
  }, std::chrono::seconds(30));
  gint64 events = 0, missed = 0;
  for (auto _ : state) {
    if (!ready) {
      state.SkipWithError("consumer not subscribed");
      break;
    }
    const auto t0 = std::chrono::steady_clock::now();
    const IngestRun r = send_events(run++, kIngestBlocks);
    notifier.wait_until([&] { return reported.count(r.recording) > 0; }, std::chrono::seconds(120));
    state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
    gint64 seen = 0;
    notifier.update([&] { seen = reported.count(r.recording) ? reported[r.recording] : 0; });
    missed += r.events - seen;
    events += r.events;
  }
  g_output_stream_close(g_subprocess_get_stdin_pipe(consumer), nullptr, nullptr);
  g_subprocess_wait(consumer, nullptr, nullptr);
  reader.join();
  g_object_unref(consumer);
  state.SetItemsProcessed(events);
  state.counters["missed_events"] = static_cast<double>(missed);
}

// The index of the storage made from its metafiles, as --reindex does.
void BM_LayerRebuild(benchmark::State &state) {
  double bytes_per_block = 0;
  for (auto _ : state) {
    const std::string db = scratch->file("rebuild.db");
    for (const char *suffix : {"", "-wal", "-shm"}) g_remove((db + suffix).c_str());
    bool fresh = false;
    std::string error;
    auto store = indexerd::Store::open(db, &fresh, &error);
    if (!store) return state.SkipWithError(error.c_str());
    store->begin();
    store->clear();
    size_t recordings = 0, blocks = 0;
    indexerd::index_metafiles(*store, storage_path, &recordings, &blocks);
    store->commit();
    if (blocks != kBlocks) return state.SkipWithError("blocks missing");
    state.PauseTiming();
    store.reset();  // checkpoints the log into the database file
    GStatBuf st;
    g_stat(db.c_str(), &st);
    bytes_per_block = static_cast<double>(st.st_size) / kBlocks;
    state.ResumeTiming();
  }
  state.counters["db_bytes_per_block"] = bytes_per_block;
}

// Floor: reading every metafile and measuring every media file.
void BM_BareRebuild(benchmark::State &state) {
  for (auto _ : state) {
    const gint64 files = recbench::bare_walk(storage_path);
    if (files != static_cast<gint64>(kBlocks) + 1) return state.SkipWithError("files missing");
  }
}

BENCHMARK(BM_LayerRebuild)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_BareRebuild)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_LayerIngest)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(3);
BENCHMARK(BM_BareIngest)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(3);
BENCHMARK(BM_LayerPage)->Arg(0)->Arg(1)->UseRealTime();
BENCHMARK(BM_LayerServicePage)->Arg(0)->Arg(1)->UseRealTime();
BENCHMARK(BM_BarePage)->Arg(0)->Arg(1)->UseRealTime();
BENCHMARK(BM_BareServicePage)->Arg(0)->Arg(1)->UseRealTime();

// At least 0.9 x the bare consumer's rate.
constexpr double kIngestGoal = 1.0 / 0.9;

// The ratios, and the blocks the ingest runs missed (goal: none).
class MissedCountingReporter : public recbench::FloorRatioReporter {
 public:
  void ReportRuns(const std::vector<Run> &runs) override {
    for (const Run &run : runs) {
      if (run.run_type != Run::RT_Iteration || run.error_occurred) continue;
      const auto it = run.counters.find("missed_blocks");
      if (it != run.counters.end()) missed_[run.benchmark_name()] += static_cast<gint64>(it->second.value);
    }
    FloorRatioReporter::ReportRuns(runs);
  }
  void print_missed() const {
    for (const auto &[name, missed] : missed_)
      recbench::print_result("ingest of a 10 000-event burst, blocks missed (" + name + ")", std::to_string(missed),
                             "0", missed == 0);
  }

 private:
  std::map<std::string, gint64> missed_;
};

}  // namespace

int main(int argc, char **argv) {
  benchmark::Initialize(&argc, argv);
  if (!rectest::private_bus_start()) return 1;
  {
    rectest::ScratchDir dir;
    scratch = &dir;
    storage_path = dir.file("disk1");
    state_dir = dir.file("state");
    write_storage();
    sender = std::make_unique<rectest::EventSender>();
    gdbus_holder_initialize();
    MissedCountingReporter reporter;
    // A burst of 10 000 events at least 0.9 x the bare consumer's rate: its
    // time at most 1 / 0.9 x the consumer's. /0: no byte limit, /1: --max-bytes.
    reporter.add_ratio("ingest of a 10 000-event burst, time over the bare consumer's", "BM_LayerIngest",
                       "BM_BareIngest", kIngestGoal);
    reporter.add_ratio("rebuild of 10 000 blocks over the bare walk of its files", "BM_LayerRebuild", "BM_BareRebuild",
                       1.3);
    benchmark::RunSpecifiedBenchmarks(&reporter);
    reporter.print_missed();
    gdbus_holder_deinitialize();
    service_daemon.reset();
    scripted.reset();
    sender.reset();
  }
  benchmark::Shutdown();
  rectest::private_bus_stop();
  return 0;
}
