// Load: 16 recorder threads and 4 player threads on two storages for a
// bounded time, through the exported API, against the scripted indexer,
// while deletion events for finished recordings and for the players'
// blocks, storage changes (a storage turning full, leaving and coming back)
// and indexer status changes arrive.
// A watchdog fails the run when any thread makes no progress for 10 s; a
// consumer on its own bus connection checks every recording event by its
// producer sequence number (none missing, none twice) and counts them
// against what the recorders' calls announced; at the end every metafile
// on both storages is a complete XML document.
//
// LOAD_SECONDS sets the running time (default 10).
#include <gio/gio.h>
#include <glib.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "evsvc.h"
#include "recindexer-navigation.h"
#include "recindexer-volumemanager.h"
#include "recindexer.h"
#include "support/deletion_publisher.h"
#include "support/library_fixture.h"
#include "support/scratch_dir.h"
#include "support/wait.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr int kRecorders = 16;
constexpr int kPlayers = 4;
constexpr int kBlocksPerRecording = 3;
constexpr auto kStuck = 10s;
constexpr const char *kPlayerRecording = "load-player-recording";
constexpr int kPlayerBlocks = 6;
constexpr glong kBase = 1700000000;

std::string iso(glong sec) {
  GTimeVal t = {sec, 0};
  g_autofree gchar *text = g_time_val_to_iso8601(&t);
  return text;
}

std::chrono::seconds run_time() {
  const char *text = g_getenv("LOAD_SECONDS");
  const long seconds = text ? std::atol(text) : 0;
  return std::chrono::seconds(seconds > 0 ? seconds : 10);
}

// Progress of one thread, for the watchdog.
struct Heartbeat {
  std::string name;
  std::atomic<gint64> last{0};  // g_get_monotonic_time() of the last step
  std::atomic<const char *> doing{"starting"};
  void beat(const char *what) {
    doing.store(what);
    last.store(g_get_monotonic_time());
  }
};

