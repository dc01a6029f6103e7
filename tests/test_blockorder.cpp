// The order of a recording's block list under blocks that arrive in any
// order, with equal start times, removals and purges: the list stays sorted
// by start time with a new block before the blocks of an equal start, its
// links and its last node stay right, and removal finds every listed block.
// Checked against a plain model of the list over long random sequences.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "model/recordingblockentry-private.h"
#include "model/recordingentry-private.h"
#include "recindexer-recordingentry.h"

namespace {

constexpr GTimeVal kStart = {1700000000, 0};

struct Listed {
  std::string id;
  GTimeVal start;
};

bool earlier(const GTimeVal &a, const GTimeVal &b) {
  return a.tv_sec != b.tv_sec ? a.tv_sec < b.tv_sec : a.tv_usec < b.tv_usec;
}

class BlockOrderTest : public testing::Test {
 protected:
  void SetUp() override {
    entry_ = recording_entry_new("rec", "disk1", &kStart);
    ASSERT_NE(entry_, nullptr);
  }
  void TearDown() override { g_object_unref(entry_); }

  void add(const std::string &id, const GTimeVal &start) {
    const GTimeVal stop = {start.tv_sec + 1, start.tv_usec};
    {
      g_autoptr(GMutexLocker) locker = g_mutex_locker_new(&entry_->mutex);
      recording_entry_new_block_full_locked(entry_, nullptr, nullptr, id.c_str(), "disk1", "20231114_22/x.mkv",
                                            &start, &stop);
    }
    // A new block goes before every block that does not start earlier.
    const auto at = std::find_if(model_.begin(), model_.end(),
                                 [&](const Listed &l) { return !earlier(l.start, start); });
    model_.insert(at, {id, start});
  }

  void remove(size_t k) {
    const std::string id = model_[k].id;
    EXPECT_TRUE(recording_entry_remove_block(entry_, id.c_str())) << id;
    model_.erase(model_.begin() + static_cast<std::ptrdiff_t>(k));
  }

  void purge() {
    recording_entry_purge_cache(entry_);
    const size_t keep = std::min<size_t>(model_.size(), MAX_CACHED_BLOCKS);
    model_.erase(model_.begin(), model_.end() - static_cast<std::ptrdiff_t>(keep));
  }

  // The list against the model: ids in order, links both ways, last node.
  void expect_list(const std::string &when) {
    g_autoptr(GMutexLocker) locker = g_mutex_locker_new(&entry_->mutex);
    std::vector<std::string> ids;
    GList *prev = nullptr;
    for (GList *l = entry_->blocks; l; l = l->next) {
      ASSERT_EQ(l->prev, prev) << when;
      ids.push_back(static_cast<RecordingBlockEntry *>(l->data)->block_id.get());
      prev = l;
    }
    EXPECT_EQ(entry_->blocks_last, prev) << when;
    std::vector<std::string> expected;
    for (const Listed &l : model_) expected.push_back(l.id);
    ASSERT_EQ(ids, expected) << when;
    EXPECT_EQ(g_hash_table_size(entry_->block_table), model_.size()) << when;
  }

  RecordingEntry *entry_ = nullptr;
  std::vector<Listed> model_;
};

// Arrival orders of 600 blocks (more than fill several chunks of the index),
// each checked after all arrived and after half of them were removed.
TEST_F(BlockOrderTest, AnyArrivalOrderGivesTheSortedList) {
  struct Case {
    const char *name;
    int (*second)(int i, int n);  // start second of the i-th block to arrive
  };
  const Case cases[] = {
      {"in order", [](int i, int) { return i; }},
      {"newest first", [](int i, int n) { return n - i; }},
      {"pages newest first", [](int i, int n) { return (n / 120 - i / 120) * 120 + i % 120; }},
      {"alternating ends", [](int i, int n) { return i % 2 ? n + i : n - i; }},
      {"all equal", [](int, int) { return 7; }},
      {"pairs of equals backwards", [](int i, int n) { return n - i / 2; }},
  };
  constexpr int kBlocks = 600;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    model_.clear();
    SetUp();
    for (int i = 0; i < kBlocks; i++) add("b" + std::to_string(i), {kStart.tv_sec + c.second(i, kBlocks), 0});
    expect_list(std::string(c.name) + ": added");
    for (int i = kBlocks / 2; i > 0; i--) remove(static_cast<size_t>(i * 7 % model_.size()));
    expect_list(std::string(c.name) + ": half removed");
  }
}

// Random arrivals (many of equal start), removals and purges, checked after
// every step.
TEST_F(BlockOrderTest, RandomInsertionsRemovalsAndPurgesKeepTheOrder) {
  std::mt19937 random(14);
  int next_id = 0;
  for (int step = 0; step < 3000; step++) {
    const unsigned what = random() % 20;
    if (what < 14 || model_.empty()) {
      const GTimeVal start = {kStart.tv_sec + static_cast<glong>(random() % 400),
                              static_cast<glong>(random() % 3) * 500000};
      add("r" + std::to_string(next_id++), start);
    } else if (what < 19) {
      remove(random() % model_.size());
    } else {
      purge();
    }
    expect_list("step " + std::to_string(step));
    if (HasFatalFailure()) return;
  }
}

}  // namespace
