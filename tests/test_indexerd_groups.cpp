// A recording group over two storages as a player sees it through the
// library, with the indexer service as a child process on the private bus:
// the group answers for its whole span, in the live index, after a rebuild
// from the metafiles and after retention took its oldest blocks; and
// retention that empties a block's hour directory while a metafile writer
// may be filling it.
#include <glib/gstdio.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "recindexer-metafile.h"
#include "recindexer-navigation.h"
#include "recindexer-recordingentry.h"
#include "recindexer.h"
#include "support/indexerd_daemon.h"
#include "support/indexerd_recorder.h"
#include "support/scratch_dir.h"
#include "support/storage_service.h"
#include "support/time_ago.h"
#include "support/wait.h"

namespace {

using rectest::IndexerdDaemon;

GTimeVal at(const GTimeVal &base, glong seconds) {
  GTimeVal t = base;
  t.tv_sec += seconds;
  return t;
}

std::string iso(const GTimeVal &t) {
  g_autofree gchar *text = g_time_val_to_iso8601(const_cast<GTimeVal *>(&t));
  return text ? text : "";
}

enum class Phase { kLive, kRebuilt, kRetained };

// Member a on disk1: 10 blocks of 60 s from t0, stopped at t0 + 600. Then a
// gap. Member b on disk2: 16 blocks of 60 s from t0 + 1200, stopped at
// t0 + 2160. 26 blocks: more than one page of 20 from the indexer.
constexpr int kBlocksA = 10, kBlocksB = 16;
constexpr glong kStopA = 600, kStartB = 1200, kStopB = 2160;
// Retention by age takes a's first two blocks (stopped 3540 s and 3480 s
// ago) and, for the next 30 s, nothing more.
constexpr glong kAgo = 3600;
constexpr const char kMaxAge[] = "3450";

class IndexerdGroupSpan : public ::testing::TestWithParam<Phase> {
 protected:
  void SetUp() override {
    mount1_ = dir_.file("disk1");
    mount2_ = dir_.file("disk2");
    g_mkdir_with_parents(mount1_.c_str(), 0755);
    g_mkdir_with_parents(mount2_.c_str(), 0755);
    ASSERT_TRUE(storage_.start());
  }

  void TearDown() override {
    if (library_) {
      EXPECT_TRUE(rec_indexer_cleanup());
    }
    daemon_.kill();
    storage_.stop();
  }

  bool start(const std::vector<std::string> &extra) {
    std::vector<std::string> args{"--state-dir", dir_.file("state"), "--retention-interval", "0"};
    args.insert(args.end(), extra.begin(), extra.end());
    if (!daemon_.start(args)) return false;
    g_autoptr(GError) error = nullptr;
    library_ = rec_indexer_init("recindexer-indexerd-group-tests", &error) != FALSE;
    if (!library_) return false;
    const size_t mark = daemon_.event_count();
    sender_.storage("disk1", mount1_);
    if (!daemon_.wait_status("Active", "disk1", mark)) return false;
    sender_.storage("disk2", mount2_);
    if (!daemon_.wait_status("Active", "disk1,disk2", mark)) return false;
    return rectest::wait_for([] {
      return rec_indexer_database_ready("disk1") && rec_indexer_is_writable("disk1") &&
             rec_indexer_database_ready("disk2") && rec_indexer_is_writable("disk2");
    });
  }

  // A member of group "g" on disk with count closed blocks of 60 s from
  // start; its identifier and block identifiers.
  std::string member(const char *disk, const GTimeVal &start, int count, std::vector<std::string> *blocks) {
    RecordingEntry *rec = rec_indexer_new_recording_with_group("g", nullptr, disk, &start);
    EXPECT_NE(rec, nullptr);
    if (!rec) return "";
    EXPECT_TRUE(rec_indexer_add_trigger_data(rec, "motion", "t", "type"));
    for (int i = 0; i < count; ++i) {
      const GTimeVal s = at(start, 60 * i), e = at(start, 60 * i + 60);
      g_autofree gchar *id = rec_indexer_get_new_recording_block(rec, &s);
      EXPECT_NE(id, nullptr);
      if (!id) break;
      g_autofree gchar *name = rec_indexer_get_recording_block_filename(rec, id);
      EXPECT_TRUE(g_file_set_contents((std::string(name) + ".mkv").c_str(), "media", 5, nullptr));
      EXPECT_TRUE(rec_indexer_set_recording_block_stop_time(rec, id, &e));
      blocks->push_back(id);
    }
    const GTimeVal stop = at(start, 60 * count);
    EXPECT_TRUE(rec_indexer_set_recording_stop_time(rec, &stop));
    g_autofree gchar *id = nullptr;
    g_object_get(rec, "recording_id", &id, nullptr);
    g_object_unref(rec);
    return id ? id : "";
  }

