// The GStreamer recorder example's pipeline, run in this process against
// the real storage and indexer services: each fragment it writes is one
// block whose metafile, times and indexed size agree with the fragment's
// file, and a stop request or the storage leaving ends the recording with
// its last fragment closed and indexed too.
#include <glib/gstdio.h>
#include <gst/gst.h>
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "gst-recorder-pipeline.h"
#include "support/child_process.h"
#include "support/indexerd_daemon.h"
#include "support/log_capture.h"
#include "support/scratch_dir.h"
#include "support/tool_run.h"
#include "support/wait.h"

namespace {

using namespace std::chrono_literals;

constexpr char kDisk[] = "SD_DISK";
constexpr gint kFramerate = 10;
constexpr gint64 kFrameUs = G_USEC_PER_SEC / kFramerate;

struct Block {
  std::string id, media;
  GTimeVal start, stop;
  guint64 media_size;
};

// The blocks that the recorder closed, as its block callback saw them.
struct Blocks {
  rectest::Notifier notifier;
  std::vector<Block> got;  // guarded by notifier

  static void on_block(const VideoBlockInfo *b, gpointer data) {
    auto *self = static_cast<Blocks *>(data);
    self->notifier.update([&] {
      self->got.push_back({b->block_id ? b->block_id : "", b->media, b->start, b->stop, b->media_size});
    });
  }
  std::vector<Block> copy() {
    std::vector<Block> out;
    notifier.update([&] { out = got; });
    return out;
  }
  bool wait_count(size_t n) {
    return notifier.wait_until([&] { return got.size() >= n; }, 30s);
  }
};

gint64 us(const GTimeVal &t) { return static_cast<gint64>(t.tv_sec) * G_USEC_PER_SEC + t.tv_usec; }

std::string iso(const GTimeVal &t) {
  g_autofree gchar *text = g_time_val_to_iso8601(const_cast<GTimeVal *>(&t));
  return text;
}

gint64 parse_us(const std::string &text) {
  GTimeVal t = {-1, -1};
  return g_time_val_from_iso8601(text.c_str(), &t) ? us(t) : -1;
}

guint64 file_size(const std::string &path) {
  GStatBuf st;
  return g_stat(path.c_str(), &st) == 0 ? static_cast<guint64>(st.st_size) : 0;
}

std::string contents(const std::string &path) {
  g_autofree gchar *text = nullptr;
  gsize length = 0;
  return g_file_get_contents(path.c_str(), &text, &length, nullptr) ? std::string(text, length) : "";
}

// The duration of a Matroska file as its demuxer reads it once prerolled
// (microseconds), -1 when it cannot read it.
gint64 media_duration_us(const std::string &path) {
  GstElement *pipeline = gst_parse_launch("filesrc name=src ! matroskademux ! fakesink", nullptr);
  if (!pipeline) return -1;
  GstElement *src = gst_bin_get_by_name(GST_BIN(pipeline), "src");
  g_object_set(src, "location", path.c_str(), nullptr);
  gst_object_unref(src);
  gint64 duration = -1;
  if (gst_element_set_state(pipeline, GST_STATE_PAUSED) != GST_STATE_CHANGE_FAILURE &&
      gst_element_get_state(pipeline, nullptr, nullptr, 10 * GST_SECOND) == GST_STATE_CHANGE_SUCCESS &&
      gst_element_query_duration(pipeline, GST_FORMAT_TIME, &duration))
    duration /= GST_USECOND;
  gst_element_set_state(pipeline, GST_STATE_NULL);
  gst_object_unref(pipeline);
  return duration;
}

std::string without_extension(const std::string &media) { return media.substr(0, media.rfind('.')); }

class GstRecorderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    gst_init(nullptr, nullptr);
    for (const char *factory : {"videotestsrc", "x264enc", "h264parse", "splitmuxsink", "matroskamux"}) {
      g_autoptr(GstElementFactory) f = gst_element_factory_find(factory);
      if (!f) GTEST_SKIP() << "GStreamer element " << factory << " is not installed";
    }
    sd_ = scratch_.file("sd");
    ASSERT_EQ(g_mkdir(sd_.c_str(), 0755), 0);
    ASSERT_TRUE(start_storaged());
    ASSERT_TRUE(indexerd_.start({"--state-dir", scratch_.file("index"), "--retention-interval", "0"}));
    g_autoptr(GError) error = nullptr;
    ASSERT_TRUE(rec_indexer_init("test_gstrecorder", &error)) << (error ? error->message : "");
    started_ = true;
    ASSERT_TRUE(ready());
  }

  void TearDown() override {
    if (started_) {
      while (rec_indexer_is_busy()) g_main_context_iteration(nullptr, FALSE);
      EXPECT_TRUE(rec_indexer_cleanup());
    }
    indexerd_.kill();
    if (storaged_.running()) storaged_.stop();
  }

  bool start_storaged() { return storaged_.start({RECTEST_STORAGED, "--volume=SD_DISK=" + sd_, "--min-free=0"}); }

  static bool ready() {
    return rectest::wait_for([] { return rec_indexer_is_writable(kDisk) && rec_indexer_database_ready(kDisk); });
  }

  // Small frames, ten a second, a key frame and a fragment every second,
  // encoded as fast as they can be (num_buffers -1: until stopped).
  static VideoRecorderOptions options(Blocks *blocks, gint num_buffers) {
    VideoRecorderOptions o = {};
    o.num_buffers = num_buffers;
    o.width = 160;
    o.height = 96;
    o.framerate = kFramerate;
    o.keyframe_seconds = 1;
    o.fragment_seconds = 1;
    o.storage_id = kDisk;
    o.on_block = Blocks::on_block;
    o.on_block_data = blocks;
    return o;
  }

  // The indexer's rows of the recording's blocks (storage, start, stop,
  // path, identifier, size, recording), once it has n of them and the last
  // stops at last_stop.
  std::vector<std::vector<std::string>> indexed(const std::string &id, size_t n, const GTimeVal &last_stop) {
    const std::string from = iso({last_stop.tv_sec - 3600, 0}), to = iso({last_stop.tv_sec + 3600, 0});
    std::vector<std::vector<std::string>> got;
    rectest::wait_for([&] {
      got = rectest::rows(indexerd_.call("GetRecordingBlocksInformationByRange",
                                         g_variant_new("(ssss)", id.c_str(), kDisk, from.c_str(), to.c_str())));
      return got.size() == n && parse_us(got.back()[2]) == us(last_stop);
    });
    return got;
  }

  // Every block against its fragment file, its metafile and its row in the
  // index; blocks follow each other without gaps.
  void expect_agree(const std::vector<Block> &blocks, const std::string &id) {
    ASSERT_FALSE(blocks.empty());
    const auto rows = indexed(id, blocks.size(), blocks.back().stop);
    ASSERT_EQ(rows.size(), blocks.size());
    for (size_t i = 0; i < blocks.size(); i++) {
      const Block &b = blocks[i];
      SCOPED_TRACE("block " + std::to_string(i) + " " + b.id);
      const std::string stem = without_extension(b.media);
      EXPECT_EQ(b.media, stem + ".mkv");
      EXPECT_EQ(stem.compare(0, sd_.size(), sd_), 0) << stem;
      if (i > 0) {
        EXPECT_EQ(us(b.start), us(blocks[i - 1].stop));
      }
      EXPECT_GT(us(b.stop), us(b.start));
      // The fragment: its size as the recorder saw it, and its duration
      // within one frame of the block's.
      EXPECT_EQ(b.media_size, file_size(b.media));
      EXPECT_GT(b.media_size, 0u);
      const gint64 duration = media_duration_us(b.media);
      EXPECT_LE(std::llabs(duration - (us(b.stop) - us(b.start))), kFrameUs + 1000) << duration;
      // The metafile beside it, complete with both times.
      const std::string meta = contents(stem + ".xml");
      EXPECT_NE(meta.find("<StartTime>" + iso(b.start) + "</StartTime>"), std::string::npos) << meta;
      EXPECT_NE(meta.find("<StopTime>" + iso(b.stop) + "</StopTime>"), std::string::npos) << meta;
      EXPECT_NE(meta.find("<Status>Complete</Status>"), std::string::npos) << meta;
      // The index: identifier, times, and the size of both files.
      const auto &row = rows[i];
      EXPECT_EQ(row[0], kDisk);
      EXPECT_EQ(row[4], b.id);
      EXPECT_EQ(row[6], id);
      EXPECT_EQ(parse_us(row[1]), us(b.start)) << row[1];
      EXPECT_EQ(parse_us(row[2]), us(b.stop)) << row[2];
      EXPECT_EQ(row[5], std::to_string(file_size(b.media) + file_size(stem + ".xml")));
    }
    // The recording ends where its last block does (its stop is an event
    // of its own, after the last block's).
    gint64 stop = -1;
    EXPECT_TRUE(rectest::wait_for([&] {
      auto info = indexerd_.call("GetRecordingInformation", g_variant_new("(ss)", id.c_str(), kDisk));
      stop = info ? parse_us(rectest::texts(info.get())[2]) : -1;
      return stop == us(blocks.back().stop);
    })) << stop;
  }

  rectest::ScratchDir scratch_;
  std::string sd_;
  rectest::ChildProcess storaged_;
  rectest::IndexerdDaemon indexerd_;
  bool started_ = false;
};

