// A recording group on the indexer service at scale, each figure beside its
// floor in the same run, at every size of scale_sizes() (10 000 blocks
// unless RECBENCH_SCALE_SIZES asks for more):
// - group page: the 20 blocks after a time in the middle of the live group
//   (one member still running, its last block open);
// - group step: a player stepping through the group one block at a time;
// - relative <-> UTC: both conversions of a live group.
// Meanwhile the running member records on: every 100 ms one of the storages
// gets its open block closed and the next one opened, as a live camera's
// commits come. The floor of each is the bare round trip of the same reply from a
// scripted service on the same bus. Goals: at most 2 x the floor, and the
// same ratio at every size (largest over smallest at most 1.3).
#include <benchmark/benchmark.h>
#include <gio/gio.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <map>
#include <memory>
#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common.h"
#include "floor_reporter.h"
#include "introspection.h"
#include "scale_daemon.h"
#include "support/bus_service_host.h"
#include "support/indexerd_daemon.h"
#include "support/private_bus.h"
#include "support/scratch_dir.h"

namespace {

constexpr const char *kIndexer = "com.quor.Indexer";
constexpr const char *kFloorName = "com.quor.IndexerFloor";
constexpr const char *kObjectPath = "/com/quor/Indexer/Db";
constexpr const char *kInterface = "com.quor.Indexer.Db";
constexpr guint kPageBlocks = 20;

std::string iso(gint64 us) { return indexerd::to_iso(us); }

// The floor: any method answered at once with the reply set for it.
class FloorService {
 public:
  bool start() {
    static const GDBusInterfaceVTable vtable = {&FloorService::on_call, nullptr, nullptr, {nullptr}};
    return host_.start(kFloorName, kObjectPath, kIntrospectionXml, &vtable, this);
  }
  void stop() { host_.stop(); }
  void set_reply(const std::string &method, rectest::VariantPtr reply) {
    std::lock_guard<std::mutex> lock(mutex_);
    replies_[method] = std::move(reply);
  }

 private:
  static void on_call(GDBusConnection *, const gchar *, const gchar *, const gchar *, const gchar *method, GVariant *,
                      GDBusMethodInvocation *invocation, gpointer self) noexcept {
    auto *floor = static_cast<FloorService *>(self);
    rectest::VariantPtr reply;
    {
      std::lock_guard<std::mutex> lock(floor->mutex_);
      auto it = floor->replies_.find(method);
      if (it != floor->replies_.end()) reply = it->second;
    }
    if (reply) g_dbus_method_invocation_return_value(invocation, reply.get());
    else g_dbus_method_invocation_return_dbus_error(invocation, "com.quor.Indexer.Db.Error.Failed", "no reply");
  }

  rectest::BusServiceHost host_{"floor"};
  std::mutex mutex_;  // guards replies_
  std::map<std::string, rectest::VariantPtr> replies_;
};

// The running members' blocks, one storage after the other: the open block
// closes after its minute and the next one opens.
class LiveFeed {
 public:
  void start(const std::map<gint64, recbench::ScaleStorage> &storages) {
    thread_ = std::thread([this, storages] { run(storages); });
  }
  void stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }

 private:
  using Pairs = std::vector<std::pair<std::string, const char *>>;
  void run(std::map<gint64, recbench::ScaleStorage> storages) {
    rectest::EventSender sender;
    std::map<gint64, gint64> next;  // size -> the open block's number
    for (const auto &[n, s] : storages) next[n] = s.recordings[7].blocks - 1;
    while (!stop_) {
      for (auto &[n, s] : storages) {
        if (stop_) break;
        const recbench::ScaleRecording &r = s.recordings[7];
        gint64 &i = next[n];
        const std::string id = recbench::scale_block_id(s, r, i);
        const std::string stop = iso(recbench::scale_block_start(s, r, i) + s.block_us);
        sender.send(Pairs{{"Category", "Recording"}, {"EventName", "FinishedRecordingBlock"},
                          {"DiskID", s.storage_id.c_str()}, {"RecordingId", r.id.c_str()},
                          {"RecordingBlockId", id.c_str()}, {"StopTime", stop.c_str()}, {"FileSize", "316"}});
        ++i;
        const std::string next_id = recbench::scale_block_id(s, r, i), path = recbench::scale_block_path(s, r, i);
        const std::string start = iso(recbench::scale_block_start(s, r, i));
        sender.send(Pairs{{"Category", "Recording"}, {"EventName", "NewRecordingBlock"},
                          {"RecordingId", r.id.c_str()}, {"RecordingBlockId", next_id.c_str()},
                          {"DiskID", s.storage_id.c_str()}, {"StartTime", start.c_str()},
                          {"RecordingBlockPath", path.c_str()}});
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
      }
    }
  }

