// The indexer queries and the decoders of their replies, end to end through
// the message layer and the scripted indexer service: the arguments as they
// arrive, recording information, block rows and group block rows (good,
// short, malformed and hostile replies), time conversions, and calls that
// fail because the service is missing or never answers.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "dbus/gdbusmsg-private.h"
#include "model/recordingentry-private.h"
#include "recindexer-dbus.h"
#include "recindexer-recordingentry.h"
#include "recindexer-utils.h"
#include "recindexer.h"
#include "support/indexer_service.h"
#include "support/log_capture.h"

namespace {

using rectest::LogCapture;
using rectest::ScriptedIndexerService;
using Rows = std::vector<std::vector<std::string>>;

// These names serve both as the key under which a reply is scripted and as the method name
// expected in a recorded call, so they must match the bus names exactly.
constexpr const char *kBlocksByRange = "GetRecordingBlocksInformationByRange";
constexpr const char *kGroupBlocks = "GetRecordingGroupBlocksInformationAfterTime";
constexpr const char *kGroupInfo = "GetRecordingGroupInformation";
constexpr const char *kUtcFromRelative = "GetRecordingGroupUTCFromRelativeTime";
constexpr const char *kRelativeFromUtc = "GetRecordingGroupRelativeTimeFromUTC";

// Lets a response be freed on every way out of a test, including the early return of a failed
// ASSERT. A unique_ptr does not call its deleter for null.
struct RespFree {
  void operator()(GdbusMsgResp *r) const noexcept { gdbus_msg_resp_free(r); }
};
using RespPtr = std::unique_ptr<GdbusMsgResp, RespFree>;

// Drops the one reference that the pointer owns, as handed over by recording_entry_new or by the
// decoder that builds an entry.
struct EntryUnref {
  void operator()(RecordingEntry *e) const noexcept { g_object_unref(e); }
};
using EntryPtr = std::unique_ptr<RecordingEntry, EntryUnref>;

// Fills the fields as given, without normalising, so negative seconds and even negative
// microseconds can be sent through the queries.
GTimeVal tv(glong sec, glong usec = 0) {
  GTimeVal t;
  t.tv_sec = sec;
  t.tv_usec = usec;
  return t;
}

// Used as the starting value of output variables, so that one a call leaves unwritten reads as
// invalid and not as some random time.
GTimeVal invalid_time() {
  GTimeVal t;
  rec_indexer_set_invalid_time(&t);
  return t;
}

// A text that does not parse marks the test as failed and names the text, but the test goes on.
// The expected times therefore come from the same ISO 8601 parser for all the checks.
GTimeVal parse(const char *iso) {
  GTimeVal t = invalid_time();
  EXPECT_TRUE(g_time_val_from_iso8601(iso, &t)) << iso;
  return t;
}

// Exact to the microsecond, so a decoder that loses the fraction of 10:30:00.250000 is noticed.
bool same_time(const GTimeVal &a, const GTimeVal &b) { return a.tv_sec == b.tv_sec && a.tv_usec == b.tv_usec; }

// Building a std::string from a null pointer is undefined, so null gets a visible marker. This
// also keeps null apart from an empty text in comparisons.
std::string text_or_null(const gchar *t) { return t != nullptr ? t : "(null)"; }

// A block as the entry knows it: times, file name and storage.
struct BlockView {
  // When this is false the other fields keep their defaults: invalid times and empty texts.
  bool known = false;
  GTimeVal start = invalid_time();
  GTimeVal stop = invalid_time();
  std::string filename;
  std::string storage;
};

// Looks up the times first and asks for the file name only if the block is known. This is more
// than a read: for a group entry, viewing a block of another recording switches the entry to that
// recording, so the order of views matters. Call it without holding the entry's mutex, as the
// tests here do.
BlockView view_block(RecordingEntry *entry, const char *block_id) {
  BlockView v;
  v.known = recording_entry_get_recording_block_times(entry, block_id, &v.start, &v.stop);
  if (!v.known) return v;
  gchar *storage = nullptr;
  // The name is returned and the storage comes back through the out parameter; both are owned here
  // and freed after being copied into the view.
  g_autofree gchar *filename = recording_entry_get_block_filename(entry, block_id, &storage);
  v.filename = text_or_null(filename);
  v.storage = text_or_null(storage);
  g_free(storage);
  return v;
}

// Takes the entry's mutex itself. A GMutex is not recursive, so a caller that already holds it
// must release it first. An entry without blocks has a null list, whose length is 0.
guint block_count(RecordingEntry *entry) {
  g_autoptr(GMutexLocker) locker = g_mutex_locker_new(&entry->mutex);
  return g_list_length(entry->blocks);
}

class IndexerQueriesTest : public ::testing::Test {
 protected:
  // A failed start is fatal here, which makes gtest skip the test body; TearDown still runs.
  void SetUp() override {
    ASSERT_TRUE(service_.start());
    gdbus_holder_initialize();
  }
  void TearDown() override {
    gdbus_holder_deinitialize();
    // The timeout is set outside the fixture object and would outlast the test that shortened it,
    // so it is put back for each test.
    gdbus_msg_set_call_timeout_for_testing(-1);
    service_.stop();
    // The locals of the test body, responses included, are destroyed before TearDown runs, so an
    // entry still in the message table at this point was left behind by the test or the message
    // layer.
    EXPECT_EQ(gdbus_msg_table_size_for_testing(), 0u);
  }

