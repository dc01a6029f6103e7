// Lifetimes and stalls of the whole library as a host process meets them:
// storage set-ups that complete across a clean-up, storage questions while
// a slow handler holds the job queue, an event service whose declarations
// never complete, jobs that run outside the thread pool at clean-up, and
// clean-up called from a library callback.
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <dirent.h>

#include "api/frontend.h"
#include "events/eventproducer.h"
#include "jobs/jobqueue.h"
#include "recindexer-jobs.h"
#include "recindexer.h"
#include "storage/volumemanager-private.h"
#include "support/library_fixture.h"
#include "support/log_capture.h"
#include "support/scratch_dir.h"
#include "support/storage_fixture.h"
#include "support/storage_service.h"
#include "support/wait.h"

namespace {

using rectest::LogCapture;
using rectest::ScriptedStorageService;
using rectest::StorageReport;

constexpr GTimeVal kStart = {1700000000, 0};
constexpr GTimeVal kStop = {1700000300, 0};

bool state_empty(const RecIndexerStateForTesting &s) {
  return !s.pool && !s.job_queue && !s.volume_manager && !s.cache && !s.control && !s.storage_client_started &&
         !s.holder_initialized && !s.event_server_started;
}

std::string take(gchar *text) {
  std::string out = text ? text : "<none>";
  g_free(text);
  return out;
}

// Holds whoever enters until the test opens it.
struct Gate {
  rectest::Notifier notifier;
  int entered = 0;    // guarded by notifier
  bool open = false;  // guarded by notifier

  void pass() {
    notifier.update([&] { entered++; });
    notifier.wait_until([&] { return open; }, std::chrono::minutes(1));
  }
  bool wait_entered(int n = 1) {
    return notifier.wait_until([&] { return entered >= n; });
  }
  void release() {
    notifier.update([&] { open = true; });
  }
};

// Storage signals as the application's callbacks see them, in order.
struct SignalLog {
  rectest::Notifier notifier;
  std::vector<std::string> seen;  // "signal(storage, value)"; guarded by notifier

  void add(const char *signal, const gchar *storage_id, gboolean value) {
    notifier.update([&] { seen.push_back(std::string(signal) + "(" + storage_id + ", " + (value ? "T" : "F") + ")"); });
  }
  std::vector<std::string> about(const std::vector<std::string> &storages) {
    std::vector<std::string> out;
    notifier.update([&] {
      for (const std::string &s : seen)
        for (const std::string &id : storages)
          if (s.find("(" + id + ",") != std::string::npos) out.push_back(s);
    });
    return out;
  }
};

template <const char *kName>
void log_signal(gpointer, const gchar *storage_id, gboolean value, gpointer data) {
  static_cast<SignalLog *>(data)->add(kName, storage_id, value);
}

constexpr char kAvailability[] = "availability";
constexpr char kRemove[] = "remove";
constexpr char kFull[] = "full";
constexpr char kLock[] = "lock";
constexpr char kWritable[] = "writable";

// The number of threads of the process named name.
int threads_named(const std::string &name) {
  int n = 0;
  DIR *dir = opendir("/proc/self/task");
  if (!dir) return -1;
  while (dirent *e = readdir(dir)) {
    if (e->d_name[0] == '.') continue;
    std::ifstream comm(std::string("/proc/self/task/") + e->d_name + "/comm");
    std::string line;
    if (std::getline(comm, line) && line == name) n++;
  }
  closedir(dir);
  return n;
}

// --- Storage set-ups that complete across a clean-up ---

class SetupsAcrossCleanup : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(storage_.start());
    storage_.set_default_mode("Setup", ScriptedStorageService::Mode::kHold);
  }
  void TearDown() override {
    rec_indexer_cleanup();
    storage_.stop();
  }

  ScriptedStorageService storage_;
  rectest::StatusPublisher publisher_;
};

