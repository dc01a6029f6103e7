// The indexer store's running total of block bytes, which retention by
// size reads instead of summing the table: after every transaction that
// changes sizes (blocks added, closed, closed again, deleted, recordings
// deleted, rebuilds, rollbacks, a reopen) it equals the table's sum, also
// past what a gint64 holds.
#include <glib/gstdio.h>
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "store.h"
#include "support/scratch_dir.h"

namespace {

using indexerd::Fields;
using indexerd::Store;

Fields recording(const std::string &id, const char *stop = nullptr) {
  Fields f{{"RecordingId", id}, {"DiskID", "disk1"}, {"StartTime", "2024-03-01T10:00:00Z"},
           {"RecordingPath", "20240301/10/" + id}, {"RecordingGroupId", ""}};
  if (stop) f["StopTime"] = stop;
  return f;
}

Fields block(const std::string &rec, const std::string &id, int minute, const char *size = nullptr) {
  char start[32], stop[32];
  g_snprintf(start, sizeof start, "2024-03-01T10:%02d:00Z", minute);
  g_snprintf(stop, sizeof stop, "2024-03-01T10:%02d:30Z", minute);
  Fields f{{"RecordingId", rec}, {"RecordingBlockId", id}, {"DiskID", "disk1"},
           {"StartTime", start}, {"RecordingBlockPath", "20240301_10/" + id}};
  if (size) {
    f["StopTime"] = stop;
    f["FileSize"] = size;
  }
  return f;
}

class StoreBytes : public ::testing::Test {
 protected:
  void SetUp() override { reopen(); }

  void reopen() {
    store_.reset();
    bool fresh = false;
    std::string error;
    store_ = Store::open(dir_.file("disk1.db"), &fresh, &error);
    ASSERT_TRUE(store_) << error;
  }

  // One transaction of steps, committed (or rolled back); then the running
  // total must be the table's sum and the expected figure.
  void transaction(const std::function<void(Store &)> &steps, gint64 expected, bool commit = true) {
    ASSERT_TRUE(store_->begin());
    steps(*store_);
    if (commit) {
      ASSERT_TRUE(store_->commit());
    } else {
      store_->rollback();
    }
    gint64 counted = -1;
    ASSERT_TRUE(store_->counted_bytes(&counted));
    EXPECT_EQ(counted, expected);
    EXPECT_EQ(store_->total_bytes(), expected);
  }

  void apply(Store &s, const char *event, const Fields &f) { ASSERT_TRUE(s.apply(event, f)) << event; }

  rectest::ScratchDir dir_;
  std::unique_ptr<Store> store_;
};

TEST_F(StoreBytes, RunningTotalEqualsTheTableAfterEveryChange) {
  transaction([](Store &) {}, 0);
  // Added open (no size yet), then closed.
  transaction(
      [&](Store &s) {
        apply(s, "CreateRecording", recording("r1"));
        apply(s, "NewRecordingBlock", block("r1", "b0", 0));
        apply(s, "NewRecordingBlock", block("r1", "b1", 1));
        apply(s, "FinishedRecordingBlock", block("r1", "b0", 0, "100"));
      },
      100);
  // Closed before its start came (a replay out of order), then started.
  transaction(
      [&](Store &s) {
        apply(s, "FinishedRecordingBlock", block("r1", "b2", 2, "50"));
        apply(s, "NewRecordingBlock", block("r1", "b2", 2));
      },
      150);
  // Closed again with another size.
  transaction([&](Store &s) { apply(s, "FinishedRecordingBlock", block("r1", "b0", 0, "300")); }, 350);
  // Rolled back: nothing of it counts.
  transaction(
      [&](Store &s) {
        apply(s, "FinishedRecordingBlock", block("r1", "b1", 1, "1000"));
        apply(s, "FinishedRecordingBlock", block("r1", "b3", 3, "7"));
      },
      350, false);
  // Closed after the rollback.
  transaction([&](Store &s) { apply(s, "FinishedRecordingBlock", block("r1", "b1", 1, "20")); }, 370);
  // Retention's deletion of the oldest block.
  transaction(
      [&](Store &s) {
        indexerd::BlockRow oldest;
        ASSERT_TRUE(s.oldest_closed_block(&oldest));
        EXPECT_EQ(oldest.block_id, "b0");
        std::vector<indexerd::Deleted> deleted;
        ASSERT_TRUE(s.delete_block_row(oldest, &deleted));
      },
      70);
  // Sizes whose sum is past a gint64: it saturates, and comes back exactly
  // once they go.
  const std::string huge = std::to_string(G_MAXINT64);
  transaction(
      [&](Store &s) {
        apply(s, "CreateRecording", recording("r2"));
        for (const char *id : {"h0", "h1", "h2"}) {
          apply(s, "NewRecordingBlock", block("r2", id, 10));
          apply(s, "FinishedRecordingBlock", block("r2", id, 10, huge.c_str()));
        }
      },
      G_MAXINT64);
  reopen();  // counted from the table at open
  EXPECT_EQ(store_->total_bytes(), G_MAXINT64);
  transaction(
      [&](Store &s) {
        std::vector<indexerd::Deleted> deleted;
        for (const indexerd::RecordingRow &r : s.recordings_named("r2")) ASSERT_TRUE(s.delete_recording_row(r, &deleted));
      },
      70);
  transaction([&](Store &s) { apply(s, "FinishedRecordingBlock", block("r1", "b1", 1, "0")); }, 50);
  reopen();
  EXPECT_EQ(store_->total_bytes(), 50);
  // A rebuild from the metafiles: cleared, then filled.
  transaction(
      [&](Store &s) {
        ASSERT_TRUE(s.clear());
        indexerd::RecordingRow r;
        r.recording_id = "r3";
        r.start = G_GINT64_CONSTANT(1709287200) * G_USEC_PER_SEC;
        r.base_path = "20240301/10/r3";
        ASSERT_TRUE(s.put_recording_meta(r));
        for (int i = 0; i < 3; ++i) {
          indexerd::BlockRow b;
          b.block_id = "m" + std::to_string(i);
          b.start = r.start + i * G_USEC_PER_SEC;
          b.has_stop = i < 2;
          b.stop = b.start + G_USEC_PER_SEC;
          b.path = "20240301_10/" + b.block_id;
          b.size = b.has_stop ? 1000 + i : 0;
          ASSERT_TRUE(s.put_blocks_meta("r3", {b}));
        }
      },
      2001);
  // A rebuild that fails half way is rolled back.
  transaction(
      [&](Store &s) {
        ASSERT_TRUE(s.clear());
        EXPECT_EQ(s.total_bytes(), 0);
      },
      2001, false);
}

}  // namespace
