// Start-up and clean-up of the library: the objects each makes and leaves,
// the unwinding of a failed start, the busy state, and clean-up while jobs
// are still queued and events still arrive.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>

#include "api/frontend.h"
#include "recindexer-events.h"
#include "recindexer-jobs.h"
#include "recindexer.h"
#include "support/library_fixture.h"
#include "support/log_capture.h"
#include "support/private_bus.h"
#include "support/scratch_dir.h"
#include "support/storage_service.h"
#include "support/wait.h"

namespace {

using rectest::LogCapture;

bool state_empty(const RecIndexerStateForTesting &s) {
  return !s.pool && !s.job_queue && !s.volume_manager && !s.cache && !s.control && !s.storage_client_started &&
         !s.holder_initialized && !s.event_server_started;
}

bool state_full(const RecIndexerStateForTesting &s) {
  return s.pool && s.job_queue && s.volume_manager && s.cache && s.control && s.storage_client_started &&
         s.holder_initialized && s.event_server_started;
}

// A job that runs until released, to keep the queue busy.
struct Gate {
  rectest::Notifier notifier;
  bool entered = false;  // guarded by notifier
  bool open = false;     // guarded by notifier
  int ran = 0;           // jobs run behind the gate; guarded by notifier

  static void hold(gpointer data) noexcept {
    auto *gate = static_cast<Gate *>(data);
    gate->notifier.update([&] { gate->entered = true; });
    gate->notifier.wait_until([&] { return gate->open; });
  }
  static void count(gpointer data) noexcept {
    auto *gate = static_cast<Gate *>(data);
    gate->notifier.update([&] { gate->ran++; });
  }
  void release() {
    notifier.update([&] { open = true; });
  }
};

class Lifecycle : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(storage_.start());
    ASSERT_TRUE(state_empty(rec_indexer_state_for_testing()));
  }
  void TearDown() override {
    rec_indexer_fail_init_step_for_testing(0);
    rec_indexer_cleanup();
    EXPECT_TRUE(state_empty(rec_indexer_state_for_testing()));
    storage_.stop();
  }

  rectest::ScriptedStorageService storage_;
};

TEST_F(Lifecycle, StartsStopsAndStartsAgain) {
  for (int round = 0; round < 2; round++) {
    SCOPED_TRACE(round);
    g_autoptr(GError) error = nullptr;
    ASSERT_TRUE(rec_indexer_init("recindexer-tests", &error)) << error->message;
    EXPECT_EQ(error, nullptr);
    const RecIndexerStateForTesting s = rec_indexer_state_for_testing();
    EXPECT_TRUE(state_full(s));
    // The manager is the process's one; nothing runs until an event comes.
    EXPECT_EQ(s.volume_manager, volume_manager());
    EXPECT_FALSE(rec_indexer_is_busy());
    // The application identifier given to the storage service is the pid.
    rectest::StatusPublisher publisher;
    rectest::StorageReport r;
    r.disk_id = "disk-appid";
    publisher.storage(r);
    ASSERT_TRUE(storage_.wait_for_calls("Setup", static_cast<size_t>(round) + 1));
    EXPECT_EQ(storage_.calls("Setup").back().app_id, std::to_string(getpid()));

    EXPECT_TRUE(rec_indexer_cleanup());
    EXPECT_TRUE(state_empty(rec_indexer_state_for_testing()));
    EXPECT_EQ(volume_manager(), nullptr);
    EXPECT_FALSE(rec_indexer_is_busy());
  }
  // A second clean-up finds nothing to stop.
  EXPECT_TRUE(rec_indexer_cleanup());
}

// Each step that can fail leaves nothing of the earlier ones behind.
TEST_F(Lifecycle, FailedStepUnwindsEverything) {
  struct Case {
    int step;
    const char *what;
  };
  constexpr Case kCases[] = {
      {3, "no job queue"},
      {4, "no event server"},
      {5, "no volume manager"},
      {6, "no recording entry cache"},
      {7, "no recording control listener"},
  };
  for (const Case &c : kCases) {
    SCOPED_TRACE(c.step);
    LogCapture cap;
    rec_indexer_fail_init_step_for_testing(c.step);
    g_autoptr(GError) error = nullptr;
    EXPECT_FALSE(rec_indexer_init("recindexer-tests", &error));
    ASSERT_NE(error, nullptr);
    EXPECT_EQ(std::string(error->message), std::string("Failed to start the recording indexer: ") + c.what);
    EXPECT_EQ(cap.count(G_LOG_LEVEL_WARNING, std::string("Failed to start the recording indexer: ") + c.what), 1u)
        << cap.dump();
    EXPECT_TRUE(state_empty(rec_indexer_state_for_testing()));
    EXPECT_EQ(volume_manager(), nullptr);
    EXPECT_EQ(rec_indexer_get_event(REC_INDEXER_EVENT_CREATE_RECORDING), nullptr);
    EXPECT_FALSE(rec_indexer_is_busy());
  }
  rec_indexer_fail_init_step_for_testing(0);
  g_autoptr(GError) error = nullptr;
  EXPECT_TRUE(rec_indexer_init("recindexer-tests", &error));
  EXPECT_TRUE(state_full(rec_indexer_state_for_testing()));
}

