// The indexer service's Sync and Reindex methods, with the service as a
// child process on the private bus and events sent by hand.
#include <glib/gstdio.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/indexerd_daemon.h"
#include "support/indexerd_recorder.h"
#include "support/scratch_dir.h"
#include "support/wait.h"

namespace {

using rectest::IndexerdDaemon;
using rectest::rows;
using rectest::texts;
using rectest::utc;
using rectest::VariantPtr;

class IndexerdCalls : public ::testing::Test {
 protected:
  void SetUp() override {
    mount_ = dir_.file("disk1");
    g_mkdir_with_parents(mount_.c_str(), 0755);
  }

  // The daemon with disk1 open.
  bool start(std::vector<std::string> extra = {}) {
    std::vector<std::string> args{"--state-dir", dir_.file("state"), "--retention-interval", "0"};
    args.insert(args.end(), extra.begin(), extra.end());
    if (!daemon_.start(args)) return false;
    const size_t mark = daemon_.event_count();
    sender_.storage("disk1", mount_);
    return daemon_.wait_status("Active", "disk1", mark);
  }

  VariantPtr call(const char *method, GVariant *args, std::string *error_name = nullptr) {
    return daemon_.call(method, args, error_name);
  }

  rectest::ScratchDir dir_;
  std::string mount_;
  rectest::EventSender sender_;
  rectest::HandRecorder recorder_{sender_};
  IndexerdDaemon daemon_;
};

TEST_F(IndexerdCalls, SyncReturnsOnceEveryEventSentBeforeIsApplied) {
  ASSERT_TRUE(start());
  rectest::FinishedWatch watch;
  // A burst far larger than one transaction of the writer.
  constexpr int kBlocks = 3000;
  recorder_.create("burst", "disk1", "", 0);
  for (int i = 0; i < kBlocks; ++i) recorder_.block("burst", "disk1", "b" + std::to_string(i), i, i + 1);
  recorder_.finish("burst", "disk1", kBlocks);
  // The bus has handed the whole burst to the service (not yet applied).
  ASSERT_TRUE(watch.wait("burst"));
  std::string error_name;
  ASSERT_TRUE(call("Sync", nullptr, &error_name)) << error_name;
  // No waiting: the index has it all.
  VariantPtr info = call("GetRecordingInformation", g_variant_new("(ss)", "burst", "disk1"));
  ASSERT_TRUE(info);
  EXPECT_EQ(texts(info.get())[2], utc(kBlocks));
  EXPECT_EQ(rows(call("GetRecordingBlocksInformationByRange",
                      g_variant_new("(ssss)", "burst", "disk1", utc(0).c_str(), utc(kBlocks).c_str())))
                .size(),
            static_cast<size_t>(kBlocks));
  // With nothing pending it returns at once, however often.
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(call("Sync", nullptr));
}

TEST_F(IndexerdCalls, ReindexRebuildsOneStorageOnline) {
  ASSERT_TRUE(start());
  recorder_.create("known", "disk1", "", 0);
  ASSERT_TRUE(call("Sync", nullptr));
  ASSERT_TRUE(call("GetRecordingInformation", g_variant_new("(ss)", "known", "")));

  // A recording that only its metafiles tell of.
  rectest::write_metafiles(mount_, "planted", "pb0", "", 100, 160);
  std::string error_name;
  EXPECT_FALSE(call("GetRecordingInformation", g_variant_new("(ss)", "planted", ""), &error_name));
  EXPECT_EQ(error_name, "com.quor.Indexer.Error.NotFound");
  const size_t mark = daemon_.event_count();
  ASSERT_TRUE(call("Reindex", g_variant_new("(s)", "disk1"), &error_name)) << error_name;
  // Found as soon as the call returns, as the metafiles say; what they do
  // not tell of is gone.
  VariantPtr info = call("GetRecordingInformation", g_variant_new("(ss)", "planted", ""));
  ASSERT_TRUE(info);
  EXPECT_EQ(texts(info.get()), (std::vector<std::string>{"disk1", utc(100), utc(160), "20240301/10/planted",
                                                         "planted", "", "t", "e", "src", "y"}));
  EXPECT_EQ(rows(call("GetRecordingBlocksInformationByRange",
                      g_variant_new("(ssss)", "planted", "disk1", utc(100).c_str(), utc(160).c_str())))
                .size(),
            1u);
  EXPECT_FALSE(call("GetRecordingInformation", g_variant_new("(ss)", "known", ""), &error_name));
  // Paused while rebuilding, then Active again.
  EXPECT_TRUE(daemon_.wait_status("Paused", "", mark));
  EXPECT_TRUE(daemon_.wait_status("Active", "disk1", mark));

  struct Bad {
    const char *storage;
    const char *error;
  };
  for (const Bad &b : {Bad{"disk9", "com.quor.Indexer.Error.NotFound"}, Bad{"", "com.quor.Indexer.Error.InvalidArgs"},
                       Bad{"../disk1", "com.quor.Indexer.Error.InvalidArgs"}}) {
    error_name.clear();
    EXPECT_FALSE(call("Reindex", g_variant_new("(s)", b.storage), &error_name)) << b.storage;
    EXPECT_EQ(error_name, b.error) << b.storage;
  }
}

}  // namespace
