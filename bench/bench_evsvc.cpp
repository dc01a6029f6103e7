// Cost of sending one event through the event service client beside its
// floor: building the same signal body from the same texts and handing it to
// g_dbus_connection_emit_signal on a connection of our own. The process also
// holds a consumer with the subscriptions the library makes (storage status,
// indexer status, the three deletion events), as a library process does.
// Both run alone and from four threads: the client's threads each send from
// a producer of their own, the floor's share one connection as the client's
// producers do.
//
// Both benchmarks are paced: every kBatch events they wait (with the timer
// paused) until what they sent has gone out, so neither measures a queue
// growing behind a bus that cannot keep up. Besides the time per event each
// reports other_cpu_us: the CPU that the other threads of the process
// (GDBus's worker, the client's thread) spent per event, taken over the whole
// run including the pauses. The ratios to the floors are printed at the end.
#include <benchmark/benchmark.h>
#include <gio/gio.h>
#include <sys/resource.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "evsvc.h"
#include "cpu_time.h"
#include "floor_reporter.h"
#include "support/private_bus.h"

namespace {

constexpr int kBatch = 256;
constexpr int kMostThreads = 4;

// The keys of a NewRecordingBlock event: (key, namespace, value).
struct Pair {
  const char *key;
  const char *name_space;
  const char *value;
};
const Pair kPayload[] = {
    {"Category", "", "Recording"},
    {"EventName", "", "NewRecordingBlock"},
    {"topic0", "tnsquor", "Recording"},
    {"topic1", "tnsquor", "NewRecordingBlock"},
    {"RecordingId", "", "20240301_100000_ACCC8E123456_0001"},
    {"RecordingBlockId", "", "20240301_10000000_0001"},
    {"StartTime", "", "2024-03-01T10:00:00.000000Z"},
    {"DiskID", "", "SD_DISK"},
    {"RecordingBlockPath", "", "/var/spool/storage/SD_DISK/20240301/10/20240301_100000_ACCC8E123456_0001/"
                               "20240301_10/20240301_10000000_0001.mkv"},
};
constexpr const char kProducerName[] = "LIB_INDEXER";


// CPU of the other threads of the process between construction and stop().
class OtherCpu {
 public:
  OtherCpu() : process_(process_cpu_us()), thread_(thread_cpu_us()) {}
  double stop() const { return (process_cpu_us() - process_) - (thread_cpu_us() - thread_); }

 private:
  double process_;
  double thread_;
};

// Counts the marker events the consumer gets, to wait for them.
struct Markers {
  std::mutex mutex;
  std::condition_variable cond;
  guint64 seen = 0;  // guarded by mutex

  static void callback(EvsvcEvent *event, gpointer data) noexcept {
    auto *self = static_cast<Markers *>(data);
    evsvc_free_event(event);
    {
      std::lock_guard<std::mutex> lock(self->mutex);
      self->seen++;
    }
    self->cond.notify_all();
  }
};

void ignore(EvsvcEvent *event, gpointer) noexcept { evsvc_free_event(event); }

// One sending thread's producer, with a marker of its own.
struct Sender {
  EvsvcProducer *producer = nullptr;
  EvsvcEvent *marker = nullptr;
  Markers markers;
  guint64 markers_sent = 0;  // only touched by the sending thread

  // Sends a marker and waits for it: everything sent before it has gone out.
  bool sync() {
    evsvc_producer_send_async(producer, marker);
    const guint64 want = ++markers_sent;
    std::unique_lock<std::mutex> lock(markers.mutex);
    return markers.cond.wait_for(lock, std::chrono::seconds(30), [&] { return markers.seen >= want; });
  }
};

struct Client {
  EvsvcConsumer *consumer = nullptr;
  EvsvcEvent *event = nullptr;  // the payload
  Sender senders[kMostThreads];

  void subscribe(std::initializer_list<Pair> terms, EvsvcCallback cb, gpointer data) {
    EvsvcExpression *expression = evsvc_expression_new();
    for (const Pair &t : terms) {
      evsvc_expression_add_key_value(expression, t.key, t.value);
      if (t.name_space[0] != '\0') evsvc_expression_set_namespace(expression, t.key, t.name_space);
    }
    evsvc_consumer_subscribe(consumer, expression, cb, data);
    evsvc_expression_free(expression);
  }

  bool start() {
    consumer = evsvc_consumer_new("bench");
    subscribe({{"Category", "", "Storage"}, {"EventName", "", "StorageStatus"}}, ignore, nullptr);
    subscribe({{"topic0", "tnsquor", "Indexer"}, {"topic1", "tnsquor", "Status"}}, ignore, nullptr);
    for (const char *name : {"DeletedRecording", "DeletedRecordingBlock", "DeletedRecordingGroup"})
      subscribe({{"Category", "", "RecordingIndexer"}, {"EventName", "", name}}, ignore, nullptr);
    event = evsvc_event_new();
    for (const Pair &p : kPayload) evsvc_event_set_value_in_namespace(event, p.key, p.name_space, p.value);
    bool ok = true;
    for (int i = 0; i < kMostThreads; i++) {
      Sender &s = senders[i];
      const std::string category = "BenchMarker" + std::to_string(i);
      s.producer = evsvc_producer_new(kProducerName);
      subscribe({{"Category", "", category.c_str()}}, Markers::callback, &s.markers);
      s.marker = evsvc_event_new();
      evsvc_event_set_value_in_namespace(s.marker, "Category", nullptr, category.c_str());
      // The first marker back means the bus is reached and routes to us.
      ok = ok && s.sync();
    }
    return ok;
  }