// Many set-ups are held by the storage service, each with a change waiting
// for its completion (which then queues a signal emission); they complete
// while clean-up runs, or only when clean-up stops the storage client, with
// a reference on the manager held across the clean-up as a completion
// holds one. No completion may reach the freed queue, and the manager is
// taken down by clean-up itself.
TEST_F(SetupsAcrossCleanup, CompletionsNeverReachTheFreedQueue) {
  constexpr int kStorages = 40;
  struct Case {
    const char *name;
    bool hold_manager;  // the test keeps a reference on the manager
    int rounds;
  };
  constexpr Case kCases[] = {
      {"completed by the service during clean-up", false, 3},
      {"completed by clean-up, manager referenced", true, 2},
  };
  int round_id = 0;
  for (const Case &c : kCases) {
    for (int round = 0; round < c.rounds; ++round, ++round_id) {
      SCOPED_TRACE(std::string(c.name) + ", round " + std::to_string(round));
      LogCapture quiet;
      ASSERT_TRUE(rec_indexer_init("recindexer-tests", nullptr));
      std::vector<std::string> ids;
      for (int i = 0; i < kStorages; ++i) ids.push_back("held-" + std::to_string(round_id) + "-" + std::to_string(i));
      for (const std::string &id : ids) {
        StorageReport r;
        r.disk_id = id.c_str();
        r.mount_point = "/nonexistent/held";
        publisher_.storage(r);
        r.full = "Yes";  // held back until the set-up completes
        publisher_.storage(r);
      }
      for (const std::string &id : ids) ASSERT_TRUE(storage_.wait_for_held("Setup", id, 1)) << id;
      VolumeManager *manager = volume_manager();
      ASSERT_NE(manager, nullptr);
      ASSERT_TRUE(rectest::wait_for([&] {
        g_rec_mutex_lock(&manager->mutex);
        int waiting = 0;
        for (const std::string &id : ids) {
          Volume *v = volume_manager_find_locked(manager, id.c_str());
          waiting += v && v->setup_pending && (v->pending_changes & VOLUME_CHANGE_FULL);
        }
        g_rec_mutex_unlock(&manager->mutex);
        return waiting == kStorages;
      }));
      if (c.hold_manager) g_object_ref(manager);

      std::atomic<bool> cleaned{false};
      std::thread cleaner([&] {
        EXPECT_TRUE(rec_indexer_cleanup());
        cleaned = true;
      });
      if (!c.hold_manager) {
        for (const std::string &id : ids) storage_.complete_setup(id, true);
      }
      cleaner.join();
      EXPECT_TRUE(cleaned.load());
      EXPECT_TRUE(state_empty(rec_indexer_state_for_testing()));
      // Taken down by clean-up even while referenced elsewhere.
      EXPECT_EQ(volume_manager(), nullptr);
      if (c.hold_manager) g_object_unref(manager);
      // Answer whatever the service still holds; the client is gone.
      for (const std::string &id : ids) storage_.complete_setup(id, true);
    }
  }
}

// --- Storage questions while the job queue is busy ---

class StorageQuestions : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(f_.started());
    for (const char *id : {"disk1", "disk2", "disk3", "disk4"}) {
      mounts_.push_back(scratch_.path() + "/" + id);
      ASSERT_TRUE(f_.add_ready_storage(id, mounts_.back())) << id;
    }
  }
  void TearDown() override {
    gate_.release();
    for (gulong id : handlers_) rec_indexer_remove_storage_callback(id);
  }

  static void slow_remove(gpointer, const gchar *storage_id, gboolean, gpointer data) {
    if (g_strcmp0(storage_id, "disk1") == 0) static_cast<Gate *>(data)->pass();
  }

  rectest::ScratchDir scratch_;
  rectest::LibraryFixture f_;
  std::vector<std::string> mounts_;
  Gate gate_;
  SignalLog signals_;
  std::vector<gulong> handlers_;
};

