/* The volume manager's storage event listener, fed StorageStatus events and
 * the indexer's Status events with arbitrary keys and values through its
 * real subscriptions, with storage service set-ups completing (or failing)
 * in between. Every signal must name a storage, and the manager's answers
 * must agree with the state it reports.
 *
 * Input: a sequence of steps; each step's first byte says what comes: a
 * storage event, an indexer event, an event of neither kind, or the
 * completion of the pending set-ups; then key/value pairs (keys mostly from
 * the events' own, values mostly from their usual texts). */
#include <string>
#include <vector>

#include "recindexer-jobs.h"
#include "recindexer-volumemanager.h"
#include "storage/volumemanager-private.h"
#include "support/fuzz_platform.h"
#include "support/fuzz_support.h"

namespace {

GThreadPool *pool = nullptr;
JobQueue *queue = nullptr;

const std::vector<std::string> kStorageKeys = {
    "DiskMountPoint", "DiskID", "DiskAvailable", "DiskRemoved", "DiskFull", "DiskLocked", "DiskReadOnly",
    "DiskStorageDisk", "Category", "EventName", "status", "topic0", "topic1"};
const std::vector<std::string> kValues = {
    "Yes", "No", "Exiting", "yes", "EXITING", "", "SD_DISK", "NAS", "/var/spool/storage/SD_DISK", "/mnt/b",
    "Active", "Paused", "SD_DISK,NAS", ",,", "SD_DISK,", "Storage", "StorageStatus", "Indexer", "Status"};

void on_storage_signal(VolumeManager *, const gchar *storage_id, gboolean, gpointer) noexcept {
  FUZZ_CHECK(storage_id != nullptr, "a storage signal without storage");
  FUZZ_CHECK(g_utf8_validate(storage_id, -1, nullptr), "a storage signal with a storage that is not UTF-8");
}

void on_indexer_change(VolumeManager *, gboolean, gpointer) noexcept {}

EvsvcEvent *storage_event(ByteReader &in) {
  EvsvcEvent *event = evsvc_event_new();
  evsvc_set_event_value(event, "Category", "Storage");
  evsvc_set_event_value(event, "EventName", "StorageStatus");
  // Usually all eight keys, each perhaps missing.
  const uint8_t missing = in.byte();
  for (int i = 0; i < 8; ++i) {
    if (missing & (1u << i) && in.flag()) continue;
    evsvc_set_event_value(event, kStorageKeys[i].c_str(), in.pick_or_text(kValues, 128).c_str());
  }
  return event;
}

EvsvcEvent *indexer_event(ByteReader &in) {
  EvsvcEvent *event = evsvc_event_new();
  evsvc_event_set_value_in_namespace(event, "topic0", "tnsquor", "Indexer");
  evsvc_event_set_value_in_namespace(event, "topic1", "tnsquor", "Status");
  if (in.flag()) evsvc_set_event_value(event, "status", in.pick_or_text(kValues, 64).c_str());
  evsvc_set_event_data(event, in.pick_or_text(kValues, 512).c_str());
  return event;
}

EvsvcEvent *other_event(ByteReader &in) {
  EvsvcEvent *event = evsvc_event_new();
  const int pairs = in.byte() % 12;
  for (int i = 0; i < pairs; ++i) {
    const std::string key = in.pick_or_text(kStorageKeys, 64);
    const std::string ns = in.flag() ? "tnsquor" : "";
    evsvc_event_set_value_in_namespace(event, key.c_str(), ns.c_str(), in.pick_or_text(kValues, 128).c_str());
  }
  if (in.flag()) evsvc_set_event_data(event, in.pick_or_text(kValues, 128).c_str());
  return event;
}

// What the manager answers agrees with its volumes.
void check_manager(VolumeManager *manager) {
  std::vector<std::string> ids;
  g_rec_mutex_lock(&manager->mutex);
  for (GList *l = manager->volumes; l; l = l->next) {
    auto *v = static_cast<Volume *>(l->data);
    FUZZ_CHECK(v->disk_id != nullptr, "a volume without identifier");
    ids.emplace_back(v->disk_id);
  }
  g_rec_mutex_unlock(&manager->mutex);
  for (const std::string &id : ids) {
    g_autofree gchar *path = volume_manager_get_path(manager, id.c_str());
    if (volume_manager_is_writable(manager, id.c_str()) || volume_manager_is_useable(manager, id.c_str()))
      FUZZ_CHECK(path != nullptr, "storage %s usable without a path", id.c_str());
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  fuzz_init_environment();
  fuzz_run_jobs_on_fuzz_thread();
  pool = create_thread_pool(2);
  queue = create_job_queue(pool);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  auto *manager = VOLUME_MANAGER(g_object_new(VOLUME_MANAGER_TYPE, nullptr));
  volume_manager_set_job_queue(manager, queue);
  volume_manager_set_appid(manager, "4242");
  volume_manager_setup(manager);
  for (const char *name : {"availability_changed", "exiting_changed", "remove_changed", "full_changed",
                           "lock_changed", "readonly_changed", "writable_changed", "database_change"})
    g_signal_connect(manager, name, G_CALLBACK(on_storage_signal), nullptr);
  g_signal_connect(manager, "indexer_change", G_CALLBACK(on_indexer_change), nullptr);

  ByteReader in(data, size);
  for (int step = 0; step < 64 && !in.empty(); ++step) {
    EvsvcEvent *event = nullptr;
    switch (in.byte() % 5) {
      case 0:
      case 1:
        event = storage_event(in);
        break;
      case 2:
        event = indexer_event(in);
        break;
      case 3:
        event = other_event(in);
        break;
      case 4:
        fuzz_drain_job_queue();
        fuzz_stsvc_complete_pending(in.flag());
        break;
    }
    if (event) {
      fuzz_evsvc_deliver(event);
      evsvc_free_event(event);
    }
    if (in.flag()) volume_manager_used_storage(manager, in.pick_or_text(kValues, 32).c_str());
  }
  fuzz_drain_job_queue();
  fuzz_stsvc_complete_pending(true);
  fuzz_drain_job_queue();
  check_manager(manager);
  g_object_add_weak_pointer(G_OBJECT(manager), reinterpret_cast<gpointer *>(&manager));
  g_object_unref(manager);
  FUZZ_CHECK(manager == nullptr, "the volume manager outlived its last reference");
  // Releases made by the manager's end complete, and their jobs run.
  fuzz_stsvc_complete_pending(true);
  fuzz_drain_job_queue();
  return 0;
}
