// The recording control listener: StopRecording signals on the private bus,
// sent by a peer that owns com.quor.recording.RecordingControl (or by one
// that does not), reaching the recorders' stop handlers through the job
// queue.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "api/frontend.h"
#include "dbus/recordingcontrol.h"
#include "recindexer.h"
#include "support/library_fixture.h"
#include "support/bus_peer.h"
#include "support/log_capture.h"
#include "support/private_bus.h"
#include "support/scratch_dir.h"
#include "support/wait.h"

namespace {

using rectest::LogCapture;

constexpr GTimeVal kStart = {1700000000, 0};
constexpr GTimeVal kStop = {1700000600, 0};

using rectest::BusPeer;

// The stop requests that reached the handlers: (recording id, reason), and
// whether each ran on the main thread.
struct Stops {
  struct Stop {
    std::string recording_id;
    std::string reason;
    bool on_main_thread;
  };
  rectest::Notifier notifier;
  std::vector<Stop> got;  // guarded by notifier
  GThread *main_thread = g_thread_self();

  static void on_stop(RecordingEntry *entry, const gchar *reason, gpointer data) {
    auto *self = static_cast<Stops *>(data);
    g_autofree gchar *id = nullptr;
    g_object_get(entry, "recording_id", &id, nullptr);
    self->notifier.update([&] { self->got.push_back({id, reason, g_thread_self() == self->main_thread}); });
  }
  size_t count() {
    size_t n = 0;
    notifier.update([&] { n = got.size(); });
    return n;
  }
  std::vector<std::pair<std::string, std::string>> seen() {
    std::vector<std::pair<std::string, std::string>> out;
    notifier.update([&] {
      for (const Stop &s : got) out.emplace_back(s.recording_id, s.reason);
    });
    return out;
  }
};

// The unique name of the listener's own connection.
std::string library_unique_name() {
  g_autofree gchar *name =
      dbus_recording_manager_dup_unique_name_for_testing(rec_indexer_state_for_testing().control);
  return name ? name : "";
}

// The owner that the listener follows, as it sees it now.
std::string listener_owner() {
  g_autofree gchar *owner = dbus_recording_manager_dup_owner_for_testing(rec_indexer_state_for_testing().control);
  return owner ? owner : "";
}

class RecordingControl : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(f_.started());
    ASSERT_TRUE(f_.add_ready_storage("disk1", scratch_.path()));
    ASSERT_TRUE(owner_.own(kRecordingControlName));
    // The listener learns of the new owner from the bus, in the main context.
    ASSERT_TRUE(rectest::run_until(nullptr, [&] { return listener_owner() == owner_.unique_name(); }));
  }
  void TearDown() override {
    for (RecordingEntry *entry : entries_) g_object_unref(entry);
  }

  // A new recording on disk1 whose stop requests reach stops_.
  RecordingEntry *record(const char *recording_id) {
    RecordingEntry *entry = rec_indexer_new_recording(recording_id, "disk1", &kStart);
    EXPECT_NE(entry, nullptr) << recording_id;
    if (!entry) return nullptr;
    entries_.push_back(entry);
    EXPECT_NE(rec_indexer_add_recording_entry_stop_recording_callback(entry, Stops::on_stop, &stops_, nullptr), 0u);
    return entry;
  }

  // Iterates the main context until n stop requests have reached the
  // handlers and the queue is empty.
  bool wait_for_stops(size_t n) {
    return rectest::run_until(nullptr, [&] { return stops_.count() >= n && !rec_indexer_is_busy(); });
  }

  // The handlers' state outlives the library, the storage directory both.
  rectest::ScratchDir scratch_;
  Stops stops_;
  rectest::LibraryFixture f_;
  BusPeer owner_;
  std::vector<RecordingEntry *> entries_;
};

TEST_F(RecordingControl, StopFromTheOwnerReachesTheHandlerOnTheJobThread) {
  record("rec-1");
  owner_.stop_recording(g_variant_new("(s)", "rec-1"));
  ASSERT_TRUE(wait_for_stops(1));
  stops_.notifier.update([&] {
    ASSERT_EQ(stops_.got.size(), 1u);
    EXPECT_EQ(stops_.got[0].recording_id, "rec-1");
    EXPECT_EQ(stops_.got[0].reason, "normal");
    EXPECT_FALSE(stops_.got[0].on_main_thread);
  });
  // A cached recording is not asked for.
  EXPECT_EQ(f_.indexer().call_count("GetRecordingInformation"), 0u);
}

TEST_F(RecordingControl, TwoStopsRunInOrder) {
  record("rec-a");
  record("rec-b");
  owner_.stop_recording(g_variant_new("(s)", "rec-b"));
  owner_.stop_recording(g_variant_new("(s)", "rec-a"));
  ASSERT_TRUE(wait_for_stops(2));
  using Seen = std::vector<std::pair<std::string, std::string>>;
  EXPECT_EQ(stops_.seen(), (Seen{{"rec-b", "normal"}, {"rec-a", "normal"}}));
}

