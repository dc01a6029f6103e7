// recindexer-storaged stopped (SIGTERM: it reports its storages "Exiting"
// first) and killed (SIGKILL: not a word) and started again, several times,
// while recorder threads write recordings and blocks through the library's
// public API on two of its storages.
//
// What must hold: nothing crashes and no call on a running recording fails;
// a stop tells every running recording to stop ("immediate") and the
// recorders go on with new recordings once the new instance has reported
// the storage; after a kill the running recordings go on writing; after
// every restart the new instance counts the library as a user of both
// storages, so that a read/write error report reaches it and an eject and
// the library's clean-up release the storages without error; at the end
// every metafile is a complete document and nothing lies outside the two
// volumes.
#include <gio/gio.h>
#include <glib/gstdio.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "recindexer-volumemanager.h"
#include "recindexer.h"
#include "stsvc.h"
#include "support/child_process.h"
#include "support/log_capture.h"
#include "support/scratch_dir.h"
#include "support/storaged_calls.h"
#include "support/status_collector.h"
#include "support/wait.h"

namespace {

using namespace std::chrono_literals;

constexpr const char *kBusName = "com.quor.Storage";
constexpr int kRecorders = 4;  // two on each storage
constexpr int kBlocksPerPhase = 8;
constexpr glong kBase = 1700000000;

enum class Restart { kStop, kKill };
// Every order of the two; the last a kill, after which the library's
// set-ups stand on the renewal alone.
constexpr Restart kRounds[] = {Restart::kStop, Restart::kKill, Restart::kKill,
                               Restart::kStop, Restart::kStop, Restart::kKill};

GVariant *call_bus(const char *dest, const char *path, const char *iface, const char *method, GVariant *args,
                   const GVariantType *reply_type) {
  g_autoptr(GDBusConnection) bus = g_bus_get_sync(G_BUS_TYPE_SYSTEM, nullptr, nullptr);
  if (!bus) return nullptr;
  return g_dbus_connection_call_sync(bus, dest, path, iface, method, args, reply_type, G_DBUS_CALL_FLAGS_NONE, -1,
                                     nullptr, nullptr);
}

bool service_name_owned() {
  g_autoptr(GVariant) reply = call_bus("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                       "NameHasOwner", g_variant_new("(s)", kBusName), G_VARIANT_TYPE("(b)"));
  gboolean owned = FALSE;
  if (reply) g_variant_get(reply, "(b)", &owned);
  return owned;
}

// How many users the running service counts on the storage.
guint32 users_of(const std::string &id) { return rectest::storaged_users_of(nullptr, id); }

bool call_service(const char *method, const std::string &id) {
  g_autoptr(GVariant) reply = call_bus(kBusName, "/com/quor/Storage", "com.quor.Storage1", method,
                                       g_variant_new("(s)", id.c_str()), nullptr);
  return reply != nullptr;
}

std::string mount_path(const std::string &id) {
  g_autofree gchar *p = rec_indexer_get_mount_path(id.c_str());
  return p ? p : "";
}

bool usable(const std::string &id) {
  VolumeManager *manager = volume_manager();
  return manager && volume_manager_is_useable(manager, id.c_str()) && rec_indexer_is_writable(id.c_str());
}

bool inside(const std::string &path, const std::string &dir) {
  return path.compare(0, dir.size() + 1, dir + "/") == 0 && path.find("/../") == std::string::npos;
}

// One recorder's state, as the test driver sees it.
struct RecorderState {
  std::string storage;
  std::string volume;       // the storage's directory
  std::string current;      // the recording being opened or written; empty when none
  bool running = false;     // current has its stop handler
  bool stop_requested = false;
  int phase_done = 0;
};

// What the recorders and the driver share; everything guarded by notifier.
struct Board {
  rectest::Notifier notifier;
  int phase = 0;
  bool done = false;
  bool window = false;  // a restart is under way: not every storage is back
  std::vector<RecorderState> recorders;
  std::map<std::string, std::string> stops;  // recording -> first reason
  std::set<std::string> running_at_stop;     // recordings running when a stop began
  std::vector<std::string> faults;
  std::vector<std::string> refused;          // recordings refused a call during a restart
  std::vector<std::string> files;            // every metafile and media file written
};

struct StopTarget {
  Board *board;
  size_t recorder;
  std::string recording;
};

void on_stop(RecordingEntry *, const gchar *reason, gpointer data) noexcept {
  auto *target = static_cast<StopTarget *>(data);
  Board &b = *target->board;
  b.notifier.update([&] {
    b.stops.emplace(target->recording, reason ? reason : "");
    RecorderState &r = b.recorders[target->recorder];
    if (r.current == target->recording) r.stop_requested = true;
  });
}

// Writes blocks on one storage, kBlocksPerPhase in each phase the driver
// starts, on one recording until the library asks it to stop.
class Recorder {
 public:
  Recorder(Board &board, size_t index) : b_(board), index_(index) {
    b_.notifier.update([&] {
      storage_ = b_.recorders[index_].storage;
      volume_ = b_.recorders[index_].volume;
    });
  }

  void run() {
    int my_phase = 0;
    for (;;) {
      const bool woke = b_.notifier.wait_until(
          [&] { return b_.done || b_.phase > my_phase || b_.recorders[index_].stop_requested; }, 60s);
      if (!woke) {
        fault("no new phase for 60 s");
        break;
      }
      int phase = 0;
      bool done = false;
      b_.notifier.update([&] {
        phase = b_.phase;
        done = b_.done;
      });
      if (stop_requested()) {
        close();
        continue;
      }
      if (done) break;
      int written = 0, refusals = 0;
      while (written < kBlocksPerPhase) {
        if (stop_requested()) {
          close();
          continue;
        }
        if (!entry_) {
          if (open()) continue;
          // Leaving or not back yet: new recordings wait until it is.
          if (!rectest::wait_for([&] { return usable(storage_); }, 20s) || ++refusals > 100) {
            fault("no new recording on " + storage_);
            break;
          }
          continue;
        }
        if (write_block()) ++written;
      }
      b_.notifier.update([&] { b_.recorders[index_].phase_done = phase; });
      my_phase = phase;
    }
    if (entry_) close();
  }

 private:
  bool stop_requested() {
    bool stop = false;
    b_.notifier.update([&] { stop = b_.recorders[index_].stop_requested; });
    return stop;
  }

  void fault(const std::string &what) {
    b_.notifier.update([&] { b_.faults.push_back("recorder " + std::to_string(index_) + ": " + what); });
  }

  // A call on the open recording failed: a fault, unless a restart is under
  // way and the recording was not running when it began (its stop handler
  // came after the storage left: the storage was released under it).
  void refused(const std::string &what) {
    b_.notifier.update([&] {
      if (b_.window && b_.running_at_stop.count(id_) == 0)
        b_.refused.push_back(id_ + ": " + what);
      else
        b_.faults.push_back("recorder " + std::to_string(index_) + ": " + what + " failed on " + id_);
    });
    failed_ = true;
  }

  void add_file(const std::string &path) {
    if (!inside(path, volume_)) fault(path + " is outside " + volume_);
    b_.notifier.update([&] { b_.files.push_back(path); });
  }

  bool open() {
    id_ = "rs" + std::to_string(index_) + "-" + std::to_string(made_);
    start_ = {kBase + static_cast<glong>(index_) * 10000000L + made_ * 100000L, 0};
    ++made_;
    RecordingEntry *entry = rec_indexer_new_recording(id_.c_str(), storage_.c_str(), &start_);
    if (!entry) return false;
    entry_ = entry;
    blocks_ = 0;
    failed_ = false;
    b_.notifier.update([&] {
      b_.recorders[index_].current = id_;
      b_.recorders[index_].stop_requested = false;
    });
    handler_ = rec_indexer_add_recording_entry_stop_recording_callback(
        entry_, on_stop, new StopTarget{&b_, index_, id_}, [](gpointer p) { delete static_cast<StopTarget *>(p); });
    if (handler_ == 0) fault("no stop handler on " + id_);
    b_.notifier.update([&] { b_.recorders[index_].running = true; });
    rec_indexer_add_source(entry_, "restart-source");
    if (!rec_indexer_add_trigger_data(entry_, "motion", "io1", "edge")) refused("add_trigger_data");
    if (!rec_indexer_add_video_stream_properties(entry_, "h264", 1920, 1080, 30000, 1001))
      refused("add_video_stream_properties");
    g_autofree gchar *metafile = rec_indexer_get_recording_metafile_filename(entry_);
    if (metafile)
      add_file(metafile);
    else
      refused("get_recording_metafile_filename");
    if (failed_) close();
    return true;
  }

  bool write_block() {
    GTimeVal start = {start_.tv_sec + blocks_ * 60L, 0}, stop = {start.tv_sec + 60, 0};
    g_autofree gchar *block = rec_indexer_get_new_recording_block(entry_, &start);
    g_autofree gchar *base = block ? rec_indexer_get_recording_block_filename(entry_, block) : nullptr;
    if (!base) {
      refused(block ? "get_recording_block_filename" : "get_new_recording_block");
      close();
      return false;
    }
    const std::string media = std::string(base) + ".mkv";
    if (!g_file_set_contents(media.c_str(), "media", -1, nullptr)) fault("cannot write " + media);
    if (!rec_indexer_set_recording_block_stop_time(entry_, block, &stop)) refused("set_recording_block_stop_time");
    add_file(std::string(base) + ".xml");
    add_file(media);
    ++blocks_;
    if (failed_) {
      close();
      return false;
    }
    return true;
  }

  void close() {
    if (entry_) {
      GTimeVal stop = {start_.tv_sec + blocks_ * 60L + 1, 0};
      if (!rec_indexer_set_recording_stop_time(entry_, &stop) && !failed_) refused("set_recording_stop_time");
      if (handler_) rec_indexer_remove_recording_entry_stop_recording_callback(entry_, handler_);
      g_object_unref(entry_);
    }
    entry_ = nullptr;
    handler_ = 0;
    b_.notifier.update([&] {
      RecorderState &r = b_.recorders[index_];
      r.current.clear();
      r.running = false;
      r.stop_requested = false;
    });
  }

  Board &b_;
  const size_t index_;
  std::string storage_, volume_;
  RecordingEntry *entry_ = nullptr;
  gulong handler_ = 0;
  std::string id_;
  GTimeVal start_{};
  int blocks_ = 0;
  int made_ = 0;
  bool failed_ = false;
};

// The recorder threads; joined when it goes, whatever the test did.
class Recorders {
 public:
  explicit Recorders(Board &board) : b_(board) {
    for (size_t i = 0; i < b_.recorders.size(); ++i)
      threads_.emplace_back([this, i] { Recorder(b_, i).run(); });
  }
  ~Recorders() { join(); }
  void join() {
    b_.notifier.update([&] { b_.done = true; });
    for (std::thread &t : threads_)
      if (t.joinable()) t.join();
  }

 private:
  Board &b_;
  std::vector<std::thread> threads_;
};

// Starts the next phase and waits until every recorder has written its blocks.
bool run_phase(Board &b) {
  int phase = 0;
  b.notifier.update([&] { phase = ++b.phase; });
  return b.notifier.wait_until(
      [&] {
        for (const RecorderState &r : b.recorders)
          if (r.phase_done < phase) return false;
        return true;
      },
      60s);
}

// The recordings running now.
std::set<std::string> running(Board &b) {
  std::set<std::string> out;
  b.notifier.update([&] {
    for (const RecorderState &r : b.recorders)
      if (r.running) out.insert(r.current);
  });
  return out;
}

// Whether the file parses as XML; the parser's message in *error otherwise.
bool parses(const std::string &file, std::string *error) {
  g_autofree gchar *content = nullptr;
  gsize length = 0;
  if (!g_file_get_contents(file.c_str(), &content, &length, nullptr)) {
    *error = "unreadable";
    return false;
  }
  GMarkupParser parser{};
  GMarkupParseContext *context = g_markup_parse_context_new(&parser, G_MARKUP_PREFIX_ERROR_POSITION, nullptr, nullptr);
  GError *e = nullptr;
  const bool ok = g_markup_parse_context_parse(context, content, static_cast<gssize>(length), &e) &&
                  g_markup_parse_context_end_parse(context, &e);
  if (!ok) *error = e ? e->message : "?";
  g_clear_error(&e);
  g_markup_parse_context_free(context);
  return ok;
}

class StoragedRestartTest : public ::testing::Test {
 protected:
  void SetUp() override {
    g_autoptr(GError) error = nullptr;
    ASSERT_TRUE(rec_indexer_init("test_storagedrestart", &error)) << (error ? error->message : "");
    // Held, so that the test's own calls share one connection.
    bus_ = g_bus_get_sync(G_BUS_TYPE_SYSTEM, nullptr, nullptr);
    ASSERT_NE(bus_, nullptr);
    for (int i = 0; i < 2; ++i) {
      dirs_[i] = root_.file(ids_[i]);
      ASSERT_EQ(g_mkdir(dirs_[i].c_str(), 0755), 0);
    }
  }
  void TearDown() override {
    // A test that ends with its instance stopped leaves set-ups that the
    // library may not have seen end yet: their releases at clean-up find no
    // service, and say so. Nothing else may be warned of here.
    rectest::LogCapture capture;
    service_.stop();
    rec_indexer_cleanup();
    g_clear_object(&bus_);
    for (const rectest::LogRecord &r : capture.records()) {
      if (r.level != G_LOG_LEVEL_WARNING && r.level != G_LOG_LEVEL_CRITICAL) continue;
      EXPECT_EQ(r.message.find("Could not synchronously release storage"), 0u) << r.message;
    }
  }

  // Starts an instance once the last one has left the bus, and waits until
  // it has reported both storages available and the library has them set
  // up with it, usable and writable. Only read/write error reports make it
  // look at the directories again.
  void start_service() {
    ASSERT_TRUE(rectest::wait_for([] { return !service_name_owned(); }));
    size_t before[2];
    for (int i = 0; i < 2; ++i) before[i] = collector_.of(ids_[i]).size();
    ASSERT_TRUE(service_.start({RECTEST_STORAGED, "--volume=" + ids_[0] + "=" + dirs_[0],
                                "--volume=" + ids_[1] + "=" + dirs_[1], "--interval=3600", "--announce=0",
                                "--min-free=0"}));
    for (int i = 0; i < 2; ++i) {
      ASSERT_TRUE(collector_.wait_match(ids_[i], {{"DiskAvailable", "Yes"}}, before[i])) << ids_[i];
      EXPECT_TRUE(rectest::wait_for([&] { return mount_path(ids_[i]) == dirs_[i] && usable(ids_[i]); }))
          << ids_[i];
    }
    // The new instance knows the library as a user of both.
    EXPECT_TRUE(rectest::wait_for([&] { return users_of(ids_[0]) == 1 && users_of(ids_[1]) == 1; }))
        << "users: " << users_of(ids_[0]) << ", " << users_of(ids_[1]);
  }

  GDBusConnection *bus_ = nullptr;
  rectest::ScratchDir root_;
  const std::string ids_[2] = {"diskA", "diskB"};
  std::string dirs_[2];
  rectest::StatusCollector collector_;
  rectest::ChildProcess service_;
};

TEST_F(StoragedRestartTest, RecordingsGoOnThroughStopsAndKillsOfTheService) {
  ASSERT_NO_FATAL_FAILURE(start_service());
  Board board;
  for (int i = 0; i < kRecorders; ++i) {
    RecorderState r;
    r.storage = ids_[i % 2];
    r.volume = dirs_[i % 2];
    board.recorders.push_back(r);
  }
  Recorders recorders(board);
  // Every recorder has a recording running.
  ASSERT_TRUE(run_phase(board));

  int round = 0;
  for (Restart kind : kRounds) {
    SCOPED_TRACE("round " + std::to_string(round++) + (kind == Restart::kStop ? ": SIGTERM" : ": SIGKILL"));
    // The recorders write while the service goes and comes back.
    int phase = 0;
    board.notifier.update([&] {
      board.window = true;
      phase = ++board.phase;
    });
    const std::set<std::string> before = running(board);
    ASSERT_EQ(before.size(), static_cast<size_t>(kRecorders));
    if (kind == Restart::kStop) {
      board.notifier.update([&] { board.running_at_stop.insert(before.begin(), before.end()); });
      size_t seen[2];
      for (int i = 0; i < 2; ++i) seen[i] = collector_.of(ids_[i]).size();
      EXPECT_EQ(service_.stop(), 0);
      for (int i = 0; i < 2; ++i)
        ASSERT_TRUE(collector_.wait_match(ids_[i], {{"DiskAvailable", "Exiting"}}, seen[i])) << ids_[i];
      // Every running recording is told to stop.
      EXPECT_TRUE(board.notifier.wait_until([&] {
        for (const std::string &id : before) {
          auto it = board.stops.find(id);
          if (it == board.stops.end() || it->second != "immediate") return false;
        }
        return true;
      }));
    } else {
      ASSERT_EQ(kill(service_.pid(), SIGKILL), 0);
      EXPECT_EQ(service_.stop(), -1);
    }
    ASSERT_NO_FATAL_FAILURE(start_service());
    board.notifier.update([&] { board.window = false; });
    ASSERT_TRUE(board.notifier.wait_until([&] {
      for (const RecorderState &r : board.recorders)
        if (r.phase_done < phase) return false;
      return true;
    }, 60s));
    // And write on after the new instance has reported the storages.
    ASSERT_TRUE(run_phase(board));
    const std::set<std::string> after = running(board);
    EXPECT_EQ(after.size(), static_cast<size_t>(kRecorders));
    board.notifier.update([&] {
      for (const std::string &id : before) {
        if (kind == Restart::kKill) {
          EXPECT_EQ(board.stops.count(id), 0u) << id << " was told to stop";
          EXPECT_EQ(after.count(id), 1u) << id << " did not go on";
        } else {
          EXPECT_EQ(after.count(id), 0u) << id << " did not stop";
        }
      }
      EXPECT_TRUE(board.faults.empty()) << board.faults.front();
    });
  }
  recorders.join();
  board.notifier.update([&] {
    for (const std::string &f : board.faults) ADD_FAILURE() << f;
    for (const std::string &r : board.refused) std::printf("refused during a restart: %s\n", r.c_str());
  });

  // A read/write error report reaches the last instance.
  ASSERT_EQ(g_chmod(dirs_[1].c_str(), 0555), 0);
  size_t seen = collector_.of(ids_[1]).size();
  EXPECT_TRUE(stsvc_notify_read_write_error(ids_[1].c_str()));
  EXPECT_TRUE(collector_.wait_match(ids_[1], {{"DiskReadOnly", "Yes"}}, seen));
  EXPECT_TRUE(rectest::wait_for([&] { return !rec_indexer_is_writable(ids_[1].c_str()); }));
  ASSERT_EQ(g_chmod(dirs_[1].c_str(), 0755), 0);
  seen = collector_.of(ids_[1]).size();
  EXPECT_TRUE(stsvc_notify_read_write_error(ids_[1].c_str()));
  EXPECT_TRUE(collector_.wait_match(ids_[1], {{"DiskReadOnly", "No"}}, seen));
  EXPECT_TRUE(rectest::wait_for([&] { return rec_indexer_is_writable(ids_[1].c_str()) != FALSE; }));

  // An eject waits for the library's release, which succeeds; so does the
  // release of the other storage at clean-up.
  {
    rectest::LogCapture capture;
    EXPECT_EQ(users_of(ids_[0]), 1u);
    seen = collector_.of(ids_[0]).size();
    EXPECT_TRUE(call_service("Eject", ids_[0]));
    EXPECT_TRUE(collector_.wait_match(ids_[0], {{"DiskAvailable", "No"}, {"DiskRemoved", "No"}}, seen));
    EXPECT_TRUE(rectest::wait_for([&] { return mount_path(ids_[0]).empty(); }));
    EXPECT_EQ(users_of(ids_[0]), 0u);
    EXPECT_EQ(users_of(ids_[1]), 1u);
    EXPECT_TRUE(rec_indexer_cleanup());
    EXPECT_EQ(users_of(ids_[1]), 0u);
    EXPECT_EQ(capture.count_containing(G_LOG_LEVEL_INFO, "Could not release storage"), 0u) << capture.dump();
    EXPECT_EQ(capture.count_containing(G_LOG_LEVEL_WARNING, "Could not synchronously release"), 0u)
        << capture.dump();
  }

  // Every file the recorders and the library wrote is there, every
  // metafile whole, no temporary file left, nothing outside the volumes.
  const std::vector<std::string> all = rectest::list_files(root_.path());
  std::set<std::string> present;
  size_t metafiles = 0;
  for (const std::string &relative : all) {
    const std::string path = root_.file(relative);
    present.insert(path);
    EXPECT_TRUE(inside(path, dirs_[0]) || inside(path, dirs_[1])) << relative << " is outside the volumes";
    EXPECT_FALSE(g_str_has_suffix(relative.c_str(), ".temp")) << relative;
    if (g_str_has_suffix(relative.c_str(), ".xml")) {
      ++metafiles;
      std::string error;
      EXPECT_TRUE(parses(path, &error)) << relative << ": " << error;
    }
  }
  board.notifier.update([&] {
    for (const std::string &f : board.files) EXPECT_EQ(present.count(f), 1u) << f << " is missing";
  });
  EXPECT_GT(metafiles, 0u);
}

// A client joining the bus makes the service republish a moment later; a
// stop within that moment publishes nothing once its producer is gone.
TEST_F(StoragedRestartTest, StopsCleanlyRightAfterNewClientsJoinedTheBus) {
  g_autofree gchar *address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SYSTEM, nullptr, nullptr);
  ASSERT_NE(address, nullptr);
  for (int attempt = 0; attempt < 3; ++attempt) {
    SCOPED_TRACE("attempt " + std::to_string(attempt));
    ASSERT_NO_FATAL_FAILURE(start_service());
    // New clients all through the second before the stop.
    const gint64 end = g_get_monotonic_time() + 1200 * G_TIME_SPAN_MILLISECOND;
    while (g_get_monotonic_time() < end) {
      g_autoptr(GDBusConnection) client = g_dbus_connection_new_for_address_sync(
          address,
          static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                            G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
          nullptr, nullptr, nullptr);
      ASSERT_NE(client, nullptr);
      g_dbus_connection_close_sync(client, nullptr, nullptr);
    }
    EXPECT_EQ(service_.stop(), 0);
  }
}

}  // namespace
