// Clip export throughput. A recording of real H.264 video (GStreamer
// fragments recorded as its blocks through the library, both reference
// services on a private bus) is exported whole: BM_LayerExport runs the
// export command's engine, which looks the recording up, asks the indexer
// for its blocks and copies their packets into one Matroska file;
// BM_BareExport runs what gst-launch-1.0 would with a concatenation remux
// of the same fragment files (filesrc ! matroskademux ! queue ! concat !
// matroskamux ! filesink), the floor. Both run in this process: the tool's
// start (the library learning the storages) is no part of the throughput.
// The goal: at least 0.8 of the floor's throughput.
#include <benchmark/benchmark.h>
#include <glib/gstdio.h>
#include <gst/gst.h>

#include <cstdio>
#include <string>
#include <vector>

#include "clip.h"
#include "floor_reporter.h"
#include "recindexer.h"
#include "support/child_process.h"
#include "support/gst_fragments.h"
#include "support/private_bus.h"
#include "support/scratch_dir.h"
#include "support/wait.h"

namespace {

constexpr char kRecording[] = "bench-export";

struct Setup {
  rectest::ScratchDir scratch;
  std::string volume;
  rectest::ChildProcess storaged, indexerd;
  std::vector<std::string> media;  // the blocks' files, in order
  std::string from, to;            // the whole recording, ISO 8601
  guint64 bytes = 0;               // of the media files
};

Setup *setup = nullptr;

std::string iso(gint64 us) {
  GTimeVal t;
  t.tv_sec = static_cast<glong>(us / G_USEC_PER_SEC);
  t.tv_usec = static_cast<glong>(us % G_USEC_PER_SEC);
  g_autofree gchar *s = g_time_val_to_iso8601(&t);
  return s;
}

bool start_services(Setup *s) {
  s->volume = s->scratch.file("sd");
  g_mkdir_with_parents(s->volume.c_str(), 0755);
  g_mkdir_with_parents(s->scratch.file("frags").c_str(), 0755);
  return s->storaged.start({RECTEST_STORAGED, "--volume=SD_DISK=" + s->volume, "--min-free=0"}) &&
         s->indexerd.start({RECTEST_INDEXERD, "--state-dir=" + s->scratch.file("index")});
}

// Thirty seconds of 640x360 video at 25 frames a second in two-second
// blocks, a key frame a second.
bool record(Setup *s) {
  rectest::VideoPlan plan;
  plan.frames = 750;
  plan.fps = 25;
  plan.key_every = 25;
  plan.fragment_ns = 2000000000;
  plan.width = 640;
  plan.height = 360;
  std::vector<rectest::Fragment> fragments;
  std::string error;
  if (!rectest::write_fragments(s->scratch.file("frags"), plan, &fragments, &error)) {
    std::fprintf(stderr, "no fragments: %s\n", error.c_str());
    return false;
  }
  const gint64 t0 = (g_get_real_time() / G_USEC_PER_SEC - 3600) * G_USEC_PER_SEC;
  auto at = [&](gint64 ns) {
    GTimeVal t;
    const gint64 us = t0 + ns / 1000;
    t.tv_sec = static_cast<glong>(us / G_USEC_PER_SEC);
    t.tv_usec = static_cast<glong>(us % G_USEC_PER_SEC);
    return t;
  };
  const GTimeVal start = at(fragments.front().start_ns);
  RecordingEntry *entry = rec_indexer_new_recording(kRecording, "SD_DISK", &start);
  if (entry == nullptr) return false;
  rec_indexer_add_trigger_data(entry, "Bench", "export", "Continuous");
  rec_indexer_add_video_stream_properties(entry, "H.264", plan.width, plan.height, plan.fps, 1);
  for (const rectest::Fragment &f : fragments) {
    const GTimeVal b = at(f.start_ns), e = at(f.stop_ns);
    g_autofree gchar *block = rec_indexer_get_new_recording_block(entry, &b);
    g_autofree gchar *name = rec_indexer_get_recording_block_filename(entry, block);
    if (name == nullptr) return false;
    const std::string media = std::string(name) + ".mkv";
    if (g_rename(f.path.c_str(), media.c_str()) != 0) return false;
    GStatBuf st;
    if (g_stat(media.c_str(), &st) == 0) s->bytes += static_cast<guint64>(st.st_size);
    rec_indexer_set_recording_block_stop_time(entry, block, &e);
    s->media.push_back(media);
  }
  const GTimeVal stop = at(fragments.back().stop_ns);
  rec_indexer_set_recording_stop_time(entry, &stop);
  g_object_unref(entry);
  s->from = iso(t0 + fragments.front().start_ns / 1000);
  s->to = iso(t0 + fragments.back().stop_ns / 1000);
  return true;
}

// The gst-launch-1.0 description of the floor.
std::string bare_pipeline(const Setup &s) {
  std::string d = "concat name=c ! matroskamux ! filesink location=" + s.scratch.file("bare.mkv");
  for (const std::string &m : s.media) d += " filesrc location=" + m + " ! matroskademux ! queue ! c.";
  return d;
}

bool run_bare(const std::string &description, std::string *error) {
  g_autoptr(GError) e = nullptr;
  GstElement *pipeline = gst_parse_launch(description.c_str(), &e);
  if (pipeline == nullptr) {
    *error = e ? e->message : "no pipeline";
    return false;
  }
  gst_element_set_state(pipeline, GST_STATE_PLAYING);
  g_autoptr(GstBus) bus = gst_element_get_bus(pipeline);
  g_autoptr(GstMessage) m = gst_bus_timed_pop_filtered(
      bus, 60 * GST_SECOND, static_cast<GstMessageType>(GST_MESSAGE_EOS | GST_MESSAGE_ERROR));
  const bool ok = m != nullptr && GST_MESSAGE_TYPE(m) == GST_MESSAGE_EOS;
  if (!ok) *error = "the remux failed";
  gst_element_set_state(pipeline, GST_STATE_NULL);
  gst_object_unref(pipeline);
  return ok;
}

// What `recindexer export` does once the library runs: the look-up, the
// blocks from the indexer, the copy.
bool run_layer(const Setup &s, std::string *error) {
  RecordingEntry *entry = rec_indexer_get_recording(kRecording, nullptr);
  if (entry == nullptr) {
    *error = "the recording is not known";
    return false;
  }
  GTimeVal from, to;
  g_time_val_from_iso8601(s.from.c_str(), &from);
  g_time_val_from_iso8601(s.to.c_str(), &to);
  const tool::ClipPlan plan = tool::plan_clip(entry, from, to);
  tool::ClipOutcome outcome;
  const bool ok = plan.blocks.size() == s.media.size() &&
                  tool::write_clip(entry, plan, from, to, s.scratch.file("layer.mkv"), &outcome, error);
  if (plan.blocks.size() != s.media.size()) *error = "the index lacks blocks";
  g_object_unref(entry);
  return ok;
}

void BM_BareExport(benchmark::State &state) {
  const std::string description = bare_pipeline(*setup);
  std::string error;
  for (auto _ : state)
    if (!run_bare(description, &error)) {
      state.SkipWithError(error.c_str());
      return;
    }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * setup->bytes));
}