  // The reply that method answers with.
  void script(const char *method, GVariant *reply) { service_.set_reply(method, reply); }

  // Asks for the blocks of a recording and decodes them into entry.
  void fetch_blocks(RecordingEntry *entry) {
    // The range texts are mere placeholders: the reply is scripted by method name, so what the
    // decoder sees does not depend on them.
    RespPtr resp(dbus_get_recording_blocks_information_by_range("rec1", "disk1", "a", "b"));
    // A failed ASSERT returns only from this helper, not from the test. The caller then goes on
    // with an entry that got no blocks.
    ASSERT_FALSE(gdbus_msg_send_failed(resp.get())) << gdbus_msg_error(resp.get());
    // The decoder changes the entry's block list, so it runs under the entry's mutex. The lock is
    // taken after the reply is in, so it is not held during the call, and it is released on return
    // so that block_count can take it.
    g_autoptr(GMutexLocker) locker = g_mutex_locker_new(&entry->mutex);
    dbus_to_recording_block_list(entry, resp.get());
  }

  // Works like fetch_blocks, but through the group query and the decoder for the wider group rows.
  void fetch_group_blocks(RecordingEntry *entry) {
    RespPtr resp(dbus_get_recording_group_blocks_information_after_time("grp", "disk1", "a"));
    ASSERT_FALSE(gdbus_msg_send_failed(resp.get())) << gdbus_msg_error(resp.get());
    g_autoptr(GMutexLocker) locker = g_mutex_locker_new(&entry->mutex);
    dbus_to_recording_group_block_list(entry, resp.get());
  }

  // The caller owns the returned entry and should put it in an EntryPtr; it is null when the
  // decoder refuses the reply. The check is an EXPECT because ASSERT needs a void function. The
  // response is freed on return, so the entry has to stand without it.
  RecordingEntry *fetch_entry() {
    RespPtr resp(dbus_get_recording_group_information("grp", "disk1"));
    EXPECT_FALSE(gdbus_msg_send_failed(resp.get())) << gdbus_msg_error(resp.get());
    return dbus_to_recording_entry(resp.get());
  }

  // gtest builds a new fixture for each test, so scripted replies and recorded calls do not carry
  // over from one test to the next.
  ScriptedIndexerService service_;
};

// Compares each call as the service received it, in GVariant text form. An int32 prints as a bare
// number there, while int64 and uint32 carry their type name, so the comparison pins the types as
// well as the values.
TEST_F(IndexerQueriesTest, QueriesSendTheirArgumentsExactly) {
  struct Case {
    const char *method;
    std::function<GdbusMsgResp *()> query;
    const char *args;
  };
  // A null text travels as an empty one, and the group blocks query adds the count of 20 itself.
  // Relative times go out as numbers even when negative, while a UTC time that is invalid or
  // negative goes out as an empty text. For example 1700000000 is 19675 days and 80000 seconds,
  // which gives 22:13:20 on 2023-11-14. The nine cases use five methods, hence the holder size of
  // 5 at the end.
  const Case cases[] = {
      {kBlocksByRange,
       [] {
         return dbus_get_recording_blocks_information_by_range("rec1", "disk1", "2024-01-01T00:00:00Z",
                                                               "2024-01-01T01:00:00Z");
       },
       "('rec1', 'disk1', '2024-01-01T00:00:00Z', '2024-01-01T01:00:00Z')"},
      {kBlocksByRange, [] { return dbus_get_recording_blocks_information_by_range("rec1", nullptr, "", nullptr); },
       "('rec1', '', '', '')"},
      {kGroupBlocks, [] { return dbus_get_recording_group_blocks_information_after_time("grp", "disk1", "T"); },
       "('grp', 'disk1', 'T', uint32 20)"},
      {kGroupInfo, [] { return dbus_get_recording_group_information("grp", nullptr); }, "('grp', '')"},
      {kGroupInfo, [] { return dbus_get_recording_group_information("grp", "disk2"); }, "('grp', 'disk2')"},
      {kUtcFromRelative,
       [] { return dbus_recording_group_convert_relative_to_utc("grp", nullptr, tv(-5), tv(10, 250000)); },
       "('grp', '', int64 -5, 0, int64 10, 250000)"},
      {kUtcFromRelative,
       [] {
         // 5000000000 does not fit in 32 bits, so this shows that seconds cross the bus as 64-bit
         // values. It needs a platform where glong is 64 bits wide.
         return dbus_recording_group_convert_relative_to_utc("grp", "disk1", tv(G_GINT64_CONSTANT(5000000000), 1),
                                                             tv(-1, -1));
       },
       "('grp', 'disk1', int64 5000000000, 1, int64 -1, -1)"},
      {kRelativeFromUtc,
       [] {
         return dbus_recording_group_convert_utc_to_relative("grp", nullptr, invalid_time(), tv(1700000000));
       },
       "('grp', '', '', '2023-11-14T22:13:20Z')"},
      {kRelativeFromUtc,
       [] {
         return dbus_recording_group_convert_utc_to_relative("grp", "disk1", tv(1700000000, 500000), tv(-3, 0));
       },
       "('grp', 'disk1', '2023-11-14T22:13:20.500000Z', '')"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.args);
    // Forgets the calls of the earlier cases, so that exactly one call must be found below.
    service_.clear_calls();
    RespPtr resp(c.query());
    ASSERT_FALSE(gdbus_msg_send_failed(resp.get())) << gdbus_msg_error(resp.get());
    const auto calls = service_.calls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].method, c.method);
    EXPECT_EQ(calls[0].args, c.args);
  }
  // Each method has one message, kept once by the holder.
  EXPECT_EQ(gdbus_holder_size_for_testing(), 5u);
}

