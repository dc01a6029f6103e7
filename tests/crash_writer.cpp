// The writer that test_crash kills: rewrites the metafiles of a few
// recordings and of their blocks through the library's recording entries
// and metafile writer, forever (or for a given number of rounds), on the
// storage directory it is given.
//
//   crash_writer STORAGE FIRST_GENERATION [ROUNDS]
//
// Every rewrite carries a generation number, one higher each time: in a
// recording's document as its source token "gen-N", in a block's as a stop
// time N seconds after its start. Before each write it prints
// "S <file> <N>" and after a successful one "D <file> <N>" (file relative
// to the storage path, which the first line "P <path>" gives), each line
// with one write(2), so that whatever reached the pipe before a kill is
// whole.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "model/recordingentry-private.h"
#include "recindexer-recordingentry.h"
#include "recindexer-volumemanager.h"
#include "storage/volumemanager-private.h"

namespace {

constexpr const char kStorageId[] = "CRASH";
constexpr int kRecordings = 3;
constexpr int kBlocksPerRecording = 2;
constexpr glong kStart = 1700000000;

void report(char kind, const std::string &file, guint64 generation) {
  const std::string line = std::string(1, kind) + " " + file + " " + std::to_string(generation) + "\n";
  if (write(STDOUT_FILENO, line.data(), line.size()) != static_cast<ssize_t>(line.size())) std::_Exit(3);
}

struct Recording {
  RecordingEntry *entry;
  std::string metafile;                   // relative to the storage
  std::vector<std::string> blocks;        // block identifiers
  std::vector<std::string> block_files;   // their metafiles, relative to the storage
};

}  // namespace

// The events of the rewrites go nowhere (no event server runs here); the
// rest of the library's messages are kept.
void log_handler(const gchar *domain, GLogLevelFlags level, const gchar *message, gpointer data) {
  if (std::strstr(message, "No event server running") != nullptr) return;
  g_log_default_handler(domain, level, message, data);
}

int main(int argc, char **argv) {
  g_log_set_default_handler(log_handler, nullptr);
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s STORAGE FIRST_GENERATION [ROUNDS]\n", argv[0]);
    return 2;
  }
  const std::string storage = argv[1];
  guint64 generation = g_ascii_strtoull(argv[2], nullptr, 10);
  const long rounds = argc > 3 ? std::atol(argv[3]) : -1;

  // The volume manager knows the storage at the given path; nothing else
  // of the library runs.
  auto *manager = VOLUME_MANAGER(g_object_new(VOLUME_MANAGER_TYPE, nullptr));
  volume_manager_set_appid(manager, "crash_writer");
  VolumeFlags flags{};
  flags.available = TRUE;
  g_rec_mutex_lock(&manager->mutex);
  volume_manager_add_storage_locked(manager, kStorageId, storage.c_str(), flags);
  g_rec_mutex_unlock(&manager->mutex);

  // Where the files go: the storage path, with the configured recordings
  // directory when there is one.
  {
    g_autofree gchar *path = volume_manager_get_path(manager, kStorageId);
    const std::string line = std::string("P ") + (path ? path : "") + "\n";
    if (write(STDOUT_FILENO, line.data(), line.size()) != static_cast<ssize_t>(line.size())) return 3;
  }

  std::vector<Recording> recordings;
  const GTimeVal start = {kStart, 0};
  for (int r = 0; r < kRecordings; ++r) {
    Recording rec;
    const std::string id = "20231114_221320_000" + std::to_string(r + 1);
    rec.entry = recording_entry_new(id.c_str(), kStorageId, &start);
    g_autofree gchar *metafile = recording_entry_get_metafile_filename(rec.entry);
    rec.metafile = metafile;
    const std::string base = recording_entry_get_base_path(rec.entry);
    for (int b = 0; b < kBlocksPerRecording; ++b) {
      const std::string block = id + "_B" + std::to_string(b);
      g_mutex_lock(&rec.entry->mutex);
      recording_entry_new_block_full_locked(rec.entry, nullptr, nullptr, block.c_str(), nullptr, nullptr, &start,
                                            nullptr);
      g_mutex_unlock(&rec.entry->mutex);
      g_autofree gchar *name = recording_entry_get_block_filename(rec.entry, block.c_str(), nullptr);
      rec.blocks.push_back(block);
      rec.block_files.push_back(base + "/" + name + ".xml");
    }
    recordings.push_back(std::move(rec));
  }

  for (long round = 0; rounds < 0 || round < rounds; ++round) {
    for (Recording &rec : recordings) {
      const std::string source = "gen-" + std::to_string(generation);
      recording_entry_add_source(rec.entry, source.c_str());
      report('S', rec.metafile, generation);
      if (recording_entry_add_video_stream_properties(rec.entry, "H.264", 1920, 1080, 30000, 1001))
        report('D', rec.metafile, generation);
      ++generation;
      for (size_t b = 0; b < rec.blocks.size(); ++b) {
        const GTimeVal stop = {kStart + static_cast<glong>(generation), 0};
        report('S', rec.block_files[b], generation);
        if (recording_entry_set_block_stop_time(rec.entry, rec.blocks[b].c_str(), &stop, FALSE))
          report('D', rec.block_files[b], generation);
        ++generation;
      }
    }
  }
  for (Recording &rec : recordings) g_object_unref(rec.entry);
  // The manager stays: its end would release the storage through a storage
  // service that this process never started.
  return 0;
}
