// Events that the library acts on are taken only from the party entitled
// to send them: storage reports from the owner of com.quor.Storage (the real
// storage service, run as a child process), deletions from the owner of
// com.quor.Indexer (the real indexer service). The same events sent by a
// peer that owns neither name (this test process) are refused: dropped,
// counted, and warned of once per sender.
#include <gio/gio.h>
#include <glib/gstdio.h>
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "dbus/sendercheck.h"
#include "model/recordingentry-private.h"
#include "recindexer-volumemanager.h"
#include "recindexer.h"
#include "support/child_process.h"
#include "support/indexerd_daemon.h"
#include "support/log_capture.h"
#include "support/scratch_dir.h"
#include "support/storage_service.h"
#include "support/wait.h"

namespace {

using namespace std::chrono_literals;
using rectest::LogCapture;

constexpr GTimeVal kStart = {1709287200, 0};  // 2024-03-01 10:00 UTC
constexpr GTimeVal kStop = {1709287260, 0};
constexpr char kRefusedStorage[] = "Refused the StorageStatus events of";
constexpr char kRefusedDeletion[] = "Refused the DeletedRecording events of";

// The stop requests a recording got.
struct Stops {
  rectest::Notifier notifier;
  std::vector<std::string> reasons;  // guarded by notifier