// Ten seconds of video in one-second fragments: ten blocks, in order, each
// agreeing with its file.
TEST_F(GstRecorderTest, TenFragmentsAreTenIndexedBlocks) {
  Blocks blocks;
  const VideoRecorderOptions o = options(&blocks, 10 * kFramerate);
  g_autoptr(GError) error = nullptr;
  VideoRecorder *recorder = video_recorder_new(&o, &error);
  ASSERT_NE(recorder, nullptr) << error->message;
  EXPECT_TRUE(video_recorder_run(recorder, &error)) << (error ? error->message : "");
  g_autofree gchar *id = video_recorder_dup_recording_id(recorder);
  EXPECT_EQ(video_recorder_blocks(recorder), 10u);
  EXPECT_EQ(video_recorder_stop_reason(recorder), nullptr);
  video_recorder_free(recorder);
  ASSERT_NE(id, nullptr);
  const std::vector<Block> got = blocks.copy();
  ASSERT_EQ(got.size(), 10u);
  expect_agree(got, id);
}

// A recording without an end of its own, stopped once two blocks are
// closed, by each of the two ways the library asks a recorder to stop: the
// fragment then open is closed at the end of stream and indexed like the
// others (after the storage came back, for the case where it left).
TEST_F(GstRecorderTest, StopEndsWithTheLastFragmentIndexed) {
  const struct {
    const char *name;
    const char *reason;
    bool storage_leaves;
  } cases[] = {
      {"StopRecording request", "normal", false},
      {"storage stop", "immediate", true},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    if (!storaged_.running()) {
      ASSERT_TRUE(start_storaged());
      ASSERT_TRUE(ready());
    }
    // The storage service's leaving is answered by warnings from the
    // library (its release finds no service).
    rectest::LogCapture logs;
    Blocks blocks;
    const VideoRecorderOptions o = options(&blocks, -1);
    g_autoptr(GError) error = nullptr;
    VideoRecorder *recorder = video_recorder_new(&o, &error);
    ASSERT_NE(recorder, nullptr) << error->message;

    rectest::RunResult stop;
    std::thread stopper([&] {
      if (!blocks.wait_count(2)) {
        video_recorder_stop(recorder);
        return;
      }
      if (c.storage_leaves) {
        stop.status = storaged_.stop();
      } else {
        g_autofree gchar *id = video_recorder_dup_recording_id(recorder);
        stop = rectest::tool({"stop", id});
      }
    });
    EXPECT_TRUE(video_recorder_run(recorder, &error)) << (error ? error->message : "");
    stopper.join();
    EXPECT_EQ(stop.status, 0) << stop.out << stop.err;
    EXPECT_STREQ(video_recorder_stop_reason(recorder), c.reason);
    g_autofree gchar *id = video_recorder_dup_recording_id(recorder);
    video_recorder_free(recorder);
    ASSERT_NE(id, nullptr);
    const std::vector<Block> got = blocks.copy();
    ASSERT_GE(got.size(), 3u);
    if (!storaged_.running()) {
      ASSERT_TRUE(start_storaged());
      ASSERT_TRUE(ready());
    }
    expect_agree(got, id);
  }
}

}  // namespace
