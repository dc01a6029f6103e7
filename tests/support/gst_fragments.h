// Real H.264 video in Matroska fragments, written by a GStreamer pipeline
// (videotestsrc ! x264enc ! h264parse ! splitmuxsink), and a look at a
// media file's video frames through a pad probe. For the export tests and
// benchmark.
#pragma once

#include <glib.h>

#include <string>
#include <vector>

namespace rectest {

// One fragment: its file and its span of running time, from the
// splitmuxsink messages.
struct Fragment {
  std::string path;
  gint64 start_ns = 0, stop_ns = 0;
};

struct VideoPlan {
  int frames = 60;          // videotestsrc num-buffers
  int fps = 10;
  int key_every = 5;        // frames between key frames
  gint64 fragment_ns = 1000000000;  // splitmuxsink max-size-time
  int width = 160, height = 120;
};

// Starts GStreamer once; false (with *why) when an element the tests need
// is not installed.
bool gst_ready(std::string *why);

// Writes the fragments into dir as frag%05d.mkv; false with *error.
bool write_fragments(const std::string &dir, const VideoPlan &plan, std::vector<Fragment> *out, std::string *error);

// The video frames of a Matroska file as a pad probe on the demuxer sees
// them: their count and the span of their times.
struct MediaInfo {
  guint64 frames = 0;
  gint64 first_ns = -1, end_ns = -1;  // first PTS, last PTS plus its duration
  std::string error;
  gint64 duration_ns() const { return end_ns - first_ns; }
};
MediaInfo probe_media(const std::string &path);

}  // namespace rectest
