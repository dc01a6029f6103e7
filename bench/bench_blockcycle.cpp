// The recorder's block cycle through the exported API: a new block
// (rec_indexer_get_new_recording_block: its metafile written and
// NewRecordingBlock sent) and its stop (rec_indexer_set_recording_block_stop_time:
// the metafile rewritten, the files measured, FinishedRecordingBlock sent),
// on a live recording of the library, which runs against the scripted
// services on a private bus started by this program.
//
// Beside it runs its floor, BM_BareBlockCycle: the same file system calls
// that the library makes for the cycle (for each metafile write an exclusive
// flock on the storage path, the directory walk with mkdirat and openat
// without following links, the link checks of both names, the unlink of a
// stale temporary file, the exclusive create, write, fdatasync, close and
// renameat; for the measurement the walk again and the stat of the block's
// media file), and two bare g_dbus_connection_emit_signal of the same event
// payloads on a connection of its own.
//
// The two run in interleaved rounds; the ratio printed is the median over
// the rounds. Besides the time each reports other_cpu_us: the CPU that the
// other threads of the process (GDBus's workers, the event client's thread,
// the scripted services) spent per cycle, taken until everything sent has
// gone out. The busiest other threads of the last round of each are listed
// by name.
#include <benchmark/benchmark.h>
#include <dirent.h>
#include <fcntl.h>
#include <gio/gio.h>
#include <glib/gstdio.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "evsvc.h"
#include "cpu_time.h"
#include "floor_reporter.h"
#include "recindexer.h"
#include "support/library_fixture.h"
#include "support/private_bus.h"
#include "support/scratch_dir.h"
#include "tmpfs_dir.h"

namespace {

// The volumes: the scratch directory on the machine's disk, where fdatasync
// reaches the device, and one on tmpfs, where it costs nothing and the
// library's own cost shows plainly.
constexpr const char *kStorages[] = {"disk1", "tmpfs1"};
constexpr int kVolumes = 2;
constexpr int kRounds = 15;
constexpr double kRoundSeconds = 0.3;
constexpr double kTimeGoal = 1.2;
constexpr double kCpuGoal = 1.5;
constexpr gint64 kBlockSeconds = 60;
constexpr const char kProducerName[] = "LIB_INDEXER";
constexpr const char kNamespace[] = "tnsquor";

/* ---- CPU of the other threads ---- */


// CPU time (ns) of each thread of the process by "name/tid", from schedstat.
std::map<std::string, double> thread_times() {
  std::map<std::string, double> times;
  DIR *dir = opendir("/proc/self/task");
  if (dir == nullptr) return times;
  while (const dirent *d = readdir(dir)) {
    if (d->d_name[0] == '.') continue;
    const std::string base = std::string("/proc/self/task/") + d->d_name;
    g_autofree gchar *comm = nullptr;
    g_autofree gchar *sched = nullptr;
    if (!g_file_get_contents((base + "/comm").c_str(), &comm, nullptr, nullptr) ||
        !g_file_get_contents((base + "/schedstat").c_str(), &sched, nullptr, nullptr))
      continue;
    g_strstrip(comm);
    times[std::string(comm) + "/" + d->d_name] = g_ascii_strtod(sched, nullptr);
  }
  closedir(dir);
  return times;
}

// The other threads' CPU between construction and stop(), in all and by thread.
class OtherCpu {
 public:
  OtherCpu() : process_(process_cpu_us()), thread_(thread_cpu_us()), threads_(thread_times()) {}
  double stop() {
    const double other = (process_cpu_us() - process_) - (thread_cpu_us() - thread_);
    for (const auto &[name, ns] : thread_times()) {
      const auto it = threads_.find(name);
      by_thread_[name] = (ns - (it == threads_.end() ? 0 : it->second)) / 1e3;
    }
    return other;
  }
  const std::map<std::string, double> &by_thread() const { return by_thread_; }

 private:
  double process_;
  double thread_;
  std::map<std::string, double> threads_;
  std::map<std::string, double> by_thread_;  // us
};

std::map<std::string, std::map<std::string, double>> last_by_thread;  // per benchmark, us per cycle

/* ---- The set-up shared by both sides ---- */

// Waits for marker events of a producer of our own: the event client sends
// all producers' signals on one connection, in order, so once a marker
// comes back every recording event sent before it has gone out.
struct Markers {
  EvsvcProducer *producer = nullptr;
  EvsvcConsumer *consumer = nullptr;
  EvsvcEvent *marker = nullptr;
  std::mutex mutex;
  std::condition_variable cond;
  guint64 seen = 0;  // guarded by mutex
  guint64 sent = 0;  // only touched by the benchmark thread