  std::thread thread_;
  std::atomic<bool> stop_{false};
};

std::unique_ptr<rectest::IndexerdDaemon> daemon_;
LiveFeed feed;
std::unique_ptr<FloorService> floor_;
GDBusConnection *bus = nullptr;
std::map<gint64, recbench::ScaleStorage> storages;  // by size

// Reads every text and number of a reply, as a client would.
void touch(GVariant *v) {
  if (g_variant_is_container(v)) {
    GVariantIter it;
    g_variant_iter_init(&it, v);
    while (GVariant *child = g_variant_iter_next_value(&it)) {
      touch(child);
      g_variant_unref(child);
    }
  } else if (g_variant_is_of_type(v, G_VARIANT_TYPE_STRING)) {
    benchmark::DoNotOptimize(g_variant_get_string(v, nullptr));
  } else {
    benchmark::DoNotOptimize(v);
  }
}

rectest::VariantPtr call(const char *name, const char *method, GVariant *args) {
  GVariant *reply = g_dbus_connection_call_sync(bus, name, kObjectPath, kInterface, method, args, nullptr,
                                                G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
  return reply ? rectest::VariantPtr(reply, g_variant_unref) : nullptr;
}

// The live group of a size and its first member.
const recbench::ScaleRecording &live_member(gint64 n) { return storages.at(n).recordings[6]; }
std::string live_group(gint64 n) { return live_member(n).group; }
// A time in the middle of the group's first member.
gint64 mid_time(gint64 n) {
  const recbench::ScaleRecording &r = live_member(n);
  return r.start_us + r.blocks / 2 * storages.at(n).block_us + 1;
}

// One call per iteration to the daemon (layer) or the floor service with
// the daemon's reply to the same arguments; the arguments of iteration i
// come from args(i).
void run_calls(benchmark::State &state, bool layer, const char *method, const std::function<GVariant *(gint64)> &args) {
  if (!layer) {
    rectest::VariantPtr reply = call(kIndexer, method, args(0));
    if (!reply) return state.SkipWithError("the daemon did not answer");
    floor_->set_reply(method, reply);
  }
  gint64 i = 0;
  for (auto _ : state) {
    rectest::VariantPtr reply = call(layer ? kIndexer : kFloorName, method, args(layer ? i++ : 0));
    if (!reply) return state.SkipWithError("call failed");
    touch(reply.get());
  }
}

void group_page(benchmark::State &state, gint64 n, bool layer) {
  const std::string group = live_group(n), t = iso(mid_time(n));
  run_calls(state, layer, "GetRecordingGroupBlocksInformationAfterTime",
            [&](gint64) { return g_variant_new("(sssu)", group.c_str(), "", t.c_str(), kPageBlocks); });
}

// A player's steps: each asks for the block after the last one's stop.
void group_step(benchmark::State &state, gint64 n, bool layer) {
  const std::string group = live_group(n);
  const gint64 first = mid_time(n);
  const char *method = "GetRecordingGroupBlocksInformationAfterTime";
  if (!layer) {
    rectest::VariantPtr reply = call(kIndexer, method, g_variant_new("(sssu)", group.c_str(), "", iso(first).c_str(), 1u));
    if (!reply) return state.SkipWithError("the daemon did not answer");
    floor_->set_reply(method, reply);
  }
  gint64 t = first;
  for (auto _ : state) {
    const std::string at = iso(t);
    rectest::VariantPtr reply =
        call(layer ? kIndexer : kFloorName, method, g_variant_new("(sssu)", group.c_str(), "", at.c_str(), 1u));
    if (!reply) return state.SkipWithError("call failed");
    touch(reply.get());
    g_autoptr(GVariant) rows = g_variant_get_child_value(reply.get(), 0);
    gint64 next = first;
    if (g_variant_n_children(rows) == 1) {
      const gchar *stop = nullptr;
      g_variant_get_child(rows, 0, "(&s&s&s&s&s&s&s&s&s)", nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, &stop,
                          nullptr, nullptr);
      if (!indexerd::parse_iso(stop, &next)) next = first;
    }
    if (layer) t = next;
  }
}

void to_utc(benchmark::State &state, gint64 n, bool layer) {
  const std::string group = live_group(n);
  const gint64 span_s = live_member(n).blocks * storages.at(n).block_us / G_USEC_PER_SEC;
  run_calls(state, layer, "GetRecordingGroupUTCFromRelativeTime", [&](gint64 i) {
    const gint64 s = (i * 997) % std::max<gint64>(span_s, 1);
    return g_variant_new("(ssxixi)", group.c_str(), "", s, 250000, s + 60, 0);
  });
}

void to_relative(benchmark::State &state, gint64 n, bool layer) {
  const std::string group = live_group(n);
  const recbench::ScaleRecording &r = live_member(n);
  const gint64 span = r.blocks * storages.at(n).block_us;
  run_calls(state, layer, "GetRecordingGroupRelativeTimeFromUTC", [&](gint64 i) {
    const gint64 t = r.start_us + (i * 997 * G_USEC_PER_SEC) % std::max<gint64>(span, 1);
    return g_variant_new("(ssss)", group.c_str(), "", iso(t).c_str(), iso(t + 60 * G_USEC_PER_SEC).c_str());
  });
}

struct Path {
  const char *name;  // BM_Service<name> and BM_Floor<name>
  const char *label;
  void (*fn)(benchmark::State &, gint64, bool);
};

constexpr Path kPaths[] = {
    {"GroupPage", "group page", &group_page},
    {"GroupStep", "group step", &group_step},
    {"GroupToUtc", "relative to UTC of a live group", &to_utc},
    {"GroupToRelative", "UTC to relative of a live group", &to_relative},
};

// Fills every size, starts the daemon on all of them and the floor.
bool set_up(rectest::ScratchDir &dir) {
  daemon_ = std::make_unique<rectest::IndexerdDaemon>();
  if (!recbench::start_on_scale_sizes(dir, false, &storages, daemon_.get())) return false;
  for (const auto &[n, s] : storages) {
    const std::string group = live_group(n);
    if (!rectest::wait_for([&] { return call(kIndexer, "GetRecordingGroupInformation",
                                             g_variant_new("(ss)", group.c_str(), "")) != nullptr; },
                           std::chrono::seconds(300)))
      return false;
  }
  floor_ = std::make_unique<FloorService>();
  return floor_->start();
}

}  // namespace

