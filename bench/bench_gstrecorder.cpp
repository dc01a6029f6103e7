// The GStreamer recorder example's pipeline, CPU time of this process per
// block: BM_Layer records into the library with the storage and indexer
// services running on a private bus (a new block per fragment, its close
// at the fragment's end, the library's queued work included); BM_Bare is
// the same pipeline naming its fragments itself, without the library.
// Both encode the same test pattern as fast as they can, onto the disk
// (where the library's flushed metafile writes also push the fragments'
// data out from this process) and onto tmpfs (where nothing is flushed).
#include <benchmark/benchmark.h>
#include <glib/gstdio.h>

#include <cstdio>
#include <string>

#include "cpu_time.h"
#include "floor_reporter.h"
#include "gst-recorder-pipeline.h"
#include "library_services.h"
#include "support/child_process.h"
#include "support/private_bus.h"
#include "support/scratch_dir.h"
#include "tmpfs_dir.h"
#include "support/wait.h"

namespace {

constexpr gint kFramerate = 25;
constexpr gint kFragmentSeconds = 1;
constexpr gint kBlocks = 10;  // fragments per pipeline run

// Storage 0 on the disk, storage 1 on tmpfs.
constexpr const char *kStorages[] = {"SD_DISK", "SHM_DISK"};

struct Services {
  rectest::ScratchDir scratch;
  recbench::TmpfsDir tmpfs;
  std::string volumes[2];
  rectest::ChildProcess storaged, indexerd;
  bool start() {
    volumes[0] = scratch.file("sd");
    volumes[1] = tmpfs.path() + "/shm";
    return !tmpfs.path().empty() &&
           recbench::start_services(storaged, indexerd, {{kStorages[0], volumes[0]}, {kStorages[1], volumes[1]}},
                                    scratch.file("index"));
  }
};

Services *services = nullptr;

// One pipeline run of kBlocks fragments per iteration; the iteration's time
// is the process's CPU time per block.
void record(benchmark::State &state, bool library) {
  unsigned run = 0;
  guint blocks_total = 0;
  for (auto _ : state) {
    const int storage = static_cast<int>(state.range(0));
    const std::string dir = services->volumes[storage] + "/bare" + std::to_string(run++);
    if (!library) g_mkdir_with_parents(dir.c_str(), 0755);
    VideoRecorderOptions o = {};
    o.num_buffers = kBlocks * kFragmentSeconds * kFramerate;
    o.width = 640;
    o.height = 360;
    o.framerate = kFramerate;
    o.keyframe_seconds = 1;
    o.fragment_seconds = kFragmentSeconds;
    o.storage_id = library ? kStorages[storage] : nullptr;
    o.plain_dir = library ? nullptr : dir.c_str();
    const double cpu_before = process_cpu_us();
    g_autoptr(GError) error = nullptr;
    VideoRecorder *recorder = video_recorder_new(&o, &error);
    const gboolean ok = recorder && video_recorder_run(recorder, &error);
    const guint blocks = recorder ? video_recorder_blocks(recorder) : 0;
    video_recorder_free(recorder);
    if (library) rectest::run_until(nullptr, [] { return rec_indexer_is_busy() == FALSE; });
    const double cpu = process_cpu_us() - cpu_before;
    if (!ok || blocks == 0) {
      state.SkipWithError(error ? error->message : "no blocks");
      return;
    }
    blocks_total += blocks;
    state.SetIterationTime(cpu / 1e6 / blocks);
  }
  state.counters["blocks"] = benchmark::Counter(blocks_total, benchmark::Counter::kAvgIterations);
}

void BM_LayerGstRecorderBlock(benchmark::State &state) { record(state, true); }
void BM_BareGstRecorderBlock(benchmark::State &state) { record(state, false); }

BENCHMARK(BM_BareGstRecorderBlock)->ArgName("tmpfs")->Arg(0)->Arg(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LayerGstRecorderBlock)->ArgName("tmpfs")->Arg(0)->Arg(1)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char **argv) {
  benchmark::Initialize(&argc, argv);
  gst_init(nullptr, nullptr);
  if (!rectest::private_bus_start()) return 1;
  services = new Services();
  const int rc =
      services->start() ? recbench::run_with_library("bench_gstrecorder", {kStorages[0], kStorages[1]}, [] {
        recbench::FloorRatioReporter reporter;
        reporter.set_layer_goal(1.05);
        benchmark::RunSpecifiedBenchmarks(&reporter);
      }) : 1;
  delete services;
  rectest::private_bus_stop();
  benchmark::Shutdown();
  return rc;
}