// A null identifier still gives a response object, one that is marked failed and has an error
// text, so callers can treat it like any failed call. Nothing may reach the service.
TEST_F(IndexerQueriesTest, MissingIdentifierOrHolderFailsWithoutCall) {
  LogCapture cap;
  const std::function<GdbusMsgResp *()> queries[] = {
      [] { return dbus_get_recording_blocks_information_by_range(nullptr, "d", "a", "b"); },
      [] { return dbus_get_recording_group_blocks_information_after_time(nullptr, "d", "a"); },
      [] { return dbus_get_recording_group_information(nullptr, "d"); },
      [] { return dbus_recording_group_convert_relative_to_utc(nullptr, "d", tv(0), tv(1)); },
      [] { return dbus_recording_group_convert_utc_to_relative(nullptr, "d", tv(0), tv(1)); },
  };
  for (const auto &query : queries) {
    RespPtr resp(query());
    ASSERT_NE(resp, nullptr);
    EXPECT_TRUE(gdbus_msg_send_failed(resp.get()));
    EXPECT_NE(gdbus_msg_error(resp.get()), nullptr);
  }
  // One critical message for each of the five queries. Four of them name group_id; the first query
  // takes a recording id instead, so its message differs.
  EXPECT_EQ(cap.count_level(G_LOG_LEVEL_CRITICAL), 5u) << cap.dump();
  EXPECT_EQ(cap.count_containing(G_LOG_LEVEL_CRITICAL, "'group_id != NULL'"), 4u) << cap.dump();

  // Outside the holder's life the queries fail too.
  gdbus_holder_deinitialize();
  // The identifier is valid this time, so the missing holder is what makes the query fail.
  RespPtr resp(dbus_get_recording_group_information("grp", "d"));
  EXPECT_TRUE(gdbus_msg_send_failed(resp.get()));
  // Brings the holder back so that the deinitialize in TearDown has a matching initialize. The
  // call count after it covers both the null identifiers and the query made without a holder.
  gdbus_holder_initialize();
  EXPECT_EQ(service_.calls().size(), 0u);
}

// One recording information reply and the entry (or none) that it gives.
struct InfoCase {
  const char *name;
  // By position from 0: storage, start, stop, base path, recording id, then trigger name at 6,
  // event name at 7 and trigger type at 9. The values at 5 and 8 are not checked.
  std::vector<std::string> values;
  bool entry;
  const char *warning;  // exact warning, or nullptr for none
};

