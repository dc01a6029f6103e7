// The block set of a recording, through its public functions: ordering,
// the table and the list, indexer blocks, removal with its signal, the
// purge, the group switch, and the block events captured on the private
// bus. Recordings live on a scratch storage.
//
// Locks: a test that holds an entry's mutex takes a block's mutex only
// inside it; the collector's Notifier is taken alone.
#include <gtest/gtest.h>

#include <glib/gstdio.h>

#include <algorithm>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "evsvc.h"
#include "model/recordingblockentry-private.h"
#include "model/recordingentry-private.h"
#include "recindexer-events.h"
#include "recindexer-recordingentry.h"
#include "recindexer-utils.h"
#include "recindexer.h"
#include "support/log_capture.h"
#include "support/scratch_dir.h"
#include "support/storage_fixture.h"
#include "support/wait.h"

namespace {

using rectest::LogCapture;
using rectest::ScratchDir;
using rectest::StorageFixture;

using EntryPtr = std::unique_ptr<RecordingEntry, decltype(&g_object_unref)>;
using Ids = std::vector<std::string>;

// The base of all times here. 1700000000 is 2023-11-14 22:13:20 UTC, which is why the block paths
// below use names like 20231114_22.
constexpr GTimeVal kStart = {1700000000, 0};
// Stands for a time that is not set: as a stop time it makes a block open, as a start time it is
// refused.
constexpr GTimeVal kInvalid = {-1, -1};

// Counts from kStart, so at(10) is 1700000010 s. A negative count gives a time before the
// recording began.
GTimeVal at(glong seconds, glong usec = 0) { return {kStart.tv_sec + seconds, usec}; }

// Builds the text GLib's g_return_if_fail family logs, so that a test can count the failure of one
// exact condition in one exact function.
std::string precondition(const char *function, const char *condition) {
  return std::string(function) + ": assertion '" + condition + "' failed";
}

// The block events (NewRecordingBlock, FinishedRecordingBlock) received, as
// "<event name> <block id>".
class BlockEvents {
 public:
  // The subscription hands out this, and callbacks may come from then on. It is made in the body,
  // after notifier_ and events_ have been constructed, because the callback uses both.
  BlockEvents() : consumer_(evsvc_consumer_new("test-blockset")) {
    EvsvcExpression *expression = evsvc_expression_new();
    evsvc_expression_add_key_value(expression, "Category", "Recording");
    evsvc_consumer_subscribe(consumer_, expression, callback, this);
    evsvc_expression_free(expression);
  }
  // The destructor body runs before the members are destroyed, so the consumer goes while
  // notifier_ and events_ still exist.
  ~BlockEvents() { evsvc_consumer_free(consumer_); }
  // A copy would free the same consumer twice, and the callback would still point at the first
  // object.
  BlockEvents(const BlockEvents &) = delete;
  BlockEvents &operator=(const BlockEvents &) = delete;

  // Waits until the event has arrived; then all received so far for the
  // same block (events of earlier tests may still be in flight).
  Ids wait_for(const std::string &event) {
    // The leading space stays in the text, so the suffix match below compares whole ids: " b1"
    // matches "NewRecordingBlock b1" but not an event for "xb1". The event must contain a space,
    // or substr throws.
    const std::string block = event.substr(event.find(' '));
    Ids got;
    notifier_.wait_until([&] { return std::find(events_.begin(), events_.end(), event) != events_.end(); });
    // Goes through the notifier again because callbacks may still be appending. The result
    // therefore holds events in order of arrival, including those that came after the awaited one.
    notifier_.update([&] {
      for (const std::string &e : events_)
        if (e.size() >= block.size() && e.compare(e.size() - block.size(), block.size(), block) == 0) got.push_back(e);
    });
    return got;
  }