int main(int argc, char **argv) {
  benchmark::Initialize(&argc, argv);
  if (!rectest::private_bus_start()) return 1;
  int rc = 0;
  {
    rectest::ScratchDir dir;
    bus = g_bus_get_sync(G_BUS_TYPE_SYSTEM, nullptr, nullptr);
    if (!bus || !set_up(dir)) {
      std::fprintf(stderr, "set-up failed\n");
      rc = 1;
    } else {
      recbench::FloorRatioReporter reporter;
      for (const Path &p : kPaths) {
        for (const auto &[n, s] : storages) {
          const std::string size = "/" + std::to_string(n);
          const gint64 blocks = n;
          auto fn = p.fn;
          benchmark::RegisterBenchmark((std::string("BM_Service") + p.name + size).c_str(),
                                       [fn, blocks](benchmark::State &st) { fn(st, blocks, true); })
              ->UseRealTime()->Unit(benchmark::kMicrosecond);
          benchmark::RegisterBenchmark((std::string("BM_Floor") + p.name + size).c_str(),
                                       [fn, blocks](benchmark::State &st) { fn(st, blocks, false); })
              ->UseRealTime()->Unit(benchmark::kMicrosecond);
        }
        reporter.add_ratio(p.label, std::string("BM_Service") + p.name, std::string("BM_Floor") + p.name, 2.0);
      }
      feed.start(storages);
      benchmark::RunSpecifiedBenchmarks(&reporter);
      feed.stop();
      // The same ratio at every size: the largest over the smallest.
      for (const Path &p : kPaths) {
        std::vector<double> ratios;
        for (const auto &[n, s] : storages) {
          const std::string size = "/" + std::to_string(n) + "/real_time";
          const double r = reporter.ratio(std::string("BM_Service") + p.name + size, std::string("BM_Floor") + p.name + size);
          if (r > 0) ratios.push_back(r);
        }
        if (ratios.size() < 2) continue;
        const double spread = *std::max_element(ratios.begin(), ratios.end()) /
                              *std::min_element(ratios.begin(), ratios.end());
        recbench::print_result(std::string(p.label) + ": largest over smallest ratio of the sizes",
                               recbench::format(spread), "<= 1.30", spread <= 1.3);
      }
    }
    if (floor_) floor_->stop();
    daemon_.reset();
    if (bus) g_object_unref(bus);
  }
  benchmark::Shutdown();
  rectest::private_bus_stop();
  return rc;
}