// A stop handler for a removed storage holds the job queue; reports that
// arrive meanwhile are answered at once by the storage questions, and their
// signals go out afterwards, in the order of the reports.
TEST_F(StorageQuestions, AnswerReportsAtOnceWhileTheQueueIsHeld) {
  handlers_.push_back(rec_indexer_add_storage_remove_callback(slow_remove, &gate_));
  handlers_.push_back(rec_indexer_add_storage_change_callback(log_signal<kAvailability>, &signals_));
  handlers_.push_back(rec_indexer_add_storage_remove_callback(log_signal<kRemove>, &signals_));
  handlers_.push_back(rec_indexer_add_storage_full_callback(log_signal<kFull>, &signals_));
  handlers_.push_back(rec_indexer_add_storage_lock_callback(log_signal<kLock>, &signals_));
  handlers_.push_back(rec_indexer_add_storage_writable_callback(log_signal<kWritable>, &signals_));

  StorageReport removed;
  removed.disk_id = "disk1";
  removed.mount_point = mounts_[0].c_str();
  removed.available = "No";
  removed.removed = "Yes";
  f_.publisher().storage(removed);
  ASSERT_TRUE(gate_.wait_entered());

  const std::string new_mount = scratch_.path() + "/disk5";
  struct Case {
    const char *disk;
    StorageReport report;
    bool writable;
    bool usable;
    std::string path;  // "<none>" when there is none
    std::vector<std::string> signals;
  };
  std::vector<Case> cases;
  {
    StorageReport r = removed;
    r.disk_id = "disk2";
    r.mount_point = mounts_[1].c_str();
    cases.push_back({"disk2", r, false, false, "<none>", {"availability(disk2, F)", "remove(disk2, T)"}});
  }
  {
    StorageReport r;
    r.disk_id = "disk3";
    r.mount_point = mounts_[2].c_str();
    r.full = "Yes";
    cases.push_back({"disk3", r, false, true, mounts_[2], {"full(disk3, T)", "writable(disk3, F)"}});
  }
  {
    StorageReport r;
    r.disk_id = "disk4";
    r.mount_point = mounts_[3].c_str();
    r.locked = "Yes";
    cases.push_back({"disk4", r, false, true, mounts_[3], {"lock(disk4, T)", "writable(disk4, F)"}});
  }
  {
    StorageReport r;
    r.disk_id = "disk5";
    r.mount_point = new_mount.c_str();
    cases.push_back({"disk5", r, true, true, new_mount, {"availability(disk5, T)"}});
  }

  std::vector<std::string> disks;
  std::vector<std::string> expected;
  for (const Case &c : cases) {
    f_.publisher().storage(c.report);
    disks.push_back(c.disk);
    expected.insert(expected.end(), c.signals.begin(), c.signals.end());
  }
  VolumeManager *manager = volume_manager();
  for (const Case &c : cases) {
    SCOPED_TRACE(c.disk);
    EXPECT_TRUE(rectest::wait_for([&] {
      return (rec_indexer_is_writable(c.disk) != FALSE) == c.writable &&
             (volume_manager_is_useable(manager, c.disk) != FALSE) == c.usable &&
             take(rec_indexer_get_mount_path(c.disk)) == c.path;
    })) << "writable " << rec_indexer_is_writable(c.disk) << ", usable " << volume_manager_is_useable(manager, c.disk)
        << ", path " << take(rec_indexer_get_mount_path(c.disk));
  }
  // No new recording on the removed storage.
  RecordingEntry *late = rec_indexer_new_recording("rec-on-removed", "disk2", &kStart);
  EXPECT_EQ(late, nullptr);
  if (late) g_object_unref(late);
  // The removed storage itself was answered at once too.
  EXPECT_FALSE(volume_manager_is_useable(manager, "disk1"));
  EXPECT_EQ(take(rec_indexer_get_mount_path("disk1")), "<none>");
  // Still held: none of these reports has been signalled yet.
  EXPECT_TRUE(rec_indexer_is_busy());
  EXPECT_TRUE(signals_.about(disks).empty());

  gate_.release();
  ASSERT_TRUE(f_.sync());
  EXPECT_EQ(signals_.about(disks), expected);
}

