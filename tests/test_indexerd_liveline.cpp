// The relative time of a live recording group, with the indexer service as
// a child process: while blocks arrive, close (touching, after a gap,
// overlapping another member, out of order) and are taken by retention, its
// conversions both ways answer what the group's blocks in the database
// give when the line is worked out from them afresh.
#include <glib/gstdio.h>
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "support/indexerd_daemon.h"
#include "support/scratch_dir.h"
#include "support/storage_service.h"
#include "support/wait.h"

namespace {

using rectest::VariantPtr;
using Pairs = std::vector<std::pair<std::string, const char *>>;

constexpr gint64 kSecond = G_USEC_PER_SEC;
constexpr const char kMaxBytes[] = "6000";  // six closed blocks of 1000 bytes stay
constexpr const char kGroup[] = "g";

std::string iso(gint64 us) {
  GTimeVal t{static_cast<glong>(us / kSecond), static_cast<glong>(us % kSecond)};
  g_autofree gchar *text = g_time_val_to_iso8601(&t);
  return text ? text : "";
}

// The group's line worked out from its blocks as they are in the database:
// the union of their intervals (an open one ends at now), by start.
struct Line {
  std::vector<std::pair<gint64, gint64>> intervals;
  std::vector<gint64> prefix;

  gint64 relative(gint64 t) const {
    gint64 r = 0;
    for (size_t k = 0; k < intervals.size(); ++k) {
      if (t <= intervals[k].first) return k == 0 ? 0 : r;
      r = prefix[k] + (std::min(t, intervals[k].second) - intervals[k].first);
    }
    return r;
  }
  // Empty when r falls on the line's live end (that moves with the clock).
  bool utc(gint64 r, gint64 *out) const {
    if (intervals.empty()) return false;
    if (r <= 0) return *out = intervals.front().first, true;
    size_t k = 0;
    while (k + 1 < intervals.size() && prefix[k + 1] <= r) ++k;
    const gint64 into = r - prefix[k];
    if (k + 1 == intervals.size() && into >= intervals[k].second - intervals[k].first) return false;
    *out = into >= intervals[k].second - intervals[k].first ? intervals[k].second : intervals[k].first + into;
    return true;
  }
};

class IndexerdLiveLine : public ::testing::Test {
 protected:
  void SetUp() override {
    mount_ = dir_.file("disk1");
    g_mkdir_with_parents(mount_.c_str(), 0755);
    ASSERT_TRUE(storage_.start());
    ASSERT_TRUE(daemon_.start({"--state-dir", dir_.file("state"), "--retention-interval", "0", "--max-bytes",
                               kMaxBytes}));
    const size_t mark = daemon_.event_count();
    sender_.storage("disk1", mount_);
    ASSERT_TRUE(daemon_.wait_status("Active", "disk1", mark));
    ASSERT_EQ(sqlite3_open_v2(dir_.file("state/disk1.db").c_str(), &db_, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
    // Every block two hours ago, so that the open ones reach far.
    base_ = (g_get_real_time() / kSecond - 7200) * kSecond;
  }

  void TearDown() override {
    sqlite3_close(db_);
    daemon_.kill();
    storage_.stop();
  }

  std::string at(int s) const { return iso(base_ + s * kSecond); }

  void member(const char *id, int start) {
    const std::string st = at(start), path = std::string("20240301/10/") + id;
    sender_.send(Pairs{{"Category", "Recording"}, {"EventName", "CreateRecording"}, {"RecordingId", id},
                       {"DiskID", "disk1"}, {"RecordingGroupId", kGroup}, {"Source", " "}, {"TriggerName", "e"},
                       {"TriggerTrigger", "t"}, {"TriggerType", "y"}, {"RecordingPath", path.c_str()},
                       {"StartTime", st.c_str()}});
  }
  void open(const char *rec, const char *id, int start) {
    const std::string st = at(start), path = std::string("20240301_10/") + id;
    sender_.send(Pairs{{"Category", "Recording"}, {"EventName", "NewRecordingBlock"}, {"RecordingId", rec},
                       {"RecordingBlockId", id}, {"DiskID", "disk1"}, {"StartTime", st.c_str()},
                       {"RecordingBlockPath", path.c_str()}});
  }
  void close(const char *rec, const char *id, int stop, const char *size = "1000") {
    const std::string sp = at(stop);
    sender_.send(Pairs{{"Category", "Recording"}, {"EventName", "FinishedRecordingBlock"}, {"DiskID", "disk1"},
                       {"RecordingId", rec}, {"RecordingBlockId", id}, {"StopTime", sp.c_str()},
                       {"FileSize", size}});
  }
  void finish(const char *rec, int stop) {
    const std::string sp = at(stop);
    sender_.send(Pairs{{"Category", "Recording"}, {"EventName", "FinishedRecording"}, {"DiskID", "disk1"},
                       {"RecordingId", rec}, {"StopTime", sp.c_str()}});
  }

  // The group's blocks in the database: id -> open.
  std::vector<std::pair<std::string, bool>> rows() {
    std::vector<std::pair<std::string, bool>> out;
    sqlite3_stmt *s = nullptr;
    if (sqlite3_prepare_v2(db_, "SELECT block_id, stop_us IS NULL FROM blocks WHERE grp = 'g' ORDER BY start_us, id",
                           -1, &s, nullptr) != SQLITE_OK)
      return out;
    while (sqlite3_step(s) == SQLITE_ROW)
      out.emplace_back(reinterpret_cast<const char *>(sqlite3_column_text(s, 0)), sqlite3_column_int(s, 1) != 0);
    sqlite3_finalize(s);
    return out;
  }

  static std::string listed(const std::vector<std::pair<std::string, bool>> &blocks) {
    std::string out;
    for (const auto &[id, open] : blocks) out += id + (open ? "(open) " : " ");
    return out;
  }

  Line line(gint64 now) {
    std::vector<std::pair<gint64, gint64>> all;
    sqlite3_stmt *s = nullptr;
    if (sqlite3_prepare_v2(db_, "SELECT start_us, stop_us FROM blocks WHERE grp = 'g' AND start_us IS NOT NULL", -1,
                           &s, nullptr) == SQLITE_OK) {
      while (sqlite3_step(s) == SQLITE_ROW) {
        const gint64 start = sqlite3_column_int64(s, 0);
        all.emplace_back(start, sqlite3_column_type(s, 1) == SQLITE_NULL ? std::max(start, now)
                                                                          : sqlite3_column_int64(s, 1));
      }
      sqlite3_finalize(s);
    }
    std::sort(all.begin(), all.end());
    Line l;
    gint64 recorded = 0;
    for (const auto &[a, b] : all) {
      if (!l.intervals.empty() && a <= l.intervals.back().second) {
        if (b > l.intervals.back().second) {
          recorded += b - l.intervals.back().second;
          l.intervals.back().second = b;
        }
        continue;
      }
      l.intervals.emplace_back(a, b);
      l.prefix.push_back(recorded);
      recorded += b - a;
    }
    return l;
  }

  // The service's conversions beside the line's, at times and recorded
  // times every 10 s over the blocks and a few on the live tail; the
  // differences, empty when they agree.
  std::vector<std::string> differences() {
    const gint64 now = g_get_real_time();
    const Line expected = line(now);
    std::vector<std::string> out;
    std::vector<gint64> times, offsets;
    for (int s = -60; s <= 1500; s += 10) times.push_back(base_ + s * kSecond);
    times.push_back(now - 5 * kSecond);
    for (int s = 0; s <= 1500; s += 10) offsets.push_back(s * kSecond);
    offsets.push_back(3000 * kSecond);
    for (gint64 t : times) {
      VariantPtr reply = daemon_.call("GetRecordingGroupRelativeTimeFromUTC",
                                      g_variant_new("(ssss)", kGroup, "", iso(t).c_str(), ""));
      if (!reply) return {"no reply"};
      gint64 fs, ts;
      gint32 fu, tu;
      g_variant_get(reply.get(), "(xixi)", &fs, &fu, &ts, &tu);
      const gint64 want = expected.relative(t);
      if (fs * kSecond + fu != want)
        out.push_back("relative of " + iso(t) + ": " + std::to_string(fs * kSecond + fu) + " not " +
                      std::to_string(want));
    }
    for (gint64 r : offsets) {
      gint64 want = 0;
      if (!expected.utc(r, &want)) continue;
      VariantPtr reply = daemon_.call("GetRecordingGroupUTCFromRelativeTime",
                                      g_variant_new("(ssxixi)", kGroup, "", r / kSecond, 0, -1, -1));
      if (!reply) return {"no reply"};
      const gchar *from = nullptr, *to = nullptr;
      g_variant_get(reply.get(), "(&s&s)", &from, &to);
      if (iso(want) != from) out.push_back("UTC of " + std::to_string(r) + ": " + from + " not " + iso(want));
    }
    return out;
  }

  // Waits until the group's blocks in the database are these, then for the
  // answers to agree with them (a commit may come between the two reads).
  void expect_line(const std::vector<std::pair<std::string, bool>> &blocks) {
    ASSERT_TRUE(rectest::wait_for([&] { return rows() == blocks; })) << "blocks " << listed(rows());
    std::vector<std::string> diff;
    EXPECT_TRUE(rectest::wait_for([&] { return (diff = differences()).empty(); }))
        << diff.size() << " differences, first: " << diff.front();
  }

  rectest::ScratchDir dir_;
  std::string mount_;
  rectest::ScriptedStorageService storage_;
  rectest::EventSender sender_;
  rectest::IndexerdDaemon daemon_;
  sqlite3 *db_ = nullptr;
  gint64 base_ = 0;
};

TEST_F(IndexerdLiveLine, ConversionsFollowBlocksAsTheyArriveCloseAndGo) {
  // A running member: four closed blocks of 60 s and an open one.
  member("m1", 0);
  for (int i = 0; i < 4; ++i) {
    const std::string id = "a" + std::to_string(i);
    open("m1", id.c_str(), 60 * i);
    close("m1", id.c_str(), 60 * i + 60);
  }
  open("m1", "a4", 240);
  expect_line({{"a0", false}, {"a1", false}, {"a2", false}, {"a3", false}, {"a4", true}});

  // The open block closes, the next one opens where it stopped.
  close("m1", "a4", 300);
  open("m1", "a5", 300);
  expect_line({{"a0", false}, {"a1", false}, {"a2", false}, {"a3", false}, {"a4", false}, {"a5", true}});

  // After a gap; then retention keeps six closed blocks: the first go.
  close("m1", "a5", 360);
  open("m1", "a6", 400);
  close("m1", "a6", 460);
  open("m1", "a7", 460);
  close("m1", "a7", 520);
  open("m1", "a8", 520);
  expect_line({{"a2", false}, {"a3", false}, {"a4", false}, {"a5", false}, {"a6", false}, {"a7", false}, {"a8", true}});

  // Retention past the gap.
  close("m1", "a8", 580);
  for (int i = 9; i < 12; ++i) {
    const std::string id = "a" + std::to_string(i);
    open("m1", id.c_str(), 580 + 60 * (i - 9));
    close("m1", id.c_str(), 640 + 60 * (i - 9));
  }
  open("m1", "a12", 760);
  expect_line({{"a6", false}, {"a7", false}, {"a8", false}, {"a9", false}, {"a10", false}, {"a11", false},
               {"a12", true}});

  // A second member overlapping the first, its block closing while the
  // first member's is still open, before and after it.
  member("m2", 730);
  open("m2", "b0", 730);
  close("m2", "b0", 790);
  open("m2", "b1", 790);
  expect_line({{"a7", false}, {"a8", false}, {"a9", false}, {"a10", false}, {"a11", false}, {"b0", false},
               {"a12", true}, {"b1", true}});
  close("m2", "b1", 850);
  expect_line({{"a8", false}, {"a9", false}, {"a10", false}, {"a11", false}, {"b0", false}, {"a12", true},
               {"b1", false}});
  close("m1", "a12", 820);
  finish("m1", 820);
  expect_line({{"a9", false}, {"a10", false}, {"a11", false}, {"b0", false}, {"a12", false}, {"b1", false}});

  // A block whose stop comes before its start (a replay out of order); no
  // bytes, so that retention leaves it be meanwhile.
  close("m2", "b2", 910, "0");
  open("m2", "b2", 850);
  open("m2", "b3", 910);
  expect_line({{"a9", false}, {"a10", false}, {"a11", false}, {"b0", false}, {"a12", false}, {"b1", false},
               {"b2", false}, {"b3", true}});

  // Retention takes the rest of the first member, and with it the member.
  for (int i = 3; i < 8; ++i) {
    const std::string id = "b" + std::to_string(i), next = "b" + std::to_string(i + 1);
    close("m2", id.c_str(), 910 + 60 * (i - 2));
    open("m2", next.c_str(), 910 + 60 * (i - 2));
  }
  expect_line({{"b1", false}, {"b2", false}, {"b3", false}, {"b4", false}, {"b5", false}, {"b6", false},
               {"b7", false}, {"b8", true}});
  EXPECT_FALSE(daemon_.call("GetRecordingInformation", g_variant_new("(ss)", "m1", "disk1")));
}

}  // namespace
