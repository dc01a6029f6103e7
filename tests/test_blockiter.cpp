// Block iterators against the scripted indexer service: positioning on the
// known blocks, the page queries sent at the edge of what the entry knows
// (or that none was sent), the live edge, deletions under an iterator, group
// entries moving across member recordings, long paged walks, and an
// iterator walking while another thread deletes and purges blocks.
//
// Locks: a test that holds an entry's mutex takes nothing else.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "model/recordingentry-private.h"
#include "recindexer-dbus.h"
#include "recindexer-navigation.h"
#include "recindexer-recordingentry.h"
#include "recindexer.h"
#include "support/indexer_service.h"
#include "support/log_capture.h"

namespace {

using rectest::LogCapture;
using rectest::ScriptedIndexerService;
using Rows = std::vector<std::vector<std::string>>;
using Ids = std::vector<std::string>;

constexpr const char *kByRange = "GetRecordingBlocksInformationByRange";
constexpr const char *kGroupAfter = "GetRecordingGroupBlocksInformationAfterTime";

// 2024-03-01T10:00:00Z
constexpr glong kTen = 1709287200;
constexpr glong kMinute = 60;

GTimeVal at(glong seconds, glong usec = 0) { return {kTen + seconds, usec}; }
GTimeVal minutes(glong m) { return at(m * kMinute); }
constexpr GTimeVal kInvalid = {-1, -1};

// The address of a time for the length of the calling expression.
const GTimeVal *ptr(const GTimeVal &t) { return &t; }

std::string iso(GTimeVal t) {
  g_autofree gchar *text = g_time_val_to_iso8601(&t);
  return text;
}

std::string precondition(const char *function, const char *condition) {
  return std::string(function) + ": assertion '" + condition + "' failed";
}

std::string range_args(GTimeVal from) {
  GTimeVal to = from;
  to.tv_sec += 2 * 3600;
  return "('rec1', 'disk1', '" + iso(from) + "', '" + iso(to) + "')";
}

std::string group_args(GTimeVal after) { return "('grp', 'disk1', '" + iso(after) + "', uint32 20)"; }

// A row of GetRecordingBlocksInformationByRange.
std::vector<std::string> range_row(const std::string &id, GTimeVal start, GTimeVal stop) {
  return {"disk1", iso(start), rec_indexer_valid_time(stop) ? iso(stop) : "", "20240301_10/" + id + ".mkv", id, "",
          ""};
}

// A row of GetRecordingGroupBlocksInformationAfterTime.
std::vector<std::string> group_row(const std::string &id, const std::string &recording, GTimeVal start,
                                   GTimeVal stop) {
  return {"disk1", id, "20240301_10/" + id + ".mkv", recording, "path/" + recording, iso(start), iso(stop), "", ""};
}

// A reply without rows, of the width of the method's rows.
GVariant *no_rows(const char *row_type) {
  GVariant *rows = g_variant_new_array(G_VARIANT_TYPE(row_type), nullptr, 0);
  return g_variant_new_tuple(&rows, 1);
}
GVariant *no_range_rows() { return no_rows("(sssssss)"); }
GVariant *no_group_rows() { return no_rows("(sssssssss)"); }

using EntryPtr = std::unique_ptr<RecordingEntry, decltype(&g_object_unref)>;

// A reader's entry: no metafile writes, start and stop as given.
EntryPtr new_entry(const char *group, GTimeVal start, GTimeVal stop = kInvalid) {
  EntryPtr e(recording_entry_new("rec1", "disk1", rec_indexer_valid_time(start) ? &start : nullptr),
             g_object_unref);
  {
    g_autoptr(GMutexLocker) locker = g_mutex_locker_new(&e->mutex);
    e->write_metafile = FALSE;
  }
  if (group) recording_entry_add_to_recording_group(e.get(), group);
  if (rec_indexer_valid_time(stop)) {
    EXPECT_TRUE(recording_entry_set_recording_stop_time(e.get(), &stop));
  }
  return e;
}

void add_block(RecordingEntry *e, const char *id, GTimeVal start, GTimeVal stop, const char *recording = nullptr) {
  g_autoptr(GMutexLocker) locker = g_mutex_locker_new(&e->mutex);
  g_autofree gchar *path = recording ? g_strdup_printf("path/%s", recording) : nullptr;
  recording_entry_new_block_full_locked(e, recording, path, id, "disk1", "20240301_10/x.mkv", &start, &stop);
}

std::string current_recording(RecordingEntry *e) {
  g_autoptr(GMutexLocker) locker = g_mutex_locker_new(&e->mutex);
  return std::string(e->recording_id) + " " + (e->base_path ? e->base_path : "(null)");
}

// An iterator freed on its entry.
class Iter {
 public:
  Iter(RecordingEntry *entry, RecordingEntryBlockIter *iter) : entry_(entry), iter_(iter) {}
  ~Iter() { recording_entry_block_iter_free(entry_, iter_); }
  Iter(const Iter &) = delete;
  Iter &operator=(const Iter &) = delete;
  RecordingEntryBlockIter *get() const { return iter_; }

