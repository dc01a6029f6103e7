/* The volume manager's storage event listener: turns the storage service's
 * StorageStatus events and the indexer's Status events into changes of the
 * manager's volumes.
 *
 * A storage report is recorded as soon as it arrives, on the event service's
 * thread under the manager's mutex, so that the storage questions (path,
 * writable, usable) never answer from a report that waits behind a slow job;
 * its signals go out from emission jobs on the job queue, in the order of
 * the reports. The indexer's reports are handled in jobs. Signals are always
 * emitted after the manager's mutex is released. Every change publishes the
 * manager's snapshot of answers before the mutex is released.
 *
 * Locks: the manager's recursive mutex, and under it, only while a change
 * is published, the manager's snapshot lock (volumemanager.cpp). */
#include <string>
#include <utility>
#include <vector>

#include "dbus/sendercheck.h"
#include "storage/volumemanager-private.h"
#include "util/lockassert.h"
#include "util/log.h"

namespace {

constexpr const char kConsumerName[] = "Volume Manager Event Listener";

/* The keys of a storage status event, in the order they are read. */
constexpr const char *kStorageKeys[] = {
    "DiskMountPoint", "DiskID",     "DiskAvailable", "DiskRemoved",
    "DiskFull",       "DiskLocked", "DiskReadOnly",  "DiskStorageDisk",
};
enum StorageKey { kMountPoint, kDiskId, kAvailable, kRemoved, kFull, kLocked, kReadOnly, kStorageDisk, kKeyCount };

struct IndexerJob {
  VolumeManager *manager;  /* a reference */
  gchar *data;             /* owned: the storages the indexer database is active for */
  gboolean changed;
  gboolean active;
};

bool is_yes(const gchar *text) { return g_ascii_strcasecmp(text, "Yes") == 0; }

/* Queues a job holding a reference on the manager; FALSE when the queue
 * refused it. Caller holds the mutex. */
bool queue_job_locked(VolumeManager *self, JobFunc func, gpointer data) {
  LOCK_ASSERT_HELD(&self->mutex);
  return self->job_queue && job_queue_try_add_job(self->job_queue, func, data);
}

void handle_storage_event(VolumeManager *self, EvsvcEvent *event) {
  const gchar *values[kKeyCount];
  for (int i = 0; i < kKeyCount; ++i) {
    values[i] = evsvc_get_event_value(event, kStorageKeys[i]);
    if (!values[i]) {
      REC_LOG(G_LOG_LEVEL_INFO, "Event key unreadable");
      return;
    }
  }
  if (!is_yes(values[kStorageDisk])) return;
  // An empty identifier names no storage: nothing to claim or to follow.
  if (!*values[kDiskId]) {
    REC_LOG(G_LOG_LEVEL_INFO, "Event key unreadable");
    return;
  }

  const gchar *disk_id = values[kDiskId];
  const gchar *mount_point = values[kMountPoint];
  const bool said_no = g_ascii_strcasecmp(values[kAvailable], "No") == 0;
  const bool said_exiting = g_ascii_strcasecmp(values[kAvailable], "Exiting") == 0;
  VolumeFlags flags{};
  flags.available = !said_no;
  flags.exiting = said_exiting;
  flags.removed = is_yes(values[kRemoved]);
  flags.full = is_yes(values[kFull]);
  flags.locked = is_yes(values[kLocked]);
  flags.read_only = is_yes(values[kReadOnly]);

  g_autoptr(GRecMutexLocker) locker = g_rec_mutex_locker_new(&self->mutex);
  // A manager that is going away (disposed, or its queue taken away) takes
  // no reports any more.
  const bool closing = self->disposed || !self->job_queue;
  Volume *volume = closing ? nullptr : volume_manager_find_locked(self, disk_id);
  if (closing) {
  } else if (!volume) {
    if (!said_no && !said_exiting) {
      volume_manager_add_storage_locked(self, disk_id, mount_point, flags);
      volume_manager_add_emission_job_locked(self, disk_id, flags, FALSE, VOLUME_CHANGE_AVAILABILITY);
    }
  } else {
    const bool was_writable = !volume->flags.full && !volume->flags.locked && !volume->flags.read_only;
    const bool was_setup_pending = volume->setup_pending;
    guint bits = 0;
    bool listed = true;
    if (said_exiting || said_no) {
      volume->release_pending = TRUE;
      bits = said_exiting ? VOLUME_CHANGE_EXITING : VOLUME_CHANGE_AVAILABILITY;
      if (!volume->setup_pending && !volume->in_use) {
        volume_manager_release_storage_locked(self, volume);
        volume = nullptr;
        listed = false;
      }
    } else {
      volume->release_pending = FALSE;
    }
    if (flags.removed) bits |= VOLUME_CHANGE_REMOVE;
    const bool now_writable = !flags.locked && !flags.full && !flags.read_only;
    if (now_writable != was_writable) bits |= VOLUME_CHANGE_WRITABLE;
    if (listed) {
      if (flags.locked != volume->flags.locked) bits |= VOLUME_CHANGE_LOCK;
      if (flags.full != volume->flags.full) bits |= VOLUME_CHANGE_FULL;
      if (flags.read_only != volume->flags.read_only) bits |= VOLUME_CHANGE_READONLY;
      volume->flags = flags;
      if (!mount_point || g_strcmp0(mount_point, volume->mount_point) != 0) {
        g_free(volume->mount_point);
        volume->mount_point = g_strdup(mount_point);
        bits |= VOLUME_CHANGE_AVAILABILITY;
      }
    }
    // Answered from now on, before any of its signals can go out.
    if (listed) volume_manager_publish_locked(self);
    if (bits) {
      if (was_setup_pending && listed)
        volume->pending_changes |= bits;
      else
        volume_manager_add_emission_job_locked(self, disk_id, flags, FALSE, bits);
    }
  }
}

/* Runs on the event service's thread; the subscription ends before the
 * manager goes. */
void storage_callback(EvsvcEvent *event, gpointer user_data) noexcept {
  // Only the storage service reports on storages.
  if (sender_check_accept(event, kStorageServiceName, "StorageStatus"))
    handle_storage_event(static_cast<VolumeManager *>(user_data), event);
  evsvc_free_event(event);
}

void indexer_job(gpointer data) noexcept {
  auto *job = static_cast<IndexerJob *>(data);
  VolumeManager *self = job->manager;
  std::vector<std::pair<std::string, gboolean>> notes;
  bool any_volume = false;

  g_autoptr(GRecMutexLocker) locker = g_rec_mutex_locker_new(&self->mutex);
  const bool gone = self->disposed;
  if (!gone) {
    // The list is outside input: empty parts name no storage.
    gchar **parts = (job->data && *job->data) ? g_strsplit(job->data, ",", -1) : g_new0(gchar *, 1);
    auto listed = [&](const gchar *id) {
      for (gchar **p = parts; *p; ++p)
        if (**p && g_strcmp0(*p, id) == 0) return true;
      return false;
    };
    for (gchar **p = parts; *p; ++p) {
      if (**p && !volume_manager_find_locked(self, *p))
        volume_manager_add_storage_locked(self, *p, nullptr, VolumeFlags{});
    }
    any_volume = self->volumes != nullptr;
    for (GList *l = self->volumes; l; l = l->next) {
      auto *v = static_cast<Volume *>(l->data);
      if (listed(v->disk_id)) {
        if (v->setup_pending) {
          v->database_pending = TRUE;
        } else if (!v->database_ready) {
          v->database_ready = TRUE;
          notes.emplace_back(v->disk_id, TRUE);
        }
      } else {
        if (v->setup_pending) {
          v->database_pending = FALSE;
        } else if (v->database_ready) {
          v->database_ready = FALSE;
          notes.emplace_back(v->disk_id, FALSE);
        }
      }
    }
    g_strfreev(parts);
    volume_manager_publish_locked(self);
  }
  g_clear_pointer(&locker, g_rec_mutex_locker_free);

  if (!gone) {
    VolumeManagerClass *klass = G_TYPE_INSTANCE_GET_CLASS(self, VOLUME_MANAGER_TYPE, VolumeManagerClass);
    if (any_volume) {
      for (const auto &[id, ready] : notes) g_signal_emit(self, klass->database_change, 0, id.c_str(), ready);
    }
    if (job->changed) g_signal_emit(self, klass->indexer_change, 0, job->active);
  }
  g_free(job->data);
  g_object_unref(self);
  g_free(job);
}

void indexer_callback(EvsvcEvent *event, gpointer user_data) noexcept {
  auto *self = static_cast<VolumeManager *>(user_data);
  // Only the indexer reports its own status.
  if (!sender_check_accept(event, kIndexerServiceName, "indexer Status")) {
    evsvc_free_event(event);
    return;
  }
  const gboolean active = g_strcmp0(evsvc_get_event_value(event, "status"), "Active") == 0;
  gchar *data = active ? evsvc_get_event_data(event) : nullptr;

  auto *job = g_new0(IndexerJob, 1);
  job->manager = VOLUME_MANAGER(g_object_ref(self));
  job->data = g_strdup(data);
  job->active = active;
  bool queued;
  {
    g_autoptr(GRecMutexLocker) locker = g_rec_mutex_locker_new(&self->mutex);
    job->changed = self->indexer_active != active;
    self->indexer_active = active;
    queued = queue_job_locked(self, indexer_job, job);
  }
  if (!queued) {
    g_free(job->data);
    g_object_unref(self);
    g_free(job);
  }
  evsvc_free_event(event);
  g_free(data);
}

}  // namespace