  void stop() {
    evsvc_consumer_free(consumer);
    for (Sender &s : senders) {
      evsvc_free_event(s.marker);
      evsvc_producer_free(s.producer);
    }
    evsvc_free_event(event);
  }
};

Client *client = nullptr;

// One event sent through the client; with several threads, each sends from
// a producer of its own.
void BM_LayerSend(benchmark::State &state) {
  Sender &sender = client->senders[state.thread_index()];
  OtherCpu cpu;
  int n = 0;
  for (auto _ : state) {
    evsvc_producer_send_async(sender.producer, client->event);
    if (++n % kBatch == 0) {
      state.PauseTiming();
      if (!sender.sync()) state.SkipWithError("the events did not come through");
      state.ResumeTiming();
    }
  }
  sender.sync();
  // With other senders the other threads' CPU would count theirs too.
  if (state.threads() == 1) state.counters["other_cpu_us"] = cpu.stop() / static_cast<double>(state.iterations());
}

GDBusConnection *bare_connection = nullptr;  // shared by the floor's threads, like the client's

// Floor: the same body built from the same texts and emitted on a plain connection.
void BM_BareSend(benchmark::State &state) {
  GDBusConnection *connection = bare_connection;
  constexpr size_t kEntries = G_N_ELEMENTS(kPayload);
  guint64 sequence = 0;
  OtherCpu cpu;
  int n = 0;
  for (auto _ : state) {
    GVariant *entries[kEntries];
    for (size_t i = 0; i < kEntries; i++) {
      GVariant *triple[3] = {g_variant_new_string(kPayload[i].key), g_variant_new_string(kPayload[i].name_space),
                             g_variant_new_string(kPayload[i].value)};
      entries[i] = g_variant_new_tuple(triple, 3);
    }
    GVariant *body[] = {
        g_variant_new_string(kPayload[0].value), g_variant_new_string(kPayload[1].value),
        g_variant_new_string(kPayload[2].value), g_variant_new_string(kPayload[3].value),
        g_variant_new_string(kProducerName),     g_variant_new_uint64(1),
        g_variant_new_uint64(++sequence),        g_variant_new_array(G_VARIANT_TYPE("(sss)"), entries, kEntries),
        g_variant_new_string(""),
    };
    g_dbus_connection_emit_signal(connection, nullptr, EVSVC_OBJECT_PATH, EVSVC_INTERFACE, EVSVC_SIGNAL_EVENT,
                                  g_variant_new_tuple(body, G_N_ELEMENTS(body)), nullptr);
    if (++n % kBatch == 0) {
      state.PauseTiming();
      g_dbus_connection_flush_sync(connection, nullptr, nullptr);
      state.ResumeTiming();
    }
  }
  g_dbus_connection_flush_sync(connection, nullptr, nullptr);
  if (state.threads() == 1) state.counters["other_cpu_us"] = cpu.stop() / static_cast<double>(state.iterations());
}

BENCHMARK(BM_LayerSend)->UseRealTime();
BENCHMARK(BM_BareSend)->UseRealTime();
BENCHMARK(BM_LayerSend)->UseRealTime()->Threads(kMostThreads);
BENCHMARK(BM_BareSend)->UseRealTime()->Threads(kMostThreads);

// The time ratios of the floor reporter, and beside them the ratio of the
// other threads' CPU per event (medians over repetitions when there are any).
class Reporter : public recbench::FloorRatioReporter {
 public:
  void ReportRuns(const std::vector<Run> &runs) override {
    for (const Run &run : runs) {
      if (run.run_type != Run::RT_Iteration || run.error_occurred) continue;
      auto it = run.counters.find("other_cpu_us");
      if (it != run.counters.end() && run.threads == 1)
        cpu_[run.run_name.function_name].push_back(it->second.value);
    }
    recbench::FloorRatioReporter::ReportRuns(runs);
  }

  void Finalize() override {
    recbench::FloorRatioReporter::Finalize();
    auto layer = cpu_.find("BM_LayerSend"), bare = cpu_.find("BM_BareSend");
    if (layer == cpu_.end() || bare == cpu_.end()) return;
    const double l = median(layer->second), b = median(bare->second);
    std::printf("%-45s %.1f us against %.1f us\n", "BM_LayerSend other threads' CPU per event", l, b);
    if (b > 0) std::printf("%-45s %.3f x its floor\n", "BM_LayerSend other threads' CPU", l / b);
  }

 private:
  static double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    const size_t n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
  }
  std::map<std::string, std::vector<double>> cpu_;
};

}  // namespace

int main(int argc, char **argv) {
  benchmark::Initialize(&argc, argv);
  if (!rectest::private_bus_start()) return 1;
  int rc = 0;
  client = new Client();
  g_autoptr(GError) error = nullptr;
  bare_connection = g_dbus_connection_new_for_address_sync(
      rectest::private_bus_address().c_str(),
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION |
                                        G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT),
      nullptr, nullptr, &error);
  if (bare_connection != nullptr && client->start()) {
    Reporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
  } else {
    std::fprintf(stderr, "bench_evsvc: the event bus did not answer\n");
    rc = 1;
  }
  client->stop();
  delete client;
  if (bare_connection != nullptr) {
    g_dbus_connection_close_sync(bare_connection, nullptr, nullptr);
    g_object_unref(bare_connection);
  }
  benchmark::Shutdown();
  rectest::private_bus_stop();
  return rc;
}
