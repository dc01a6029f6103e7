// Faults of the recording entry cache as a recorder's host process meets
// them, with the whole library running against the scripted services on the
// private bus: lookups and releases racing on one entry, an indexer that
// does not answer while recorders carry on, group member recordings and
// their storage, the sweep's releases, and the new start time that a block
// deletion brings.
//
// Locks: the tests take no lock of the library's while calling it; the
// Notifier and Barrier locks are taken alone.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "api/frontend.h"
#include "cache/recordingentrycache-private.h"
#include "evsvc.h"
#include "model/recordingentry-private.h"
#include "recindexer-navigation.h"
#include "recindexer.h"
#include "storage/volumemanager-private.h"
#include "support/deletion_publisher.h"
#include "support/library_fixture.h"
#include "support/log_capture.h"
#include "support/scratch_dir.h"
#include "support/wait.h"

namespace {

using namespace std::chrono_literals;
using rectest::Barrier;
using rectest::LogCapture;
using Names = std::vector<std::string>;

constexpr GTimeVal kStart{1700000000, 0};
constexpr const char *kInfo = "GetRecordingInformation";
constexpr const char *kGroupInfo = "GetRecordingGroupInformation";
constexpr const char *kBlocksByRange = "GetRecordingBlocksInformationByRange";
constexpr const char *kGroupBlocks = "GetRecordingGroupBlocksInformationAfterTime";

GTimeVal at(glong offset) { return {kStart.tv_sec + offset, 0}; }

std::string iso(const GTimeVal &t) {
  g_autofree gchar *text = g_time_val_to_iso8601(const_cast<GTimeVal *>(&t));
  return text;
}

// The recording information reply of the indexer.
GVariant *information_reply(const char *recording_id) {
  return rectest::strings_reply({"disk1", iso(kStart), "", "", recording_id, "", "trigger", "event", "", "type"});
}


// The stop requests that reached a stop-recording callback.
struct Stops {
  rectest::Notifier notifier;
  Names reasons;  // guarded by notifier

  static void on_stop(RecordingEntry *, const gchar *reason, gpointer data) {
    auto *self = static_cast<Stops *>(data);
    self->notifier.update([&] { self->reasons.emplace_back(reason); });
  }
  Names seen() {
    Names out;
    notifier.update([&] { out = reasons; });
    return out;
  }
  bool wait_for(size_t n) {
    return notifier.wait_until([&] { return reasons.size() >= n; });
  }
};

using rectest::DeletionPublisher;

bool storage_listed(const char *storage_id) {
  VolumeManager *manager = volume_manager();
  g_rec_mutex_lock(&manager->mutex);
  const bool listed = volume_manager_find_locked(manager, storage_id) != nullptr;
  g_rec_mutex_unlock(&manager->mutex);
  return listed;
}

guint sweeps(RecordingEntryCache *cache) { return g_atomic_int_get(reinterpret_cast<gint *>(&cache->sweeps)); }

// Runs the check until it holds; a call that never returns is a deadlock
// that would hang the binary at clean-up, so it ends the run.
void expect_no_deadlock(const std::function<bool()> &done, const char *what) {
  if (!rectest::wait_for(done)) {
    ADD_FAILURE() << "deadlock: " << what;
    std::abort();
  }
}

class CacheFaults : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(f_.started());
    ASSERT_TRUE(f_.add_ready_storage("disk1", scratch_.path()));
    cache_ = rec_indexer_cache();
    ASSERT_NE(cache_, nullptr);
  }

  // n complete sweeps of the cache's own sweeping thread, each begun after
  // this call, woken the way its timer wakes it.
  void sweep(guint n = 1) {
    const guint target = sweeps(cache_) + n + 1;  // a sweep under way does not count
    expect_no_deadlock(
        [&] {
          {
            g_autoptr(GMutexLocker) locker = g_mutex_locker_new(cache_->removal_mutex);
            g_cond_broadcast(cache_->removal_cond);
          }
          return sweeps(cache_) >= target;
        },
        "the sweep did not finish");
  }

  // Waits until every deletion event published so far has been handled:
  // a marker recording's deletion comes after them.
  void sync_events() {
    const std::string marker = "marker" + std::to_string(markers_++);
    g_autoptr(RecordingEntry) entry = rec_indexer_new_recording(marker.c_str(), "disk1", &kStart);
    ASSERT_NE(entry, nullptr);
    Stops stops;
    const gulong id = rec_indexer_add_recording_entry_stop_recording_callback(entry, Stops::on_stop, &stops, nullptr);
    events_.publish("DeletedRecording", {{"RecordingId", marker.c_str()}});
    EXPECT_TRUE(stops.wait_for(1));
    rec_indexer_remove_recording_entry_stop_recording_callback(entry, id);
  }

  rectest::StorageReport exiting() {
    rectest::StorageReport r;
    r.mount_point = scratch_.path().c_str();
    r.available = "Exiting";
    return r;
  }

  rectest::ScratchDir scratch_;
  rectest::LibraryFixture f_;
  DeletionPublisher events_;
  RecordingEntryCache *cache_ = nullptr;
  int markers_ = 0;
};