// Only the start time, the recording id and the base path can make the decoder refuse a reply. The
// start must parse, the id must be neither empty nor contain a slash, and the base path must be
// relative and must not climb. An empty stop or an empty base path is accepted.
TEST_F(IndexerQueriesTest, RecordingInformationGivesEntry) {
  const char *start = "2024-03-01T10:00:00Z";
  const char *stop = "2024-03-01T10:30:00.250000Z";
  // With no values at all both the start and the id are missing, yet only the start is reported: a
  // refused reply gives one warning, not one for each problem.
  const std::vector<InfoCase> cases = {
      {"complete", {"disk1", start, stop, "20240301/10/rec1", "rec1", "-", "trig", "ev", "-", "type"}, true, nullptr},
      {"empty stop", {"disk1", start, "", "20240301/10/rec1", "rec1", "-", "trig", "ev", "-", "type"}, true,
       nullptr},
      {"empty base path", {"disk1", start, stop, "", "rec1", "-", "trig", "ev", "-", "type"}, true, nullptr},
      {"only five values", {"disk1", start, stop, "", "rec1"}, true, nullptr},
      {"empty start", {"disk1", "", stop, "p/q", "rec1", "-", "t", "e", "-", "y"}, false,
       "Recording id: rec1 - Wrong start time () from indexer."},
      {"bad start", {"disk1", "yesterday", stop, "p/q", "rec1", "-", "t", "e", "-", "y"}, false,
       "Recording id: rec1 - Wrong start time (yesterday) from indexer."},
      {"no values", {}, false, "Recording id: (null) - Wrong start time ((null)) from indexer."},
      {"recording id with a slash", {"disk1", start, stop, "", "../rec1", "-", "t", "e", "-", "y"}, false,
       "Recording id: ../rec1 - Invalid recording id from indexer."},
      {"empty recording id", {"disk1", start, stop, "", "", "-", "t", "e", "-", "y"}, false,
       "Recording id:  - Invalid recording id from indexer."},
      {"absolute base path", {"disk1", start, stop, "/etc/x", "rec1", "-", "t", "e", "-", "y"}, false,
       "Recording id: rec1 - Invalid base path (/etc/x) from indexer."},
      {"climbing base path", {"disk1", start, stop, "a/../../b", "rec1", "-", "t", "e", "-", "y"}, false,
       "Recording id: rec1 - Invalid base path (a/../../b) from indexer."},
  };
  for (const InfoCase &c : cases) {
    SCOPED_TRACE(c.name);
    script(kGroupInfo, rectest::strings_reply(c.values));
    LogCapture cap;
    EntryPtr entry(fetch_entry());
    // Counting the whole level as well as the exact text makes an additional, unexpected warning
    // fail the case.
    EXPECT_EQ(cap.count_level(G_LOG_LEVEL_WARNING), c.warning ? 1u : 0u) << cap.dump();
    if (c.warning) {
      EXPECT_EQ(cap.count(G_LOG_LEVEL_WARNING, c.warning), 1u) << cap.dump();
    }
    ASSERT_EQ(entry != nullptr, c.entry);
    if (!entry) continue;

    // The two start out opposite to what matters: the start is invalid and the stop is valid. In
    // the empty stop case the stop must end up invalid, which proves that the getter wrote it.
    GTimeVal s = invalid_time(), e = tv(1);
    ASSERT_TRUE(recording_entry_get_start_stop_times(entry.get(), &s, &e));
    EXPECT_TRUE(same_time(s, parse(start)));
    if (c.values[2].empty())
      EXPECT_FALSE(rec_indexer_valid_time(e));
    else
      EXPECT_TRUE(same_time(e, parse(stop)));
    g_autofree gchar *id = nullptr;
    g_autofree gchar *storage = nullptr;
    g_autofree gchar *event = nullptr;
    g_autofree gchar *trigger = nullptr;
    // Reading string properties this way returns copies, which the autofree variables release.
    g_object_get(entry.get(), "recording_id", &id, "storage_id", &storage, "event_name", &event, "trigger_name",
                 &trigger, nullptr);
    EXPECT_STREQ(id, "rec1");
    EXPECT_STREQ(storage, "disk1");
    // The five-value reply ends at the recording id, so the trigger and event fields must stay
    // null and not become empty texts.
    const bool full = c.values.size() >= 10;
    EXPECT_EQ(text_or_null(event), full ? "ev" : "(null)");
    EXPECT_EQ(text_or_null(trigger), full ? "trig" : "(null)");
    {
      // The fields are read directly here, so the mutex is held; the braces release it before the
      // calls that follow.
      g_autoptr(GMutexLocker) locker = g_mutex_locker_new(&entry->mutex);
      EXPECT_EQ(text_or_null(entry->trigger_type), full ? "type" : "(null)");
      EXPECT_EQ(entry->group_id, nullptr);
      EXPECT_EQ(entry->blocks, nullptr);
    }
    // An empty base path in the reply is replaced by one made from the recording id and start
    // time. The expected value comes from the same function, so this checks that the fallback is
    // used, not what the path looks like.
    g_autofree gchar *computed = create_recording_base_path("rec1", parse(start));
    const std::string expected_base = c.values[3].empty() ? std::string(computed) : c.values[3];
    EXPECT_EQ(text_or_null(recording_entry_get_base_path(entry.get())), expected_base);
  }
}