 private:
  static void callback(EvsvcEvent *event, gpointer data) noexcept {
    auto *self = static_cast<BlockEvents *>(data);
    const gchar *name = evsvc_get_event_value(event, "EventName");
    const gchar *block = evsvc_get_event_value(event, "RecordingBlockId");
    // Copies both values before the event is freed below. A missing value becomes "?", since a
    // std::string must not be built from a null pointer.
    const std::string text = std::string(name ? name : "?") + " " + (block ? block : "?");
    evsvc_free_event(event);
    self->notifier_.update([&] { self->events_.push_back(text); });
  }

  EvsvcConsumer *consumer_;
  rectest::Notifier notifier_;
  Ids events_;  // guarded by notifier_
};

class BlockSetTest : public testing::Test {
 protected:
  // The server is shared by all tests of the suite, so a consumer may see events of an earlier
  // test. That is why wait_for filters by block id.
  static void SetUpTestSuite() { rec_indexer_start_event_server(); }
  static void TearDownTestSuite() { rec_indexer_stop_event_server(); }

  void SetUp() override {
    // The storage has to be there before the start time is set, because setting it writes the
    // recording's recording.xml below the storage.
    ASSERT_TRUE(f_.add_ready_storage("disk1", scratch_.path()));
    ASSERT_TRUE(recording_entry_set_recording_start_time(entry_.get(), &kStart));
  }

  // The caller owns the entry and drops its reference through EntryPtr. With a group given, the
  // entry joins it before it has any blocks or a start time.
  static EntryPtr new_entry(const char *id, const char *group = nullptr) {
    EntryPtr e(recording_entry_new(id, "disk1", &kStart), g_object_unref);
    if (group) recording_entry_add_to_recording_group(e.get(), group);
    return e;
  }

  // A block as the indexer describes it.
  static void add_indexer_block(RecordingEntry *e, const char *id, const GTimeVal &start, const GTimeVal &stop,
                                const char *recording_id = nullptr, const char *recording_path = nullptr,
                                const char *storage = "disk1", const char *block_path = nullptr) {
    // The _locked function expects its caller to hold the entry's mutex; the locker releases it on
    // return. A test must therefore not call this helper while it holds that mutex itself.
    g_autoptr(GMutexLocker) locker = g_mutex_locker_new(&e->mutex);
    recording_entry_new_block_full_locked(e, recording_id, recording_path, id, storage, block_path, &start, &stop);
  }

  // n contiguous blocks "b<i>" of 10 s each, from kStart on.
  static void add_contiguous(RecordingEntry *e, int n) {
    // Each block stops exactly where the next one starts: b0 covers 0 to 10 s, b1 covers 10 to 20
    // s. Calling this again with a larger n adds just the missing ids, because a known id is
    // ignored.
    for (int i = 0; i < n; i++) {
      const std::string id = "b" + std::to_string(i);
      add_indexer_block(e, id.c_str(), at(10 * i), at(10 * i + 10));
    }
  }

  static Ids listed(RecordingEntry *e) {
    g_autoptr(GMutexLocker) locker = g_mutex_locker_new(&e->mutex);
    Ids ids;
    for (GList *l = e->blocks; l; l = l->next)
      ids.push_back(static_cast<RecordingBlockEntry *>(l->data)->block_id.get());
    return ids;
  }
  static guint known(RecordingEntry *e) {
    g_autoptr(GMutexLocker) locker = g_mutex_locker_new(&e->mutex);
    return g_hash_table_size(e->block_table);
  }
  static RecordingBlockEntry *block_of(RecordingEntry *e, const char *id) {
    g_autoptr(GMutexLocker) locker = g_mutex_locker_new(&e->mutex);
    return static_cast<RecordingBlockEntry *>(g_hash_table_lookup(e->block_table, id));
  }
  static GTimeVal removed(RecordingEntry *e) {
    g_autoptr(GMutexLocker) locker = g_mutex_locker_new(&e->mutex);
    return e->removed_duration;
  }
  static GTimeVal start_of(RecordingEntry *e) {
    g_autoptr(GMutexLocker) locker = g_mutex_locker_new(&e->mutex);
    return e->start_time;
  }