// Two players take turns on one recording: one releases it while the other
// looks it up. Whoever holds it, the sweeps keep it, every lookup finds the
// same entry, and a deletion reaches the holder.
TEST_F(CacheFaults, AnEntryInUseIsNeverSweptAndStaysTheOnlyOne) {
  constexpr int kRounds = 600;
  RecordingEntry *created = rec_indexer_new_recording("rec-shared", "disk1", &kStart);
  ASSERT_NE(created, nullptr);
  RecordingEntry *held[2] = {created, nullptr};  // the reference each player holds
  Barrier barrier(3);
  std::atomic<bool> stop{false};
  auto player = [&](int me) {
    for (int round = 0;; round++) {
      barrier.arrive_and_wait();
      if (stop) return;
      const int releaser = round % 2;
      // A varying head start lines the release up with the lookup.
      for (volatile int spin = (round * 97) % 2000; spin > 0; spin = spin - 1) {
      }
      if (me == releaser) {
        g_object_unref(held[me]);
        held[me] = nullptr;
      } else {
        held[me] = rec_indexer_get_recording("rec-shared", "disk1");
      }
      barrier.arrive_and_wait();
      barrier.arrive_and_wait();  // the checks of the round
    }
  };
  // Other toggle references of the process, taken and dropped all along,
  // so that the releases and lookups meet in every order.
  auto stir = [&] {
    GObject *other = G_OBJECT(g_object_new(G_TYPE_OBJECT, nullptr));
    auto notify = +[](gpointer, GObject *, gboolean) {};
    while (!stop) {
      g_object_add_toggle_ref(other, notify, nullptr);
      g_object_remove_toggle_ref(other, notify, nullptr);
    }
    g_object_unref(other);
  };
  std::thread stirrers[] = {std::thread(stir), std::thread(stir)};
  std::thread first(player, 0);
  std::thread second(player, 1);
  int failed_round = -1;
  for (int round = 0; round < kRounds && failed_round < 0; round++) {
    barrier.arrive_and_wait();
    barrier.arrive_and_wait();
    RecordingEntry *holder = held[(round + 1) % 2];
    sweep(2);
    RecordingEntry *found = rec_indexer_get_recording("rec-shared", "disk1");
    if (!holder || found != holder) failed_round = round;
    if (found) g_object_unref(found);
    if (failed_round >= 0) stop = true;
    barrier.arrive_and_wait();
  }
  stop = true;
  barrier.arrive_and_wait();
  first.join();
  second.join();
  for (std::thread &t : stirrers) t.join();
  EXPECT_EQ(failed_round, -1) << "the held entry left the cache in round " << failed_round;

  RecordingEntry *holder = held[0] ? held[0] : held[1];
  ASSERT_NE(holder, nullptr);
  Stops stops;
  const gulong id = rec_indexer_add_recording_entry_stop_recording_callback(holder, Stops::on_stop, &stops, nullptr);
  events_.publish("DeletedRecording", {{"RecordingId", "rec-shared"}});
  EXPECT_TRUE(stops.wait_for(1));
  EXPECT_EQ(stops.seen(), Names{"immediate"});
  rec_indexer_remove_recording_entry_stop_recording_callback(holder, id);
  for (RecordingEntry *e : held)
    if (e) g_object_unref(e);
}