// A row is seven values: storage, start, stop, block path, block id and two that are not checked.
// 15 values make 15 / 7 = 2 rows with one left over, and 6 values make none.
TEST_F(IndexerQueriesTest, BlockRowsAreDecodedWholeRowsOnly) {
  const GTimeVal rec_start = parse("2024-03-01T10:00:00Z");
  {
    // 15 values: two rows of seven, the last value ignored.
    SCOPED_TRACE("15 values");
    EntryPtr entry(recording_entry_new("rec1", "disk1", &rec_start));
    script(kBlocksByRange,
           rectest::strings_reply({"disk1", "2024-03-01T10:00:00Z", "2024-03-01T10:05:00Z", "h10/b1.mkv", "b1", "x",
                                   "y", "disk2", "2024-03-01T10:05:00Z", "", "h10/b2.mkv", "b2", "x", "y", "z"}));
    LogCapture cap;
    fetch_blocks(entry.get());
    EXPECT_EQ(cap.count_level(G_LOG_LEVEL_WARNING), 0u) << cap.dump();
    EXPECT_EQ(block_count(entry.get()), 2u);
    const BlockView b1 = view_block(entry.get(), "b1");
    ASSERT_TRUE(b1.known);
    EXPECT_TRUE(same_time(b1.start, parse("2024-03-01T10:00:00Z")));
    EXPECT_TRUE(same_time(b1.stop, parse("2024-03-01T10:05:00Z")));
    // The extension is dropped: h10/b1.mkv is kept as h10/b1.
    EXPECT_EQ(b1.filename, "h10/b1");
    EXPECT_EQ(b1.storage, "disk1");
    const BlockView b2 = view_block(entry.get(), "b2");
    ASSERT_TRUE(b2.known);
    EXPECT_FALSE(rec_indexer_valid_time(b2.stop));  // empty stop text
    // The storage comes from the block's own row, not from the entry, which was created on disk1.
    EXPECT_EQ(b2.storage, "disk2");
    // The same rows again change nothing.
    fetch_blocks(entry.get());
    EXPECT_EQ(block_count(entry.get()), 2u);
  }
  {
    SCOPED_TRACE("6 values");
    EntryPtr entry(recording_entry_new("rec1", "disk1", &rec_start));
    script(kBlocksByRange, rectest::strings_reply({"disk1", "2024-03-01T10:00:00Z", "", "h/b", "b1", "x"}));
    fetch_blocks(entry.get());
    EXPECT_EQ(block_count(entry.get()), 0u);
  }
}

// A bad row costs only itself. Of the seven rows, four are skipped with one warning each, and b1,
// abs and b2 are kept.
TEST_F(IndexerQueriesTest, UnusableBlockRowsAreSkippedAndLaterRowsKept) {
  const GTimeVal rec_start = parse("2024-03-01T10:00:00Z");
  EntryPtr entry(recording_entry_new("rec1", "disk1", &rec_start));
  const char *t0 = "2024-03-01T10:00:00Z";
  const char *t1 = "2024-03-01T10:01:00Z";
  const Rows rows = {
      {"disk1", "not a time", t1, "h/bad-start", "bad-start", "", ""},
      {"disk1", t0, t1, "h/b1", "b1", "", ""},
      {"disk1", t0, t1, "h/x", "../x", "", ""},
      {"disk1", t0, t1, "h/x", "", "", ""},
      {"disk1", t0, t1, "/abs/path", "abs", "", ""},  // no first piece: derived
      {"disk1", t0, t1, "../up", "up", "", ""},
      {"disk1", t1, "", "", "b2", "", ""},  // no block path: derived from the start time
  };
  script(kBlocksByRange, rectest::rows_reply(rows));
  LogCapture cap;
  fetch_blocks(entry.get());
  EXPECT_EQ(cap.count(G_LOG_LEVEL_WARNING, "Block id: bad-start - Wrong start time (not a time) from indexer."), 1u)
      << cap.dump();
  EXPECT_EQ(cap.count(G_LOG_LEVEL_WARNING, "Block id: ../x - Invalid block id from indexer."), 1u) << cap.dump();
  EXPECT_EQ(cap.count(G_LOG_LEVEL_WARNING, "Block id:  - Invalid block id from indexer."), 1u) << cap.dump();
  EXPECT_EQ(cap.count(G_LOG_LEVEL_WARNING, "Block id: up - Invalid block path (../up) from indexer."), 1u)
      << cap.dump();
  EXPECT_EQ(cap.count_level(G_LOG_LEVEL_WARNING), 4u) << cap.dump();
  // The path /abs/path is not refused like ../up: its leading slash leaves an empty first piece,
  // so the block is kept without a warning and its name is derived.
  EXPECT_EQ(block_count(entry.get()), 3u);
  EXPECT_TRUE(view_block(entry.get(), "b1").known);
  EXPECT_TRUE(view_block(entry.get(), "abs").known);
  const BlockView b2 = view_block(entry.get(), "b2");
  ASSERT_TRUE(b2.known);
  // Checks only that some name was derived; the form of the name is not pinned here.
  EXPECT_NE(b2.filename, "(null)");
  EXPECT_FALSE(view_block(entry.get(), "bad-start").known);
}