  static void callback(EvsvcEvent *event, gpointer data) noexcept {
    auto *self = static_cast<Markers *>(data);
    evsvc_free_event(event);
    {
      std::lock_guard<std::mutex> lock(self->mutex);
      self->seen++;
    }
    self->cond.notify_all();
  }

  void start() {
    producer = evsvc_producer_new("bench-markers");
    consumer = evsvc_consumer_new("bench-markers");
    EvsvcExpression *expression = evsvc_expression_new();
    evsvc_expression_add_key_value(expression, "Category", "BenchBlockCycleMarker");
    evsvc_consumer_subscribe(consumer, expression, callback, this);
    evsvc_expression_free(expression);
    marker = evsvc_event_new();
    evsvc_event_set_value_in_namespace(marker, "Category", nullptr, "BenchBlockCycleMarker");
  }

  bool sync() {
    evsvc_producer_send_async(producer, marker);
    const guint64 want = ++sent;
    std::unique_lock<std::mutex> lock(mutex);
    return cond.wait_for(lock, std::chrono::seconds(30), [&] { return seen >= want; });
  }

  void stop() {
    evsvc_consumer_free(consumer);
    evsvc_producer_free(producer);
    evsvc_free_event(marker);
  }
};

struct Volume {
  const char *storage_id = nullptr;
  std::string storage_path;
  RecordingEntry *entry = nullptr;  // the live recording
  GTimeVal next_start{};            // of the library's next block
  GTimeVal bare_next{};             // of the floor's next block
};

struct Setup {
  Volume volumes[kVolumes];
  GDBusConnection *bare = nullptr;  // the floor's connection
  Markers markers;
  guint64 bare_sequence = 0;
};

Setup *setup = nullptr;

void report_cpu(benchmark::State &state, OtherCpu &cpu, const char *benchmark_name) {
  const double n = static_cast<double>(state.iterations());
  state.counters["other_cpu_us"] = cpu.stop() / n;
  auto &threads = last_by_thread[std::string(benchmark_name) + "/" + std::to_string(state.range(0))];
  threads.clear();
  for (const auto &[name, us] : cpu.by_thread()) threads[name] = us / n;
}

/* ---- The library's cycle ---- */

void BM_LayerBlockCycle(benchmark::State &state) {
  Volume &volume = setup->volumes[state.range(0)];
  GTimeVal start = volume.next_start;
  if (!setup->markers.sync()) state.SkipWithError("the event bus does not answer");
  OtherCpu cpu;
  for (auto _ : state) {
    GTimeVal stop = start;
    stop.tv_sec += kBlockSeconds;
    gchar *block = rec_indexer_get_new_recording_block(volume.entry, &start);
    if (block == nullptr || !rec_indexer_set_recording_block_stop_time(volume.entry, block, &stop)) {
      g_free(block);
      state.SkipWithError("the block cycle failed");
      break;
    }
    g_free(block);
    start = stop;
  }
  if (!setup->markers.sync()) state.SkipWithError("the events did not go out");
  report_cpu(state, cpu, "BM_LayerBlockCycle");
  volume.next_start = start;
}

/* ---- The floor ---- */

// The metafile's directory components below the storage path, in the
// library's layout: date, hour, recording, the block's hour.
std::vector<std::string> floor_components(const GTimeVal &start) {
  const time_t seconds = start.tv_sec;
  struct tm tm;
  gmtime_r(&seconds, &tm);
  char day[16], hour[8], block_hour[16];
  std::strftime(day, sizeof day, "%Y%m%d", &tm);
  std::strftime(hour, sizeof hour, "%H", &tm);
  std::strftime(block_hour, sizeof block_hour, "%Y%m%d_%H", &tm);
  return {day, hour, "floor_recording", block_hour};
}

// The directory walk of the library: each component opened relative to its
// parent without following links, made first when create is set.
int walk(const Volume &volume, const std::vector<std::string> &components, bool create) {
  constexpr int kFlags = O_PATH | O_DIRECTORY | O_CLOEXEC;
  int fd = open(volume.storage_path.c_str(), kFlags);
  for (const std::string &name : components) {
    if (fd < 0) return -1;
    if (create) mkdirat(fd, name.c_str(), 0775);
    const int child = openat(fd, name.c_str(), kFlags | O_NOFOLLOW);
    close(fd);
    fd = child;
  }
  return fd;
}

bool bare_write(const Volume &volume, const std::vector<std::string> &components, const std::string &block,
                const std::string &text) {
  const int lock = open(volume.storage_path.c_str(), O_RDONLY | O_CLOEXEC);
  if (lock < 0 || flock(lock, LOCK_EX | LOCK_NB) != 0) {
    if (lock >= 0) close(lock);
    return false;
  }
  const std::string target = block + ".xml", temporary = block + ".temp";
  const int dir = walk(volume, components, true);
  bool ok = dir >= 0;
  struct stat st;
  ok = ok && fstatat(dir, target.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 ? !S_ISLNK(st.st_mode) : ok;
  ok = ok && fstatat(dir, temporary.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 ? !S_ISLNK(st.st_mode) : ok;
  ok = ok && (unlinkat(dir, temporary.c_str(), 0) == 0 || errno == ENOENT);
  const int fd = ok ? openat(dir, temporary.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0664) : -1;
  ok = fd >= 0 && write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  ok = ok && fdatasync(fd) == 0;
  if (fd >= 0) ok = close(fd) == 0 && ok;
  ok = ok && renameat(dir, temporary.c_str(), dir, target.c_str()) == 0;
  if (dir >= 0) close(dir);
  close(lock);
  return ok;
}

// The measurement: the walk again and the stat of the media file (which the
// cycle does not write, so the metafile is not measured either).
guint64 bare_measure(const Volume &volume, const std::vector<std::string> &components, const std::string &block) {
  const int dir = walk(volume, components, false);
  if (dir < 0) return 0;
  struct stat st;
  guint64 size = 0;
  if (fstatat(dir, (block + ".mkv").c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode))
    size = static_cast<guint64>(st.st_size);
  close(dir);
  return size;
}

struct Key {
  const char *key;
  const char *name_space;
  const char *value;
};

// A bare emit of an event body of the client's format built from the texts.
bool bare_emit(const char *event_name, const std::vector<Key> &keys) {
  std::vector<GVariant *> entries;
  for (const Key &k : keys) {
    GVariant *triple[3] = {g_variant_new_string(k.key), g_variant_new_string(k.name_space),
                           g_variant_new_string(k.value)};
    entries.push_back(g_variant_new_tuple(triple, 3));
  }
  GVariant *body[] = {
      g_variant_new_string("Recording"),
      g_variant_new_string(event_name),
      g_variant_new_string("Recording"),
      g_variant_new_string(event_name),
      g_variant_new_string(kProducerName),
      g_variant_new_uint64(1),
      g_variant_new_uint64(++setup->bare_sequence),
      g_variant_new_array(G_VARIANT_TYPE("(sss)"), entries.data(), entries.size()),
      g_variant_new_string(""),
  };
  return g_dbus_connection_emit_signal(setup->bare, nullptr, EVSVC_OBJECT_PATH, EVSVC_INTERFACE, EVSVC_SIGNAL_EVENT,
                                       g_variant_new_tuple(body, G_N_ELEMENTS(body)), nullptr) != FALSE;
}

void BM_BareBlockCycle(benchmark::State &state) {
  Volume &volume = setup->volumes[state.range(0)];
  GTimeVal start = volume.bare_next;
  g_dbus_connection_flush_sync(setup->bare, nullptr, nullptr);
  OtherCpu cpu;
  for (auto _ : state) {
    GTimeVal stop = start;
    stop.tv_sec += kBlockSeconds;
    g_autofree gchar *start_text = g_time_val_to_iso8601(&start);
    g_autofree gchar *stop_text = g_time_val_to_iso8601(&stop);
    const auto components = floor_components(start);
    const time_t seconds = start.tv_sec;
    struct tm tm;
    gmtime_r(&seconds, &tm);
    char block[32];
    std::strftime(block, sizeof block, "%Y%m%d_%H%M%S00", &tm);
    const std::string head = std::string("<RecordingBlock RecordingBlockToken=\"") + block +
                             "\" ><RecordingToken>floor_recording</RecordingToken><StartTime>" + start_text +
                             "</StartTime>";
    bool ok = bare_write(volume, components, block, head + "<Status>Recording</Status></RecordingBlock>");
    const std::string path = components[0] + "/" + components[1] + "/" + components[2] + "/" + components[3] + "/" +
                             block + ".mkv";
    ok = ok && bare_emit("NewRecordingBlock", {{"Category", "", "Recording"},
                                               {"EventName", "", "NewRecordingBlock"},
                                               {"topic0", kNamespace, "Recording"},
                                               {"topic1", kNamespace, "NewRecordingBlock"},
                                               {"RecordingId", "", "floor_recording"},
                                               {"RecordingBlockId", "", block},
                                               {"DiskID", "", volume.storage_id},
                                               {"StartTime", "", start_text},
                                               {"RecordingBlockPath", "", path.c_str()}});
    ok = ok && bare_write(volume, components, block,
                          head + "<StopTime>" + stop_text + "</StopTime><Status>Complete</Status></RecordingBlock>");
    g_autofree gchar *size = g_strdup_printf("%" G_GUINT64_FORMAT, bare_measure(volume, components, block));
    ok = ok && bare_emit("FinishedRecordingBlock", {{"Category", "", "Recording"},
                                                    {"EventName", "", "FinishedRecordingBlock"},
                                                    {"topic0", kNamespace, "Recording"},
                                                    {"topic1", kNamespace, "FinishedRecordingBlock"},
                                                    {"DiskID", "", volume.storage_id},
                                                    {"RecordingId", "", "floor_recording"},
                                                    {"RecordingBlockId", "", block},
                                                    {"StopTime", "", stop_text},
                                                    {"FileSize", "", size}});
    if (!ok) {
      state.SkipWithError("the floor's cycle failed");
      break;
    }
    start = stop;
  }
  g_dbus_connection_flush_sync(setup->bare, nullptr, nullptr);
  report_cpu(state, cpu, "BM_BareBlockCycle");
  volume.bare_next = start;
}

/* ---- Report ---- */

using recbench::median;

// The console output, then for each volume the medians over the rounds:
// time and other threads' CPU of each side and their ratios to the floor.
class Reporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run> &runs) override {
    for (const Run &run : runs) {
      if (run.run_type != Run::RT_Iteration || run.error_occurred) continue;
      const std::string name = run.run_name.function_name + "/" + run.run_name.args;
      times_[name].push_back(run.GetAdjustedRealTime());
      const auto it = run.counters.find("other_cpu_us");
      if (it != run.counters.end()) cpu_[name].push_back(it->second.value);
    }
    ConsoleReporter::ReportRuns(runs);
  }

  void Finalize() override {
    ConsoleReporter::Finalize();
    for (int v = 0; v < kVolumes; v++) {
      const std::string args = std::string("tmpfs:") + std::to_string(v);
      const std::string layer = "BM_LayerBlockCycle/" + args, bare = "BM_BareBlockCycle/" + args;
      if (times_[layer].empty() || times_[bare].empty()) continue;
      // Rounds alternate, so the i-th of each ran side by side.
      std::vector<double> time_ratios, cpu_ratios;
      for (size_t i = 0; i < std::min(times_[layer].size(), times_[bare].size()); i++)
        time_ratios.push_back(times_[layer][i] / times_[bare][i]);
      for (size_t i = 0; i < std::min(cpu_[layer].size(), cpu_[bare].size()); i++)
        if (cpu_[bare][i] > 0) cpu_ratios.push_back(cpu_[layer][i] / cpu_[bare][i]);
      const double t = median(time_ratios), c = median(cpu_ratios);
      std::printf("\nblock cycle on %s, medians over %zu rounds\n", v ? "tmpfs" : "the disk", time_ratios.size());
      std::printf("  time per cycle      : %8.1f us against %8.1f us for the floor\n", median(times_[layer]),
                  median(times_[bare]));
      std::printf("  other threads' CPU  : %8.1f us against %8.1f us for the floor\n", median(cpu_[layer]),
                  median(cpu_[bare]));
      std::printf("%-45s %.3f x its floor (goal %.1f): %s\n", layer.c_str(), t, kTimeGoal,
                  t <= kTimeGoal ? "met" : "MISSED");
      std::printf("%-45s %.3f x its floor (goal %.1f): %s\n", (layer + " other threads' CPU").c_str(), c,
                  kCpuGoal, c <= kCpuGoal ? "met" : "MISSED");
      const std::string place = v ? "tmpfs" : "disk";
      char value[32], goal[32];
      std::snprintf(value, sizeof value, "%.3f", t);
      std::snprintf(goal, sizeof goal, "<= %.2f", kTimeGoal);
      recbench::print_result("block cycle on " + place + ", time", value, goal, t <= kTimeGoal);
      std::snprintf(value, sizeof value, "%.3f", c);
      std::snprintf(goal, sizeof goal, "<= %.2f", kCpuGoal);
      recbench::print_result("block cycle on " + place + ", other threads' CPU", value, goal, c <= kCpuGoal);
      for (const char *function : {"BM_LayerBlockCycle", "BM_BareBlockCycle"}) {
        std::vector<std::pair<double, std::string>> busiest;
        for (const auto &[thread, us] : last_by_thread[std::string(function) + "/" + std::to_string(v)])
          busiest.emplace_back(us, thread);
        std::sort(busiest.rbegin(), busiest.rend());
        std::printf("  %s, last round, CPU per cycle by thread:", function);
        for (size_t i = 0; i < busiest.size() && i < 6; i++)
          if (busiest[i].first >= 0.05) std::printf(" %s %.1f us;", busiest[i].second.c_str(), busiest[i].first);
        std::printf("\n");
      }
    }
  }

 private:
  std::map<std::string, std::vector<double>> times_;
  std::map<std::string, std::vector<double>> cpu_;
};

bool start_volume(Volume &volume) {
  GTimeVal start;
  g_get_current_time(&start);
  start.tv_sec -= 30 * 24 * 3600;
  start.tv_sec -= start.tv_sec % 3600;
  start.tv_usec = 0;
  volume.entry = rec_indexer_new_recording(nullptr, volume.storage_id, &start);
  if (volume.entry == nullptr) return false;
  // A recording as a recorder makes it: source, trigger (CreateRecording
  // and StartedRecording go out), video stream.
  rec_indexer_add_source(volume.entry, "bench-camera");
  rec_indexer_add_trigger_data(volume.entry, "Bench", "continuous", "Continuous");
  rec_indexer_add_video_stream_properties(volume.entry, "H.264", 1920, 1080, 30000, 1001);
  volume.next_start = start;
  volume.bare_next = start;
  return true;
}

bool start(Setup &s) {
  for (Volume &volume : s.volumes)
    if (!start_volume(volume)) return false;
  g_autoptr(GError) error = nullptr;
  s.bare = g_dbus_connection_new_for_address_sync(
      rectest::private_bus_address().c_str(),
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION |
                                        G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT),
      nullptr, nullptr, &error);
  if (s.bare == nullptr) return false;
  s.markers.start();
  return s.markers.sync();
}