  // Members are destroyed in reverse order, so the entry goes first, then the storage fixture, and
  // the directory last.
  ScratchDir scratch_;
  StorageFixture f_;
  EntryPtr entry_ = new_entry("rec1");
};

TEST_F(BlockSetTest, NewBlockIsWrittenListedAndAnnounced) {
  // Subscribed before the block is made; otherwise its NewRecordingBlock event could be missed.
  BlockEvents events;
  g_autofree gchar *id = recording_entry_get_new_block(entry_.get(), &kStart);
  ASSERT_NE(id, nullptr);
  EXPECT_EQ(listed(entry_.get()), Ids{id});
  EXPECT_EQ(known(entry_.get()), 1u);

  g_autofree gchar *storage = nullptr;
  g_autofree gchar *name = recording_entry_get_block_filename(entry_.get(), id, &storage);
  g_autofree gchar *block_base = create_block_base_path(nullptr, kStart);
  EXPECT_EQ(std::string(name), std::string(block_base) + "/" + id);
  EXPECT_STREQ(storage, "disk1");
  // The name has no extension: the metafile is the recording's base path, the block's name and
  // ".xml".
  const std::string meta = std::string(recording_entry_get_base_path(entry_.get())) + "/" + name + ".xml";
  EXPECT_NE(scratch_.read(meta).find("<Status>Recording</Status>"), std::string::npos);
  EXPECT_EQ(events.wait_for(std::string("NewRecordingBlock ") + id), Ids{std::string("NewRecordingBlock ") + id});

  // Memory only: stored, neither written nor announced.
  const GTimeVal stop = at(60);
  EXPECT_TRUE(recording_entry_set_block_stop_time(entry_.get(), id, &stop, TRUE));
  EXPECT_EQ(scratch_.read(meta).find("Complete"), std::string::npos);
  EXPECT_TRUE(recording_entry_set_block_stop_time(entry_.get(), id, &stop, FALSE));
  EXPECT_NE(scratch_.read(meta).find("<Status>Complete</Status>"), std::string::npos);
  EXPECT_EQ(events.wait_for(std::string("FinishedRecordingBlock ") + id),
            (Ids{std::string("NewRecordingBlock ") + id, std::string("FinishedRecordingBlock ") + id}));

  GTimeVal got_start, got_stop;
  ASSERT_TRUE(recording_entry_get_recording_block_times(entry_.get(), id, &got_start, &got_stop));
  EXPECT_EQ(got_start.tv_sec, kStart.tv_sec);
  EXPECT_EQ(got_stop.tv_sec, stop.tv_sec);
  // One second before the block starts, so it cannot be its stop time and the call must fail.
  const GTimeVal before = at(-1);
  EXPECT_FALSE(recording_entry_set_block_stop_time(entry_.get(), id, &before, FALSE));
  EXPECT_FALSE(recording_entry_set_block_stop_time(entry_.get(), "unknown", &stop, FALSE));
  EXPECT_FALSE(recording_entry_get_recording_block_times(entry_.get(), "unknown", &got_start, &got_stop));
}

TEST_F(BlockSetTest, RefusedStartTimeLeavesTheBlockInTheTableOnly) {
  EXPECT_EQ(recording_entry_get_new_block(entry_.get(), &kInvalid), nullptr);
  EXPECT_EQ(known(entry_.get()), 1u);
  EXPECT_TRUE(listed(entry_.get()).empty());

  // A GPrintFunc takes no user data and the lambda can capture nothing, so the text goes to a
  // static. It is cleared because it outlives a single run of the test.
  static std::string printed;
  printed.clear();
  GPrintFunc previous = g_set_print_handler([](const gchar *s) { printed += s; });
  recording_entry_debug(entry_.get(), "test");
  g_set_print_handler(previous);
  EXPECT_NE(printed.find("    Hash: 1\n    List: 0\n"), std::string::npos) << printed;

  // Known but not listed: it cannot be removed.
  std::string id;
  {
    // The refused call returned no id, so the table is the one place to find it. The key is copied
    // under the mutex, and the scope ends before the next public call needs the lock.
    g_autoptr(GMutexLocker) locker = g_mutex_locker_new(&entry_->mutex);
    GHashTableIter it;
    gpointer key;
    g_hash_table_iter_init(&it, entry_->block_table);
    ASSERT_TRUE(g_hash_table_iter_next(&it, &key, nullptr));
    id = static_cast<const char *>(key);
  }
  EXPECT_FALSE(recording_entry_remove_block(entry_.get(), id.c_str()));
  EXPECT_EQ(known(entry_.get()), 1u);

  // A later start time puts it into the list once.
  BlockEvents events;
  const GTimeVal start = at(5);
  EXPECT_TRUE(recording_entry_set_block_start_time(entry_.get(), id.c_str(), &start));
  // The first start time is final: setting it again fails, and the block is not listed a second
  // time.
  EXPECT_FALSE(recording_entry_set_block_start_time(entry_.get(), id.c_str(), &start));
  EXPECT_EQ(listed(entry_.get()), Ids{id});
  EXPECT_EQ(events.wait_for("NewRecordingBlock " + id), Ids{"NewRecordingBlock " + id});
  EXPECT_FALSE(recording_entry_set_block_start_time(entry_.get(), "unknown", &start));
}

TEST_F(BlockSetTest, BlocksAreOrderedByStartTime) {
  struct Case {
    const char *name;
    std::vector<std::pair<const char *, int>> added;  // id, start second
    Ids expected;
  };
  // A block is placed before the first one that does not start earlier. With a at 0, b at 10 and c
  // at 20, a new b2 at 10 passes a and stops before b, giving a, b2, b, c.
  const Case cases[] = {
      {"in order", {{"a", 0}, {"b", 10}, {"c", 20}}, {"a", "b", "c"}},
      {"reversed", {{"c", 20}, {"b", 10}, {"a", 0}}, {"a", "b", "c"}},
      {"late arrival in the middle", {{"a", 0}, {"c", 20}, {"d", 30}, {"b", 10}}, {"a", "b", "c", "d"}},
      {"equal starts: the later one goes before", {{"a", 0}, {"b", 10}, {"b2", 10}, {"c", 20}},
       {"a", "b2", "b", "c"}},
      {"equal to the last", {{"a", 0}, {"b", 10}, {"b2", 10}}, {"a", "b2", "b"}},
      {"equal to the first", {{"a", 0}, {"a2", 0}}, {"a2", "a"}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh entry for each case, because the cases reuse ids and a known id would be ignored.
    EntryPtr e = new_entry("rec2");
    for (const auto &[id, second] : c.added) add_indexer_block(e.get(), id, at(second), kInvalid);
    EXPECT_EQ(listed(e.get()), c.expected);
    // The tail stays right: one more block at the end goes last.
    add_indexer_block(e.get(), "z", at(1000), kInvalid);
    Ids with_tail = c.expected;
    with_tail.push_back("z");
    EXPECT_EQ(listed(e.get()), with_tail);
  }
}

TEST_F(BlockSetTest, KnownIndexerBlockChangesNothing) {
  add_indexer_block(entry_.get(), "b1", at(0), at(10));
  // Every argument but the id differs from the first call, so any field that got overwritten would
  // show below.
  add_indexer_block(entry_.get(), "b1", at(100), at(200), "other", "path", "disk2", "x/y");
  EXPECT_EQ(known(entry_.get()), 1u);
  EXPECT_EQ(listed(entry_.get()), Ids{"b1"});
  RecordingBlockEntry *b = block_of(entry_.get(), "b1");
  EXPECT_EQ(b->start_time.tv_sec, at(0).tv_sec);
  EXPECT_EQ(b->stop_time.tv_sec, at(10).tv_sec);
  EXPECT_STREQ(b->recording_id, "rec1");
  // Null means the block uses its recording's own storage, disk1. The disk2 of the second call was
  // not taken over.
  EXPECT_EQ(b->storage_id, nullptr);
}

TEST_F(BlockSetTest, IndexerBlocksKeepWhatDiffersFromTheirRecording) {
  struct Case {
    const char *id;
    const char *recording_id;
    const char *recording_path;
    const char *storage;
    const char *block_path;
    const char *expected_recording_id;
    const char *expected_recording_path;
    const char *expected_storage;  // own storage, or nullptr
    const char *expected_base;     // nullptr: derived from the start
  };
  // A storage is kept only if it differs from the entry's disk1. The base is the directory of the
  // block path, so "20231114_22/own.mkv" gives "20231114_22"; with no path, or an empty directory
  // as in "/x.mkv", it comes from the start time.
  const Case cases[] = {
      {"own storage", nullptr, nullptr, "disk1", "20231114_22/own.mkv", "rec1", nullptr, nullptr, "20231114_22"},
      {"other storage", nullptr, nullptr, "disk2", "20231114_23/other.mkv", "rec1", nullptr, "disk2", "20231114_23"},
      {"no block path", "recA", "pathA", "disk1", nullptr, "recA", "pathA", nullptr, nullptr},
      {"empty first piece", nullptr, nullptr, "disk1", "/x.mkv", "rec1", nullptr, nullptr, nullptr},
  };
  int second = 0;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.id);
    add_indexer_block(entry_.get(), c.id, at(second), kInvalid, c.recording_id, c.recording_path, c.storage,
                      c.block_path);
    RecordingBlockEntry *b = block_of(entry_.get(), c.id);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(b->recording, entry_.get());
    EXPECT_STREQ(b->recording_id, c.expected_recording_id);
    EXPECT_STREQ(b->recording_path, c.expected_recording_path);
    EXPECT_STREQ(b->storage_id, c.expected_storage);
    g_autofree gchar *derived = create_block_base_path(nullptr, at(second));
    EXPECT_STREQ(b->base_path, c.expected_base ? c.expected_base : derived);
    EXPECT_FALSE(rec_indexer_valid_time(b->stop_time));
    second += 10;
  }
  g_autofree gchar *storage = nullptr;
  g_autofree gchar *name = recording_entry_get_block_filename(entry_.get(), "other storage", &storage);
  // The file name is built from the base and the block id, not from the "other.mkv" of the
  // indexer's path.
  EXPECT_STREQ(name, "20231114_23/other storage");
  EXPECT_STREQ(storage, "disk2");
}

