// examples/recorder.c and examples/player.c, built from an installed copy
// with pkg-config, run as a user would: the recorder writes a recording, the
// player finds it through the indexer and walks it; with GStreamer, the
// video recorder (examples/gst-recorder.c) records a few blocks too.
#include <glib/gstdio.h>
#include <gtest/gtest.h>

#include <string>

#include "support/child_process.h"
#include "support/scratch_dir.h"
#include "support/wait.h"

namespace {

using rectest::ChildProcess;
using rectest::RunResult;
using rectest::run_program;

bool has(const std::string &text, const std::string &part) { return text.find(part) != std::string::npos; }

TEST(ExamplesTest, RecorderWritesAndPlayerWalksThroughTheInstalledLibrary) {
  rectest::ScratchDir scratch;
  const RunResult built = run_program({"/bin/sh", RECTEST_BUILD_EXAMPLES, RECTEST_CMAKE, RECTEST_BUILD_DIR,
                                       RECTEST_EXAMPLES_DIR, RECTEST_CC, scratch.path()});
  ASSERT_EQ(built.status, 0) << built.out << built.err;

  const std::string sd = scratch.file("sd");
  ASSERT_EQ(g_mkdir_with_parents(sd.c_str(), 0755), 0);
  ChildProcess storaged, indexerd;
  ASSERT_TRUE(storaged.start({RECTEST_STORAGED, "--volume=SD_DISK=" + sd, "--min-free=0"}));
  ASSERT_TRUE(indexerd.start({RECTEST_INDEXERD, "--state-dir=" + scratch.file("index")}));

  const RunResult rec = run_program({scratch.file("recorder"), "SD_DISK", "6"});
  ASSERT_EQ(rec.status, 0) << rec.out << rec.err;
  EXPECT_TRUE(has(rec.out, "6 blocks written")) << rec.out;
  const size_t at = rec.out.find("recording ");
  ASSERT_NE(at, std::string::npos);
  const std::string id = rec.out.substr(at + 10, rec.out.find('\n', at) - at - 10);

  // The indexer ingests the recorder's events as they come; the player
  // walks from the middle: blocks 3 to 5 of 0 to 5.
  RunResult play;
  EXPECT_TRUE(rectest::wait_for([&] {
    play = run_program({scratch.file("player"), id});
    return play.status == 0 && has(play.out, "3 blocks from the middle");
  }, std::chrono::seconds(60)));
  EXPECT_EQ(play.status, 0) << play.out << play.err;
  EXPECT_TRUE(has(play.out, "3 blocks from the middle")) << play.out;
  EXPECT_TRUE(has(play.out, "estimated size")) << play.out;

#ifdef RECTEST_GST_RECORDER
  // The GStreamer recorder: three seconds of test pattern, three blocks.
  const RunResult video = run_program({scratch.file("gst-recorder"), "--storage=SD_DISK", "--num-buffers=30",
                                       "--framerate=10", "--width=160", "--height=96", "--fragment-seconds=1"});
  EXPECT_EQ(video.status, 0) << video.out << video.err;
  EXPECT_TRUE(has(video.out, "recording ")) << video.out;
  EXPECT_TRUE(has(video.out, "3 blocks written")) << video.out;
#endif
  indexerd.stop();
  storaged.stop();
}

}  // namespace