  rectest::ScratchDir dir_;
  std::string mount1_, mount2_;
  rectest::ScriptedStorageService storage_;
  rectest::EventSender sender_;
  IndexerdDaemon daemon_;
  bool library_ = false;
};

TEST_P(IndexerdGroupSpan, GroupAnswersForItsWholeSpan) {
  const Phase phase = GetParam();
  std::vector<std::string> extra;
  if (phase == Phase::kRetained) extra = {"--max-age", kMaxAge};
  ASSERT_TRUE(start(extra));
  GTimeVal t0 = rectest::whole_seconds_ago(kAgo);

  rectest::FinishedWatch watch;
  std::vector<std::string> blocks;
  const std::string a = member("disk1", t0, kBlocksA, &blocks);
  const std::string b = member("disk2", at(t0, kStartB), kBlocksB, &blocks);
  ASSERT_EQ(blocks.size(), static_cast<size_t>(kBlocksA + kBlocksB));
  ASSERT_TRUE(watch.wait(a));
  ASSERT_TRUE(watch.wait(b));
  ASSERT_TRUE(daemon_.call("Sync", nullptr));

  GTimeVal start = t0;
  switch (phase) {
    case Phase::kLive:
      break;
    case Phase::kRebuilt:
      for (const char *disk : {"disk1", "disk2"}) {
        std::string error;
        ASSERT_TRUE(daemon_.call("Reindex", g_variant_new("(s)", disk), &error)) << error;
      }
      break;
    case Phase::kRetained:
      ASSERT_TRUE(daemon_.wait_event("DeletedRecordingBlock", blocks[1]));
      ASSERT_TRUE(daemon_.call("Sync", nullptr));
      blocks.erase(blocks.begin(), blocks.begin() + 2);
      start = at(t0, 120);
      break;
  }

  RecordingEntry *group = rec_indexer_get_recording_group("g", nullptr);
  ASSERT_NE(group, nullptr);
  GTimeVal s{}, e{};
  ASSERT_TRUE(recording_entry_get_start_stop_times(group, &s, &e));
  EXPECT_EQ(iso(s), iso(start));
  EXPECT_EQ(iso(e), iso(at(t0, kStopB)));

  // next alone walks every block of both members, past the first page.
  RecordingEntryBlockIter *it = rec_indexer_recording_block_iter_new_by_absolute_time(group, &start);
  ASSERT_NE(it, nullptr);
  std::vector<std::string> walked;
  for (size_t guard = 0; guard < 2 * blocks.size(); ++guard) {
    g_autofree gchar *id = rec_indexer_recording_block_iter_block_id(group, it, nullptr);
    if (!id) break;
    walked.push_back(id);
    rec_indexer_recording_block_iter_next(group, it);
  }
  rec_indexer_recording_block_iter_free(group, it);
  EXPECT_EQ(walked, blocks);

  // A time in the gap after the first member's stop maps to the gap's start.
  GTimeVal invalid;
  rec_indexer_set_invalid_time(&invalid);
  GTimeVal rf, rt;
  g_autoptr(GError) error = nullptr;
  EXPECT_TRUE(rec_indexer_recording_entry_convert_range_from_utc(group, at(t0, 900), invalid, &rf, &rt, &error))
      << (error ? error->message : "");
  EXPECT_EQ(rf.tv_sec, kStopA - (start.tv_sec - t0.tv_sec));
  g_object_unref(group);
}

INSTANTIATE_TEST_SUITE_P(Phases, IndexerdGroupSpan,
                         ::testing::Values(Phase::kLive, Phase::kRebuilt, Phase::kRetained),
                         [](const ::testing::TestParamInfo<Phase> &p) {
                           switch (p.param) {
                             case Phase::kLive: return "Live";
                             case Phase::kRebuilt: return "Rebuilt";
                             case Phase::kRetained: return "Retained";
                           }
                           return "";
                         });

// Whether a process other than this one waits for a flock on path's inode.
bool other_process_waits_for_flock(const std::string &path) {
  struct stat st;
  if (g_stat(path.c_str(), &st) != 0) return false;
  const std::string inode = ":" + std::to_string(st.st_ino) + " ";
  const std::string self = " " + std::to_string(getpid()) + " ";
  std::ifstream locks("/proc/locks");
  for (std::string line; std::getline(locks, line);) {
    if (line.find("-> FLOCK") != std::string::npos && line.find(inode) != std::string::npos &&
        line.find(self) == std::string::npos)
      return true;
  }
  return false;
}

using IndexerdRetentionUnderWrite = IndexerdGroupSpan;

// A metafile writer makes (or opens) a block's hour directory under the
// volume's lock and only then puts the block's file in it. Retention that
// takes the last older block of that directory meanwhile must leave the
// directory to the writer, else the new block cannot be made.
TEST_F(IndexerdRetentionUnderWrite, EmptiedHourDirectoryStaysWhileTheVolumeIsLocked) {
  ASSERT_TRUE(start({}));
  GTimeVal t0 = rectest::whole_seconds_ago(kAgo);
  // One closed block, older than the maximum age, of a running recording.
  RecordingEntry *rec = rec_indexer_new_recording_with_group("g", nullptr, "disk1", &t0);
  ASSERT_NE(rec, nullptr);
  g_autofree gchar *id = rec_indexer_get_new_recording_block(rec, &t0);
  ASSERT_NE(id, nullptr);
  g_autofree gchar *name = rec_indexer_get_recording_block_filename(rec, id);
  ASSERT_NE(name, nullptr);
  const std::string media = std::string(name) + ".mkv";
  ASSERT_TRUE(g_file_set_contents(media.c_str(), "media", 5, nullptr));
  const GTimeVal e = at(t0, 60);
  ASSERT_TRUE(rec_indexer_set_recording_block_stop_time(rec, id, &e));
  ASSERT_TRUE(daemon_.call("Sync", nullptr));
  g_autofree gchar *hour = g_path_get_dirname(name);

  // The restarted indexer's retention meets the lock as a write in flight
  // holds it.
  daemon_.kill();
  const int lock = lock_file(mount1_.c_str());
  ASSERT_GE(lock, 0);
  const size_t mark = daemon_.event_count();
  ASSERT_TRUE(daemon_.spawn({"--state-dir", dir_.file("state"), "--retention-interval", "0", "--max-age", kMaxAge}));
  sender_.storage("disk1", mount1_);
  sender_.storage("disk2", mount2_);
  const bool waits = rectest::wait_for([&] {
    return other_process_waits_for_flock(mount1_) || !g_file_test(hour, G_FILE_TEST_IS_DIR);
  });
  EXPECT_TRUE(waits);
  EXPECT_TRUE(g_file_test(hour, G_FILE_TEST_IS_DIR)) << hour;
  // The writer's file goes in; then the lock is released.
  const std::string next = std::string(hour) + "/next.xml";
  EXPECT_TRUE(g_file_set_contents(next.c_str(), "<x/>", 4, nullptr));
  unlock_file(lock);

  ASSERT_TRUE(daemon_.wait_event("DeletedRecordingBlock", id, mark));
  EXPECT_FALSE(g_file_test(media.c_str(), G_FILE_TEST_EXISTS));
  EXPECT_TRUE(g_file_test(next.c_str(), G_FILE_TEST_IS_REGULAR));
  const GTimeVal stop = at(t0, 60);
  rec_indexer_set_recording_stop_time(rec, &stop);
  g_object_unref(rec);
}

}  // namespace