TEST_F(BlockSetTest, PurgeKeepsAtMostTheLimit) {
  add_contiguous(entry_.get(), MAX_CACHED_BLOCKS);
  recording_entry_purge_cache(entry_.get());
  EXPECT_EQ(known(entry_.get()), MAX_CACHED_BLOCKS);

  // The first 576 ids are known already, so this adds b576 alone and puts the set one over the
  // limit.
  add_contiguous(entry_.get(), MAX_CACHED_BLOCKS + 1);
  ASSERT_EQ(known(entry_.get()), MAX_CACHED_BLOCKS + 1);
  recording_entry_purge_cache(entry_.get());
  EXPECT_EQ(known(entry_.get()), MAX_CACHED_BLOCKS);
  const Ids ids = listed(entry_.get());
  ASSERT_EQ(ids.size(), MAX_CACHED_BLOCKS);
  EXPECT_EQ(ids.front(), "b1");
  EXPECT_EQ(ids.back(), "b576");
  // A purge counts as removed data; it leaves the start time alone.
  EXPECT_EQ(removed(entry_.get()).tv_sec, 10);
  EXPECT_EQ(start_of(entry_.get()).tv_sec, kStart.tv_sec);
}

TEST_F(BlockSetTest, PurgeStopsAtTheBlockAnIteratorStandsOn) {
  // Blocks b0 to b578, three over the limit, so an unhindered purge would drop b0, b1 and b2.
  add_contiguous(entry_.get(), MAX_CACHED_BLOCKS + 3);
  RecordingEntryBlockIter iter{};
  {
    g_autoptr(GMutexLocker) locker = g_mutex_locker_new(&entry_->mutex);
    iter.link = entry_->blocks->next;  // on b1
    // The entry now points at a local variable, so it must be taken out again before the test
    // ends. The checks in between are EXPECTs, which do not return early.
    entry_->iterators = g_list_append(entry_->iterators, &iter);
  }
  recording_entry_purge_cache(entry_.get());
  EXPECT_EQ(listed(entry_.get()).front(), "b1");
  // The purge dropped b0 and then met the iterator on b1, so the set stays two over the limit
  // rather than leaving the iterator on a freed node.
  EXPECT_EQ(known(entry_.get()), MAX_CACHED_BLOCKS + 2);
  {
    g_autoptr(GMutexLocker) locker = g_mutex_locker_new(&entry_->mutex);
    entry_->iterators = g_list_remove(entry_->iterators, &iter);
  }
  // With the iterator gone, the next purge catches up and drops b1 and b2. Three blocks of 10 s
  // make the 30 s checked below.
  recording_entry_purge_cache(entry_.get());
  EXPECT_EQ(listed(entry_.get()).front(), "b3");
  EXPECT_EQ(removed(entry_.get()).tv_sec, 30);
}