void BM_LayerExport(benchmark::State &state) {
  std::string error;
  for (auto _ : state)
    if (!run_layer(*setup, &error)) {
      state.SkipWithError(error.c_str());
      return;
    }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * setup->bytes));
}

BENCHMARK(BM_BareExport)->Unit(benchmark::kMillisecond)->MinTime(1.0)->UseRealTime();
BENCHMARK(BM_LayerExport)->Unit(benchmark::kMillisecond)->MinTime(1.0)->UseRealTime();

// The index has the recording once an export of it succeeds.
bool indexed(const Setup &s) {
  std::string error;
  return rectest::run_until(nullptr, [&] { return run_layer(s, &error); }, std::chrono::seconds(20));
}

}  // namespace

int main(int argc, char **argv) {
  benchmark::Initialize(&argc, argv);
  std::string why;
  if (!rectest::gst_ready(&why)) {
    std::printf("bench_export: skipped, %s\n", why.c_str());
    return 0;
  }
  if (!rectest::private_bus_start()) return 1;
  setup = new Setup();
  int rc = 1;
  g_autoptr(GError) error = nullptr;
  if (start_services(setup) && rec_indexer_init("bench_export", &error)) {
    const bool ready = rectest::run_until(nullptr, [] {
      return rec_indexer_is_writable("SD_DISK") && rec_indexer_database_ready("SD_DISK");
    }, std::chrono::seconds(20));
    if (ready && record(setup) && indexed(*setup)) {
      recbench::FloorRatioReporter reporter;
      reporter.set_layer_goal(1.25);  // time: the throughput's 0.8 the other way round
      benchmark::RunSpecifiedBenchmarks(&reporter);
      // Throughput is the inverse of the time ratio.
      const double r =
          reporter.ratio("BM_LayerExport/min_time:1.000/real_time", "BM_BareExport/min_time:1.000/real_time");
      if (r > 0) {
        const double throughput = 1 / r;
        std::printf("export throughput: %.3f x the bare remux's\n", throughput);
        recbench::print_result("export throughput vs gst-launch-1.0 remux", recbench::format(throughput), ">= 0.80",
                               throughput >= 0.8);
      }
      rc = 0;
    } else {
      std::fprintf(stderr, "the recording was not made or not indexed\n");
    }
    rectest::run_until(nullptr, [] { return rec_indexer_is_busy() == FALSE; });
    rec_indexer_cleanup();
  }
  delete setup;
  rectest::private_bus_stop();
  benchmark::Shutdown();
  return rc;
}