  // "<block id> <time in block>", or "end".
  std::string where() const {
    gint32 t = 12345;
    g_autofree gchar *id = recording_entry_block_iter_get_block_id(entry_, iter_, &t);
    if (!id) {
      EXPECT_EQ(t, 12345) << "output touched without a block";
      return "end";
    }
    return std::string(id) + " " + std::to_string(t);
  }
  bool next() { return recording_entry_block_iter_next(entry_, iter_); }
  bool is_last() { return recording_entry_block_iter_is_last(entry_, iter_); }

 private:
  RecordingEntry *entry_;
  RecordingEntryBlockIter *iter_;
};

Iter absolute(RecordingEntry *e, GTimeVal t) { return Iter(e, recording_entry_block_iter_new_absolute(e, &t)); }

// Answers each page query with the next page and checks what was asked:
// call i must carry args[i]; after the last page the answer is empty.
class Pager {
 public:
  Pager(ScriptedIndexerService &service, const char *method, std::vector<std::string> args, std::vector<Rows> pages)
      : service_(service), method_(method), args_(std::move(args)), pages_(std::move(pages)) {
    script(0);
  }
  // Call after each iterator operation (each sends at most one query).
  void serve() {
    const auto calls = service_.calls(method_);
    while (seen_ < calls.size()) {
      if (seen_ < args_.size()) {
        EXPECT_EQ(calls[seen_].args, args_[seen_]) << "query " << seen_;
      } else {
        ADD_FAILURE() << "unexpected query " << calls[seen_].args;
      }
      script(++seen_);
    }
  }
  size_t queries() const { return seen_; }

 private:
  void script(size_t i) {
    GVariant *reply = nullptr;
    if (i < pages_.size()) {
      reply = rectest::rows_reply(pages_[i]);
    } else {
      reply = g_str_equal(method_, kByRange) ? no_range_rows() : no_group_rows();
    }
    service_.set_reply(method_, reply);
  }

  ScriptedIndexerService &service_;
  const char *method_;
  std::vector<std::string> args_;
  std::vector<Rows> pages_;
  size_t seen_ = 0;
};

class BlockIterTest : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(service_.start());
    gdbus_holder_initialize();
  }
  void TearDown() override {
    gdbus_holder_deinitialize();
    service_.stop();
  }

  size_t queries() const { return service_.calls().size(); }

  ScriptedIndexerService service_;
};

