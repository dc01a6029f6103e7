// The cache's deletion listener: the indexer's deletion events published on
// the private bus, the volume manager's storage signals from real storage
// status events, stop handlers that call back into the cache, the end of
// every source of work at shutdown, and the sweep on real timer ticks.
//
// Locks: a test that holds the cache's mutex takes nothing else inside it;
// the recorders' Notifier locks are taken alone.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "cache/recordingentrycache-private.h"
#include "evsvc.h"
#include "model/recordingblockentry-private.h"
#include "model/recordingentry-private.h"
#include "recindexer-dbus.h"
#include "recindexer-recordingentrycache.h"
#include "support/deletion_publisher.h"
#include "support/indexer_service.h"
#include "support/log_capture.h"
#include "support/scratch_dir.h"
#include "support/storage_fixture.h"
#include "support/wait.h"

namespace {

using namespace std::chrono_literals;
using rectest::LogCapture;
using rectest::ScriptedIndexerService;
using Reasons = std::map<std::string, std::vector<std::string>>;

constexpr GTimeVal kStart{1700000000, 0};
// The sweep tests' cache ticks this often instead of every 5 s: long beside
// a sweep, so that a wait sees each sweep before the next tick.
constexpr guint kSweepPeriodMs = 200;

// Rebuilds the text GLib logs when a g_return_if_fail style check fails. For example "f" and "key
// != NULL" give "f: assertion 'key != NULL' failed". The function name and the condition must
// match the source exactly, so renaming a checked function or parameter breaks the tests that use
// this.
std::string critical_text(const char *function, const char *condition) {
  return std::string(function) + ": assertion '" + condition + "' failed";
}

using rectest::DeletionPublisher;

// Records, per watched entry, the reasons of "stop_recording" and the blocks
// that "delete_recording_block" announced. Handlers may run on any thread.
class Recorder {
 public:
  // Both handlers share one Watch, which must live as long as either is connected. It holds a
  // plain pointer to this Recorder, so the Recorder has to outlive any emission from a watched
  // entry.
  void watch(RecordingEntry *entry, const std::string &name) {
    auto *w = new Watch{this, name};
    g_signal_connect_data(entry, "stop_recording", G_CALLBACK(on_stop), w, nullptr,
                          static_cast<GConnectFlags>(0));
    // Just this second connection carries the destroy callback, so the shared Watch is deleted
    // once, when the closure goes away with the entry. A destroy callback on the first connection
    // too would free it twice.
    g_signal_connect_data(entry, "delete_recording_block", G_CALLBACK(on_block), w,
                          [](gpointer data, GClosure *) { delete static_cast<Watch *>(data); },
                          static_cast<GConnectFlags>(0));
  }
  // Returns a copy taken under the notifier, so a test can compare it while handlers on other
  // threads go on adding.
  Reasons reasons() {
    Reasons copy;
    notifier_.update([&] { copy = reasons_; });
    return copy;
  }
  std::map<std::string, std::set<std::string>> blocks() {
    std::map<std::string, std::set<std::string>> copy;
    notifier_.update([&] { copy = blocks_; });
    return copy;
  }
  // Forgets what was recorded but leaves the handlers connected, so entries that are still watched
  // report into the emptied maps.
  void clear() {
    notifier_.update([&] {
      reasons_.clear();
      blocks_.clear();
    });
  }
  // The condition looks at recorded history, so a stop that arrived before this call counts as
  // well, unless clear() ran in between.
  bool wait_for_stop(const std::string &name) {
    return notifier_.wait_until([&] { return reasons_.count(name) != 0; });
  }

 private:
  struct Watch {
    Recorder *recorder;
    std::string name;
  };
  static void on_stop(RecordingEntry *, const gchar *reason, gpointer data) {
    auto *w = static_cast<Watch *>(data);
    // Reasons are appended, so an entry told twice shows two elements and fails a comparison with
    // a single expected reason.
    w->recorder->notifier_.update([&] { w->recorder->reasons_[w->name].push_back(reason); });
  }
  // Runs with the entry's mutex held.
  static void on_block(RecordingEntry *, gpointer node, gpointer data) {
    auto *w = static_cast<Watch *>(data);
    // The signal passes a list node, not the block itself; the block is the node's data.
    auto *block = static_cast<RecordingBlockEntry *>(static_cast<GList *>(node)->data);
    std::string id;
    {
      // The identifier is copied under the block's mutex, and the inner scope releases that mutex
      // before the notifier is entered, so the two are not nested.
      g_autoptr(GMutexLocker) locker = g_mutex_locker_new(&block->mutex);
      id = block->block_id;
    }
    // Blocks go into a set: the order of the announcements does not matter, and a repeated one
    // leaves no trace.
    w->recorder->notifier_.update([&] { w->recorder->blocks_[w->name].insert(id); });
  }

