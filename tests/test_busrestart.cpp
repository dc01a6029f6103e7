// The library across restarts of its peers on the private bus: the bus
// daemon itself (the message layer, the StopRecording listener, the event
// service client and the storage service client all come back), the
// indexer (calls reach the new owner of its name from any thread, whether
// or not a main context runs), and a clean-up on another thread while the
// listener's dispatch runs in the main context.
#include <gtest/gtest.h>

#include <functional>
#include <iterator>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "api/frontend.h"
#include "dbus/gdbusmsg-private.h"
#include "dbus/recordingcontrol.h"
#include "evsvc.h"
#include "recindexer-dbus.h"
#include "recindexer.h"
#include "support/library_fixture.h"
#include "support/bus_peer.h"
#include "support/event_bus_probe.h"
#include "support/log_capture.h"
#include "support/private_bus.h"
#include "support/scratch_dir.h"
#include "support/wait.h"

namespace {

using rectest::LogCapture;
using rectest::Notifier;

constexpr GTimeVal kStart = {1700000000, 0};
constexpr GTimeVal kStop = {1700000600, 0};
constexpr char kGetInformation[] = "GetRecordingInformation";
constexpr char kGroupInformation[] = "GetRecordingGroupInformation";

using rectest::BusPeer;
using rectest::EventBusProbe;

// The stop requests that reached a recorder's handler.
struct Stops {
  Notifier notifier;
  std::vector<std::pair<std::string, std::string>> got;  // (recording id, reason); guarded by notifier

  static void on_stop(RecordingEntry *entry, const gchar *reason, gpointer data) {
    auto *self = static_cast<Stops *>(data);
    g_autofree gchar *id = nullptr;
    g_object_get(entry, "recording_id", &id, nullptr);
    self->notifier.update([&] { self->got.emplace_back(id, reason); });
  }
  size_t count() {
    size_t n = 0;
    notifier.update([&] { n = got.size(); });
    return n;
  }
};

// The owner of the StopRecording sender name as the listener sees it now.
std::string listener_owner() {
  g_autofree gchar *owner = dbus_recording_manager_dup_owner_for_testing(rec_indexer_state_for_testing().control);
  return owner ? owner : "";
}

// The listener has a connection to the bus.
bool listener_connected() {
  g_autofree gchar *name = dbus_recording_manager_dup_unique_name_for_testing(rec_indexer_state_for_testing().control);
  return name != nullptr;
}

// A GetRecordingInformation reply for recording_id on disk1.
GVariant *information_reply(const char *recording_id) {
  g_autofree gchar *start = g_time_val_to_iso8601(const_cast<GTimeVal *>(&kStart));
  return rectest::strings_reply({"disk1", start, "", "", recording_id, "", "trigger", "event", "", "type"});
}

// The message layer's connection is gone or has seen the bus go.
bool message_connection_closed() {
  GDBusConnection *connection = gdbus_msg_peek_connection_for_testing();
  return connection == nullptr || g_dbus_connection_is_closed(connection);
}

class BusRestart : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(f_.started());
    ASSERT_TRUE(f_.add_ready_storage("disk1", scratch_.path()));
  }

  // Kills the bus daemon and waits until the library's clients have seen
  // it go (the recording control listener and the scripted services too),
  // then starts it again on the same address, brings the scripted services
  // back on it and waits until the event service client is connected again.
  // The listener and the event service client each warn once that they
  // lost the bus; the event service client may also warn once of an
  // attempt that came while the bus was down.
  void restart_bus(const std::function<bool()> &clients_saw_it_go) {
    LogCapture cap;
    EventBusProbe probe;
    ASSERT_TRUE(rectest::wait_for([&] { return probe.connected(); }));
    ASSERT_TRUE(listener_connected());
    ASSERT_TRUE(rectest::private_bus_kill());
    // The library's clients notice in their own time; the main context
    // runs meanwhile, as the client's main loop would.
    EXPECT_TRUE(rectest::run_until(nullptr, [&] { return clients_saw_it_go() && !listener_connected(); }));
    ASSERT_TRUE(rectest::private_bus_revive());
    ASSERT_TRUE(f_.indexer().restart());
    f_.storage().stop();
    ASSERT_TRUE(f_.storage().start());
    // Connected again: no later attempt of the event service client fails.
    ASSERT_TRUE(rectest::wait_for([&] { return probe.connected(); }));
    // The warnings come from the clients' threads, after they have let go.
    const char *const kLost[] = {"The recording control listener lost the system bus: ",
                                 "Lost the connection to the event bus: "};
    for (const char *warning : kLost)
      EXPECT_TRUE(rectest::wait_for([&] { return cap.count_containing(G_LOG_LEVEL_WARNING, warning) == 1; }))
          << warning << "\n" << cap.dump();
    const size_t failed_attempts = cap.count_containing(G_LOG_LEVEL_WARNING, "Could not connect to the event bus: ");
    EXPECT_LE(failed_attempts, 1u) << cap.dump();
    EXPECT_EQ(cap.count_level(G_LOG_LEVEL_WARNING), std::size(kLost) + failed_attempts) << cap.dump();
    EXPECT_EQ(cap.count_level(G_LOG_LEVEL_CRITICAL), 0u) << cap.dump();
  }

  rectest::ScratchDir scratch_;
  Stops stops_;
  rectest::LibraryFixture f_;
};