// While a player's call waits on an indexer that does not answer, a
// recorder on another thread starts a recording and adds and removes its
// stop callback without waiting.
TEST_F(CacheFaults, AHangingIndexerNeverStallsARecorder) {
  f_.indexer().set_reply(kGroupInfo, information_reply("rec-member"));
  g_autoptr(RecordingEntry) played = rec_indexer_new_recording("rec-played", "disk1", &kStart);
  g_autoptr(RecordingEntry) group = rec_indexer_get_recording_group("g-played", "disk1");
  ASSERT_NE(played, nullptr);
  ASSERT_NE(group, nullptr);
  struct Case {
    const char *name;
    const char *held_method;
    std::function<void()> player;
    std::function<void()> deletion;  // published once the player's call is held; may be empty
  };
  const Case kCases[] = {
      {"lookup of an unknown recording", kInfo,
       [] { g_autoptr(RecordingEntry) e = rec_indexer_get_recording("rec-unknown", "disk1"); }, {}},
      {"lookup of an unknown group", kGroupInfo,
       [] { g_autoptr(RecordingEntry) e = rec_indexer_get_recording_group("g-unknown", "disk1"); }, {}},
      {"page query while the deletion of a block of the recording waits", kBlocksByRange,
       [&] {
         RecordingEntryBlockIter *iter = rec_indexer_recording_block_iter_new_by_absolute_time(played, &kStart);
         recording_entry_block_iter_free(played, iter);
       },
       [&] { events_.publish("DeletedRecordingBlock", {{"RecordingId", "rec-played"}, {"RecordingBlockId", "b"}}); }},
      {"page query on a group while a deletion looks through the groups", kGroupBlocks,
       [&] {
         RecordingEntryBlockIter *iter = rec_indexer_recording_block_iter_new_by_absolute_time(group, &kStart);
         recording_entry_block_iter_free(group, iter);
       },
       [&] { events_.publish("DeletedRecording", {{"RecordingId", "rec-elsewhere"}}); }},
  };
  int n = 0;
  for (const Case &c : kCases) {
    SCOPED_TRACE(c.name);
    f_.indexer().set_hold(c.held_method);
    std::thread player(c.player);
    ASSERT_TRUE(f_.indexer().wait_for_held(c.held_method, 1));
    if (c.deletion) {
      c.deletion();
      ASSERT_TRUE(rectest::wait_for([] { return rec_indexer_is_busy() != FALSE; }));
    }

    rectest::Notifier done_notifier;
    bool done = false;  // guarded by done_notifier
    const std::string id = "rec-live" + std::to_string(n++);
    std::thread recorder([&] {
      RecordingEntry *entry = rec_indexer_new_recording(id.c_str(), "disk1", &kStart);
      EXPECT_NE(entry, nullptr);
      if (entry) {
        const gulong handler =
            rec_indexer_add_recording_entry_stop_recording_callback(entry, Stops::on_stop, nullptr, nullptr);
        rec_indexer_remove_recording_entry_stop_recording_callback(entry, handler);
        g_object_unref(entry);
      }
      done_notifier.update([&] { done = true; });
    });
    EXPECT_TRUE(done_notifier.wait_until([&] { return done; })) << "the recorder waited for the player's call";
    EXPECT_EQ(f_.indexer().held_count(c.held_method), 1u);

    f_.indexer().release_held(c.held_method);
    f_.indexer().reset_scripts();
    f_.indexer().set_reply(kGroupInfo, information_reply("rec-member"));
    recorder.join();
    player.join();
    ASSERT_TRUE(f_.sync());
  }
}

// Two players look up the same recording while the indexer takes its time:
// both calls may be under way at once, and both players get the one entry.
TEST_F(CacheFaults, ConcurrentMissesKeepOneEntry) {
  f_.indexer().set_reply(kInfo, information_reply("rec-asked"));
  f_.indexer().set_delay(kInfo, 300ms);
  Barrier barrier(2);
  RecordingEntry *found[2] = {nullptr, nullptr};
  auto player = [&](int me) {
    barrier.arrive_and_wait();
    found[me] = rec_indexer_get_recording("rec-asked", "disk1");
  };
  std::thread first(player, 0);
  std::thread second(player, 1);
  first.join();
  second.join();
  ASSERT_NE(found[0], nullptr);
  EXPECT_EQ(found[0], found[1]);
  RecordingEntry *again = rec_indexer_get_recording("rec-asked", "disk1");
  EXPECT_EQ(again, found[0]);
  for (RecordingEntry *e : {found[0], found[1], again})
    if (e) g_object_unref(e);
}