void stop(Setup &s) {
  for (Volume &volume : s.volumes) {
    if (volume.entry == nullptr) continue;
    rec_indexer_set_recording_stop_time(volume.entry, &volume.next_start);
    g_object_unref(volume.entry);
  }
  s.markers.stop();
  if (s.bare != nullptr) {
    g_dbus_connection_close_sync(s.bare, nullptr, nullptr);
    g_object_unref(s.bare);
  }
}

}  // namespace

int main(int argc, char **argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  // Interleaved rounds, so that a change of the machine's load falls on both.
  for (int round = 0; round < kRounds; round++) {
    for (int v = 0; v < kVolumes; v++) {
      for (auto [name, fn] : {std::make_pair("BM_LayerBlockCycle", BM_LayerBlockCycle),
                              std::make_pair("BM_BareBlockCycle", BM_BareBlockCycle)}) {
        benchmark::RegisterBenchmark(name, fn)
            ->ArgName("tmpfs")
            ->Arg(v)
            ->UseRealTime()
            ->MinTime(kRoundSeconds)
            ->Unit(benchmark::kMicrosecond);
      }
    }
  }
  if (!rectest::private_bus_start()) return 1;
  int rc = 1;
  {
    rectest::ScratchDir scratch;
    recbench::TmpfsDir tmpfs;
    rectest::LibraryFixture library;
    Setup s;
    setup = &s;
    s.volumes[0].storage_path = scratch.path();
    s.volumes[1].storage_path = tmpfs.path();
    bool ok = library.started() && !tmpfs.path().empty();
    for (int v = 0; v < kVolumes && ok; v++) {
      s.volumes[v].storage_id = kStorages[v];
      ok = library.add_ready_storage(kStorages[v], s.volumes[v].storage_path);
    }
    if (ok && start(s)) {
      Reporter reporter;
      benchmark::RunSpecifiedBenchmarks(&reporter);
      rc = 0;
    } else {
      std::fprintf(stderr, "bench_blockcycle: could not start the library or reach the bus\n");
    }
    stop(s);
    setup = nullptr;
    library.sync();
  }
  benchmark::Shutdown();
  rectest::private_bus_stop();
  return rc;
}