// --- Event declarations that never complete ---

std::atomic<bool> declarations_complete{true};

gboolean stand_in_declaration_complete(EvsvcProducer *producer, guint id) {
  return declarations_complete.load() && evsvc_producer_declaration_complete(producer, id);
}

class DeclarationWait : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(f_.started());
    ASSERT_TRUE(f_.add_ready_storage("disk1", scratch_.path()));
    rec_indexer_set_declaration_check_for_testing(stand_in_declaration_complete);
  }
  void TearDown() override {
    declarations_complete = true;
    rec_indexer_set_declaration_check_for_testing(nullptr);
    rec_indexer_set_startup_wait_for_testing(-1);
  }

  rectest::ScratchDir scratch_;
  rectest::LibraryFixture f_;
};

// Once the start-up wait has timed out, a recorder's events do not wait
// again: they are dropped, with one warning and a count, until the
// declarations complete; then events go out again.
TEST_F(DeclarationWait, TimesOutOnceThenDropsWithoutWaiting) {
  rectest::EventCollector events;
  LogCapture cap;
  // The event service is gone and start-up is over.
  declarations_complete = false;
  rec_indexer_set_startup_wait_for_testing(0);
  const guint64 dropped_before = rec_indexer_dropped_event_count();

  rectest::Notifier done;
  bool finished = false;  // guarded by done
  std::thread recorder([&] {
    RecordingEntry *entry = rec_indexer_new_recording("rec-nobus", "disk1", &kStart);
    EXPECT_NE(entry, nullptr);
    if (entry) {
      EXPECT_TRUE(rec_indexer_add_trigger_data(entry, "motion", "trigger", "type"));  // 2 events
      EXPECT_TRUE(rec_indexer_add_video_stream_properties(entry, "h264", 1920, 1080, 30, 1));
      g_autofree gchar *block = rec_indexer_get_new_recording_block(entry, &kStart);
      EXPECT_NE(block, nullptr);
      if (block) {
        EXPECT_TRUE(rec_indexer_set_recording_block_stop_time(entry, block, &kStop));
      }
      EXPECT_TRUE(rec_indexer_set_recording_stop_time(entry, &kStop));
      g_object_unref(entry);
    }
    done.update([&] { finished = true; });
  });
  const bool returned = done.wait_until([&] { return finished; });
  EXPECT_TRUE(returned) << "the recorder's calls waited for the declarations";
  recorder.join();

  // The event whose wait timed out went out; the five after it were dropped.
  EXPECT_EQ(rec_indexer_dropped_event_count() - dropped_before, 5u);
  EXPECT_EQ(cap.count(G_LOG_LEVEL_WARNING,
                      "Recording event declarations are not complete; events are dropped until they are"),
            1u)
      << cap.dump();

  // Back: events go out again, and the drops are accounted for.
  declarations_complete = true;
  RecordingEntry *entry = rec_indexer_new_recording("rec-bus-back", "disk1", &kStart);
  ASSERT_NE(entry, nullptr);
  EXPECT_TRUE(rec_indexer_add_trigger_data(entry, "motion", "trigger", "type"));
  g_object_unref(entry);
  ASSERT_EQ(events.wait_for(3).size(), 3u);
  EXPECT_EQ(events.names(), (std::vector<std::string>{"CreateRecording", "CreateRecording", "StartedRecording"}));
  EXPECT_EQ(cap.count(G_LOG_LEVEL_INFO, "Recording event declarations complete again; 5 events were dropped"), 1u)
      << cap.dump();
}

// --- Jobs outside the pool, and clean-up from a callback ---