// A deletion that comes while a lookup waits for the indexer's answer is not
// lost: the answer, which may predate it, reaches its caller marked deleted
// and is not cached; the next lookup asks again.
TEST_F(CacheFaults, ADeletionDuringALookupIsNotLost) {
  struct Case {
    const char *name;
    const char *method;
    std::function<RecordingEntry *()> look_up;
    const char *event;
    const char *key;
    const char *id;
  };
  const Case kCases[] = {
      {"recording", kInfo, [] { return rec_indexer_get_recording("rec-racing", "disk1"); }, "DeletedRecording",
       "RecordingId", "rec-racing"},
      {"group", kGroupInfo, [] { return rec_indexer_get_recording_group("g-racing", "disk1"); },
       "DeletedRecordingGroup", "RecordingGroupId", "g-racing"},
  };
  for (const Case &c : kCases) {
    SCOPED_TRACE(c.name);
    f_.indexer().set_reply(c.method, information_reply("rec-racing"));
    // Long enough for the deletion to come first as a rule; the checks hold
    // in either order.
    f_.indexer().set_delay(c.method, 2s);
    RecordingEntry *found = nullptr;
    std::thread player([&] { found = c.look_up(); });
    ASSERT_TRUE(f_.indexer().wait_for_calls(c.method, 1));
    events_.publish(c.event, {{c.key, c.id}});
    sync_events();
    player.join();
    ASSERT_NE(found, nullptr);
    {
      g_autoptr(GMutexLocker) locker = g_mutex_locker_new(&found->mutex);
      EXPECT_TRUE(found->deleted);
    }
    f_.indexer().reset_scripts();
    f_.indexer().set_reply(c.method, information_reply("rec-racing"));
    RecordingEntry *again = c.look_up();
    EXPECT_NE(again, found);
    EXPECT_EQ(f_.indexer().call_count(c.method), 2u);
    for (RecordingEntry *e : {found, again})
      if (e) g_object_unref(e);
    f_.indexer().reset_scripts();
    f_.indexer().clear_calls();
  }
}

// A group member recording holds its storage like a plain one, and is told
// when the storage goes.
TEST_F(CacheFaults, AGroupMemberHoldsItsStorageAndHearsItGo) {
  g_autoptr(RecordingEntry) plain = rec_indexer_new_recording("rec-plain", "disk1", &kStart);
  g_autoptr(RecordingEntry) member = rec_indexer_new_recording_with_group("g1", "rec-member", "disk1", &kStart);
  ASSERT_NE(plain, nullptr);
  ASSERT_NE(member, nullptr);
  Stops plain_stops;
  Stops member_stops;
  const gulong plain_id =
      rec_indexer_add_recording_entry_stop_recording_callback(plain, Stops::on_stop, &plain_stops, nullptr);
  const gulong member_id =
      rec_indexer_add_recording_entry_stop_recording_callback(member, Stops::on_stop, &member_stops, nullptr);

  ASSERT_TRUE(f_.report(exiting()));
  EXPECT_EQ(plain_stops.seen(), Names{"immediate"});
  EXPECT_EQ(member_stops.seen(), Names{"immediate"});

  rec_indexer_remove_recording_entry_stop_recording_callback(plain, plain_id);
  EXPECT_TRUE(storage_listed("disk1")) << "released while the member still records";
  EXPECT_EQ(f_.storage().call_count("Release"), 0u);
  rec_indexer_remove_recording_entry_stop_recording_callback(member, member_id);
  EXPECT_FALSE(storage_listed("disk1"));
  EXPECT_TRUE(f_.storage().wait_for_calls("Release", 1));
}

// The sweep drops what it takes out of the cache after releasing the
// cache's lock: a destroy notify of a stop callback left connected may call
// the library, and the storage that the callback held is given back.
TEST_F(CacheFaults, SweepReleasesAbandonedEntriesOutsideTheLock) {
  g_autoptr(RecordingEntry) kept = rec_indexer_new_recording("rec-kept", "disk1", &kStart);
  struct Context {
    std::atomic<bool> destroyed{false};
    std::atomic<RecordingEntry *> looked_up{nullptr};
  } context;
  RecordingEntry *abandoned = rec_indexer_new_recording("rec-abandoned", "disk1", &kStart);
  ASSERT_NE(abandoned, nullptr);
  rec_indexer_add_recording_entry_stop_recording_callback(
      abandoned, [](RecordingEntry *, const gchar *, gpointer) {}, &context, [](gpointer data) {
        auto *ctx = static_cast<Context *>(data);
        ctx->looked_up = rec_indexer_get_recording("rec-kept", "disk1");
        ctx->destroyed = true;
      });
  g_object_unref(abandoned);  // left with its callback connected

  sweep(2);
  expect_no_deadlock([&] { return context.destroyed.load(); }, "the destroy notify did not return");
  EXPECT_EQ(context.looked_up.load(), kept);
  if (RecordingEntry *e = context.looked_up.load()) g_object_unref(e);

  // Nothing holds the storage any more, so it goes as soon as it leaves.
  ASSERT_TRUE(f_.report(exiting()));
  EXPECT_FALSE(storage_listed("disk1")) << "the abandoned callback still holds the storage";
  EXPECT_TRUE(f_.storage().wait_for_calls("Release", 1));
}