// Every event signal of the library's producer, as seen on a bus connection
// of its own: per producer instance the sequence numbers must follow each
// other without gap or repeat.
class SequenceConsumer {
 public:
  SequenceConsumer() : thread_("load-consumer") {
    thread_.invoke_sync([this] {
      g_autoptr(GError) error = nullptr;
      connection_ = g_dbus_connection_new_for_address_sync(
          g_getenv("DBUS_SYSTEM_BUS_ADDRESS"),
          static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                            G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
          nullptr, nullptr, &error);
      EXPECT_NE(connection_, nullptr) << (error ? error->message : "");
      if (!connection_) return;
      subscription_ = g_dbus_connection_signal_subscribe(connection_, nullptr, EVSVC_INTERFACE, nullptr,
                                                         EVSVC_OBJECT_PATH, nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
                                                         on_event, this, nullptr);
      // The match rule is in place once a round trip to the bus is done.
      g_autoptr(GVariant) reply = g_dbus_connection_call_sync(
          connection_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "GetId", nullptr,
          nullptr, G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
    });
  }
  ~SequenceConsumer() {
    thread_.invoke_sync([this] {
      if (!connection_) return;
      g_dbus_connection_signal_unsubscribe(connection_, subscription_);
      g_object_unref(connection_);
    });
  }

  size_t count() {
    size_t n = 0;
    notifier_.update([&] { n = count_; });
    return n;
  }
  bool wait_for_count(size_t n, std::chrono::milliseconds timeout) {
    return notifier_.wait_until([&] { return count_ >= n; }, timeout);
  }
  // Gaps and repeats seen, as text; empty when none.
  std::string faults() {
    std::string out;
    notifier_.update([&] { out = faults_; });
    return out;
  }
  std::map<std::string, size_t> by_name() {
    std::map<std::string, size_t> out;
    notifier_.update([&] { out = by_name_; });
    return out;
  }

 private:
  static void on_event(GDBusConnection *, const gchar *sender, const gchar *, const gchar *,
                       const gchar *signal_name, GVariant *parameters, gpointer data) {
    auto *self = static_cast<SequenceConsumer *>(data);
    if (!g_variant_is_of_type(parameters, G_VARIANT_TYPE("(ssssstta(sss)s)"))) return;
    const gchar *routed[4] = {};
    const gchar *producer = nullptr;
    guint64 instance = 0, sequence = 0;
    g_autoptr(GVariant) entries = nullptr;
    const gchar *text = nullptr;
    g_variant_get(parameters, "(&s&s&s&s&stt@a(sss)&s)", &routed[0], &routed[1], &routed[2], &routed[3], &producer,
                  &instance, &sequence, &entries, &text);
    if (g_strcmp0(producer, "LIB_INDEXER") != 0) return;
    std::string name;
    GVariantIter iter;
    g_variant_iter_init(&iter, entries);
    const gchar *key, *ns, *value;
    while (g_variant_iter_next(&iter, "(&s&s&s)", &key, &ns, &value))
      if (g_str_equal(key, "EventName")) name = value;
    // Sequence numbers count per stream: the sending connection, the
    // producer instance, the signal and its four routed values.
    std::string stream = std::string(sender ? sender : "") + '\n' + std::to_string(instance) + '\n' + signal_name;
    for (const gchar *r : routed) stream += std::string("\n") + r;
    self->notifier_.update([&] {
      auto it = self->last_.find(stream);
      if (it == self->last_.end()) {
        if (sequence != 1) self->faults_ += "first event of a stream has sequence " + std::to_string(sequence) + "\n";
        self->last_.emplace(stream, sequence);
      } else {
        if (sequence != it->second + 1)
          self->faults_ += "sequence " + std::to_string(sequence) + " after " + std::to_string(it->second) + "\n";
        it->second = std::max(it->second, sequence);
      }
      self->count_++;
      self->by_name_[name]++;
    });
  }

  rectest::ContextThread thread_;
  GDBusConnection *connection_ = nullptr;
  guint subscription_ = 0;
  rectest::Notifier notifier_;
  size_t count_ = 0;  // everything below guarded by notifier_
  std::string faults_;
  std::map<std::string, guint64> last_;
  std::map<std::string, size_t> by_name_;
};

using rectest::DeletionPublisher;

// What the recorders' successful calls announced, by event name.
struct Announced {
  std::atomic<size_t> create{0}, started{0}, stream{0}, new_block{0}, finished_block{0}, finished{0};
  size_t total() const {
    return create + started + stream + new_block + finished_block + finished;
  }
};

// A recording a recorder has finished: its blocks in order, and its start.
struct FinishedRecording {
  std::string id;
  std::vector<std::string> blocks;
  glong start = 0;
};

// Recordings the recorders have finished, for the deleter.
struct Finished {
  rectest::Notifier notifier;
  std::deque<FinishedRecording> queue;  // guarded by notifier
  bool done = false;                    // guarded by notifier
};

void on_stop(RecordingEntry *, const gchar *, gpointer data) {
  static_cast<std::atomic<bool> *>(data)->store(true);
}

void recorder(int index, Clock::time_point end, Heartbeat &hb, Announced &announced, Finished &finished,
              std::atomic<size_t> &refusals) {
  const char *storage = index % 2 ? "disk2" : "disk1";
  for (int n = 0; Clock::now() < end; ++n) {
    const std::string id = "load-" + std::to_string(index) + "-" + std::to_string(n);
    GTimeVal start = {kBase + index * 1000000L + n * 600L, 0};
    hb.beat("rec_indexer_new_recording");
    RecordingEntry *entry = rec_indexer_new_recording(id.c_str(), storage, &start);
    if (!entry) {
      // Full or leaving for now: wait until the library takes new
      // recordings on it again (or the run ends).
      refusals++;
      hb.beat("waiting for a usable storage");
      rectest::wait_for(
          [&] {
            VolumeManager *manager = volume_manager();
            return (manager && volume_manager_is_useable(manager, storage) && rec_indexer_is_writable(storage)) ||
                   Clock::now() >= end;
          },
          5s);
      continue;
    }
    auto *stop = new std::atomic<bool>(false);
    hb.beat("rec_indexer_add_recording_entry_stop_recording_callback");
    const gulong handler = rec_indexer_add_recording_entry_stop_recording_callback(
        entry, on_stop, stop, [](gpointer data) { delete static_cast<std::atomic<bool> *>(data); });
    hb.beat("rec_indexer_add_source");
    rec_indexer_add_source(entry, "load-source");
    hb.beat("rec_indexer_add_trigger_data");
    if (rec_indexer_add_trigger_data(entry, "motion", "io1", "edge")) {
      announced.create++;
      announced.started++;
    }
    hb.beat("rec_indexer_add_video_stream_properties");
    if (rec_indexer_add_video_stream_properties(entry, "h264", 1920, 1080, 30000, 1001)) announced.stream++;
    hb.beat("rec_indexer_add_audio_stream_properties");
    if (rec_indexer_add_audio_stream_properties(entry, "aac", 64000, 48000)) announced.stream++;
    std::vector<std::string> blocks;
    for (int b = 0; b < kBlocksPerRecording && !stop->load(); ++b) {
      GTimeVal block_start = {start.tv_sec + b * 60L, 0};
      GTimeVal block_stop = {block_start.tv_sec + 60, 0};
      hb.beat("rec_indexer_get_new_recording_block");
      gchar *block = rec_indexer_get_new_recording_block(entry, &block_start);
      if (!block) continue;
      announced.new_block++;
      hb.beat("rec_indexer_set_recording_block_stop_time");
      if (rec_indexer_set_recording_block_stop_time(entry, block, &block_stop)) announced.finished_block++;
      blocks.emplace_back(block);
      g_free(block);
    }
    GTimeVal stop_time = {start.tv_sec + kBlocksPerRecording * 60L, 0};
    hb.beat("rec_indexer_set_recording_stop_time");
    if (rec_indexer_set_recording_stop_time(entry, &stop_time)) announced.finished++;
    hb.beat("rec_indexer_remove_recording_entry_stop_recording_callback");
    rec_indexer_remove_recording_entry_stop_recording_callback(entry, handler);
    g_object_unref(entry);
    finished.notifier.update([&] { finished.queue.push_back({id, std::move(blocks), start.tv_sec}); });
  }
  hb.beat("done");
}

void player(Clock::time_point end, Heartbeat &hb, std::atomic<size_t> &walked) {
  while (Clock::now() < end) {
    hb.beat("rec_indexer_get_recording");
    RecordingEntry *entry = rec_indexer_get_recording(kPlayerRecording, nullptr);
    if (entry) {
      GTimeVal at = {kBase, 0};
      hb.beat("rec_indexer_recording_block_iter_new_by_absolute_time");
      RecordingEntryBlockIter *iter = rec_indexer_recording_block_iter_new_by_absolute_time(entry, &at);
      for (int step = 0; iter && step < 4 * kPlayerBlocks; ++step) {
        hb.beat("rec_indexer_recording_block_iter_block_id");
        g_free(rec_indexer_recording_block_iter_block_id(entry, iter, nullptr));
        walked++;
        hb.beat("rec_indexer_recording_block_iter_next");
        if (!rec_indexer_recording_block_iter_next(entry, iter)) break;
      }
      if (iter) rec_indexer_recording_block_iter_free(entry, iter);
      g_object_unref(entry);
    }
    GTimeVal from = {kBase, 0}, to = {kBase + 3600, 0};
    gint64 size = 0;
    hb.beat("rec_indexer_get_recording_estimated_size_by_range");
    rec_indexer_get_recording_estimated_size_by_range("disk1", kPlayerRecording, &from, &to, &size);
  }
  hb.beat("done");
}

// Deletes what the recorders finished, and now and then a block under the
// players; every so many finished recordings changes disk2 (full, writable,
// leaving, back) and the indexer's status.
void disturber(Heartbeat &hb, Finished &finished, rectest::LibraryFixture &f, const std::string &disk2_path,
               std::atomic<size_t> &deletions, std::atomic<size_t> &storage_changes) {
  DeletionPublisher deletions_out("load-indexer");
  size_t handled = 0;
  for (;;) {
    std::vector<FinishedRecording> batch;
    bool done = false;
    hb.beat("waiting for finished recordings");
    finished.notifier.wait_until([&] { return !finished.queue.empty() || finished.done; }, 1s);
    finished.notifier.update([&] {
      while (!finished.queue.empty()) {
        batch.push_back(std::move(finished.queue.front()));
        finished.queue.pop_front();
      }
      done = finished.done;
    });
    for (auto &[id, blocks, start] : batch) {
      hb.beat("publishing deletions");
      // The first block goes, and the recording starts where the second one
      // did, as the indexer says.
      if (!blocks.empty())
        deletions_out.publish("DeletedRecordingBlock", {{"RecordingId", id.c_str()},
                                                       {"RecordingBlockId", blocks.front().c_str()},
                                                       {"RecordingNewStartTime", iso(start + 60).c_str()}});
      deletions_out.publish("DeletedRecording", {{"RecordingId", id.c_str()}});
      deletions_out.publish("DeletedRecordingBlock",
                            {{"RecordingId", kPlayerRecording},
                             {"RecordingBlockId", ("pb" + std::to_string(handled % kPlayerBlocks)).c_str()}});
      deletions += 3;
      if (++handled % 25 == 0) {
        // disk2 in turn full, writable again, leaving and back; the
        // indexer's database in turn paused and active for both storages.
        hb.beat("publishing a storage change");
        const size_t step = handled / 25;
        rectest::StorageReport r;
        r.disk_id = "disk2";
        r.mount_point = disk2_path.c_str();
        if (step % 4 == 1) r.full = "Yes";
        if (step % 4 == 3) r.available = "Exiting";
        f.publisher().storage(r);
        f.publisher().indexer(step % 2 ? "Paused" : "Active", step % 2 ? nullptr : "disk1,disk2");
        storage_changes++;
      }
    }
    if (done && batch.empty()) break;
  }
  hb.beat("done");
}

bool parses(const std::string &content, std::string *error) {
  GMarkupParser parser{};
  GMarkupParseContext *context = g_markup_parse_context_new(&parser, G_MARKUP_PREFIX_ERROR_POSITION, nullptr, nullptr);
  GError *e = nullptr;
  const bool ok = g_markup_parse_context_parse(context, content.data(), static_cast<gssize>(content.size()), &e) &&
                  g_markup_parse_context_end_parse(context, &e);
  if (!ok) *error = e ? e->message : "?";
  g_clear_error(&e);
  g_markup_parse_context_free(context);
  return ok;
}

TEST(Load, RecordersAndPlayersUnderDeletionsAndStorageChanges) {
  rectest::ScratchDir disk1, disk2;
  rectest::LibraryFixture f;
  ASSERT_TRUE(f.started());
  ASSERT_TRUE(f.add_ready_storage("disk1", disk1.path()));
  ASSERT_TRUE(f.add_ready_storage("disk2", disk2.path()));

  // The indexer knows the players' recording and its blocks.
  f.indexer().set_reply("GetRecordingInformation",
                        rectest::strings_reply({"disk1", iso(kBase), "", "", kPlayerRecording, "", "trigger", "event",
                                                "", "type"}));
  std::vector<std::vector<std::string>> rows;
  for (int b = 0; b < kPlayerBlocks; ++b)
    rows.push_back({"disk1", iso(kBase + b * 60L), iso(kBase + b * 60L + 60), "20231114_22/pb" + std::to_string(b) + ".mkv",
                    "pb" + std::to_string(b), "", ""});
  f.indexer().set_reply("GetRecordingBlocksInformationByRange", rectest::rows_reply(rows));
  f.indexer().set_reply("GetRecordingEstimatedSizeByRange", g_variant_new("(x)", G_GINT64_CONSTANT(4096)));

  SequenceConsumer consumer;
  Announced announced;
  Finished finished;
  std::atomic<size_t> refusals{0}, walked{0}, deletions{0}, storage_changes{0};
  std::vector<Heartbeat> beats(kRecorders + kPlayers + 1);
  const auto end = Clock::now() + run_time();

  std::vector<std::thread> threads;
  for (int i = 0; i < kRecorders; ++i) {
    beats[i].name = "recorder " + std::to_string(i);
    beats[i].beat("starting");
    threads.emplace_back(recorder, i, end, std::ref(beats[i]), std::ref(announced), std::ref(finished),
                         std::ref(refusals));
  }
  for (int i = 0; i < kPlayers; ++i) {
    Heartbeat &hb = beats[kRecorders + i];
    hb.name = "player " + std::to_string(i);
    hb.beat("starting");
    threads.emplace_back(player, end, std::ref(hb), std::ref(walked));
  }
  Heartbeat &disturber_beat = beats[kRecorders + kPlayers];
  disturber_beat.name = "disturber";
  disturber_beat.beat("starting");
  std::thread disturber_thread(disturber, std::ref(disturber_beat), std::ref(finished), std::ref(f), disk2.path(),
                               std::ref(deletions), std::ref(storage_changes));

  // The watchdog: no thread may go without progress for kStuck.
  auto watchdog = [&](size_t first, size_t count) {
    const gint64 now = g_get_monotonic_time();
    for (size_t i = first; i < first + count; ++i) {
      const gint64 idle = now - beats[i].last.load();
      if (idle > std::chrono::duration_cast<std::chrono::microseconds>(kStuck).count()) {
        std::fprintf(stderr, "watchdog: %s stuck for %lld ms in %s\n", beats[i].name.c_str(),
                     static_cast<long long>(idle / 1000), beats[i].doing.load());
        ADD_FAILURE() << beats[i].name << " stuck in " << beats[i].doing.load();
        // A thread stuck inside the library cannot be joined.
        std::abort();
      }
    }
  };
  // Until every recorder and player has returned from its last step.
  rectest::Notifier never;
  auto all_done = [&] {
    for (size_t i = 0; i < kRecorders + kPlayers; ++i)
      if (std::string(beats[i].doing.load()) != "done") return false;
    return true;
  };
  while (Clock::now() < end || !all_done()) {
    never.wait_until([] { return false; }, 500ms);
    watchdog(0, beats.size());
  }
  for (std::thread &t : threads) t.join();
  finished.notifier.update([&] { finished.done = true; });
  disturber_thread.join();

  // disk2 usable again, and everything handled.
  rectest::StorageReport r;
  r.disk_id = "disk2";
  r.mount_point = disk2.path().c_str();
  ASSERT_TRUE(f.report(r));
  ASSERT_TRUE(rectest::wait_for([] { return rec_indexer_is_busy() == FALSE; }));

  // Every event the recorders' calls announced arrived, once, in sequence.
  const size_t expected = announced.total();
  EXPECT_TRUE(consumer.wait_for_count(expected, 30s)) << consumer.count() << " of " << expected;
  EXPECT_EQ(consumer.count(), expected);
  EXPECT_EQ(consumer.faults(), "");
  const auto names = consumer.by_name();
  auto seen = [&](const char *name) { return names.count(name) ? names.at(name) : 0u; };
  EXPECT_EQ(seen("CreateRecording"), announced.create.load());
  EXPECT_EQ(seen("StartedRecording"), announced.started.load());
  EXPECT_EQ(seen("AddRecordingStream"), announced.stream.load());
  EXPECT_EQ(seen("NewRecordingBlock"), announced.new_block.load());
  EXPECT_EQ(seen("FinishedRecordingBlock"), announced.finished_block.load());
  EXPECT_EQ(seen("FinishedRecording"), announced.finished.load());

  // Every metafile is a complete document; no write was left half done.
  size_t metafiles = 0, temporaries = 0;
  for (const rectest::ScratchDir *disk : {&disk1, &disk2}) {
    const std::vector<std::string> files = rectest::list_files(disk->path());
    for (const std::string &file : files) {
      if (g_str_has_suffix(file.c_str(), ".temp")) temporaries++;
      if (!g_str_has_suffix(file.c_str(), ".xml")) continue;
      metafiles++;
      std::string error;
      EXPECT_TRUE(parses(disk->read(file), &error)) << file << ": " << error;
    }
  }
  EXPECT_EQ(temporaries, 0u);
  EXPECT_GT(announced.finished.load(), 0u);
  std::printf("load: %zu events (%zu recordings finished), %zu metafiles, %zu block steps by players, "
              "%zu deletion events, %zu storage changes, %zu refusals\n",
              expected, announced.finished.load(), metafiles, walked.load(), deletions.load(),
              storage_changes.load(), refusals.load());
}

}  // namespace
