// A bus loss soon after start-up, once the event declarations have
// completed: a recorder's calls do not wait for the rest of the start-up
// window (a minute) but return at once, the events that cannot go out are
// dropped and counted, and events go out again once the bus is back.
#include <gtest/gtest.h>

#include <thread>
#include <utility>

#include "events/eventproducer.h"
#include "evsvc.h"
#include "recindexer.h"
#include "support/event_bus_probe.h"
#include "support/library_fixture.h"
#include "support/log_capture.h"
#include "support/private_bus.h"
#include "support/scratch_dir.h"
#include "support/wait.h"

namespace {

using namespace std::chrono_literals;

constexpr GTimeVal kStart = {1700000000, 0};
constexpr GTimeVal kBlockStop = {1700000060, 0};
constexpr GTimeVal kStop = {1700000120, 0};

// The Setup calls that the scripted storage service has had for disk1 and
// for the fixture's marker storages.
std::pair<size_t, size_t> setups(rectest::LibraryFixture &f) {
  size_t disk1 = 0, marker = 0;
  for (const auto &call : f.storage().calls("Setup")) {
    disk1 += call.storage_id == "disk1";
    marker += g_str_has_prefix(call.storage_id.c_str(), "library-sync-marker-");
  }
  return {disk1, marker};
}

TEST(DeclarationLoss, ABusLossAfterTheDeclarationsCompletedNeverMakesASenderWait) {
  rectest::ScratchDir scratch;
  rectest::LibraryFixture f;
  ASSERT_TRUE(f.started());
  ASSERT_TRUE(f.add_ready_storage("disk1", scratch.path()));
  rectest::EventBusProbe probe;
  // No event has been sent yet: the library learns of the completion by
  // itself.
  ASSERT_TRUE(rectest::wait_for([] { return rec_indexer_event_declarations_done(); }));
  ASSERT_TRUE(rectest::wait_for([&] { return probe.connected(); }));
  RecordingEntry *entry = rec_indexer_new_recording("rec-loss", "disk1", &kStart);
  ASSERT_NE(entry, nullptr);

  rectest::LogCapture cap;
  const guint64 dropped_before = rec_indexer_dropped_event_count();
  ASSERT_TRUE(rectest::private_bus_kill());
  ASSERT_TRUE(rectest::wait_for([&] { return !probe.connected(); }));

  // Three events well inside the start-up window; each would otherwise
  // wait until the window ends, a minute after start-up.
  rectest::Notifier done;
  bool finished = false;  // guarded by done
  std::thread recorder([&] {
    g_autofree gchar *block = rec_indexer_get_new_recording_block(entry, &kStart);
    EXPECT_NE(block, nullptr);
    if (block) {
      EXPECT_TRUE(rec_indexer_set_recording_block_stop_time(entry, block, &kBlockStop));
    }
    EXPECT_TRUE(rec_indexer_set_recording_stop_time(entry, &kStop));
    done.update([&] { finished = true; });
  });
  const bool returned = done.wait_until([&] { return finished; }, 10s);
  EXPECT_TRUE(returned) << "the recorder's calls waited for the declarations";
  recorder.join();
  // The first event that found its declaration incomplete went out
  // unwaited (the event service drops it); the two after it were dropped.
  EXPECT_EQ(rec_indexer_dropped_event_count() - dropped_before, 2u);
  EXPECT_EQ(cap.count(G_LOG_LEVEL_WARNING,
                      "Recording event declarations are not complete; events are dropped until they are"),
            1u)
      << cap.dump();

  // Back: events go out again, and the drops are accounted for.
  const std::pair<size_t, size_t> before = setups(f);
  ASSERT_TRUE(rectest::private_bus_revive());
  ASSERT_TRUE(f.indexer().restart());
  f.storage().stop();
  ASSERT_TRUE(f.storage().start());
  ASSERT_TRUE(rectest::wait_for([&] { return probe.connected(); }));
  // The storage client is connected again once it has asked the new storage
  // service for each of its set-ups again (disk1 and the fixture's marker
  // storage), so its releases at clean-up reach it.
  EXPECT_TRUE(rectest::wait_for([&] {
    const std::pair<size_t, size_t> now = setups(f);
    return now.first > before.first && now.second > before.second;
  }));
  rectest::EventCollector events;
  EXPECT_TRUE(rec_indexer_add_trigger_data(entry, "motion", "trigger", "type"));
  EXPECT_EQ(events.wait_for(2).size(), 2u);
  EXPECT_EQ(cap.count(G_LOG_LEVEL_INFO, "Recording event declarations complete again; 2 events were dropped"), 1u)
      << cap.dump();
  g_object_unref(entry);
}

}  // namespace