  rectest::Notifier notifier_;
  Reasons reasons_;                                     // guarded by notifier_
  std::map<std::string, std::set<std::string>> blocks_;  // guarded by notifier_
};

// Owns the cache under test and what it depends on. The Recorder is a member, so it is still there
// when TearDown drops the cache and the entries the cache holds.
class DeletionListenerTest : public ::testing::Test {
 protected:
  // The indexer and both storages are up before the cache exists. If an assertion fails on the
  // way, cache_ stays null, which TearDown checks for.
  void SetUp() override {
    ASSERT_TRUE(indexer_.start());
    gdbus_holder_initialize();
    ASSERT_TRUE(f_.add_ready_storage("disk1", disk1_.path()));
    ASSERT_TRUE(f_.add_ready_storage("disk2", disk2_.path()));
    cache_ = make_cache(f_.queue());
  }
  // The cache goes first, while the bus holder and the storage fixture are still usable:
  // drop_cache() itself needs the fixture to sync.
  void TearDown() override {
    if (cache_) drop_cache(cache_);
    gdbus_holder_deinitialize();
  }

  // The queue may be null, which gives a cache that has no job queue to hand deletion events to.
  // The caller owns the returned reference and gives it back through drop_cache().
  RecordingEntryCache *make_cache(JobQueue *queue) {
    return RECORDING_ENTRY_CACHE(g_object_new(RECORDING_ENTRY_CACHE_TYPE, "job_queue", queue, nullptr));
  }
  // The order matters: shut down so that no new work starts, sync to let pending work finish, and
  // then release the reference. Calling it on a cache that was already shut down is fine, as
  // shutdown may be repeated.
  void drop_cache(RecordingEntryCache *cache) {
    recording_entry_cache_shutdown(cache);
    EXPECT_TRUE(f_.sync());
    g_object_unref(cache);
  }

  // A new cached entry, watched under its identifier; the cache and the
  // caller hold it.
  RecordingEntry *add(const char *recording_id, const char *storage_id = "disk1", const char *group_id = nullptr) {
    RecordingEntry *entry = recording_entry_new(recording_id, storage_id, &kStart);
    // The group is set before the insert, since the entry is then looked up in the groups table.
    // It is also watched by its group identifier: add("member1", "disk1", "g1") reports as "g1",
    // not "member1".
    if (group_id) recording_entry_add_to_recording_group(entry, group_id);
    recording_entry_cache_insert(cache_, entry);
    rec_.watch(entry, group_id ? group_id : recording_id);
    return entry;
  }
  // Adds a block known to the indexer; member names its recording (NULL: the entry's own).
  static void add_block(RecordingEntry *entry, const char *block_id, const char *member, gint64 offset) {
    // The offset is in seconds and a block lasts ten: offset 20 runs from 1700000020 to
    // 1700000030. Offsets 0 and 10 therefore touch, while 0 and 20 leave a gap.
    GTimeVal start{kStart.tv_sec + static_cast<glong>(offset), 0};
    GTimeVal stop{start.tv_sec + 10, 0};
    g_autoptr(GMutexLocker) locker = g_mutex_locker_new(&entry->mutex);
    recording_entry_new_block_full_locked(entry, member, nullptr, block_id, "disk1", nullptr, &start, &stop);
  }
  static bool has_block(RecordingEntry *entry, const char *block_id) {
    g_autoptr(GMutexLocker) locker = g_mutex_locker_new(&entry->mutex);
    return g_hash_table_contains(entry->block_table, block_id);
  }
  static bool deleted(RecordingEntry *entry) {
    g_autoptr(GMutexLocker) locker = g_mutex_locker_new(&entry->mutex);
    return entry->deleted;
  }
  // The member pointer picks the table, recordings or groups, so one helper serves both under the
  // cache's mutex. It looks at the current cache_, so a test that replaced the cache must inspect
  // the old one directly.
  bool cached(GHashTable *RecordingEntryCache::*table, const char *key) {
    g_autoptr(GMutexLocker) locker = g_mutex_locker_new(cache_->mutex);
    return g_hash_table_contains(cache_->*table, key);
  }