// Look-ups and StopRecording work again after the bus daemon restarts: the
// next call makes a new connection, and the listener subscribes again.
TEST_F(BusRestart, LookupsAndStopRequestsComeBack) {
  RecordingEntry *entry = rec_indexer_new_recording("rec-1", "disk1", &kStart);
  ASSERT_NE(entry, nullptr);
  ASSERT_NE(rec_indexer_add_recording_entry_stop_recording_callback(entry, Stops::on_stop, &stops_, nullptr), 0u);
  auto owner = std::make_unique<BusPeer>();
  ASSERT_TRUE(owner->own(kRecordingControlName));
  ASSERT_TRUE(rectest::run_until(nullptr, [&] { return listener_owner() == owner->unique_name(); }));
  f_.indexer().set_reply(kGetInformation, information_reply("rec-before"));
  RecordingEntry *before = rec_indexer_get_recording("rec-before", nullptr);
  ASSERT_NE(before, nullptr);
  g_object_unref(before);

  restart_bus([] { return message_connection_closed() && listener_owner().empty(); });
  owner = std::make_unique<BusPeer>();
  ASSERT_TRUE(owner->own(kRecordingControlName));

  // The very next look-up reaches the indexer.
  f_.indexer().set_reply(kGetInformation, information_reply("rec-after"));
  RecordingEntry *after = rec_indexer_get_recording("rec-after", nullptr);
  EXPECT_NE(after, nullptr);
  if (after) g_object_unref(after);
  EXPECT_EQ(f_.indexer().call_count(kGetInformation), 2u);

  // The listener is subscribed again and follows the name's new owner.
  ASSERT_TRUE(rectest::run_until(nullptr, [&] { return listener_owner() == owner->unique_name(); }));
  owner->stop_recording("rec-1");
  ASSERT_TRUE(rectest::run_until(nullptr, [&] { return stops_.count() == 1 && !rec_indexer_is_busy(); }));
  stops_.notifier.update([&] { EXPECT_EQ(stops_.got.at(0), std::make_pair(std::string("rec-1"), std::string("normal"))); });
  g_object_unref(entry);
}

// Storage reports, storage set-ups and recording events work again after
// the bus daemon restarts: the event service client and the storage
// service client reconnect, and the event subscriptions are renewed.
TEST_F(BusRestart, StorageAndEventsComeBack) {
  rectest::EventCollector events;
  EventBusProbe probe;
  ASSERT_TRUE(rectest::wait_for([&] { return probe.connected(); }));
  auto setups_of = [&](const std::string &id) {
    size_t n = 0;
    for (const auto &call : f_.storage().calls("Setup")) n += call.storage_id == id;
    return n;
  };
  const size_t disk1_setups = setups_of("disk1");

  restart_bus([&] { return !probe.connected(); });
  ASSERT_TRUE(rectest::wait_for([&] { return probe.connected(); }));
  // The storage service on the new bus knows nothing of disk1's set-up:
  // the client asks it again.
  EXPECT_TRUE(rectest::wait_for([&] { return setups_of("disk1") == disk1_setups + 1; }));

  // A new storage is reported, set up by the storage service and usable.
  rectest::ScratchDir disk2;
  EXPECT_TRUE(f_.add_ready_storage("disk2", disk2.path()));
  EXPECT_EQ(setups_of("disk2"), 1u);

  // The library's recording events reach a subscriber again.
  RecordingEntry *entry = rec_indexer_new_recording("rec-2", "disk2", &kStart);
  ASSERT_NE(entry, nullptr);
  EXPECT_TRUE(rec_indexer_set_recording_stop_time(entry, &kStop));
  EXPECT_TRUE(rectest::wait_for([&] {
    for (const std::string &name : events.names())
      if (name == "FinishedRecording") return true;
    return false;
  }));
  g_object_unref(entry);
}

// Runs tasks on a thread whose thread-default main context is its own and
// is never iterated, as a player's thread may have.
class PlayerThread {
 public:
  PlayerThread() : thread_([this] { run(); }) {}
  ~PlayerThread() {
    post({});
    thread_.join();
  }
  PlayerThread(const PlayerThread &) = delete;
  PlayerThread &operator=(const PlayerThread &) = delete;

  // Runs fn on the thread and waits for it.
  void run_sync(const std::function<void()> &fn) {
    bool done = false;
    post([&] {
      fn();
      notifier_.update([&] { done = true; });
    });
    EXPECT_TRUE(notifier_.wait_until([&] { return done; }, std::chrono::seconds(60)));
  }

 private:
  void post(std::function<void()> fn) {
    notifier_.update([&] {
      task_ = std::move(fn);
      has_task_ = true;
    });
  }
  void run() {
    GMainContext *context = g_main_context_new();
    g_main_context_push_thread_default(context);
    for (;;) {
      std::function<void()> task;
      if (!notifier_.wait_until([&] { return has_task_; }, std::chrono::hours(1))) continue;
      notifier_.update([&] {
        task = std::move(task_);
        has_task_ = false;
      });
      if (!task) break;
      task();
    }
    g_main_context_pop_thread_default(context);
    g_main_context_unref(context);
  }