// Group rows have nine values because each also carries the id and path of its recording. An empty
// recording path or stop is accepted, as in the row of c1, while a slash in the recording id or an
// absolute recording path drops the row.
TEST_F(IndexerQueriesTest, GroupBlockRowsNameTheirRecordings) {
  const GTimeVal group_start = parse("2024-03-01T10:00:00Z");
  EntryPtr group(recording_entry_new("recA", "disk1", &group_start));
  recording_entry_add_to_recording_group(group.get(), "grp");
  const char *t0 = "2024-03-01T10:00:00Z";
  const char *t1 = "2024-03-01T10:01:00Z";
  const char *t2 = "2024-03-01T10:02:00Z";
  const Rows rows = {
      // storage, block, block path, recording, recording path, start, stop, -, -
      {"disk1", "a1", "h10/a1.mkv", "recA", "20240301/10/recA", t0, t1, "", ""},
      {"disk1", "b1", "h10/b1.mkv", "recB", "20240301/10/recB", t1, t2, "", ""},
      {"disk1", "c1", "h10/c1.mkv", "recC", "", t2, "", "", ""},
      {"disk1", "bad", "h10/bad.mkv", "recA", "20240301/10/recA", "?", t1, "", ""},
      {"disk1", "d1", "h10/d1.mkv", "rec/D", "20240301/10/recD", t1, t2, "", ""},
      {"disk1", "e1", "h10/e1.mkv", "recE", "/root/recE", t1, t2, "", ""},
  };
  script(kGroupBlocks, rectest::rows_reply(rows));
  LogCapture cap;
  fetch_group_blocks(group.get());
  EXPECT_EQ(cap.count(G_LOG_LEVEL_WARNING, "Block id: bad - Wrong start time (?) from indexer."), 1u) << cap.dump();
  EXPECT_EQ(cap.count(G_LOG_LEVEL_WARNING, "Block id: d1 - Invalid recording id (rec/D) from indexer."), 1u)
      << cap.dump();
  EXPECT_EQ(cap.count(G_LOG_LEVEL_WARNING, "Block id: e1 - Invalid recording path (/root/recE) from indexer."), 1u)
      << cap.dump();
  // a1, b1 and c1 are kept although they belong to three different recordings; the entry itself
  // was created for recA.
  EXPECT_EQ(block_count(group.get()), 3u);

  // Using a block of another member switches the entry to that recording.
  const BlockView b1 = view_block(group.get(), "b1");
  ASSERT_TRUE(b1.known);
  EXPECT_TRUE(same_time(b1.start, parse(t1)));
  EXPECT_TRUE(same_time(b1.stop, parse(t2)));
  EXPECT_EQ(b1.filename, "h10/b1");
  {
    // Locked only for the direct reads and released before the next view_block.
    g_autoptr(GMutexLocker) locker = g_mutex_locker_new(&group->mutex);
    EXPECT_STREQ(group->recording_id, "recB");
    EXPECT_STREQ(group->base_path, "20240301/10/recB");
  }
  // The entry now stands at recB, so this view moves it a second time, to recC.
  const BlockView c1 = view_block(group.get(), "c1");
  ASSERT_TRUE(c1.known);
  EXPECT_FALSE(rec_indexer_valid_time(c1.stop));
  {
    g_autoptr(GMutexLocker) locker = g_mutex_locker_new(&group->mutex);
    EXPECT_STREQ(group->recording_id, "recC");
  }
}