void volume_manager_unsubscribe(VolumeManager *self) {
  g_autoptr(GRecMutexLocker) locker = g_rec_mutex_locker_new(&self->mutex);
  EvsvcConsumer *consumer = std::exchange(self->consumer, nullptr);
  const guint storage = std::exchange(self->storage_subscription, 0u);
  const guint indexer = std::exchange(self->indexer_subscription, 0u);
  g_clear_pointer(&locker, g_rec_mutex_locker_free);
  // Outside the mutex: unsubscribing waits for running callbacks, which take it.
  if (consumer) {
    evsvc_consumer_unsubscribe(consumer, storage, nullptr);
    evsvc_consumer_unsubscribe(consumer, indexer, nullptr);
    evsvc_consumer_free(consumer);
  }
}

extern "C" void volume_manager_setup(VolumeManager *self) noexcept {
  REC_RETURN_IF_FAIL(IS_VOLUME_MANAGER(self));
  EvsvcConsumer *consumer = evsvc_consumer_new(kConsumerName);

  EvsvcExpression *storage = evsvc_expression_new();
  evsvc_expression_add_key_value(storage, "Category", "Storage");
  evsvc_expression_add_key_value(storage, "EventName", "StorageStatus");
  EvsvcExpression *indexer = evsvc_expression_new();
  evsvc_expression_add_key_value(indexer, "topic0", "Indexer");
  evsvc_expression_set_namespace(indexer, "topic0", "tnsquor");
  evsvc_expression_add_key_value(indexer, "topic1", "Status");
  evsvc_expression_set_namespace(indexer, "topic1", "tnsquor");

  // Stored before subscribing, so that dispose always finds the consumer.
  {
    g_autoptr(GRecMutexLocker) locker = g_rec_mutex_locker_new(&self->mutex);
    self->consumer = consumer;
  }
  const guint storage_id = evsvc_consumer_subscribe(consumer, storage, storage_callback, self);
  const guint indexer_id = evsvc_consumer_subscribe(consumer, indexer, indexer_callback, self);
  {
    g_autoptr(GRecMutexLocker) locker = g_rec_mutex_locker_new(&self->mutex);
    self->storage_subscription = storage_id;
    self->indexer_subscription = indexer_id;
  }
  evsvc_expression_free(storage);
  evsvc_expression_free(indexer);
}