gboolean refuse_task(GThreadPool *, gpointer, GError **) { return FALSE; }

class JobThreads : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(storage_.start()); }
  void TearDown() override {
    rec_indexer_cleanup();
    job_queue_set_push_func_for_testing(nullptr);
    storage_.stop();
  }

  ScriptedStorageService storage_;
};

// With the pool refusing tasks, jobs run on the queue's rescue thread;
// clean-up waits for the job still running there and joins the thread
// before the pool and the queue go.
TEST_F(JobThreads, CleanupJoinsTheRescueThread) {
  job_queue_set_push_func_for_testing(refuse_task);
  ASSERT_TRUE(rec_indexer_init("recindexer-tests", nullptr));
  JobQueue *queue = rec_indexer_state_for_testing().job_queue;

  struct Held {
    Gate gate;
    std::atomic<bool> finished{false};
  } held;
  add_job_to_job_queue(queue, [](gpointer data) noexcept {
    auto *h = static_cast<Held *>(data);
    h->gate.pass();
    h->finished = true;
  }, &held);
  ASSERT_TRUE(held.gate.wait_entered());
  EXPECT_EQ(threads_named("jobqueue-rescue"), 1);

  LogCapture cap;
  bool finished_at_return = false;
  std::thread cleaner([&] {
    EXPECT_TRUE(rec_indexer_cleanup());
    finished_at_return = held.finished.load();
  });
  const bool waited = rectest::wait_for(
      [&] { return cap.count(G_LOG_LEVEL_INFO, "Waiting for a job running outside the thread pool") == 1; });
  EXPECT_TRUE(waited) << cap.dump();
  held.gate.release();
  cleaner.join();
  EXPECT_TRUE(finished_at_return) << "clean-up returned while a job was still running";
  EXPECT_EQ(threads_named("jobqueue-rescue"), 0);
  EXPECT_TRUE(state_empty(rec_indexer_state_for_testing()));
}

// A storage callback runs as a job; clean-up from there would wait for
// itself. It is refused with a critical, and the library goes on.
TEST(CleanupFromCallback, IsRefusedWithACritical) {
  rectest::ScratchDir scratch;
  rectest::LibraryFixture f;
  ASSERT_TRUE(f.started());
  ASSERT_TRUE(f.add_ready_storage("disk1", scratch.path()));

  struct Result {
    rectest::Notifier notifier;
    int calls = 0;          // guarded by notifier
    gboolean result = TRUE;  // guarded by notifier
  } result;
  const gulong handler = rec_indexer_add_storage_full_callback(
      [](gpointer, const gchar *, gboolean, gpointer data) {
        auto *r = static_cast<Result *>(data);
        const gboolean cleaned = rec_indexer_cleanup();
        r->notifier.update([&] {
          r->calls++;
          r->result = cleaned;
        });
      },
      &result);

  LogCapture cap;
  StorageReport full;
  full.disk_id = "disk1";
  full.mount_point = scratch.path().c_str();
  full.full = "Yes";
  f.publisher().storage(full);
  ASSERT_TRUE(result.notifier.wait_until([&] { return result.calls == 1; }))
      << "clean-up from the callback did not return";
  result.notifier.update([&] { EXPECT_FALSE(result.result); });
  EXPECT_EQ(cap.count(G_LOG_LEVEL_CRITICAL, "rec_indexer_cleanup() called from a library callback; refused"), 1u)
      << cap.dump();

  // Nothing was stopped: the library still handles reports.
  EXPECT_NE(rec_indexer_state_for_testing().job_queue, nullptr);
  EXPECT_FALSE(rec_indexer_is_writable("disk1"));
  full.full = "No";
  EXPECT_TRUE(f.report(full));
  EXPECT_TRUE(rec_indexer_is_writable("disk1"));
  rec_indexer_remove_storage_callback(handler);
}

}  // namespace