  static void on_stop(RecordingEntry *, const gchar *reason, gpointer data) {
    auto *self = static_cast<Stops *>(data);
    self->notifier.update([&] { self->reasons.emplace_back(reason); });
  }
  std::vector<std::string> got() {
    std::vector<std::string> copy;
    notifier.update([&] { copy = reasons; });
    return copy;
  }
  bool wait_for(const std::string &reason) {
    return notifier.wait_until([&] {
      for (const std::string &r : reasons)
        if (r == reason) return true;
      return false;
    });
  }
};

bool usable(const char *id) {
  VolumeManager *manager = volume_manager();
  return manager && volume_manager_is_useable(manager, id) && rec_indexer_is_writable(id);
}

// Waits until one more event has been refused than before.
bool refused_after(guint64 before) {
  return rectest::wait_for([&] { return sender_check_refused_count() > before; });
}

using Pairs = std::vector<std::pair<std::string, const char *>>;

// A StorageStatus report of diskA with changes from the test's process.
Pairs storage_report(const std::string &mount, const Pairs &changes) {
  Pairs pairs = {{"Category", "Storage"},      {"EventName", "StorageStatus"}, {"DiskID", "diskA"},
                 {"DiskAvailable", "Yes"},     {"DiskRemoved", "No"},          {"DiskFull", "No"},
                 {"DiskLocked", "No"},         {"DiskReadOnly", "No"},         {"DiskStorageDisk", "Yes"},
                 {"DiskMountPoint", nullptr}};
  pairs.back().second = mount.c_str();
  for (const auto &[key, value] : changes)
    for (auto &p : pairs)
      if (p.first == key) p.second = value;
  return pairs;
}

// A recorder writing on diskA of the real storage service shrugs off
// storage reports that another peer forges, and stops when the service
// itself says the storage is leaving.
TEST(SenderTrust, ForgedStorageReportsDoNotStopARecorderButTheStorageServiceDoes) {
  rectest::ScratchDir root;
  const std::string dir = root.file("diskA");
  ASSERT_EQ(g_mkdir(dir.c_str(), 0755), 0);
  g_autoptr(GError) error = nullptr;
  ASSERT_TRUE(rec_indexer_init("test_sendertrust", &error)) << (error ? error->message : "");
  rectest::ChildProcess service;
  ASSERT_TRUE(service.start({RECTEST_STORAGED, "--volume=diskA=" + dir, "--interval=3600", "--announce=0",
                             "--min-free=0"}));
  ASSERT_TRUE(rectest::wait_for([] { return usable("diskA"); }));

  Stops stops;
  RecordingEntry *entry = rec_indexer_new_recording("trust-storage", "diskA", &kStart);
  ASSERT_NE(entry, nullptr);
  ASSERT_NE(rec_indexer_add_recording_entry_stop_recording_callback(entry, Stops::on_stop, &stops, nullptr), 0u);

  // Each report would stop the recorder ("immediate" or "error") if it
  // came from the storage service.
  const struct {
    const char *name;
    Pairs changes;
  } forged[] = {
      {"removed", {{"DiskRemoved", "Yes"}}},
      {"not available", {{"DiskAvailable", "No"}}},
      {"leaving", {{"DiskAvailable", "Exiting"}}},
      {"full", {{"DiskFull", "Yes"}}},
  };
  rectest::EventSender forger;
  {
    LogCapture cap;
    for (const auto &c : forged) {
      SCOPED_TRACE(c.name);
      const guint64 before = sender_check_refused_count();
      forger.send(storage_report(dir, c.changes));
      ASSERT_TRUE(refused_after(before));
      EXPECT_EQ(stops.got(), std::vector<std::string>{});
      EXPECT_TRUE(usable("diskA"));
      const GTimeVal at = {kStart.tv_sec + 10, 0};
      g_autofree gchar *block = rec_indexer_get_new_recording_block(entry, &at);
      EXPECT_NE(block, nullptr);
    }
    // One warning for the one sender.
    EXPECT_EQ(cap.count_containing(G_LOG_LEVEL_WARNING, kRefusedStorage), 1u) << cap.dump();
  }

  // The storage service leaves: its own "Exiting" reports stop the recorder
  // (the release of the storage then finds no service: a warning).
  LogCapture leaving;
  EXPECT_EQ(service.stop(), 0);
  EXPECT_TRUE(stops.wait_for("immediate")) << stops.got().size();
  g_object_unref(entry);
  EXPECT_TRUE(rec_indexer_cleanup());
  EXPECT_EQ(leaving.count_containing(G_LOG_LEVEL_WARNING, "Refused"), 0u) << leaving.dump();
}

// A deletion of a recording that another peer forges leaves the recording
// alone; the indexer's own deletion of it stops it.
TEST(SenderTrust, ForgedDeletionsAreIgnoredButTheIndexersAreHonoured) {
  rectest::ScratchDir root;
  const std::string mount = root.file("disk1"), state = root.file("state");
  ASSERT_EQ(g_mkdir(mount.c_str(), 0755), 0);
  rectest::ScriptedStorageService storage;
  ASSERT_TRUE(storage.start());
  rectest::IndexerdDaemon daemon;
  ASSERT_TRUE(daemon.start({"--state-dir", state, "--retention-interval", "0"}));
  g_autoptr(GError) error = nullptr;
  ASSERT_TRUE(rec_indexer_init("test_sendertrust", &error)) << (error ? error->message : "");
  rectest::EventSender sender;
  const size_t mark = daemon.event_count();
  sender.storage("disk1", mount);
  ASSERT_TRUE(daemon.wait_status("Active", "disk1", mark));
  ASSERT_TRUE(rectest::wait_for([] { return rec_indexer_database_ready("disk1") && usable("disk1"); }));

  // A finished recording that the indexer knows.
  Stops stops;
  RecordingEntry *entry = rec_indexer_new_recording("trust-deleted", "disk1", &kStart);
  ASSERT_NE(entry, nullptr);
  ASSERT_NE(rec_indexer_add_recording_entry_stop_recording_callback(entry, Stops::on_stop, &stops, nullptr), 0u);
  ASSERT_TRUE(rec_indexer_add_trigger_data(entry, "motion", "io1", "edge"));
  ASSERT_TRUE(rec_indexer_set_recording_stop_time(entry, &kStop));
  ASSERT_TRUE(rectest::wait_for([&] {
    return daemon.call("GetRecordingInformation", g_variant_new("(ss)", "trust-deleted", "disk1")) != nullptr;
  }));

  {
    LogCapture cap;
    const guint64 before = sender_check_refused_count();
    sender.send({{"Category", "RecordingIndexer"}, {"EventName", "DeletedRecording"}, {"RecordingId", "trust-deleted"}});
    ASSERT_TRUE(refused_after(before));
    ASSERT_TRUE(rectest::wait_for([] { return rec_indexer_is_busy() == FALSE; }));
    EXPECT_EQ(stops.got(), std::vector<std::string>{});
    {
      g_autoptr(GMutexLocker) locker = g_mutex_locker_new(&entry->mutex);
      EXPECT_FALSE(entry->deleted);
    }
    EXPECT_EQ(cap.count_containing(G_LOG_LEVEL_WARNING, kRefusedDeletion), 1u) << cap.dump();
  }

  // The indexer removes it: its DeletedRecording stops the recording.
  std::string error_name;
  EXPECT_NE(daemon.call("RemoveRecording", g_variant_new("(s)", "trust-deleted"), &error_name), nullptr) << error_name;
  EXPECT_TRUE(stops.wait_for("immediate"));
  {
    g_autoptr(GMutexLocker) locker = g_mutex_locker_new(&entry->mutex);
    EXPECT_TRUE(entry->deleted);
  }
  g_object_unref(entry);
  EXPECT_TRUE(rec_indexer_cleanup());
  daemon.kill();
  storage.stop();
}

}  // namespace