// A socket file that nobody listens on.
class DeadSocket {
 public:
  explicit DeadSocket(const std::string &path) : path_(path), fd_(socket(AF_UNIX, SOCK_STREAM, 0)) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    g_strlcpy(addr.sun_path, path.c_str(), sizeof(addr.sun_path));
    EXPECT_EQ(bind(fd_, reinterpret_cast<sockaddr *>(&addr), sizeof(addr)), 0);
  }
  ~DeadSocket() {
    close(fd_);
    unlink(path_.c_str());
  }
  std::string address() const { return "unix:path=" + path_; }

 private:
  std::string path_;
  int fd_;
};

// Without a system bus the listener cannot start: the start fails and is
// undone, and works again once the bus is back.
TEST_F(Lifecycle, StartWithoutBusFailsAndUnwinds) {
  rectest::ScratchDir scratch;
  DeadSocket dead(scratch.file("dead-bus"));
  struct RestoreBus {
    void operator()() const { g_setenv("DBUS_SYSTEM_BUS_ADDRESS", rectest::private_bus_address().c_str(), TRUE); }
    ~RestoreBus() { (*this)(); }
  } restore;
  g_setenv("DBUS_SYSTEM_BUS_ADDRESS", dead.address().c_str(), TRUE);
  // The shared system bus connection of earlier tests must be gone, so that
  // the address is read again; asking for it with the dead address set makes
  // no new one. Pending replies on the main context may still hold it.
  ASSERT_TRUE(rectest::run_until(nullptr, [] {
    GDBusConnection *c = g_bus_get_sync(G_BUS_TYPE_SYSTEM, nullptr, nullptr);
    if (!c) return true;
    g_object_unref(c);
    return false;
  }));
  {
    LogCapture cap;
    g_autoptr(GError) error = nullptr;
    EXPECT_FALSE(rec_indexer_init("recindexer-tests", &error));
    EXPECT_NE(error, nullptr);
    EXPECT_EQ(cap.count_containing(G_LOG_LEVEL_CRITICAL, "Failed to initialize the recording manager: "), 1u)
        << cap.dump();
    EXPECT_TRUE(state_empty(rec_indexer_state_for_testing()));
    EXPECT_EQ(volume_manager(), nullptr);
  }
  restore();
  g_autoptr(GError) error = nullptr;
  EXPECT_TRUE(rec_indexer_init("recindexer-tests", &error));
  EXPECT_TRUE(state_full(rec_indexer_state_for_testing()));
}

TEST_F(Lifecycle, BusyWhileTheQueueHoldsAJob) {
  ASSERT_TRUE(rec_indexer_init("recindexer-tests", nullptr));
  Gate gate;
  JobQueue *queue = rec_indexer_state_for_testing().job_queue;
  add_job_to_job_queue(queue, Gate::hold, &gate);
  add_job_to_job_queue(queue, Gate::count, &gate);
  EXPECT_TRUE(rec_indexer_is_busy());
  ASSERT_TRUE(gate.notifier.wait_until([&] { return gate.entered; }));
  EXPECT_TRUE(rec_indexer_is_busy());
  gate.release();
  EXPECT_TRUE(rectest::wait_for([] { return rec_indexer_is_busy() == FALSE; }));
  gate.notifier.update([&] { EXPECT_EQ(gate.ran, 1); });
}

// Clean-up lets the queued jobs run, refuses new ones, and drops the
// storage, deletion and stop events that still arrive.
TEST_F(Lifecycle, CleanupRunsQueuedJobsAndDropsLateEvents) {
  rectest::ScratchDir scratch;
  rectest::StatusPublisher publisher;
  ASSERT_TRUE(rec_indexer_init("recindexer-tests", nullptr));
  Gate gate;
  JobQueue *queue = rec_indexer_state_for_testing().job_queue;
  add_job_to_job_queue(queue, Gate::hold, &gate);
  add_job_to_job_queue(queue, Gate::count, &gate);
  ASSERT_TRUE(gate.notifier.wait_until([&] { return gate.entered; }));

  std::atomic<bool> done{false};
  std::thread cleaner([&] {
    rec_indexer_cleanup();
    done = true;
  });
  // Clean-up waits for the held job; meanwhile the queue refuses jobs.
  int accepted = 0;  // taken before clean-up closed the queue
  EXPECT_TRUE(rectest::wait_for([&] {
    if (!job_queue_try_add_job(queue, Gate::count, &gate)) return true;
    accepted++;
    return false;
  }));
  EXPECT_FALSE(done.load());

  // Events that arrive now find no subscription, or a closed queue.
  rectest::StorageReport r;
  r.disk_id = "disk-late";
  r.mount_point = scratch.path().c_str();
  publisher.storage(r);
  EvsvcProducer *indexer = evsvc_producer_new("test-late-deletions");
  EvsvcEvent *deleted = evsvc_event_new();
  evsvc_set_event_value(deleted, "Category", "RecordingIndexer");
  evsvc_set_event_value(deleted, "EventName", "DeletedRecording");
  evsvc_set_event_value(deleted, "RecordingId", "rec-late");
  evsvc_producer_send_async(indexer, deleted);
  evsvc_free_event(deleted);
  evsvc_producer_free(indexer);

  gate.release();
  cleaner.join();
  EXPECT_TRUE(done.load());
  // Every job taken ran, the refused ones never did.
  gate.notifier.update([&] { EXPECT_EQ(gate.ran, 1 + accepted); });
  EXPECT_TRUE(state_empty(rec_indexer_state_for_testing()));
}

}  // namespace