  // Waits until every deletion event published so far has been handled: a
  // marker recording's deletion comes after them.
  void sync_events() {
    const std::string marker = "marker" + std::to_string(markers_++);
    // The marker is cached and watched before its deletion is published; otherwise the event would
    // find no entry and the wait would have nothing to see. The counter keeps the names distinct,
    // so an earlier marker's stop cannot satisfy a later wait.
    g_autoptr(RecordingEntry) entry = add(marker.c_str());
    events_.publish("DeletedRecording", {{"RecordingId", marker.c_str()}});
    ASSERT_TRUE(rec_.wait_for_stop(marker));
    Reasons reasons = rec_.reasons();
    ASSERT_EQ(reasons[marker], std::vector<std::string>{"immediate"});
  }
  // The reasons seen, markers left out.
  Reasons reasons() {
    Reasons all = rec_.reasons();
    // Names that begin with "marker" are dropped, so a test must not use that prefix for its own
    // entries. erase() returns the next position, which keeps the iterator valid.
    for (auto it = all.begin(); it != all.end();) it = it->first.rfind("marker", 0) == 0 ? all.erase(it) : ++it;
    return all;
  }

  rectest::ScratchDir disk1_;
  rectest::ScratchDir disk2_;
  rectest::StorageFixture f_;
  ScriptedIndexerService indexer_;
  DeletionPublisher events_;
  Recorder rec_;
  RecordingEntryCache *cache_ = nullptr;
  int markers_ = 0;
};

// The sweep tests: the fixture's cache replaced by one that sweeps often.
class SweepTest : public DeletionListenerTest {
 protected:
  void SetUp() override {
    DeletionListenerTest::SetUp();
    if (HasFatalFailure()) return;
    drop_cache(cache_);
    recording_entry_cache_set_sweep_period_for_testing(kSweepPeriodMs);
    cache_ = make_cache(f_.queue());
    recording_entry_cache_set_sweep_period_for_testing(0);
  }
};

// Covers recordings and groups, with one known and one unknown identifier for both. An unknown
// identifier must change nothing, and recB must survive whichever event comes.
TEST_F(DeletionListenerTest, DeletionEventsTellTheDeletedEntryOnly) {
  struct Case {
    const char *event;
    const char *key;
    const char *value;
    Reasons told;
    const char *gone_recording;  // left recordings
    const char *gone_group;      // left groups
  };
  const Case kCases[] = {
      {"DeletedRecording", "RecordingId", "recA", {{"recA", {"immediate"}}}, "recA", nullptr},
      {"DeletedRecording", "RecordingId", "unknown", {}, nullptr, nullptr},
      {"DeletedRecordingGroup", "RecordingGroupId", "g1", {{"g1", {"immediate"}}}, nullptr, "g1"},
      {"DeletedRecordingGroup", "RecordingGroupId", "unknown", {}, nullptr, nullptr},
  };
  for (const Case &c : kCases) {
    SCOPED_TRACE(std::string(c.event) + " " + c.value);
    g_autoptr(RecordingEntry) rec_a = add("recA");
    g_autoptr(RecordingEntry) rec_b = add("recB", "disk2");
    g_autoptr(RecordingEntry) group = add("member1", "disk1", "g1");
    // Drops what the previous case recorded, markers included, before this case publishes.
    rec_.clear();

    events_.publish(c.event, {{c.key, c.value}});
    sync_events();
    EXPECT_EQ(reasons(), c.told);
    // With gone_recording "recA", recA must be missing and recB present. With a null
    // gone_recording g_strcmp0 differs from both names, so both must still be cached.
    for (const char *id : {"recA", "recB"}) EXPECT_EQ(cached(&RecordingEntryCache::recordings, id), g_strcmp0(id, c.gone_recording) != 0) << id;
    EXPECT_EQ(cached(&RecordingEntryCache::groups, "g1"), c.gone_group == nullptr);
    EXPECT_EQ(deleted(rec_a), c.gone_recording != nullptr);
    EXPECT_EQ(deleted(group), c.gone_group != nullptr);
    EXPECT_FALSE(deleted(rec_b));
    // Leave a clean cache for the next case.
    for (RecordingEntry *e : {rec_a, rec_b}) recording_entry_cache_remove(cache_, e);
    // Groups are emptied by hand under the mutex. The caller's reference keeps the entry alive
    // during the removal, and the locker, declared last, unlocks before the entries are released.
    g_autoptr(GMutexLocker) locker = g_mutex_locker_new(cache_->mutex);
    g_hash_table_remove_all(cache_->groups);
  }
}

// The group entry was created for member2 but also holds two blocks of member1. Deleting member1
// must announce and remove just those two, without stopping or marking the group, because member2
// still has a block in it.
TEST_F(DeletionListenerTest, DeletedRecordingTakesItsBlocksOutOfTheGroup) {
  g_autoptr(RecordingEntry) group = add("member2", "disk1", "g1");
  add_block(group, "blk1", "member1", 0);
  add_block(group, "blk2", "member1", 10);
  add_block(group, "blk3", "member2", 20);

  events_.publish("DeletedRecording", {{"RecordingId", "member1"}});
  sync_events();
  const std::map<std::string, std::set<std::string>> expected{{"g1", {"blk1", "blk2"}}};
  EXPECT_EQ(rec_.blocks(), expected);
  EXPECT_FALSE(has_block(group, "blk1"));
  EXPECT_FALSE(has_block(group, "blk2"));
  EXPECT_TRUE(has_block(group, "blk3"));
  EXPECT_TRUE(cached(&RecordingEntryCache::groups, "g1"));
  EXPECT_TRUE(reasons().empty());
  EXPECT_FALSE(deleted(group));
}

// The same recording is cached twice, as its own entry and inside a group, and the block must
// leave both. The start time sent with the event is 22:13:30, ten seconds after kStart, while the
// remaining block starts at twenty: the expected value can come from the event alone.
TEST_F(DeletionListenerTest, DeletedBlockLeavesRecordingAndGroupAndMovesTheStartTime) {
  struct Case {
    const char *new_start;
    GTimeVal expected_start;
    size_t warnings;
  };
  const Case kCases[] = {
      {nullptr, kStart, 0},
      {"2023-11-14T22:13:30Z", {kStart.tv_sec + 10, 0}, 0},
      {"not a time", kStart, 1},
  };
  int n = 0;
  for (const Case &c : kCases) {
    SCOPED_TRACE(c.new_start ? c.new_start : "(none)");
    LogCapture cap;
    // A fresh identifier per case (rec0, rec1, rec2), since the entries of earlier cases are still
    // in the cache.
    const std::string id = "rec" + std::to_string(n++);
    g_autoptr(RecordingEntry) entry = add(id.c_str());
    add_block(entry, "first", nullptr, 0);
    add_block(entry, "second", nullptr, 20);  // after a gap: the start time stays unless told
    g_autoptr(RecordingEntry) group = add(id.c_str(), "disk1", ("g" + id).c_str());
    add_block(group, "first", id.c_str(), 0);
    rec_.clear();

    events_.publish("DeletedRecordingBlock",
                    {{"RecordingId", id.c_str()}, {"RecordingBlockId", "first"}, {"RecordingNewStartTime", c.new_start}});
    sync_events();
    EXPECT_FALSE(has_block(entry, "first"));
    EXPECT_TRUE(has_block(entry, "second"));
    EXPECT_FALSE(has_block(group, "first"));
    EXPECT_TRUE(reasons().empty());
    // The recording and the group each announce the block, under "rec0" and "grec0" in the first
    // case.
    const std::map<std::string, std::set<std::string>> blocks{{id, {"first"}}, {"g" + id, {"first"}}};
    EXPECT_EQ(rec_.blocks(), blocks);
    {
      g_autoptr(GMutexLocker) locker = g_mutex_locker_new(&entry->mutex);
      EXPECT_EQ(entry->start_time.tv_sec, c.expected_start.tv_sec);
      EXPECT_EQ(entry->start_time.tv_usec, c.expected_start.tv_usec);
    }
    // The warning is expected once for the text that cannot be parsed and not at all for a missing
    // or valid time. In the bad case the start time checked above must also be unchanged.
    EXPECT_EQ(cap.count(G_LOG_LEVEL_WARNING, "New start time from deleted block event is bad not a time"), c.warnings)
        << cap.dump();
  }
}

// A missing key must end in a logged critical, not a crash, and the listener must go on to handle
// the marker that follows. A block event makes two look-ups, by recording and by block, so without
// any keys it logs two criticals.
TEST_F(DeletionListenerTest, EventsWithoutTheirKeysAreReportedAndDoWhatTheyCan) {
  g_autoptr(RecordingEntry) group = add("member1", "disk1", "g1");
  add_block(group, "blk1", "member1", 0);
  struct Case {
    const char *event;
    std::vector<std::pair<const char *, const char *>> pairs;
    std::vector<std::string> criticals;
  };
  const Case kCases[] = {
      {"DeletedRecording", {}, {critical_text("recording_entry_cache_get_locked", "key != NULL")}},
      {"DeletedRecordingGroup", {}, {critical_text("recording_entry_cache_get_recording_group_locked", "key != NULL")}},
      {"DeletedRecordingBlock",
       {},
       {critical_text("recording_entry_cache_get_locked", "key != NULL"),
        critical_text("recording_entry_cache_get_group_entry_for_block", "block_id != NULL")}},
      // Without the recording, the block still leaves the group.
      {"DeletedRecordingBlock",
       {{"RecordingBlockId", "blk1"}},
       {critical_text("recording_entry_cache_get_locked", "key != NULL")}},
  };
  for (const Case &c : kCases) {
    SCOPED_TRACE(c.event);
    LogCapture cap;
    events_.publish(c.event, c.pairs);
    sync_events();
    // The total is checked as well as the texts, so an additional, unexpected critical fails the
    // case.
    EXPECT_EQ(cap.count_level(G_LOG_LEVEL_CRITICAL), c.criticals.size()) << cap.dump();
    for (const std::string &text : c.criticals) EXPECT_EQ(cap.count(G_LOG_LEVEL_CRITICAL, text), 1u) << text;
  }
  EXPECT_FALSE(has_block(group, "blk1"));
  EXPECT_TRUE(cached(&RecordingEntryCache::groups, "g1"));
  EXPECT_TRUE(reasons().empty());
}

// Shows how a storage change maps to a stop reason. The group on disk1 and the recording on disk2
// are watched too, and neither may be told in any case.
TEST_F(DeletionListenerTest, StorageSignalsTellTheRecordingsOnThatStorage) {
  struct Case {
    const char *name;
    std::function<void(rectest::StorageReport &)> change;
    std::vector<std::string> reasons;  // told to the recording on disk1
    bool released;                      // the manager lets the storage go
  };
  const Case kCases[] = {
      {"unavailable", [](rectest::StorageReport &r) { r.available = "No"; }, {"immediate"}, true},
      {"exiting", [](rectest::StorageReport &r) { r.available = "Exiting"; }, {"immediate"}, true},
      {"removed", [](rectest::StorageReport &r) { r.removed = "Yes"; }, {"error"}, false},
      {"read-only", [](rectest::StorageReport &r) { r.read_only = "Yes"; }, {"error"}, false},
      {"locked", [](rectest::StorageReport &r) { r.locked = "Yes"; }, {"immediate"}, false},
      {"full", [](rectest::StorageReport &r) { r.full = "Yes"; }, {"immediate"}, false},
      // Availability with TRUE (a new mount point) tells nobody.
      {"moved", [](rectest::StorageReport &r) { r.mount_point = "/elsewhere"; }, {}, false},
  };
  g_autoptr(RecordingEntry) on_disk1 = add("rec1", "disk1");
  g_autoptr(RecordingEntry) on_disk2 = add("rec2", "disk2");
  g_autoptr(RecordingEntry) group = add("member1", "disk1", "g1");
  for (const Case &c : kCases) {
    SCOPED_TRACE(c.name);
    rectest::StorageReport report;
    report.mount_point = disk1_.path().c_str();
    // The change runs after the mount point is filled in, so that the "moved" case can overwrite
    // it.
    c.change(report);
    rec_.clear();
    f_.report(report);
    Reasons expected;
    // The key is added only when a reason is expected. An empty list under "rec1" would not equal
    // the empty map that results when nobody is told.
    if (!c.reasons.empty()) expected["rec1"] = c.reasons;
    EXPECT_EQ(reasons(), expected);

    // Back to a usable storage: the signals with the other value tell nobody.
    rec_.clear();
    rectest::StorageReport normal;
    normal.mount_point = disk1_.path().c_str();
    // A storage the manager let go has to be added again before the next case; for the others a
    // normal report is enough to reset the flags.
    if (c.released)
      ASSERT_TRUE(f_.add_ready_storage("disk1", disk1_.path()));
    else
      f_.report(normal);
    EXPECT_TRUE(reasons().empty());
  }
}

// Runs the check until it holds; a handler that never returns is a deadlock
// that would hang the binary, so it ends the run.
void expect_no_deadlock(const std::function<bool()> &done) {
  if (!rectest::wait_for(done, 20s)) {
    ADD_FAILURE() << "deadlock: the stop handler did not return";
    std::abort();
  }
}

TEST_F(DeletionListenerTest, StopHandlersOnTheJobThreadMayCallTheCache) {
  // A look-up that reaches the indexer gets an error, so asking for rec1 after its deletion cannot
  // bring back a recording from there.
  indexer_.set_error("GetRecordingInformation", "gone");
  g_autoptr(RecordingEntry) recording = add("rec1");
  g_autoptr(RecordingEntry) group = add("member1", "disk1", "g1");
  g_autoptr(RecordingEntry) on_disk2 = add("rec2", "disk2");
  struct Context {
    RecordingEntryCache *cache;
    std::atomic<int> calls{0};
  } context{cache_};
  // Calls the cache in three ways from inside the signal. A GMutex is not recursive, so emitting
  // the signal with the cache's mutex held would block here. The counter is raised after the
  // calls, so it shows that they returned. The unary plus turns the lambda into a plain function
  // pointer for G_CALLBACK.
  auto handler = +[](RecordingEntry *e, const gchar *, gpointer data) {
    auto *ctx = static_cast<Context *>(data);
    g_autoptr(RecordingEntry) looked_up = recording_entry_cache_get(ctx->cache, "rec1", nullptr);
    g_autoptr(RecordingEntry) group_entry = recording_entry_cache_get_recording_group(ctx->cache, "g1", nullptr, FALSE);
    recording_entry_cache_recording_entry_unused(ctx->cache, e);
    ctx->calls++;
  };
  for (RecordingEntry *e : {recording, group, on_disk2}) g_signal_connect(e, "stop_recording", G_CALLBACK(handler), &context);

  events_.publish("DeletedRecording", {{"RecordingId", "rec1"}});
  events_.publish("DeletedRecordingGroup", {{"RecordingGroupId", "g1"}});
  // Two calls are due, one for rec1 and one for g1; the entry on disk2 is reached by the storage
  // report that follows, which makes three.
  expect_no_deadlock([&] { return context.calls == 2; });
  rectest::StorageReport full;
  full.disk_id = "disk2";
  full.mount_point = disk2_.path().c_str();
  full.full = "Yes";
  f_.publisher().storage(full);
  expect_no_deadlock([&] { return context.calls == 3; });
  // The count rises before the handler has released its references, so sync before disconnecting.
  // The handlers must go because context is a local that is destroyed before the entries.
  EXPECT_TRUE(f_.sync());
  for (RecordingEntry *e : {recording, group, on_disk2}) g_signal_handlers_disconnect_by_data(e, &context);
}

// The cache is replaced by one without a job queue. sync_events() cannot be used here, because the
// marker's deletion would be dropped too, so the test waits for the log message instead.
TEST_F(DeletionListenerTest, DeletionEventBeforeTheJobQueueIsDropped) {
  LogCapture cap;
  drop_cache(cache_);
  cache_ = make_cache(nullptr);
  g_autoptr(RecordingEntry) entry = add("rec1");
  events_.publish("DeletedRecording", {{"RecordingId", "rec1"}});
  EXPECT_TRUE(rectest::wait_for([&] { return cap.count_containing(G_LOG_LEVEL_INFO, "Deletion event dropped") == 1; }))
      << cap.dump();
  EXPECT_TRUE(cached(&RecordingEntryCache::recordings, "rec1"));
  EXPECT_FALSE(deleted(entry));
  EXPECT_TRUE(reasons().empty());
}

// After shutdown, neither a deletion event nor a storage report may reach the cache, though its
// contents stay readable.
TEST_F(DeletionListenerTest, ShutdownEndsEverySourceOfWork) {
  g_autoptr(RecordingEntry) entry = add("rec1");
  recording_entry_cache_shutdown(cache_);
  recording_entry_cache_shutdown(cache_);  // idempotent
  EXPECT_EQ(cache_->removal_thread, nullptr);
  EXPECT_EQ(cache_->consumer, nullptr);
  EXPECT_EQ(cache_->timeout_source, nullptr);

  // A second cache sees the same events; once its marker is handled, the
  // first cache would have handled the deletion too.
  RecordingEntryCache *closed = cache_;
  // From here add() and sync_events() work on the new cache, while rec1 lives in the closed one.
  // TearDown drops the new cache and the test drops the closed one.
  cache_ = make_cache(f_.queue());
  events_.publish("DeletedRecording", {{"RecordingId", "rec1"}});
  sync_events();
  rectest::StorageReport full;
  full.mount_point = disk1_.path().c_str();
  full.full = "Yes";
  f_.report(full);
  EXPECT_TRUE(reasons().empty());
  EXPECT_FALSE(deleted(entry));
  {
    // Locks the closed cache directly, as cached() would look into the new one.
    g_autoptr(GMutexLocker) locker = g_mutex_locker_new(closed->mutex);
    EXPECT_TRUE(g_hash_table_contains(closed->recordings, "rec1"));
  }
  // Look-ups still work on a closed cache.
  g_autoptr(RecordingEntry) found = recording_entry_cache_get(closed, "rec1", nullptr);
  EXPECT_EQ(found, entry);
  drop_cache(closed);
}

// The sweeps run on a timer of the default main context, which the waits
// below iterate.
constexpr auto kTick = 10s;

// Read atomically and without the cache's mutex: some callers already hold it, and locking it
// again would deadlock. The cast is there because the counter is unsigned.
guint sweeps(RecordingEntryCache *cache) { return g_atomic_int_get(reinterpret_cast<gint *>(&cache->sweeps)); }
guint skipped(RecordingEntryCache *cache) {
  return g_atomic_int_get(reinterpret_cast<gint *>(&cache->skipped_sweeps));
}

TEST_F(SweepTest, ReleasedEntrySurvivesOneSweepAndGoesWithTheSecond) {
  RecordingEntry *entry = recording_entry_new("rec1", "disk1", &kStart);
  g_autoptr(RecordingEntry) kept = recording_entry_new("rec2", "disk1", &kStart);
  recording_entry_cache_insert(cache_, entry);
  recording_entry_cache_insert(cache_, kept);
  GWeakRef weak;
  g_weak_ref_init(&weak, entry);

  // Released while no sweep runs, so the count below is exact.
  guint before;
  {
    g_autoptr(GMutexLocker) locker = g_mutex_locker_new(cache_->mutex);
    before = sweeps(cache_);
    g_object_unref(entry);
  }
  ASSERT_TRUE(rectest::run_until(nullptr, [&] { return sweeps(cache_) >= before + 1; }, kTick));
  EXPECT_TRUE(cached(&RecordingEntryCache::recordings, "rec1"));
  ASSERT_TRUE(rectest::run_until(nullptr, [&] { return sweeps(cache_) >= before + 2; }, kTick));
  EXPECT_FALSE(cached(&RecordingEntryCache::recordings, "rec1"));
  GObject *alive = static_cast<GObject *>(g_weak_ref_get(&weak));
  EXPECT_EQ(alive, nullptr);
  if (alive) g_object_unref(alive);
  g_weak_ref_clear(&weak);
  // Somebody else still holds this one.
  EXPECT_TRUE(cached(&RecordingEntryCache::recordings, "rec2"));
}

TEST_F(SweepTest, SweepIsSkippedWhileTheCacheIsBusy) {
  guint swept;
  {
    g_autoptr(GMutexLocker) locker = g_mutex_locker_new(cache_->mutex);
    swept = sweeps(cache_);
    const guint before = skipped(cache_);
    ASSERT_TRUE(rectest::run_until(nullptr, [&] { return skipped(cache_) > before; }, kTick));
    EXPECT_EQ(sweeps(cache_), swept);
  }
  EXPECT_TRUE(rectest::run_until(nullptr, [&] { return sweeps(cache_) > swept; }, kTick));
}

}  // namespace