// The decoder walks nested containers and takes their innermost values in order, so rows come from
// the flat sequence and not from the nesting. The array gives 7 values, the tuple 7, the
// dictionary its key plus 6 from the variant, and the empty array none: 21 values, three rows. A
// number keeps its place but reads as a null text, so the rows after it do not shift.
TEST_F(IndexerQueriesTest, HostileRepliesNeverBreakTheDecoders) {
  const GTimeVal rec_start = parse("2024-03-01T10:00:00Z");
  // Values of other types where texts belong, and nested containers.
  const char *mixed =
      "(['disk1', '2024-03-01T10:00:00Z', '', 'h/b1', 'b1', '', ''], (int32 1, int64 2, 'x', 'h/b', 'b2', '', ''), "
      "{'disk1': <('2024-03-01T10:00:00Z', '', 'h/b3', 'b3', '', '')>}, @a(ss) [])";
  {
    EntryPtr entry(recording_entry_new("rec1", "disk1", &rec_start));
    // The text is parsed as a format string, so it must not contain a percent sign, which would
    // ask for further arguments.
    script(kBlocksByRange, g_variant_new_parsed(mixed));
    LogCapture cap;
    fetch_blocks(entry.get());
    // Row 0 is good; row 1 has no start text; row 2 (from the dictionary) is good.
    EXPECT_EQ(block_count(entry.get()), 2u);
    EXPECT_TRUE(view_block(entry.get(), "b1").known);
    EXPECT_TRUE(view_block(entry.get(), "b3").known);
    EXPECT_EQ(cap.count(G_LOG_LEVEL_WARNING, "Block id: b2 - Wrong start time ((null)) from indexer."), 1u)
        << cap.dump();
  }
  {
    // The same reply as recording information: value 1 is a start text, value 4 an id.
    script(kGroupInfo, g_variant_new_parsed("(int64 1, int32 2, [<'x'>])"));
    // Flattened, this reply has three values: 1, 2 and 'x'. The start position holds a number and
    // the id position does not exist, so both show up as (null) in the warning.
    LogCapture cap;
    EntryPtr entry(fetch_entry());
    EXPECT_EQ(entry, nullptr);
    EXPECT_EQ(cap.count(G_LOG_LEVEL_WARNING, "Recording id: (null) - Wrong start time ((null)) from indexer."), 1u)
        << cap.dump();
  }
  {
    // A very long array of rows.
    constexpr int kRows = 5000;
    Rows rows;
    GTimeVal t = rec_start;
    for (int i = 0; i < kRows; ++i) {
      // The start text is made before the time moves on, so each block ends where the next begins:
      // b0 runs from 10:00 to 10:01, and b4999 ends 5000 minutes after the first start, at 21:20
      // on 2024-03-04. The rows hold copies, so both texts can be freed at the end of each round.
      g_autofree gchar *start = g_time_val_to_iso8601(&t);
      t.tv_sec += 60;
      g_autofree gchar *stop = g_time_val_to_iso8601(&t);
      rows.push_back({"disk1", start, stop, "h/f", "b" + std::to_string(i), "", ""});
    }
    script(kBlocksByRange, rectest::rows_reply(rows));
    EntryPtr entry(recording_entry_new("rec1", "disk1", &rec_start));
    fetch_blocks(entry.get());
    EXPECT_EQ(block_count(entry.get()), static_cast<guint>(kRows));
    EXPECT_TRUE(view_block(entry.get(), "b4999").known);
  }
}