// A 10:00:00-10:05:00, B 10:05:00-10:10:00, recording 10:00-10:10.
TEST_F(BlockIterTest, PositionsOnKnownBlocksWithoutQueries) {
  EntryPtr e = new_entry(nullptr, minutes(0), minutes(10));
  add_block(e.get(), "A", minutes(0), minutes(5));
  add_block(e.get(), "B", minutes(5), minutes(10));
  struct Case {
    const char *name;
    std::function<RecordingEntryBlockIter *()> open;
    const char *where;
  };
  RecordingEntry *entry = e.get();
  const Case cases[] = {
      {"inside A", [&] { return recording_entry_block_iter_new_absolute(entry, ptr(at(150))); }, "A 150000000"},
      {"start of B", [&] { return recording_entry_block_iter_new_absolute(entry, ptr(minutes(5))); }, "B 0"},
      {"last microsecond of A", [&] { return recording_entry_block_iter_new_absolute(entry, ptr(at(299, 999999))); },
       "A 299999999"},
      {"before the start", [&] { return recording_entry_block_iter_new_absolute(entry, ptr(at(-3600))); }, "A 0"},
      {"after the stop", [&] { return recording_entry_block_iter_new_absolute(entry, ptr(minutes(20))); }, "end"},
      {"relative", [&] { return rec_indexer_recording_block_iter_new_by_relative_time(entry, 420000000); },
       "B 120000000"},
      {"relative, negative", [&] { return rec_indexer_recording_block_iter_new_by_relative_time(entry, -5); },
       "A 0"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    Iter it(entry, c.open());
    ASSERT_NE(it.get(), nullptr);
    EXPECT_EQ(it.where(), c.where);
  }
  EXPECT_EQ(queries(), 0u);
}

TEST_F(BlockIterTest, UnknownTimeInsideTheRecordingAsksForTwoHours) {
  EntryPtr e = new_entry(nullptr, minutes(0), minutes(300));
  add_block(e.get(), "A", minutes(0), minutes(5));
  service_.set_reply(kByRange, rectest::rows_reply({range_row("C", minutes(55), minutes(65))}));
  {
    Iter it = absolute(e.get(), minutes(60));
    EXPECT_EQ(it.where(), "C 300000000");
    ASSERT_EQ(queries(), 1u);
    EXPECT_EQ(service_.calls(kByRange)[0].args, range_args(minutes(60)));
  }

  // A failed query is logged and the search runs on the blocks known: the
  // iterator ends, and ended iterators answer without asking again.
  LogCapture cap;
  service_.clear_calls();
  service_.set_error(kByRange, "indexer down");
  Iter it = absolute(e.get(), minutes(100));
  EXPECT_EQ(it.where(), "end");
  EXPECT_EQ(cap.count(G_LOG_LEVEL_INFO, std::string("Could not get the recording blocks range for recording rec1 - "
                                                    "GDBus.Error:") +
                                            ScriptedIndexerService::kErrorFailed + ": indexer down"),
            1u)
      << cap.dump();
  EXPECT_EQ(cap.count_level(G_LOG_LEVEL_INFO), 1u) << cap.dump();
  ASSERT_EQ(queries(), 1u);
  EXPECT_TRUE(it.is_last());
  EXPECT_TRUE(it.next());
  EXPECT_TRUE(it.next());
  EXPECT_TRUE(it.is_last());
  EXPECT_EQ(it.where(), "end");
  EXPECT_EQ(queries(), 1u);
}

TEST_F(BlockIterTest, MissingArgumentsAndInvalidTimesSendNothing) {
  LogCapture cap;
  EntryPtr no_start = new_entry(nullptr, kInvalid);
  add_block(no_start.get(), "A", minutes(0), minutes(5));
  {
    // No start time to count from: at the end at once.
    Iter relative(no_start.get(), recording_entry_block_iter_new_relative(no_start.get(), 0));
    Iter invalid = absolute(no_start.get(), kInvalid);
    for (Iter *it : {&relative, &invalid}) {
      EXPECT_EQ(it->where(), "end");
      EXPECT_TRUE(it->is_last());
      EXPECT_TRUE(it->next());
    }
  }
  EXPECT_EQ(queries(), 0u);
  EXPECT_EQ(cap.count_level(G_LOG_LEVEL_CRITICAL), 0u) << cap.dump();

  EntryPtr e = new_entry(nullptr, minutes(0));
  EXPECT_EQ(recording_entry_block_iter_new_absolute(e.get(), nullptr), nullptr);
  EXPECT_EQ(recording_entry_block_iter_get_block_id(e.get(), nullptr, nullptr), nullptr);
  EXPECT_FALSE(recording_entry_block_iter_next(e.get(), nullptr));
  EXPECT_TRUE(recording_entry_block_iter_is_last(e.get(), nullptr));
  EXPECT_TRUE(rec_indexer_recording_block_iter_is_last(e.get(), nullptr));
  recording_entry_block_iter_free(e.get(), nullptr);
  EXPECT_EQ(cap.count(G_LOG_LEVEL_CRITICAL, precondition("recording_entry_block_iter_new_absolute", "start_time")),
            1u);
  EXPECT_EQ(cap.count(G_LOG_LEVEL_CRITICAL, precondition("recording_entry_block_iter_get_block_id", "iter")), 1u);
  EXPECT_EQ(cap.count(G_LOG_LEVEL_CRITICAL, precondition("recording_entry_block_iter_next", "iter")), 1u);
  EXPECT_EQ(cap.count(G_LOG_LEVEL_CRITICAL, precondition("recording_entry_block_iter_is_last", "iter")), 2u);
  EXPECT_EQ(cap.count_level(G_LOG_LEVEL_CRITICAL), 5u) << cap.dump();

  // An iterator used on another entry is refused, not followed.
  Iter other = absolute(no_start.get(), minutes(1));
  EXPECT_EQ(recording_entry_block_iter_get_block_id(e.get(), other.get(), nullptr), nullptr);
  EXPECT_FALSE(recording_entry_block_iter_next(e.get(), other.get()));
  recording_entry_block_iter_free(e.get(), other.get());
  EXPECT_EQ(cap.count_containing(G_LOG_LEVEL_WARNING, "the iterator is not open on this recording entry"), 3u)
      << cap.dump();
  EXPECT_EQ(queries(), 0u);
}

TEST_F(BlockIterTest, TimeInBlockSaturatesInsteadOfWrapping) {
  struct Case {
    const char *group;
    GTimeVal block_start, block_stop, open_at;
    gint32 expected;
  };
  const Case cases[] = {
      {nullptr, minutes(0), minutes(60), at(2147, 483647), G_MAXINT32},
      {nullptr, minutes(0), minutes(60), at(2147, 483648), G_MAXINT32},
      {nullptr, minutes(0), minutes(60), minutes(59), G_MAXINT32},
      {nullptr, minutes(0), minutes(60), at(2147), 2147000000},
      {"grp", minutes(40), minutes(50), minutes(0), G_MININT32},
      {"grp", minutes(40), minutes(50), at(2400 - 2147), -2147000000},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(iso(c.open_at));
    EntryPtr e = new_entry(c.group, minutes(0), minutes(60));
    add_block(e.get(), "A", c.block_start, c.block_stop);
    service_.set_reply(kGroupAfter, no_group_rows());
    Iter it = absolute(e.get(), c.open_at);
    EXPECT_EQ(it.where(), "A " + std::to_string(c.expected));
  }
}

TEST_F(BlockIterTest, LiveEdge) {
  EntryPtr e = new_entry(nullptr, minutes(0));
  add_block(e.get(), "A", minutes(0), minutes(5));
  add_block(e.get(), "B", minutes(5), kInvalid);
  {
    // On the open last block: the end without a query.
    Iter it = absolute(e.get(), minutes(6));
    EXPECT_EQ(it.where(), "B 60000000");
    EXPECT_TRUE(it.is_last());
    EXPECT_TRUE(it.next());
    EXPECT_EQ(it.where(), "end");
    EXPECT_EQ(queries(), 0u);
  }
  // B closed with C following it: not the last; next moves onto C.
  Iter it = absolute(e.get(), minutes(6));
  ASSERT_TRUE(recording_entry_set_block_stop_time(e.get(), "B", ptr(minutes(10)), TRUE));
  add_block(e.get(), "C", minutes(10), kInvalid);
  EXPECT_FALSE(it.is_last());
  EXPECT_TRUE(it.next());  // onto the last known block
  EXPECT_EQ(it.where(), "C 0");
  EXPECT_EQ(queries(), 0u);

  // C closed and the last known, the recording still going: is_last asks
  // from C's stop and learns of D.
  ASSERT_TRUE(recording_entry_set_block_stop_time(e.get(), "C", ptr(minutes(15)), TRUE));
  service_.set_reply(kByRange, rectest::rows_reply({range_row("D", minutes(15), minutes(20))}));
  EXPECT_FALSE(it.is_last());
  ASSERT_EQ(queries(), 1u);
  EXPECT_EQ(service_.calls(kByRange)[0].args, range_args(minutes(15)));
  // Moving onto D asks ahead from D's stop; nothing more is there.
  service_.set_reply(kByRange, no_range_rows());
  EXPECT_TRUE(it.next());
  EXPECT_EQ(it.where(), "D 0");
  ASSERT_EQ(queries(), 2u);
  EXPECT_EQ(service_.calls(kByRange)[1].args, range_args(minutes(20)));
  EXPECT_TRUE(it.is_last());
  EXPECT_EQ(queries(), 3u);
  EXPECT_TRUE(it.next());
  EXPECT_EQ(it.where(), "end");
  EXPECT_EQ(queries(), 4u);
}

TEST_F(BlockIterTest, GapBetweenKnownBlocksIsWalkedAcross) {
  EntryPtr e = new_entry(nullptr, minutes(0), minutes(15));
  add_block(e.get(), "A", minutes(0), minutes(5));
  add_block(e.get(), "C", minutes(10), minutes(15));
  service_.set_reply(kByRange, no_range_rows());
  Iter it = absolute(e.get(), minutes(1));
  EXPECT_FALSE(it.is_last());
  EXPECT_EQ(queries(), 0u);
  // The gap may hold blocks the entry does not know: one query for it.
  EXPECT_TRUE(it.next());
  EXPECT_EQ(it.where(), "C 0");
  ASSERT_EQ(queries(), 1u);
  EXPECT_EQ(service_.calls(kByRange)[0].args, range_args(minutes(5)));
  EXPECT_TRUE(it.is_last());
  EXPECT_TRUE(it.next());
  EXPECT_EQ(it.where(), "end");
  EXPECT_EQ(queries(), 1u);
}

TEST_F(BlockIterTest, DeletedBlockWithContinuingSuccessorIsNotSkipped) {
  EntryPtr e = new_entry(nullptr, minutes(0), minutes(15));
  add_block(e.get(), "A", minutes(0), minutes(5));
  add_block(e.get(), "B", minutes(5), minutes(10));
  add_block(e.get(), "C", minutes(10), minutes(15));
  Iter it = absolute(e.get(), minutes(7));
  EXPECT_EQ(it.where(), "B 120000000");
  ASSERT_TRUE(recording_entry_remove_block(e.get(), "B"));
  EXPECT_EQ(it.where(), "C 0");
  EXPECT_TRUE(it.next());  // answers for C, the last block, without moving
  EXPECT_EQ(it.where(), "C 0");
  EXPECT_TRUE(it.is_last());
  EXPECT_TRUE(it.next());
  EXPECT_EQ(it.where(), "end");
  EXPECT_EQ(queries(), 0u);
}

TEST_F(BlockIterTest, DeletedBlockWithoutSuccessorResumesFromItsStop) {
  EntryPtr e = new_entry(nullptr, minutes(0), minutes(30));
  add_block(e.get(), "A", minutes(0), minutes(5));
  add_block(e.get(), "B", minutes(5), minutes(10));
  add_block(e.get(), "D", minutes(20), minutes(25));
  service_.set_reply(kByRange, rectest::rows_reply({range_row("C", minutes(12), minutes(18))}));
  Iter it = absolute(e.get(), minutes(7));
  ASSERT_TRUE(recording_entry_remove_block(e.get(), "B"));
  EXPECT_EQ(it.where(), "end");
  EXPECT_FALSE(it.is_last());  // waiting, not ended
  EXPECT_EQ(queries(), 0u);
  // Resumes from B's stop: the query finds C in the gap.
  EXPECT_FALSE(it.next());
  EXPECT_EQ(it.where(), "C 0");
  ASSERT_EQ(queries(), 1u);
  EXPECT_EQ(service_.calls(kByRange)[0].args, range_args(minutes(10)));

  // The last block deleted under the iterator, and nothing after it.
  service_.set_reply(kByRange, no_range_rows());
  EXPECT_TRUE(it.next());  // C continues to D across a gap: asks from 10:18
  EXPECT_EQ(it.where(), "D 0");
  ASSERT_TRUE(recording_entry_remove_block(e.get(), "D"));
  EXPECT_FALSE(it.is_last());
  EXPECT_TRUE(it.next());
  EXPECT_EQ(it.where(), "end");
  ASSERT_EQ(queries(), 3u);
  EXPECT_EQ(service_.calls(kByRange)[2].args, range_args(minutes(25)));
  EXPECT_TRUE(it.is_last());
  EXPECT_TRUE(it.next());
  EXPECT_EQ(queries(), 3u);
}

TEST_F(BlockIterTest, GroupOpensBeforeItsFirstBlockAndFollowsMembers) {
  EntryPtr e = new_entry("grp", minutes(0));
  add_block(e.get(), "g1", minutes(10), minutes(20), "recA");
  service_.set_reply(kGroupAfter, rectest::rows_reply({group_row("g1", "recA", minutes(10), minutes(20)),
                                                       group_row("g2", "recB", minutes(20), minutes(30))}));
  Iter it = absolute(e.get(), minutes(5));
  EXPECT_EQ(it.where(), "g1 -300000000");
  ASSERT_EQ(queries(), 1u);
  EXPECT_EQ(service_.calls(kGroupAfter)[0].args, group_args(minutes(5)));

  EXPECT_TRUE(it.next());
  EXPECT_EQ(it.where(), "g2 0");
  EXPECT_EQ(current_recording(e.get()), "recB path/recB");
  EXPECT_EQ(queries(), 1u);
  // The last known group block: the indexer is asked for the blocks after it.
  service_.set_reply(kGroupAfter, no_group_rows());
  EXPECT_TRUE(it.is_last());
  ASSERT_EQ(queries(), 2u);
  EXPECT_EQ(service_.calls(kGroupAfter)[1].args, group_args(minutes(30)));
}

TEST_F(BlockIterTest, LongRecordingIsWalkedInTwoHourPages) {
  // 20 hours of 1-minute blocks; the indexer answers 2 hours at a time.
  constexpr int kBlocks = 20 * 60;
  constexpr int kPerPage = 120;
  std::vector<Rows> pages(kBlocks / kPerPage);
  std::vector<std::string> args;
  Ids expected;
  for (int i = 0; i < kBlocks; i++) {
    const std::string id = "b" + std::to_string(i);
    pages[i / kPerPage].push_back(range_row(id, minutes(i), minutes(i + 1)));
    expected.push_back(id);
  }
  for (size_t p = 0; p < pages.size(); p++) args.push_back(range_args(minutes(static_cast<glong>(p) * kPerPage)));
  EntryPtr e = new_entry(nullptr, minutes(0), minutes(kBlocks));
  Pager pager(service_, kByRange, args, pages);

  RecordingEntryBlockIter *it = rec_indexer_recording_block_iter_new_by_absolute_time(e.get(), ptr(minutes(0)));
  pager.serve();
  Ids visited;
  for (;;) {
    gint32 t = -1;
    g_autofree gchar *id = rec_indexer_recording_block_iter_block_id(e.get(), it, &t);
    ASSERT_NE(id, nullptr) << "after " << visited.size() << " blocks";
    EXPECT_EQ(t, 0);
    visited.push_back(id);
    const bool last = rec_indexer_recording_block_iter_is_last(e.get(), it);
    pager.serve();
    if (last) break;
    rec_indexer_recording_block_iter_next(e.get(), it);
    pager.serve();
  }
  rec_indexer_recording_block_iter_free(e.get(), it);
  EXPECT_EQ(visited, expected);
  EXPECT_EQ(pager.queries(), pages.size());
}

TEST_F(BlockIterTest, GroupIsWalkedInPagesOfTwentyAcrossMembers) {
  // 45 blocks: 25 of recA, then 20 of recB; pages of 20 after a time.
  constexpr int kBlocks = 45;
  std::vector<Rows> pages(3);
  std::vector<std::string> args = {group_args(minutes(0))};
  std::vector<std::string> expected;
  for (int i = 0; i < kBlocks; i++) {
    const std::string id = "g" + std::to_string(i);
    const std::string recording = i < 25 ? "recA" : "recB";
    pages[i / 20].push_back(group_row(id, recording, minutes(i), minutes(i + 1)));
    expected.push_back(id + " " + recording);
  }
  // Opening does not switch the entry to the block's member recording;
  // moving does.
  expected[0] = "g0 rec1";
  // The next page starts after the last block of the one before; the last
  // question finds nothing more.
  args.push_back(group_args(minutes(20)));
  args.push_back(group_args(minutes(40)));
  args.push_back(group_args(minutes(45)));
  EntryPtr e = new_entry("grp", minutes(0));
  Pager pager(service_, kGroupAfter, args, pages);

  Iter it = absolute(e.get(), minutes(0));
  pager.serve();
  std::vector<std::string> visited;
  for (;;) {
    const std::string where = it.where();
    ASSERT_NE(where, "end") << "after " << visited.size() << " blocks";
    visited.push_back(where.substr(0, where.find(' ')) + " " + current_recording(e.get()).substr(0, 4));
    const bool last = it.is_last();
    pager.serve();
    if (last) break;
    it.next();
    pager.serve();
  }
  EXPECT_EQ(visited, expected);
  EXPECT_EQ(pager.queries(), 4u);
}

TEST_F(BlockIterTest, WalkSurvivesDeletionsAndPurgesFromAnotherThread) {
  // At every tenth block the walk stops while another thread deletes the
  // block under the iterator and the block five ahead; then, while the walk
  // goes on, that thread purges the entry (more blocks than it keeps).
  constexpr int kBlocks = 900;
  EntryPtr e = new_entry(nullptr, minutes(0), minutes(kBlocks));
  Ids expected;
  for (int i = 0; i < kBlocks; i++) {
    const std::string id = "b" + std::to_string(i);
    add_block(e.get(), id.c_str(), minutes(i), minutes(i + 1));
    if (i % 10 != 5) expected.push_back(id);
  }
  service_.set_reply(kByRange, no_range_rows());
  Iter it = absolute(e.get(), minutes(0));

  rectest::Notifier notifier;
  int requested = -1, handled = -1;  // block numbers; guarded by notifier
  bool walking = true;               // guarded by notifier
  std::thread deleter([&] {
    for (;;) {
      int p = -1;
      notifier.wait_until([&] { return requested > handled || !walking; });
      notifier.update([&] { p = walking ? requested : -1; });
      if (p < 0) return;
      for (int i : {p, p + 5}) {
        const std::string id = "b" + std::to_string(i);
        EXPECT_TRUE(recording_entry_remove_block(e.get(), id.c_str()));
      }
      notifier.update([&] { handled = p; });
      recording_entry_purge_cache(e.get());
    }
  });
  // Ends the deleter however the walk ends.
  struct Stop {
    rectest::Notifier &notifier;
    bool &walking;
    std::thread &thread;
    ~Stop() {
      notifier.update([&] { walking = false; });
      thread.join();
    }
  } stop{notifier, walking, deleter};
  Ids visited;
  for (int n = 0;; n++) {
    const std::string where = it.where();
    if (where == "end") break;
    const std::string id = where.substr(0, where.find(' '));
    visited.push_back(id);
    const int number = std::stoi(id.substr(1));
    if (number % 10 == 0 && number + 5 < kBlocks) {
      notifier.update([&] { requested = number; });
      ASSERT_TRUE(notifier.wait_until([&] { return handled == number; }));
    }
    it.next();
    ASSERT_LT(n, kBlocks) << "the walk does not end";
  }
  EXPECT_EQ(visited, expected);
}

}  // namespace
