// The demo's recorder on one storage, with the storage and indexer services
// running on a private bus: each block is a new block (its metafile written
// and NewRecordingBlock sent), a small media file under the library's name,
// and the close (metafile rewritten, files measured, FinishedRecordingBlock
// sent). BM_Layer goes through the library; BM_Bare makes the same file
// writes (temporary file, volume lock, rename) and the same two event sends
// directly on the event service.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <glib/gstdio.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "evsvc.h"
#include "floor_reporter.h"
#include "library_services.h"
#include "recindexer.h"
#include "support/child_process.h"
#include "support/private_bus.h"
#include "support/scratch_dir.h"
#include "support/wait.h"

namespace {

constexpr gsize kMediaBytes = 16 * 1024;
const std::string kMedia(kMediaBytes, 'm');

struct Services {
  rectest::ScratchDir scratch;
  std::string volume;
  rectest::ChildProcess storaged, indexerd;
  bool start() {
    volume = scratch.file("sd");
    return recbench::start_services(storaged, indexerd, {{"SD_DISK", volume}}, scratch.file("index"));
  }
};

Services *services = nullptr;

void BM_LayerRecorderBlock(benchmark::State &state) {
  GTimeVal t;
  g_get_current_time(&t);
  // Starting 30 days back leaves room for 43200 one-minute blocks before their times reach the
  // present.
  t.tv_sec -= 30 * 24 * 3600;
  t.tv_usec = 0;
  RecordingEntry *entry = rec_indexer_new_recording(nullptr, "SD_DISK", &t);
  if (entry == nullptr) {
    state.SkipWithError("no recording");
    return;
  }
  rec_indexer_add_source(entry, "bench-camera");
  rec_indexer_add_trigger_data(entry, "Bench", "continuous", "Continuous");
  rec_indexer_add_video_stream_properties(entry, "H.264", 1920, 1080, 30000, 1001);
  // Only this loop is timed; creating the recording above and closing it below stay out of the
  // figure.
  for (auto _ : state) {
    GTimeVal end = t;
    end.tv_sec += 60;
    gchar *block = rec_indexer_get_new_recording_block(entry, &t);
    gchar *name = rec_indexer_get_recording_block_filename(entry, block);
    // The library's name has no extension, so the media suffix is added here.
    gchar *media = g_strdup_printf("%s.mkv", name);
    g_file_set_contents(media, kMedia.data(), kMedia.size(), nullptr);
    rec_indexer_set_recording_block_stop_time(entry, block, &end);
    g_free(media);
    g_free(name);
    g_free(block);
    // The next block starts exactly where this one stopped, so the recording has no gaps, and
    // after the loop t is the stop time of the whole recording.
    t = end;
  }
  rec_indexer_set_recording_stop_time(entry, &t);
  g_object_unref(entry);
  state.SetItemsProcessed(state.iterations());
}

// The library's write: temporary file, volume lock, rename.
void write_metafile(const std::string &volume, const std::string &dir, const std::string &name,
                    const std::string &text) {
  // The volume directory is opened only to have a descriptor to lock; nothing is read through it.
  const int lock = open(volume.c_str(), O_RDONLY | O_CLOEXEC);
  flock(lock, LOCK_EX);
  g_mkdir_with_parents(dir.c_str(), 0755);
  const std::string temp = dir + "/" + name + ".temp", target = dir + "/" + name + ".xml";
  const int fd = open(temp.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (write(fd, text.data(), text.size()) < 0) perror("write");
  close(fd);
  // Both names are in one directory, so the rename replaces the target in one step and a reader
  // finds either the old metafile or the complete new one.
  g_rename(temp.c_str(), target.c_str());
  // Closing the descriptor releases the lock, which therefore covers the rename too.
  close(lock);
}

void send(EvsvcProducer *producer, guint declaration, const char *const (*pairs)[2], size_t n) {
  EvsvcEvent *event = evsvc_producer_prepare_event(producer, declaration);
  for (size_t i = 0; i < n; ++i) evsvc_set_event_value(event, pairs[i][0], pairs[i][1]);
  evsvc_producer_send_async(producer, event);
  // The event still belongs to this function after the send, so it is freed here.
  evsvc_free_event(event);
}

void BM_BareRecorderBlock(benchmark::State &state) {
  EvsvcProducer *producer = evsvc_producer_new("bench-bare-recorder");
  EvsvcDeclaration *d = evsvc_declaration_new(EVSVC_DECLARATION_KIND_DEFAULT);
  evsvc_declaration_add_key_value(d, "topic0", "BenchBare", EVSVC_TYPE_TEXT);
  const guint declaration = evsvc_producer_declare(producer, d);
  evsvc_declaration_free(d);
  // Waiting here, before the loop, keeps the declaration's registration out of the block times.
  rectest::wait_for([&] { return evsvc_producer_declaration_complete(producer, declaration) != FALSE; });
  GTimeVal t;
  g_get_current_time(&t);
  t.tv_sec -= 60 * 24 * 3600;
  t.tv_usec = 0;
  const std::string recording = "bare-recording";
  const std::string volume = services->volume;
  const std::string dir = volume + "/bare/" + recording;
  unsigned i = 0;
  for (auto _ : state) {
    GTimeVal end = t;
    end.tv_sec += 60;
    // Block 61, for example, is named block_000061 and goes into hour1, since 61 / 60 is 1.
    g_autofree gchar *block = g_strdup_printf("block_%06u", i);
    g_autofree gchar *start_text = g_time_val_to_iso8601(&t);
    g_autofree gchar *stop_text = g_time_val_to_iso8601(&end);
    // An hour directory per 60 one-minute blocks, as the library lays them out.
    const std::string hour = dir + "/hour" + std::to_string(i / 60);
    write_metafile(volume, hour, block,
                   std::string("<RecordingBlock RecordingBlockToken=\"") + block + "\" ><RecordingToken>" +
                       recording + "</RecordingToken><StartTime>" + start_text +
                       "</StartTime><Status>Recording</Status></RecordingBlock>");
    const char *const opened[][2] = {{"EventName", "NewRecordingBlock"}, {"RecordingToken", recording.c_str()},
                                     {"RecordingBlockToken", block},    {"DiskID", "SD_DISK"},
                                     {"StartTime", start_text},         {"BlockPath", "hour"}};
    send(producer, declaration, opened, G_N_ELEMENTS(opened));
    const std::string media = hour + "/" + block + ".mkv";
    g_file_set_contents(media.c_str(), kMedia.data(), kMedia.size(), nullptr);
    // Same directory and name as the opening metafile, so this one replaces it, now with a stop
    // time and the status Complete.
    write_metafile(volume, hour, block,
                   std::string("<RecordingBlock RecordingBlockToken=\"") + block + "\" ><RecordingToken>" +
                       recording + "</RecordingToken><StartTime>" + start_text + "</StartTime><StopTime>" +
                       stop_text + "</StopTime><Status>Complete</Status></RecordingBlock>");
    GStatBuf st;
    g_stat(media.c_str(), &st);
    // The size is taken after the final metafile is in place: 16384 bytes of media plus the length
    // of that metafile.
    guint64 size = static_cast<guint64>(st.st_size);
    g_stat((hour + "/" + block + ".xml").c_str(), &st);
    size += static_cast<guint64>(st.st_size);
    g_autofree gchar *size_text = g_strdup_printf("%" G_GUINT64_FORMAT, size);
    const char *const closed[][2] = {{"EventName", "FinishedRecordingBlock"}, {"RecordingToken", recording.c_str()},
                                     {"RecordingBlockToken", block},        {"DiskID", "SD_DISK"},
                                     {"StopTime", stop_text},               {"FileSize", size_text}};
    send(producer, declaration, closed, G_N_ELEMENTS(closed));
    t = end;
    ++i;
  }
  evsvc_producer_free(producer);
  state.SetItemsProcessed(state.iterations());
}

// Both registrations use the same settings because these become part of the reported name, and the
// reporter pairs only names that match apart from the prefix.
BENCHMARK(BM_BareRecorderBlock)->Unit(benchmark::kMicrosecond)->MinTime(1.0);
BENCHMARK(BM_LayerRecorderBlock)->Unit(benchmark::kMicrosecond)->MinTime(1.0);

}  // namespace

int main(int argc, char **argv) {
  benchmark::Initialize(&argc, argv);
  if (!rectest::private_bus_start()) return 1;
  services = new Services();
  const int rc = services->start() ? recbench::run_with_library("bench_recorder", {"SD_DISK"}, [] {
    recbench::FloorRatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
  }) : 1;
  delete services;
  rectest::private_bus_stop();
  benchmark::Shutdown();
  return rc;
}