// A block deletion's new start time moves the recording's start only when it
// fits: a valid time, not before the current start, not after the stop time
// when there is one, nor after the first block that remains. The recording
// can be stopped afterwards in every case.
TEST_F(CacheFaults, NewStartTimeAppliesOnlyWhenItFits) {
  struct Case {
    const char *name;
    std::string new_start;
    glong stop;  // offset of a stop time set before the deletion; 0: none
    bool applied;
    GTimeVal expected;
  };
  // The first block, [0, 10], is deleted; the next one begins at 20.
  const Case kCases[] = {
      {"the next block's start", iso(at(20)), 0, true, at(20)},
      {"inside the gap", iso(at(15)), 0, true, at(15)},
      {"after the next block's start", iso(at(21)), 0, false, kStart},
      {"before the current start", iso(at(-5)), 0, false, kStart},
      {"1969", "1969-12-31T23:59:59Z", 0, false, kStart},
      {"2100", "2100-01-01T00:00:00Z", 0, false, kStart},
      {"not a time", "not a time", 0, false, kStart},
      {"before the stop time", iso(at(17)), 18, true, at(17)},
      {"after the stop time", iso(at(19)), 18, false, kStart},
  };
  rectest::EventCollector events;
  auto finished = [&] {
    const Names names = events.names();
    return static_cast<size_t>(std::count(names.begin(), names.end(), "FinishedRecording"));
  };
  size_t finished_sent = 0;  // FinishedRecording events the rows have caused so far
  int n = 0;
  for (const Case &c : kCases) {
    SCOPED_TRACE(c.name);
    const std::string id = "rec-start" + std::to_string(n++);
    g_autoptr(RecordingEntry) entry = rec_indexer_new_recording(id.c_str(), "disk1", &kStart);
    ASSERT_NE(entry, nullptr);
    ASSERT_TRUE(rec_indexer_add_trigger_data(entry, "event", "trigger", "type"));
    const GTimeVal first_start = at(0), first_stop = at(10), next_start = at(20);
    g_autofree gchar *first = rec_indexer_get_new_recording_block(entry, &first_start);
    ASSERT_NE(first, nullptr);
    ASSERT_TRUE(rec_indexer_set_recording_block_stop_time(entry, first, &first_stop));
    g_autofree gchar *next = rec_indexer_get_new_recording_block(entry, &next_start);
    ASSERT_NE(next, nullptr);
    if (c.stop) {
      const GTimeVal stop = at(c.stop);
      ASSERT_TRUE(rec_indexer_set_recording_stop_time(entry, &stop));
      finished_sent++;
    }

    LogCapture cap;
    events_.publish("DeletedRecordingBlock",
                    {{"RecordingId", id.c_str()}, {"RecordingBlockId", first}, {"RecordingNewStartTime", c.new_start.c_str()}});
    sync_events();
    GTimeVal start{0, 0};
    ASSERT_TRUE(rec_indexer_get_start_stop_times(entry, &start, nullptr));
    EXPECT_EQ(start.tv_sec, c.expected.tv_sec);
    EXPECT_EQ(start.tv_usec, c.expected.tv_usec);
    EXPECT_EQ(cap.count(G_LOG_LEVEL_WARNING, "New start time from deleted block event is bad " + c.new_start),
              c.applied ? 0u : 1u)
        << cap.dump();

    // Still stoppable: the stop time is taken, announced and written.
    const GTimeVal stop = at(40);
    EXPECT_TRUE(rec_indexer_set_recording_stop_time(entry, &stop));
    finished_sent++;
    EXPECT_TRUE(rectest::wait_for([&] { return finished() == finished_sent; }));
    g_autofree gchar *metafile = rec_indexer_get_recording_metafile_filename(entry);
    ASSERT_NE(metafile, nullptr);
    g_autofree gchar *contents = nullptr;
    ASSERT_TRUE(g_file_get_contents(metafile, &contents, nullptr, nullptr));
    EXPECT_NE(std::string(contents).find("<StopTime>" + iso(stop) + "</StopTime>"), std::string::npos) << contents;
  }
}

}  // namespace
