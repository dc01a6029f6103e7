// Retention of many blocks while a recorder's events keep arriving: the
// indexer service deletes in short slices between its batches of events,
// so the events are applied meanwhile, and what is left at the end is what
// one long pass would have left: every block past the maximum age gone,
// oldest first, each told once, the emptied stopped recording gone with
// its directory, and every block of the live recording kept.
#include <glib/gstdio.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "support/indexerd_daemon.h"
#include "support/scratch_dir.h"
#include "support/wait.h"

namespace {

using rectest::VariantPtr;
using Pairs = std::vector<std::pair<std::string, const char *>>;

constexpr int kOldBlocks = 2500;   // 2024-03-01, far past the maximum age
constexpr int kWaves = 10;         // of the live recording's events
constexpr int kBlocksPerWave = 10;
constexpr const char kOld[] = "20240301_100000_0001_old";
constexpr const char kLive[] = "live";

std::string iso(gint64 seconds) {
  GDateTime *t = g_date_time_new_from_unix_utc(seconds);
  g_autofree gchar *text = g_date_time_format(t, "%Y-%m-%dT%H:%M:%SZ");
  g_date_time_unref(t);
  return text;
}

// The old recording's block i: two seconds from 10:00, in hour directory 10.
std::string old_block(int i) {
  char id[32];
  g_snprintf(id, sizeof id, "20240301_%06d", i);
  return id;
}

// The stopped recording below the storage directory (relative to dir) as
// metafiles and one-byte media files.
void write_old_recording(const rectest::ScratchDir &dir, const std::string &storage) {
  const gint64 t0 = G_GINT64_CONSTANT(1709287200);  // 2024-03-01T10:00:00Z
  const std::string base = storage + "/20240301/10/" + kOld;
  dir.write(base + "/recording.xml",
            std::string("<Recording RecordingToken=\"") + kOld +
                "\" ><RecordingGroup> </RecordingGroup><SourceToken>src</SourceToken><StartTime>" + iso(t0) +
                "</StartTime><StopTime>" + iso(t0 + 2 * kOldBlocks) +
                "</StopTime><Content></Content><Application>QuorCamera</Application><CustomAttributes>"
                "</CustomAttributes></Recording>");
  for (int i = 0; i < kOldBlocks; ++i) {
    const std::string id = old_block(i);
    dir.write(base + "/20240301_10/" + id + ".xml",
              "<RecordingBlock RecordingBlockToken=\"" + id + "\" ><RecordingToken>" + kOld +
                  "</RecordingToken><StartTime>" + iso(t0 + 2 * i) + "</StartTime><StopTime>" + iso(t0 + 2 * i + 2) +
                  "</StopTime><Status>Complete</Status></RecordingBlock>");
    dir.write(base + "/20240301_10/" + id + ".mkv", "m");
  }
}

TEST(IndexerdRetentionSlices, EventsAreAppliedWhileManyBlocksGoAndTheEndIsThatOfOnePass) {
  rectest::ScratchDir dir;
  const std::string mount = dir.file("disk1");
  write_old_recording(dir, "disk1");
  rectest::IndexerdDaemon daemon;
  rectest::EventSender sender;
  // The pass starts as the storage opens; the timer asks for more passes
  // until the old blocks are all gone.
  ASSERT_TRUE(daemon.start({"--state-dir", dir.file("state"), "--storage", "disk1=" + mount, "--max-age", "86400",
                            "--retention-interval", "1"}));

  const gint64 now = g_get_real_time() / G_USEC_PER_SEC;
  const std::string live_start = iso(now - 1000);
  sender.send(Pairs{{"Category", "Recording"}, {"EventName", "CreateRecording"}, {"RecordingId", kLive},
                    {"DiskID", "disk1"}, {"RecordingGroupId", ""}, {"Source", " "}, {"TriggerName", "e"},
                    {"TriggerTrigger", "t"}, {"TriggerType", "y"}, {"RecordingPath", "20240301/11/live"},
                    {"StartTime", live_start.c_str()}});
  auto live_blocks = [&] {
    return rectest::rows(daemon.call("GetRecordingBlocksInformationByRange",
                                     g_variant_new("(ssss)", kLive, "disk1", iso(now - 2000).c_str(),
                                                   iso(now).c_str())));
  };
  // Waves of closed blocks, each applied before the next is sent.
  for (int wave = 0; wave < kWaves; ++wave) {
    for (int k = 0; k < kBlocksPerWave; ++k) {
      const int i = wave * kBlocksPerWave + k;
      const std::string id = "b" + std::to_string(i), path = "20240301_11/" + id;
      const std::string start = iso(now - 1000 + i), stop = iso(now - 999 + i), size = std::to_string(100 + i);
      sender.send(Pairs{{"Category", "Recording"}, {"EventName", "NewRecordingBlock"}, {"RecordingId", kLive},
                        {"RecordingBlockId", id.c_str()}, {"DiskID", "disk1"}, {"StartTime", start.c_str()},
                        {"RecordingBlockPath", path.c_str()}});
      sender.send(Pairs{{"Category", "Recording"}, {"EventName", "FinishedRecordingBlock"}, {"DiskID", "disk1"},
                        {"RecordingId", kLive}, {"RecordingBlockId", id.c_str()}, {"StopTime", stop.c_str()},
                        {"FileSize", size.c_str()}});
    }
    const size_t expected = static_cast<size_t>((wave + 1) * kBlocksPerWave);
    ASSERT_TRUE(rectest::wait_for([&] { return live_blocks().size() == expected; })) << "wave " << wave;
  }

  // The old recording goes once its last block went.
  ASSERT_TRUE(daemon.wait_event("DeletedRecording", kOld, 0, std::chrono::seconds(60)));
  std::string error_name;
  EXPECT_FALSE(daemon.call("GetRecordingInformation", g_variant_new("(ss)", kOld, "disk1"), &error_name));
  EXPECT_EQ(error_name, "com.quor.Indexer.Error.NotFound");
  EXPECT_FALSE(g_file_test((mount + "/20240301/10/" + kOld).c_str(), G_FILE_TEST_EXISTS));
  // Every live block kept, with its size.
  const auto kept = live_blocks();
  ASSERT_EQ(kept.size(), static_cast<size_t>(kWaves * kBlocksPerWave));
  for (size_t i = 0; i < kept.size(); ++i) {
    EXPECT_EQ(kept[i][4], "b" + std::to_string(i));
    EXPECT_EQ(kept[i][5], std::to_string(100 + i));
  }
  // The deletions were told oldest first, each once, none of a live block.
  std::vector<std::string> told;
  for (const rectest::PublishedEvent &e : daemon.events())
    if (e.name == "DeletedRecordingBlock") {
      EXPECT_EQ(e.recording_id, kOld) << e.block_id;
      told.push_back(e.block_id);
    }
  std::vector<std::string> order = told;
  std::sort(order.begin(), order.end());
  EXPECT_EQ(told, order);
  EXPECT_EQ(std::set<std::string>(told.begin(), told.end()).size(), told.size());
  EXPECT_EQ(told.size(), static_cast<size_t>(kOldBlocks));
  EXPECT_EQ(daemon.terminate(), 0);
}

}  // namespace