  Notifier notifier_;
  std::function<void()> task_;  // guarded by notifier_
  bool has_task_ = false;       // guarded by notifier_
  std::thread thread_;
};

// After the indexer restarts under a new unique name, calls reach the new
// owner, from a player's thread with a context of its own and from the
// main thread, with no main context iterated in between.
TEST_F(BusRestart, CallsReachTheIndexerAfterItRestarts) {
  PlayerThread player;
  struct Caller {
    const char *name;
    std::function<void(const std::function<void()> &)> run;
  };
  const Caller callers[] = {
      {"player thread", [&](const std::function<void()> &fn) { player.run_sync(fn); }},
      {"main thread", [](const std::function<void()> &fn) { fn(); }},
  };
  f_.indexer().set_reply(kGroupInformation, rectest::strings_reply({"group"}));
  // What one round of queries gives: the group query and an uncached look-up.
  auto query = [&](const std::string &tag) {
    bool ok = true;
    GdbusMsgResp *resp = dbus_get_recording_group_information(("group-" + tag).c_str(), nullptr);
    if (gdbus_msg_send_failed(resp)) {
      ADD_FAILURE() << tag << ": " << gdbus_msg_error(resp);
      ok = false;
    }
    gdbus_msg_resp_free(resp);
    const std::string id = "rec-" + tag;
    f_.indexer().set_reply(kGetInformation, information_reply(id.c_str()));
    RecordingEntry *entry = rec_indexer_get_recording(id.c_str(), nullptr);
    if (entry == nullptr) {
      ADD_FAILURE() << tag << ": no entry";
      ok = false;
    } else {
      g_object_unref(entry);
    }
    return ok;
  };
  for (const Caller &caller : callers) caller.run([&] { EXPECT_TRUE(query(std::string(caller.name) + "-1")); });

  for (int round = 2; round <= 3; ++round) {
    const std::string old_owner = f_.indexer().unique_name();
    ASSERT_TRUE(f_.indexer().restart());
    f_.indexer().clear_calls();
    for (const Caller &caller : callers) {
      SCOPED_TRACE(caller.name);
      caller.run([&] { EXPECT_TRUE(query(std::string(caller.name) + "-" + std::to_string(round))); });
    }
    EXPECT_EQ(f_.indexer().call_count(kGroupInformation), std::size(callers));
    EXPECT_EQ(f_.indexer().call_count(kGetInformation), std::size(callers));
    EXPECT_NE(f_.indexer().unique_name(), old_owner);
  }
}

// Clean-up from another thread while the listener's StopRecording dispatch
// runs in the main context: the listener stays alive until the dispatch
// has returned, and is freed afterwards.
TEST_F(BusRestart, CleanupOnAnotherThreadKeepsTheListenerDuringItsDispatch) {
  BusPeer owner;
  ASSERT_TRUE(owner.own(kRecordingControlName));
  ASSERT_TRUE(rectest::run_until(nullptr, [&] { return listener_owner() == owner.unique_name(); }));
  // Listeners of earlier tests go once the main context has run their
  // subscriptions' destroy notifies; this test's own stays.
  ASSERT_TRUE(rectest::run_until(nullptr, [] { return dbus_recording_manager_alive_for_testing() == 1; }));

  struct Dispatch {
    rectest::LibraryFixture *fixture = nullptr;
    Notifier notifier;
    bool entered = false;        // guarded by notifier
    bool cleaned_up = false;     // guarded by notifier
    guint alive_in_dispatch = 0;  // listeners alive after the clean-up, seen from the dispatch
    static void hook(gpointer data) {
      auto *self = static_cast<Dispatch *>(data);
      self->notifier.update([&] { self->entered = true; });
      // The clean-up runs on another thread and returns while this dispatch
      // is still inside the listener.
      std::thread cleanup([self] {
        self->fixture->cleanup();
        self->notifier.update([&] { self->cleaned_up = true; });
      });
      EXPECT_TRUE(self->notifier.wait_until([&] { return self->cleaned_up; }));
      cleanup.join();
      self->alive_in_dispatch = dbus_recording_manager_alive_for_testing();
    }
  } dispatch;
  dispatch.fixture = &f_;
  dbus_recording_manager_set_dispatch_hook_for_testing(Dispatch::hook, &dispatch);
  owner.stop_recording("rec-1");
  const bool entered = rectest::run_until(nullptr, [&] {
    bool seen = false;
    dispatch.notifier.update([&] { seen = dispatch.entered; });
    return seen;
  });
  dbus_recording_manager_set_dispatch_hook_for_testing(nullptr, nullptr);
  ASSERT_TRUE(entered);
  EXPECT_EQ(dispatch.alive_in_dispatch, 1u);
  // The subscriptions' last references go in the main context.
  EXPECT_TRUE(rectest::run_until(nullptr, [] { return dbus_recording_manager_alive_for_testing() == 0; }));
}

}  // namespace
