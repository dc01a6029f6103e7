// The indexer service's store applying block events as the writer does, in
// one transaction: the events of a block resolve the rows the event before
// wrote, and that never mixes up blocks with the same identifier in other
// recordings, a block seen again with another start, or rows that another
// transaction took away.
#include <gtest/gtest.h>
#include <glib/gstdio.h>

#include <memory>
#include <string>
#include <vector>

#include "store.h"
#include "support/log_capture.h"
#include "support/scratch_dir.h"

namespace {

using indexerd::Fields;
using indexerd::Micros;
using indexerd::Store;

constexpr Micros kT0 = G_GINT64_CONSTANT(1709287200) * G_USEC_PER_SEC;

std::string iso(Micros t) { return indexerd::to_iso(t); }

Fields create(const std::string &recording) {
  return {{"EventName", "CreateRecording"}, {"RecordingId", recording}, {"DiskID", "disk1"},
          {"RecordingPath", "20240301/10/" + recording}, {"StartTime", iso(kT0)}};
}

Fields new_block(const std::string &recording, const std::string &block, Micros start) {
  return {{"EventName", "NewRecordingBlock"}, {"RecordingId", recording}, {"RecordingBlockId", block},
          {"DiskID", "disk1"}, {"StartTime", iso(start)}, {"RecordingBlockPath", "20240301_10/" + block}};
}

Fields finished_block(const std::string &recording, const std::string &block, Micros stop, int size) {
  return {{"EventName", "FinishedRecordingBlock"}, {"RecordingId", recording}, {"RecordingBlockId", block},
          {"DiskID", "disk1"}, {"StopTime", iso(stop)}, {"FileSize", std::to_string(size)}};
}

class StoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    bool fresh = false;
    std::string error;
    store_ = Store::open(scratch_.file("disk1.db"), &fresh, &error);
    ASSERT_TRUE(store_) << error;
  }

  bool apply(const Fields &f) { return store_->apply(f.at("EventName"), f); }

  // "start-stop/size" of each block of the recording, by start.
  std::vector<std::string> blocks(const std::string &recording) {
    indexerd::RecordingRow r;
    std::vector<std::string> out;
    if (!store_->recording(recording, &r)) return out;
    for (const indexerd::BlockRow &b : store_->blocks_in_range(r.row, kT0, kT0 + G_GINT64_CONSTANT(3600) * G_USEC_PER_SEC))
      out.push_back(b.block_id + ":" + std::to_string((b.start - kT0) / G_USEC_PER_SEC) + "-" +
                    (b.has_stop ? std::to_string((b.stop - kT0) / G_USEC_PER_SEC) : "") + "/" +
                    std::to_string(b.size));
    return out;
  }

  rectest::ScratchDir scratch_;
  std::unique_ptr<Store> store_;
};

TEST_F(StoreTest, BlockEventsFindTheirOwnRecordingsBlock) {
  const Micros s = G_USEC_PER_SEC;
  rectest::LogCapture log;
  ASSERT_TRUE(store_->begin());
  ASSERT_TRUE(apply(create("recA")));
  ASSERT_TRUE(apply(create("recB")));
  // The same identifier in two recordings, their events interleaved.
  ASSERT_TRUE(apply(new_block("recA", "b1", kT0)));
  ASSERT_TRUE(apply(new_block("recB", "b1", kT0 + 5 * s)));
  ASSERT_TRUE(apply(finished_block("recA", "b1", kT0 + 10 * s, 100)));
  ASSERT_TRUE(apply(finished_block("recB", "b1", kT0 + 20 * s, 200)));
  // A block seen again with another start is kept apart; its stop closes
  // the latest.
  ASSERT_TRUE(apply(new_block("recA", "b2", kT0 + 30 * s)));
  ASSERT_TRUE(apply(new_block("recA", "b2", kT0 + 40 * s)));
  ASSERT_TRUE(apply(finished_block("recA", "b2", kT0 + 50 * s, 300)));
  // A stop before its start changes nothing.
  ASSERT_TRUE(apply(new_block("recB", "b3", kT0 + 60 * s)));
  EXPECT_FALSE(apply(finished_block("recB", "b3", kT0 + 59 * s, 400)));
  ASSERT_TRUE(store_->commit());
  EXPECT_EQ(blocks("recA"), (std::vector<std::string>{"b1:0-10/100", "b2:30-/0", "b2:40-50/300"}));
  EXPECT_EQ(blocks("recB"), (std::vector<std::string>{"b1:5-20/200", "b3:60-/0"}));
  EXPECT_EQ(log.count_containing(G_LOG_LEVEL_WARNING, "Block b2 of recA seen again"), 1u) << log.dump();
}

TEST_F(StoreTest, RowsTakenAwayBetweenTransactionsAreNotReused) {
  const Micros s = G_USEC_PER_SEC;
  ASSERT_TRUE(store_->begin());
  ASSERT_TRUE(apply(create("recA")));
  ASSERT_TRUE(apply(new_block("recA", "b1", kT0)));
  ASSERT_TRUE(apply(finished_block("recA", "b1", kT0 + 10 * s, 100)));
  ASSERT_TRUE(store_->commit());
  // Retention takes the block in a transaction of its own.
  indexerd::BlockRow oldest;
  std::vector<indexerd::Deleted> deleted;
  ASSERT_TRUE(store_->begin());
  ASSERT_TRUE(store_->oldest_closed_block(&oldest));
  ASSERT_TRUE(store_->delete_block_row(oldest, &deleted));
  ASSERT_TRUE(store_->commit());
  // The block comes again: a row of its own, closed by its stop.
  ASSERT_TRUE(store_->begin());
  ASSERT_TRUE(apply(finished_block("recA", "b1", kT0 + 12 * s, 120)));
  ASSERT_TRUE(store_->commit());
  EXPECT_EQ(blocks("recA"), std::vector<std::string>{});  // no start: outside every range
  ASSERT_TRUE(store_->begin());
  ASSERT_TRUE(apply(new_block("recA", "b1", kT0 + 2 * s)));
  store_->rollback();
  EXPECT_EQ(blocks("recA"), std::vector<std::string>{});
  ASSERT_TRUE(store_->begin());
  ASSERT_TRUE(apply(new_block("recA", "b1", kT0 + 2 * s)));
  ASSERT_TRUE(apply(finished_block("recA", "b1", kT0 + 12 * s, 120)));
  ASSERT_TRUE(store_->commit());
  EXPECT_EQ(blocks("recA"), std::vector<std::string>{"b1:2-12/120"});
}

}  // namespace
