// The texts that recordings share (storage, source, trigger data,
// encodings), from many recorder threads at once through the exported API:
// recordings are made on two storages, given texts that other threads give
// theirs too, moved, removed and dropped, so that the last reference to a
// text keeps going while other threads take it again. Every entry must
// keep intact texts throughout, and nothing is left shared at the end.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "model/recordingentry-private.h"
#include "recindexer.h"
#include "support/library_fixture.h"
#include "support/scratch_dir.h"
#include "support/wait.h"
#include "util/sharedtext.h"

namespace {

constexpr int kThreads = 8;
constexpr int kRecordingsPerThread = 30;
constexpr int kSourceTurns = 200;
constexpr const char *kStorages[] = {"hammer-disk1", "hammer-disk2"};
// More sources than threads, so that a source often has no holder left.
constexpr const char *kSources[] = {"hammer-source-a", "hammer-source-b", "hammer-source-c", "hammer-source-d",
                                    "hammer-source-e", "hammer-source-f", "hammer-source-g", "hammer-source-h",
                                    "hammer-source-i", "hammer-source-j", "hammer-source-k", "hammer-source-l"};
constexpr int kSourceCount = G_N_ELEMENTS(kSources);
constexpr const char *kEncodings[] = {"hammer-h264", "hammer-h265"};

struct Expected {
  const char *storage, *source, *event, *trigger, *type, *video, *audio;
};

// The entry's texts, read under its mutex, against what it was given.
std::string mismatch(RecordingEntry *entry, const Expected &e) {
  g_autoptr(GMutexLocker) locker = g_mutex_locker_new(&entry->mutex);
  const struct {
    const char *name;
    const gchar *have, *want;
  } fields[] = {
      {"storage", entry->storage_id, e.storage},     {"source", entry->source, e.source},
      {"event", entry->event_name, e.event},         {"trigger", entry->trigger_name, e.trigger},
      {"type", entry->trigger_type, e.type},         {"video", entry->video_encoding, e.video},
      {"audio", entry->audio_encoding, e.audio},
  };
  std::string out;
  for (const auto &f : fields)
    if (g_strcmp0(f.have, f.want) != 0) out += std::string(f.name) + " ";
  return out;
}

TEST(SharedTextHammer, RecordersShareTextsWhileRecordingsComeAndGo) {
  rectest::ScratchDir disk1, disk2;
  rectest::LibraryFixture f;
  ASSERT_TRUE(f.started());
  ASSERT_TRUE(f.add_ready_storage(kStorages[0], disk1.path()));
  ASSERT_TRUE(f.add_ready_storage(kStorages[1], disk2.path()));
  const guint before = shared_text_count();

  rectest::Barrier start(kThreads);
  std::atomic<int> failures{0};
  std::vector<std::string> faults(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      start.arrive_and_wait();
      for (int n = 0; n < kRecordingsPerThread; ++n) {
        const int k = t + n;
        const std::string id = "hammer-" + std::to_string(t) + "-" + std::to_string(n);
        GTimeVal begin = {1700000000 + t * 100000L + n * 60L, 0};
        RecordingEntry *entry = rec_indexer_new_recording(id.c_str(), kStorages[k % 2], &begin);
        if (!entry) {
          failures++;
          continue;
        }
        Expected e = {kStorages[k % 2], kSources[k % kSourceCount], "hammer-motion", "hammer-io", "hammer-edge",
                      kEncodings[k % 2], "hammer-aac"};
        rec_indexer_add_source(entry, e.source);
        rec_indexer_add_trigger_data(entry, e.event, e.trigger, e.type);
        rec_indexer_add_video_stream_properties(entry, e.video, 640, 480, 25, 1);
        rec_indexer_add_audio_stream_properties(entry, e.audio, 32000, 16000);
        // Replaced texts drop their reference at once: sources changed
        // over and over make their last releases meet other threads'
        // requests for the same texts.
        for (int turn = 0; turn < kSourceTurns; ++turn)
          rec_indexer_add_source(entry, kSources[(k + turn) % kSourceCount]);
        e.source = kSources[(k + kSourceTurns - 1) % kSourceCount];
        e.storage = kStorages[(k + 1) % 2];
        rec_indexer_add_storage(entry, e.storage);
        const std::string wrong = mismatch(entry, e);
        if (!wrong.empty()) faults[t] += id + ": " + wrong + "\n";
        rec_indexer_recording_remove(id.c_str(), nullptr);
        g_object_unref(entry);
      }
    });
  for (std::thread &thread : threads) thread.join();
  ASSERT_TRUE(rectest::wait_for([] { return rec_indexer_is_busy() == FALSE; }));

  EXPECT_EQ(failures.load(), 0);
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(faults[t], "") << "thread " << t;
  // Every text went with the last recording that held it.
  for (const char *text : kSources) EXPECT_EQ(shared_text_refs(text), 0u) << text;
  for (const char *text : kEncodings) EXPECT_EQ(shared_text_refs(text), 0u) << text;
  EXPECT_EQ(shared_text_refs("hammer-aac"), 0u);
  EXPECT_EQ(shared_text_count(), before);
}

}  // namespace