// Only the owner's well-formed requests count; the good request sent last
// is handled after every earlier one had its chance.
TEST_F(RecordingControl, OtherSendersAndBadRequestsAreIgnored) {
  LogCapture cap;
  record("rec-1");
  record("rec-2");
  BusPeer other;
  const std::string library = library_unique_name();
  ASSERT_FALSE(library.empty());
  other.stop_recording(g_variant_new("(s)", "rec-1"));
  other.stop_recording(g_variant_new("(s)", "rec-1"), library.c_str());
  owner_.stop_recording(g_variant_new("(i)", 5));
  owner_.stop_recording(g_variant_new("(ss)", "rec-1", "rec-1"));
  owner_.stop_recording(g_variant_new("(s)", "../rec-1"));
  owner_.stop_recording(g_variant_new("(s)", "rec-2"));
  ASSERT_TRUE(wait_for_stops(1));
  using Seen = std::vector<std::pair<std::string, std::string>>;
  EXPECT_EQ(stops_.seen(), (Seen{{"rec-2", "normal"}}));
  EXPECT_EQ(cap.count(G_LOG_LEVEL_WARNING, "Ignoring StopRecording with an invalid recording id"), 1u) << cap.dump();
  EXPECT_EQ(f_.indexer().call_count("GetRecordingInformation"), 0u);
}

// The listener follows the name to its next owner; the former one is no
// longer heard, not even in a message addressed to the library.
TEST_F(RecordingControl, FollowsTheNameToItsNextOwner) {
  record("rec-1");
  record("rec-2");
  BusPeer next;
  owner_.release(kRecordingControlName);
  ASSERT_TRUE(next.own(kRecordingControlName));
  ASSERT_TRUE(rectest::run_until(nullptr, [&] { return listener_owner() == next.unique_name(); }));
  owner_.stop_recording(g_variant_new("(s)", "rec-1"), library_unique_name().c_str());
  next.stop_recording(g_variant_new("(s)", "rec-2"));
  ASSERT_TRUE(wait_for_stops(1));
  using Seen = std::vector<std::pair<std::string, std::string>>;
  EXPECT_EQ(stops_.seen(), (Seen{{"rec-2", "normal"}}));
}

// A recording that is not cached is asked for; one the indexer does not
// know is reported, one it knows is cached and told to stop.
TEST_F(RecordingControl, UncachedRecordingIsAskedFor) {
  LogCapture cap;
  f_.indexer().set_error("GetRecordingInformation", "No such recording");
  owner_.stop_recording(g_variant_new("(s)", "rec-unknown"));
  ASSERT_TRUE(rectest::run_until(nullptr, [&] {
    return cap.count(G_LOG_LEVEL_WARNING, "Could not stop the recording 'rec-unknown' since it does not exist") == 1;
  })) << cap.dump();

  g_autofree gchar *start = g_time_val_to_iso8601(const_cast<GTimeVal *>(&kStart));
  f_.indexer().set_reply("GetRecordingInformation",
                         rectest::strings_reply({"disk1", start, "", "", "rec-known", "", "trigger", "event", "",
                                                 "type"}));
  owner_.stop_recording(g_variant_new("(s)", "rec-known"));
  ASSERT_TRUE(rectest::run_until(nullptr, [&] {
    return f_.indexer().call_count("GetRecordingInformation") == 2 && !rec_indexer_is_busy();
  }));
  const auto calls = f_.indexer().calls("GetRecordingInformation");
  EXPECT_EQ(calls[1].text(0), "rec-known");
  EXPECT_EQ(calls[1].text(1), "");
  RecordingEntry *entry = rec_indexer_get_recording("rec-known", nullptr);
  ASSERT_NE(entry, nullptr);
  g_object_unref(entry);
  EXPECT_EQ(f_.indexer().call_count("GetRecordingInformation"), 2u);
}

// The handler runs without the library's locks: it may look recordings
// up, close the recording and remove itself.
TEST_F(RecordingControl, HandlerMayCallTheLibrary) {
  struct Reentrant {
    rectest::Notifier notifier;
    gulong handler_id = 0;
    int calls = 0;  // guarded by notifier
    bool stopped = false;
    static void on_stop(RecordingEntry *entry, const gchar *, gpointer data) {
      auto *self = static_cast<Reentrant *>(data);
      g_autofree gchar *id = nullptr;
      g_object_get(entry, "recording_id", &id, nullptr);
      RecordingEntry *found = rec_indexer_get_recording(id, nullptr);
      const bool same = found == entry;
      if (found) g_object_unref(found);
      const bool stopped = rec_indexer_set_recording_stop_time(entry, &kStop) && same;
      rec_indexer_remove_recording_entry_stop_recording_callback(entry, self->handler_id);
      g_autofree gchar *path = rec_indexer_get_mount_path("disk1");
      self->notifier.update([&] {
        self->calls++;
        self->stopped = stopped && path != nullptr;
      });
    }
  } reentrant;
  rectest::EventCollector events;
  RecordingEntry *entry = rec_indexer_new_recording("rec-1", "disk1", &kStart);
  ASSERT_NE(entry, nullptr);
  entries_.push_back(entry);
  reentrant.handler_id =
      rec_indexer_add_recording_entry_stop_recording_callback(entry, Reentrant::on_stop, &reentrant, nullptr);
  owner_.stop_recording(g_variant_new("(s)", "rec-1"));
  ASSERT_TRUE(rectest::run_until(nullptr, [&] {
    int calls = 0;
    reentrant.notifier.update([&] { calls = reentrant.calls; });
    return calls == 1 && f_.indexer().call_count("GetRecordingInformation") == 0 && !rec_indexer_is_busy();
  }));
  reentrant.notifier.update([&] { EXPECT_TRUE(reentrant.stopped); });
  const auto got = events.wait_for(1);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(rectest::event_value(got[0], "EventName"), "FinishedRecording");
  // The handler is gone.
  rec_indexer_stop_recording(entry);
  reentrant.notifier.update([&] { EXPECT_EQ(reentrant.calls, 1); });
}

TEST(RecordingControlManager, DeinitOfNoneDoesNothing) { dbus_recording_manager_deinit(nullptr); }

}  // namespace