// Each decoder has its own rule, applied to the flattened values. UTC times need exactly two
// texts, relative times need exactly int64, int32, int64, int32, and the int64 decoder needs only
// that the first value is an int64, whatever follows.
TEST_F(IndexerQueriesTest, TimeDecodersNeedTheExactShape) {
  struct Case {
    const char *name;
    const char *reply;  // GVariant text format
    bool utc_ok;
    bool relative_ok;
    bool int64_ok;
  };
  const Case cases[] = {
      {"two texts", "('2024-03-01T10:00:00Z', '2024-03-01T11:00:00.5Z')", true, false, false},
      {"two texts, one bad", "('2024-03-01T10:00:00Z', 'bad')", true, false, false},
      {"three texts", "('2024-03-01T10:00:00Z', '2024-03-01T11:00:00Z', 'x')", false, false, false},
      {"two numbers", "(int64 1, int64 2)", false, false, true},
      {"relative times", "(int64 -5, int32 7, int64 3600, int32 250000)", false, true, true},
      {"relative, three values", "(int64 -5, int32 7, int64 3600)", false, false, true},
      {"relative, wrong types", "(int32 -5, int32 7, int64 3600, int32 0)", false, false, false},
      {"nested relative", "([int64 10], (int32 20, [(int64 30, int32 40)]))", false, true, true},
      {"one int64", "(int64 123456789012,)", false, false, true},
      {"one int32", "(int32 5,)", false, false, false},
      {"nothing", "()", false, false, false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    // Both methods get the same reply, so the three decoders are tried on one shape.
    script(kUtcFromRelative, g_variant_new_parsed(c.reply));
    script(kRelativeFromUtc, g_variant_new_parsed(c.reply));
    RespPtr utc(dbus_recording_group_convert_relative_to_utc("grp", "disk1", tv(0), tv(10)));
    RespPtr rel(dbus_recording_group_convert_utc_to_relative("grp", "disk1", tv(0), tv(10)));
    ASSERT_FALSE(gdbus_msg_send_failed(utc.get())) << gdbus_msg_error(utc.get());
    ASSERT_FALSE(gdbus_msg_send_failed(rel.get())) << gdbus_msg_error(rel.get());

    // Recognisable values that no reply contains, so a decoder that fails must be seen to leave
    // both untouched.
    GTimeVal from = tv(111, 1), to = tv(222, 2);
    EXPECT_EQ(dbus_to_utc_time(utc.get(), &from, &to), c.utc_ok);
    if (c.utc_ok) {
      EXPECT_TRUE(same_time(from, parse("2024-03-01T10:00:00Z")));
      // A second text that does not parse does not fail the decoder: it still returns true, and
      // only that time becomes invalid.
      if (std::string(c.reply).find("bad") != std::string::npos)
        EXPECT_FALSE(rec_indexer_valid_time(to));
      else
        EXPECT_TRUE(same_time(to, parse("2024-03-01T11:00:00.5Z")));
    } else {
      EXPECT_TRUE(same_time(from, tv(111, 1)));
      EXPECT_TRUE(same_time(to, tv(222, 2)));
    }

    // The UTC decoder may have written these, so they are set again before the next decoder is
    // judged.
    from = tv(111, 1);
    to = tv(222, 2);
    EXPECT_EQ(dbus_to_relative_time(rel.get(), &from, &to), c.relative_ok);
    if (c.relative_ok) {
      // The nested reply flattens to 10, 20, 30, 40, that is 10 s 20 us and 30 s 40 us; the other
      // accepted case gives -5 s 7 us and 3600 s 250000 us.
      const bool nested = std::string(c.name) == "nested relative";
      EXPECT_TRUE(same_time(from, nested ? tv(10, 20) : tv(-5, 7)));
      EXPECT_TRUE(same_time(to, nested ? tv(30, 40) : tv(3600, 250000)));
    } else {
      EXPECT_TRUE(same_time(from, tv(111, 1)));
      EXPECT_TRUE(same_time(to, tv(222, 2)));
    }

    gint64 size = -7;
    EXPECT_EQ(dbus_to_int64(rel.get(), &size), c.int64_ok);
    if (!c.int64_ok) {
      EXPECT_EQ(size, -7);
    }
  }
  gint64 size = 0;
  // The loop checks only whether an int64 was found, so the value is checked here. 123456789012 is
  // beyond the 32-bit range, so a cut-off value would differ.
  script(kRelativeFromUtc, g_variant_new_parsed("(int64 123456789012,)"));
  RespPtr resp(dbus_recording_group_convert_utc_to_relative("grp", "disk1", tv(0), tv(10)));
  ASSERT_TRUE(dbus_to_int64(resp.get(), &size));
  EXPECT_EQ(size, G_GINT64_CONSTANT(123456789012));
}

// Covers two ways to fail, no service on the bus and a service that stays silent, and checks that
// decoders given a failed response report nothing and add nothing.
TEST_F(IndexerQueriesTest, MissingOrSilentServiceFailsTheQuery) {
  const GTimeVal rec_start = parse("2024-03-01T10:00:00Z");
  EntryPtr entry(recording_entry_new("rec1", "disk1", &rec_start));
  service_.stop();
  {
    RespPtr resp(dbus_get_recording_blocks_information_by_range("rec1", "disk1", "a", "b"));
    ASSERT_TRUE(gdbus_msg_send_failed(resp.get()));
    EXPECT_NE(gdbus_msg_error(resp.get()), nullptr);
    // Held only inside these braces, because block_count takes the same mutex right after them.
    g_autoptr(GMutexLocker) locker = g_mutex_locker_new(&entry->mutex);
    dbus_to_recording_block_list(entry.get(), resp.get());  // nothing to decode
  }
  EXPECT_EQ(block_count(entry.get()), 0u);
  RespPtr info(dbus_get_recording_group_information("grp", nullptr));
  EXPECT_TRUE(gdbus_msg_send_failed(info.get()));
  GTimeVal from = tv(1), to = tv(2);
  RespPtr rel(dbus_recording_group_convert_utc_to_relative("grp", nullptr, tv(0), tv(10)));
  EXPECT_TRUE(gdbus_msg_send_failed(rel.get()));
  EXPECT_FALSE(dbus_to_relative_time(rel.get(), &from, &to));

  // A service that takes the call and never answers: the call times out.
  ASSERT_TRUE(service_.start());
  // A short limit keeps the test from waiting for the normal timeout; TearDown resets it.
  gdbus_msg_set_call_timeout_for_testing(200);
  // Must come before the query, which does not return until it has an answer or has given up.
  service_.set_hold(kRelativeFromUtc);
  RespPtr silent(dbus_recording_group_convert_utc_to_relative("grp", nullptr, tv(0), tv(10)));
  ASSERT_TRUE(gdbus_msg_send_failed(silent.get()));
  EXPECT_NE(std::string(gdbus_msg_error(silent.get())).find("Timeout"), std::string::npos)
      << gdbus_msg_error(silent.get());
  // The service did receive the call, once, so the failure comes from the missing answer and not
  // from a call that was never delivered.
  EXPECT_EQ(service_.held_count(kRelativeFromUtc), 1u);
}

}  // namespace