// A "delete_recording_block" handler: records the block and checks that
// its node is still in the list (the entry's mutex is held).
struct Deletion {
  RecordingEntry *entry;
  Ids seen;
  bool node_listed = true;
};
void on_delete(RecordingEntry *entry, gpointer node, gpointer data) {
  auto *d = static_cast<Deletion *>(data);
  auto *link = static_cast<GList *>(node);
  d->node_listed = d->node_listed && g_list_position(entry->blocks, link) >= 0;
  d->seen.push_back(static_cast<RecordingBlockEntry *>(link->data)->block_id.get());
}

TEST_F(BlockSetTest, RemovalMovesTheStartOnlyPastAContinuedFirstBlock) {
  struct Case {
    const char *name;
    const char *group;
    const char *removed_id;
    int gap;            // seconds between b0's stop and b1's start
    glong start_after;  // the entry's start afterwards, seconds after kStart
  };
  // With no gap b1 starts at 10, where b0 stopped, so removing b0 moves the start to 10. With a
  // gap of 5, b1 starts at 15 and the start stays at 0, as it does for a middle block or in a
  // group.
  const Case cases[] = {
      {"first, continued", nullptr, "b0", 0, 10},
      {"first, with a gap", nullptr, "b0", 5, 0},
      {"not the first", nullptr, "b1", 0, 0},
      {"first of a group", "grp", "b0", 0, 0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    EntryPtr e = new_entry("rec2", c.group);
    ASSERT_TRUE(recording_entry_set_recording_start_time(e.get(), &kStart));
    const std::string doc = std::string(recording_entry_get_base_path(e.get())) + "/recording.xml";
    // Setting the start time wrote this file. It is deleted here so that its absence at the end
    // shows that the removal did not write it.
    ASSERT_EQ(g_unlink(scratch_.file(doc).c_str()), 0);
    add_indexer_block(e.get(), "b0", at(0), at(10));
    add_indexer_block(e.get(), "b1", at(10 + c.gap), at(20 + c.gap));
    add_indexer_block(e.get(), "b2", at(20 + c.gap), kInvalid);
    Deletion d{e.get(), {}};
    g_signal_connect(e.get(), "delete_recording_block", G_CALLBACK(on_delete), &d);

    EXPECT_TRUE(recording_entry_remove_block(e.get(), c.removed_id));
    EXPECT_EQ(d.seen, Ids{c.removed_id});
    EXPECT_TRUE(d.node_listed);
    EXPECT_EQ(start_of(e.get()).tv_sec, kStart.tv_sec + c.start_after);
    // Both b0 and b1 last 10 s, so the removed duration is the same in each case, whether or not
    // the start moved.
    EXPECT_EQ(removed(e.get()).tv_sec, 10);
    EXPECT_EQ(known(e.get()), 2u);
    EXPECT_EQ(listed(e.get()).size(), 2u);
    // Not written again, even though the start moved.
    EXPECT_FALSE(scratch_.exists(doc));
  }
}

TEST_F(BlockSetTest, RemovalOfUnknownOrOpenBlocks) {
  add_indexer_block(entry_.get(), "open", at(0), kInvalid);
  // Removing a block the entry does not know counts as success, unlike one that is in the table
  // but not in the list, which fails.
  EXPECT_TRUE(recording_entry_remove_block(entry_.get(), "unknown"));
  EXPECT_TRUE(recording_entry_remove_block(entry_.get(), "open"));
  EXPECT_EQ(known(entry_.get()), 0u);
  // An open block adds nothing to the removed duration.
  EXPECT_EQ(removed(entry_.get()).tv_sec, 0);
  EXPECT_EQ(removed(entry_.get()).tv_usec, 0);
  // The tail went with it: a new block is the only one.
  add_indexer_block(entry_.get(), "next", at(10), kInvalid);
  EXPECT_EQ(listed(entry_.get()), Ids{"next"});

  LogCapture cap;
  EXPECT_FALSE(recording_entry_remove_block(entry_.get(), nullptr));
  EXPECT_EQ(cap.count(G_LOG_LEVEL_CRITICAL, precondition("recording_entry_remove_block_locked", "block_id != NULL")),
            1u)
      << cap.dump();
}

TEST_F(BlockSetTest, GroupEntryFollowsTheMemberOfTheBlockUsedLast) {
  EntryPtr group = new_entry("recA", "grp");
  add_indexer_block(group.get(), "a1", at(0), at(10), "recA", "pathA");
  add_indexer_block(group.get(), "b1", at(20), at(30), "recB", "pathB");
  GTimeVal start, stop;
  // Merely asking for a block's times makes the group entry take over the recording id and base
  // path of that block's recording. The file name lookup below switches it back to recA in the
  // same way.
  ASSERT_TRUE(recording_entry_get_recording_block_times(group.get(), "b1", &start, &stop));
  EXPECT_STREQ(group->recording_id, "recB");
  EXPECT_STREQ(group->base_path, "pathB");
  g_autofree gchar *name = recording_entry_get_block_filename(group.get(), "a1", nullptr);
  EXPECT_NE(name, nullptr);
  EXPECT_STREQ(group->recording_id, "recA");
  EXPECT_STREQ(group->base_path, "pathA");
}

TEST_F(BlockSetTest, NewBlockOfAGroupDropsTheOthers) {
  EntryPtr group = new_entry("rec3", "grp");
  ASSERT_TRUE(recording_entry_set_recording_start_time(group.get(), &kStart));
  add_contiguous(group.get(), 3);
  const GTimeVal start = at(30);
  g_autofree gchar *id = recording_entry_get_new_block(group.get(), &start);
  ASSERT_NE(id, nullptr);
  EXPECT_EQ(listed(group.get()), Ids{id});
  EXPECT_EQ(known(group.get()), 1u);
  // The three dropped blocks of 10 s each count as removed data, just as in a purge.
  EXPECT_EQ(removed(group.get()).tv_sec, 30);
}

TEST_F(BlockSetTest, FileNameOfAnUnknownBlockWarns) {
  LogCapture cap;
  static gchar stale[] = "stale";
  // Starts out non-null, so the check for nullptr shows that the function clears the result even
  // when it fails.
  gchar *storage = stale;
  EXPECT_EQ(recording_entry_get_block_filename(entry_.get(), "unknown", &storage), nullptr);
  EXPECT_EQ(storage, nullptr);
  EXPECT_EQ(cap.count(G_LOG_LEVEL_CRITICAL, precondition("recording_entry_get_block_filename", "block_entry")), 1u);
  // A null entry fails the argument check, which comes before the block lookup and logs a
  // different condition.
  EXPECT_EQ(recording_entry_get_block_filename(nullptr, "x", &storage), nullptr);
  EXPECT_EQ(cap.count(G_LOG_LEVEL_CRITICAL,
                      precondition("recording_entry_get_block_filename", "entry != NULL && block_id != NULL")),
            1u);
}

TEST_F(BlockSetTest, MissingArgumentsArePreconditionFailures) {
  LogCapture cap;
  GTimeVal t = kStart;
  EXPECT_EQ(recording_entry_get_new_block(entry_.get(), nullptr), nullptr);
  EXPECT_FALSE(recording_entry_set_block_start_time(entry_.get(), nullptr, &t));
  EXPECT_FALSE(recording_entry_set_block_stop_time(nullptr, "b", &t, FALSE));
  EXPECT_FALSE(recording_entry_get_recording_block_times(entry_.get(), nullptr, &t, &t));
  // Three functions share one condition text, so each failure is counted together with its
  // function name.
  const std::pair<const char *, const char *> expected[] = {
      {"recording_entry_get_new_block", "start_time != NULL"},
      {"recording_entry_set_block_start_time", "self != NULL && block_id != NULL"},
      {"recording_entry_set_block_stop_time", "self != NULL && block_id != NULL"},
      {"recording_entry_get_recording_block_times", "self != NULL && block_id != NULL"},
  };
  for (const auto &[function, condition] : expected)
    EXPECT_EQ(cap.count(G_LOG_LEVEL_CRITICAL, precondition(function, condition)), 1u) << function << cap.dump();
}

TEST_F(BlockSetTest, IndexerPathsDoNotLeadWritesOutsideTheStorage) {
  add_indexer_block(entry_.get(), "bad", at(0), kInvalid, nullptr, nullptr, "disk1", "../../up/bad.mkv");
  // Setting a stop time with FALSE as the last argument writes the metafile, which is the step
  // that has to be refused.
  const GTimeVal stop = at(10);
  LogCapture cap;
  EXPECT_FALSE(recording_entry_set_block_stop_time(entry_.get(), "bad", &stop, FALSE));
  EXPECT_EQ(cap.count_containing(G_LOG_LEVEL_WARNING, "Refusing to write the metafile of block 'bad'"), 1u)
      << cap.dump();
  EXPECT_FALSE(g_file_test(scratch_.file("../up").c_str(), G_FILE_TEST_EXISTS));
}

TEST_F(BlockSetTest, ConcurrentRecordersAndPurgesKeepTheSetConsistent) {
  constexpr int kThreads = 4;
  constexpr int kBlocksEach = 40;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; t++) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kBlocksEach; i++) {
        // Gives every block its own second: thread 1 at i = 2 uses 2 * 4 + 1 = 9, and together the
        // threads cover 0 to 159. With no equal starts, the final check can demand a strict order.
        const GTimeVal start = at(i * kThreads + t);
        g_free(recording_entry_get_new_block(entry_.get(), &start));
        // All 160 blocks stay below the limit of 576, so these purges run alongside the insertions
        // but must drop nothing.
        if (i % 8 == 0) recording_entry_purge_cache(entry_.get());
      }
    });
  }
  for (std::thread &th : threads) th.join();
  g_autoptr(GMutexLocker) locker = g_mutex_locker_new(&entry_->mutex);
  EXPECT_EQ(g_list_length(entry_->blocks), guint{kThreads * kBlocksEach});
  EXPECT_EQ(g_hash_table_size(entry_->block_table), guint{kThreads * kBlocksEach});
  // blocks_last is kept by hand next to the list, so it is compared with the node found by walking
  // to the end.
  EXPECT_EQ(entry_->blocks_last, g_list_last(entry_->blocks));
  for (GList *l = entry_->blocks; l && l->next; l = l->next)
    EXPECT_LT(recording_block_start_time_compare_func(l->data, l->next->data), 0);
}

}  // namespace
