/* VolumeManager: the process's one view of the camera's storage volumes.
 *
 * It keeps the reported state of every storage, claims each storage from the
 * storage service when it first learns of it and gives it back when it
 * leaves and nothing uses it, answers the library's questions about paths
 * and writability, and announces changes through its signals. Signals are
 * emitted only from jobs on the job queue, never while the mutex is held.
 *
 * The storage questions (path, writable, usable, database ready) are asked
 * on every look-up of a recording, from many threads at once, so they take
 * no lock: every change of the volumes publishes an immutable snapshot of
 * the answers under the mutex, with a new generation number. Each thread
 * keeps a reference on the snapshot it last used and its number; a
 * question loads the manager's number once and, while it is unchanged,
 * answers from that snapshot. Only after a change does a thread take
 * snapshot_lock to fetch the new one. A snapshot is freed when its last
 * holder lets it go, so no reader ever sees a freed one, and a change is
 * answered from the moment it is published, before the mutex is released
 * and before any of its signals can be emitted.
 *
 * Lock order: the manager's mutex, then instance_mutex (the process's
 * instance pointer) or snapshot_lock (a leaf: nothing is taken under it). */
#include "storage/volumemanager-private.h"

#include <cstring>
#include <mutex>
#include <new>
#include <utility>

#include "cfgfile.h"
#include "stsvc.h"
#include "util/lockassert.h"
#include "util/log.h"

namespace {

constexpr const char kConfigFile[] = "/etc/recording/global.conf";
constexpr const char kConfigGroup[] = "global";
constexpr const char kConfigKey[] = "recordings_subdir";
constexpr gint kConfigValueMax = 64;
constexpr const char kStoragePath[] = ".";

/* Serialises the constructor and the shutdown's clearing of instance. */
std::mutex instance_mutex;
/* The process's manager, not referenced; written under instance_mutex,
 * read without it. */
std::atomic<VolumeManager *> instance{nullptr};

/* One storage's answers. */
struct VolumeView {
  const gchar *disk_id; /* in the snapshot's block */
  const gchar *path;    /* in the snapshot's block: the recording path, or NULL without mount point */
  gboolean useable;
  gboolean writable;
  gboolean database_ready;
};

}  // namespace

/* The answers for every listed storage, in the order of the list (so that a
 * storage listed twice answers as its newest record, as the look-up under
 * the mutex does). Immutable once published. One allocation: this header,
 * then n_views views, then their texts, so that a question reads few
 * cache lines. */
struct VolumeSnapshot {
  gint ref_count; /* atomic */
  guint n_views;

  VolumeView *views() { return reinterpret_cast<VolumeView *>(this + 1); }
  const VolumeView *views() const { return reinterpret_cast<const VolumeView *>(this + 1); }
};
static_assert(sizeof(VolumeSnapshot) % alignof(VolumeView) == 0, "views follow the header aligned");

namespace {

/* The last generation number handed out, for all managers of the process
 * together: a number names one snapshot of one manager, even when a later
 * manager is made at the address of a freed one. */
std::atomic<guint64> last_generation{0};

VolumeSnapshot *volume_snapshot_new(VolumeManager *self) {
  const bool subdir = self->recordings_subdir && *self->recordings_subdir;
  const gsize subdir_length = subdir ? strlen(self->recordings_subdir) : 0;
  guint n_views = 0;
  gsize size = sizeof(VolumeSnapshot);
  for (GList *l = self->volumes; l; l = l->next, ++n_views) {
    const auto *v = static_cast<const Volume *>(l->data);
    size += sizeof(VolumeView) + strlen(v->disk_id) + 1;
    if (v->mount_point) size += strlen(v->mount_point) + (subdir ? 1 + subdir_length : 0) + 1;
  }
  auto *snapshot = static_cast<VolumeSnapshot *>(g_malloc0(size));
  snapshot->ref_count = 1;
  snapshot->n_views = n_views;
  VolumeView *view = snapshot->views();
  gchar *text = reinterpret_cast<gchar *>(view + n_views);
  for (GList *l = self->volumes; l; l = l->next, ++view) {
    const auto *v = static_cast<const Volume *>(l->data);
    view->disk_id = text;
    text = g_stpcpy(text, v->disk_id) + 1;
    if (v->mount_point) {
      view->path = text;
      text = g_stpcpy(text, v->mount_point);
      if (subdir) text = g_stpcpy(g_stpcpy(text, "/"), self->recordings_subdir);
      ++text;
    }
    view->useable = v->flags.available && !v->flags.exiting && !v->flags.removed && v->mount_point;
    view->writable = !v->flags.full && !v->flags.locked && !v->flags.read_only && v->mount_point;
    view->database_ready = v->database_ready;
  }
  g_assert(text == reinterpret_cast<gchar *>(snapshot) + size);
  return snapshot;
}

VolumeSnapshot *volume_snapshot_ref(VolumeSnapshot *snapshot) {
  g_atomic_int_inc(&snapshot->ref_count);
  return snapshot;
}

void volume_snapshot_unref(VolumeSnapshot *snapshot) {
  if (g_atomic_int_dec_and_test(&snapshot->ref_count)) g_free(snapshot);
}

/* Whether the two texts are equal. Storage identifiers are short and
 * mostly differ early, where a call of strcmp would cost more than the
 * comparison itself. */
bool same_text(const gchar *a, const gchar *b) {
  while (*a && *a == *b) {
    ++a;
    ++b;
  }
  return *a == *b;
}

const VolumeView *volume_snapshot_find(const VolumeSnapshot *snapshot, const gchar *storage_id) {
  const VolumeView *views = snapshot->views();
  for (guint i = 0; i < snapshot->n_views; ++i) {
    if (same_text(views[i].disk_id, storage_id)) return &views[i];
  }
  return nullptr;
}

/* The snapshot a thread last used, with its generation number; the thread
 * holds a reference on it until it takes a newer one or ends. Plain data,
 * so that reaching it costs no check of construction on the way of every
 * question. */
struct ReaderSnapshot {
  guint64 generation;  // 0, never a published number, until the first fetch
  VolumeSnapshot *snapshot;
};
thread_local ReaderSnapshot reader_snapshot;

/* Gives the thread's reference back when the thread ends; armed by the
 * thread's first fetch. */
struct ReaderSnapshotRelease {
  bool armed = false;
  ~ReaderSnapshotRelease() {
    reader_snapshot.generation = 0;
    if (VolumeSnapshot *held = std::exchange(reader_snapshot.snapshot, nullptr)) volume_snapshot_unref(held);
  }
};
thread_local ReaderSnapshotRelease reader_snapshot_release;

/* The manager's current answers, valid on the calling thread until its
 * next question. */
const VolumeSnapshot *current_snapshot(VolumeManager *self) {
  ReaderSnapshot &held = reader_snapshot;
  // Acquire: a change recorded before this question (in happens-before
  // order) has its new number seen here.
  if (held.generation == self->generation.load(std::memory_order_acquire)) return held.snapshot;
  reader_snapshot_release.armed = true;
  VolumeSnapshot *old = held.snapshot;
  {
    g_autoptr(GMutexLocker) locker = g_mutex_locker_new(&self->snapshot_lock);
    held.snapshot = volume_snapshot_ref(self->snapshot);
    held.generation = self->generation.load(std::memory_order_relaxed);
  }
  if (old) volume_snapshot_unref(old);
  return held.snapshot;
}

/* The answers for the storage, or NULL when it is not listed. */
const VolumeView *find_view(VolumeManager *self, const gchar *storage_id) {
  return volume_snapshot_find(current_snapshot(self), storage_id);
}

/* What the storage service hands back to the completion callbacks. The
 * manager is held weakly: a completion may arrive after it is gone. */
struct StorageRequest {
  GWeakRef manager;
  gchar *storage_id;
};

StorageRequest *storage_request_new(VolumeManager *self, const gchar *storage_id) {
  auto *request = g_new0(StorageRequest, 1);
  g_weak_ref_init(&request->manager, self);
  request->storage_id = g_strdup(storage_id);
  return request;
}

void storage_request_free(StorageRequest *request) {
  g_weak_ref_clear(&request->manager);
  g_free(request->storage_id);
  g_free(request);
}

/* The data of one signal emission job; holds a reference on the manager. */
struct VolumeChange {
  VolumeManager *manager;
  gchar *storage_id;
  VolumeFlags flags;
  gboolean database_ready;
  guint bits;
};

void volume_free(Volume *volume) {
  g_free(volume->disk_id);
  g_free(volume->mount_point);
  g_free(volume);
}

/* Each bit, its signal (as a class field) and the value it reports, in the
 * order of emission. */
struct Emission {
  guint bit;
  guint VolumeManagerClass::*signal;
  gboolean (*value)(const VolumeChange &);
};

constexpr Emission kEmissions[] = {
    {VOLUME_CHANGE_AVAILABILITY, &VolumeManagerClass::availability_changed,
     [](const VolumeChange &c) -> gboolean { return c.flags.available && !c.flags.exiting; }},
    {VOLUME_CHANGE_EXITING, &VolumeManagerClass::exiting_changed,
     [](const VolumeChange &c) -> gboolean { return c.flags.exiting; }},
    {VOLUME_CHANGE_REMOVE, &VolumeManagerClass::remove_changed,
     [](const VolumeChange &c) -> gboolean { return c.flags.removed; }},
    {VOLUME_CHANGE_FULL, &VolumeManagerClass::full_changed,
     [](const VolumeChange &c) -> gboolean { return c.flags.full; }},
    {VOLUME_CHANGE_LOCK, &VolumeManagerClass::lock_changed,
     [](const VolumeChange &c) -> gboolean { return c.flags.locked; }},
    {VOLUME_CHANGE_READONLY, &VolumeManagerClass::readonly_changed,
     [](const VolumeChange &c) -> gboolean { return c.flags.read_only; }},
    {VOLUME_CHANGE_WRITABLE, &VolumeManagerClass::writable_changed,
     [](const VolumeChange &c) -> gboolean {
       return !c.flags.full && !c.flags.locked && !c.flags.read_only;
     }},
    {VOLUME_CHANGE_DATABASE, &VolumeManagerClass::database_change,
     [](const VolumeChange &c) -> gboolean { return c.database_ready; }},
};

void emission_job(gpointer data) noexcept {
  auto *change = static_cast<VolumeChange *>(data);
  VolumeManager *self = change->manager;
  // Taking the mutex also orders the emission after the snapshot of the
  // change, published before the mutex was released: handlers asking the
  // storage questions see the change they are told of.
  gboolean disposed;
  {
    g_autoptr(GRecMutexLocker) locker = g_rec_mutex_locker_new(&self->mutex);
    disposed = self->disposed;
  }
  if (!disposed) {
    VolumeManagerClass *klass = G_TYPE_INSTANCE_GET_CLASS(self, VOLUME_MANAGER_TYPE, VolumeManagerClass);
    for (const Emission &e : kEmissions) {
      if (change->bits & e.bit)
        g_signal_emit(self, klass->*e.signal, 0, change->storage_id, e.value(*change));
    }
  }
  g_object_unref(self);
  g_free(change->storage_id);
  g_free(change);
}

void release_completed(gboolean success, gpointer, gpointer user_data, GError *error) noexcept {
  auto *request = static_cast<StorageRequest *>(user_data);
  if (!success) {
    REC_LOG(G_LOG_LEVEL_INFO, "Could not release storage '%s', error: %s", request->storage_id,
            error ? error->message : "unknown error");
  }
  g_clear_error(&error);
  storage_request_free(request);
}

void setup_completed(gboolean success, gpointer, gpointer user_data, GError *error) noexcept {
  auto *request = static_cast<StorageRequest *>(user_data);
  if (!success) {
    REC_LOG(G_LOG_LEVEL_INFO, "Could not setup storage '%s', error: %s", request->storage_id,
            error ? error->message : "unknown error");
    stsvc_notify_read_write_error(request->storage_id);
  }
  g_clear_error(&error);

  auto *self = static_cast<VolumeManager *>(g_weak_ref_get(&request->manager));
  if (self) {
    g_autoptr(GRecMutexLocker) locker = g_rec_mutex_locker_new(&self->mutex);
    Volume *volume = self->disposed ? nullptr : volume_manager_find_locked(self, request->storage_id);
    if (volume) {
      volume->setup_pending = FALSE;
      if (volume->release_pending) {
        if (!volume->in_use) volume_manager_release_storage_locked(self, volume);
      } else {
        guint bits = volume->pending_changes;
        volume->pending_changes = 0;
        if (volume->database_pending) {
          bits |= VOLUME_CHANGE_DATABASE;
          volume->database_ready = TRUE;
          volume->database_pending = FALSE;
        }
        volume_manager_publish_locked(self);
        if (bits)
          volume_manager_add_emission_job_locked(self, volume->disk_id, volume->flags, volume->database_ready, bits);
      }
    }
  }
  if (self) g_object_unref(self);
  storage_request_free(request);
}

void read_configuration(VolumeManager *self) {
  GError *error = nullptr;
  gchar *value = nullptr;
  if (cfgfile_get_group_values(&error, kConfigFile, kConfigGroup, kConfigKey, kConfigValueMax, &value, nullptr)) {
    self->recordings_subdir = value;
    return;
  }
  // A missing file, group or key simply means no recordings directory.
  if (error && error->code != CFGFILE_ERROR_FILE && error->code != CFGFILE_ERROR_NOT_FOUND) {
    REC_LOG(G_LOG_LEVEL_WARNING, "Failed to get %s from %s. Error: %s", kConfigKey, kConfigFile, error->message);
  }
  g_clear_error(&error);
  g_free(value);
}

}  // namespace

G_DEFINE_TYPE(VolumeManager, volume_manager, G_TYPE_OBJECT)

static GObject *volume_manager_constructor(GType type, guint n_properties,
                                           GObjectConstructParam *properties) {
  std::lock_guard<std::mutex> lock(instance_mutex);
  if (VolumeManager *existing = instance.load(std::memory_order_relaxed)) return G_OBJECT(g_object_ref(existing));
  GObject *object = G_OBJECT_CLASS(volume_manager_parent_class)->constructor(type, n_properties, properties);
  instance.store(VOLUME_MANAGER(object), std::memory_order_release);
  return object;
}

static void volume_manager_dispose(GObject *object) {
  volume_manager_shutdown(VOLUME_MANAGER(object));
  G_OBJECT_CLASS(volume_manager_parent_class)->dispose(object);
}

static void volume_manager_finalize(GObject *object) {
  VolumeManager *self = VOLUME_MANAGER(object);
  // The mutex lives until here, so that a late job can still see "disposed".
  g_free(self->appid);
  g_rec_mutex_clear(&self->mutex);
  g_free(self->recordings_subdir);
  // Threads that asked keep their own references on older snapshots.
  volume_snapshot_unref(self->snapshot);
  g_mutex_clear(&self->snapshot_lock);
  self->generation.~atomic();
  G_OBJECT_CLASS(volume_manager_parent_class)->finalize(object);
}

static void volume_manager_class_init(VolumeManagerClass *klass) {
  GObjectClass *object_class = G_OBJECT_CLASS(klass);
  object_class->constructor = volume_manager_constructor;
  object_class->dispose = volume_manager_dispose;
  object_class->finalize = volume_manager_finalize;

  constexpr GSignalFlags flags =
      static_cast<GSignalFlags>(G_SIGNAL_RUN_LAST | G_SIGNAL_NO_RECURSE | G_SIGNAL_NO_HOOKS);
  const GType type = G_TYPE_FROM_CLASS(klass);
  auto string_boolean = [&](const char *name) {
    return g_signal_new(name, type, flags, 0, nullptr, nullptr, volman_marshal_VOID__STRING_BOOLEAN, G_TYPE_NONE, 2,
                        G_TYPE_STRING, G_TYPE_BOOLEAN);
  };
  klass->availability_changed = string_boolean("availability_changed");
  klass->exiting_changed = string_boolean("exiting_changed");
  klass->remove_changed = string_boolean("remove_changed");
  klass->full_changed = string_boolean("full_changed");
  klass->lock_changed = string_boolean("lock_changed");
  klass->readonly_changed = string_boolean("readonly_changed");
  klass->writable_changed = string_boolean("writable_changed");
  klass->mount_point_changed = g_signal_new("mount_point_changed", type, flags, 0, nullptr, nullptr,
                                            volman_marshal_VOID__STRING_STRING, G_TYPE_NONE, 2, G_TYPE_STRING,
                                            G_TYPE_STRING);
  klass->database_change = string_boolean("database_change");
  klass->indexer_change = g_signal_new("indexer_change", type, flags, 0, nullptr, nullptr,
                                       g_cclosure_marshal_VOID__BOOLEAN, G_TYPE_NONE, 1, G_TYPE_BOOLEAN);
}

static void volume_manager_init(VolumeManager *self) {
  read_configuration(self);
  self->volumes = nullptr;
  self->consumer = nullptr;
  self->appid = nullptr;
  self->job_queue = nullptr;
  g_rec_mutex_init(&self->mutex);
  g_mutex_init(&self->snapshot_lock);
  new (&self->generation) std::atomic<guint64>(0);
  // No other thread knows the manager yet; the mutex is taken all the same,
  // as every caller of a *_locked helper does.
  self->snapshot = nullptr;
  g_autoptr(GRecMutexLocker) locker = g_rec_mutex_locker_new(&self->mutex);
  volume_manager_publish_locked(self);
}

void volume_manager_shutdown(VolumeManager *self) {
  // No event callback may run on a manager that is going away: end the
  // subscriptions before anything else.
  volume_manager_unsubscribe(self);

  g_autoptr(GRecMutexLocker) locker = g_rec_mutex_locker_new(&self->mutex);
  if (!self->disposed) {
    self->disposed = TRUE;
    for (GList *l = self->volumes; l; l = l->next) {
      auto *volume = static_cast<Volume *>(l->data);
      GError *error = nullptr;
      if (!stsvc_release(volume->disk_id, self->appid, kStoragePath, &error)) {
        REC_LOG(G_LOG_LEVEL_WARNING, "Could not synchronously release storage '%s', error: %s", volume->disk_id,
                error ? error->message : "unknown error");
        g_clear_error(&error);
      }
      volume_free(volume);
    }
    g_list_free(self->volumes);
    self->volumes = nullptr;
    volume_manager_publish_locked(self);
    {
      std::lock_guard<std::mutex> lock(instance_mutex);
      VolumeManager *expected = self;
      instance.compare_exchange_strong(expected, nullptr, std::memory_order_release, std::memory_order_relaxed);
    }
  }
}

/* Internal helpers, called with the mutex held. */

void volume_manager_publish_locked(VolumeManager *self) {
  LOCK_ASSERT_HELD(&self->mutex);
  VolumeSnapshot *fresh = volume_snapshot_new(self);
  VolumeSnapshot *old = nullptr;
  {
    g_autoptr(GMutexLocker) locker = g_mutex_locker_new(&self->snapshot_lock);
    old = std::exchange(self->snapshot, fresh);
    // Release: a thread that sees the number finds the snapshot under the lock.
    self->generation.store(last_generation.fetch_add(1, std::memory_order_relaxed) + 1, std::memory_order_release);
  }
  if (old) volume_snapshot_unref(old);
}

Volume *volume_manager_find_locked(VolumeManager *self, const gchar *storage_id) {
  LOCK_ASSERT_HELD(&self->mutex);
  for (GList *l = self->volumes; l; l = l->next) {
    auto *volume = static_cast<Volume *>(l->data);
    if (g_strcmp0(volume->disk_id, storage_id) == 0) return volume;
  }
  return nullptr;
}

void volume_manager_add_storage_locked(VolumeManager *self, const gchar *storage_id, const gchar *mount_point,
                                       const VolumeFlags &flags) {
  LOCK_ASSERT_HELD(&self->mutex);
  auto *volume = g_new0(Volume, 1);
  volume->disk_id = g_strdup(storage_id);
  volume->mount_point = g_strdup(mount_point);
  volume->flags = flags;
  volume->setup_pending = TRUE;
  self->volumes = g_list_prepend(self->volumes, volume);
  volume_manager_publish_locked(self);

  StorageRequest *request = storage_request_new(self, storage_id);
  GError *error = nullptr;
  if (!stsvc_setup_async(storage_id, self->appid, kStoragePath, setup_completed, nullptr, request, &error)) {
    REC_LOG(G_LOG_LEVEL_INFO, "Could not start setup storage '%s', error: %s", storage_id,
            error ? error->message : "unknown error");
    volume->setup_pending = FALSE;
    stsvc_notify_read_write_error(storage_id);
    g_clear_error(&error);
    storage_request_free(request);
  }
}

void volume_manager_release_storage_locked(VolumeManager *self, Volume *volume) {
  LOCK_ASSERT_HELD(&self->mutex);
  StorageRequest *request = storage_request_new(self, volume->disk_id);
  GError *error = nullptr;
  if (!stsvc_release_async(volume->disk_id, self->appid, kStoragePath, release_completed, nullptr, request,
                           &error)) {
    REC_LOG(G_LOG_LEVEL_WARNING, "Could not release storage '%s', error: %s", volume->disk_id,
            error ? error->message : "unknown error");
    g_clear_error(&error);
    storage_request_free(request);
  }
  self->volumes = g_list_remove(self->volumes, volume);
  volume_free(volume);
  volume_manager_publish_locked(self);
}

void volume_manager_add_emission_job_locked(VolumeManager *self, const gchar *storage_id, const VolumeFlags &flags,
                                            gboolean database_ready, guint bits) {
  LOCK_ASSERT_HELD(&self->mutex);
  auto *change = g_new0(VolumeChange, 1);
  change->manager = VOLUME_MANAGER(g_object_ref(self));
  change->storage_id = g_strdup(storage_id);
  change->flags = flags;
  change->database_ready = database_ready;
  change->bits = bits;
  // No queue once clean-up has taken it away: the queue may be freed.
  if (!self->job_queue || !job_queue_try_add_job(self->job_queue, emission_job, change)) {
    g_object_unref(self);
    g_free(change->storage_id);
    g_free(change);
  }
}

gboolean volume_manager_storage_useable(const gchar *storage_id) {
  VolumeManager *self = instance.load(std::memory_order_acquire);
  if (!self || !storage_id) return FALSE;
  const VolumeView *view = find_view(self, storage_id);
  return view && view->useable;
}

bool volume_manager_is_setup_pending(VolumeManager *self, const gchar *storage_id) {
  g_autoptr(GRecMutexLocker) locker = g_rec_mutex_locker_new(&self->mutex);
  const Volume *volume = volume_manager_find_locked(self, storage_id);
  return volume && volume->setup_pending;
}

/* Public functions. */

extern "C" {

VolumeManager *volume_manager(void) noexcept { return instance.load(std::memory_order_acquire); }

void volume_manager_set_appid(VolumeManager *self, const gchar *appid) noexcept {
  REC_RETURN_IF_FAIL(IS_VOLUME_MANAGER(self));
  g_autoptr(GRecMutexLocker) locker = g_rec_mutex_locker_new(&self->mutex);
  g_free(self->appid);
  self->appid = g_strdup(appid);
}

void volume_manager_set_job_queue(VolumeManager *self, JobQueue *queue) noexcept {
  REC_RETURN_IF_FAIL(IS_VOLUME_MANAGER(self));
  g_autoptr(GRecMutexLocker) locker = g_rec_mutex_locker_new(&self->mutex);
  self->job_queue = queue;
}

gchar *volume_manager_get_path(VolumeManager *self, const gchar *storage_id) noexcept {
  REC_RETURN_VAL_IF_FAIL(IS_VOLUME_MANAGER(self) && storage_id != NULL, nullptr);
  const VolumeView *view = find_view(self, storage_id);
  return view ? g_strdup(view->path) : nullptr;
}

gboolean volume_manager_is_writable(VolumeManager *self, const gchar *storage_id) noexcept {
  REC_RETURN_VAL_IF_FAIL(IS_VOLUME_MANAGER(self) && storage_id != NULL, FALSE);
  const VolumeView *view = find_view(self, storage_id);
  return view && view->writable;
}

gboolean volume_manager_is_useable(VolumeManager *self, const gchar *storage_id) noexcept {
  REC_RETURN_VAL_IF_FAIL(IS_VOLUME_MANAGER(self) && storage_id != NULL, FALSE);
  const VolumeView *view = find_view(self, storage_id);
  return view && view->useable;
}

gboolean volume_manager_database_ready(VolumeManager *self, const gchar *storage_id) noexcept {
  REC_RETURN_VAL_IF_FAIL(IS_VOLUME_MANAGER(self) && storage_id != NULL, FALSE);
  const VolumeView *view = find_view(self, storage_id);
  return view && view->database_ready;
}

gboolean volume_manager_indexer_ready(VolumeManager *self) noexcept {
  REC_RETURN_VAL_IF_FAIL(IS_VOLUME_MANAGER(self), FALSE);
  g_autoptr(GRecMutexLocker) locker = g_rec_mutex_locker_new(&self->mutex);
  return self->indexer_active;
}

void volume_manager_used_storage(VolumeManager *self, const gchar *storage_id) noexcept {
  REC_RETURN_IF_FAIL(IS_VOLUME_MANAGER(self) && storage_id != NULL);
  g_autoptr(GRecMutexLocker) locker = g_rec_mutex_locker_new(&self->mutex);
  if (Volume *v = volume_manager_find_locked(self, storage_id)) v->in_use = TRUE;
}

gboolean volume_manager_unused_storage(VolumeManager *self, const gchar *storage_id) noexcept {
  REC_RETURN_VAL_IF_FAIL(IS_VOLUME_MANAGER(self) && storage_id != NULL, FALSE);
  gboolean result = TRUE;
  g_autoptr(GRecMutexLocker) locker = g_rec_mutex_locker_new(&self->mutex);
  if (Volume *v = volume_manager_find_locked(self, storage_id)) {
    v->in_use = FALSE;
    result = v->release_pending;
    if (v->release_pending && !v->setup_pending) volume_manager_release_storage_locked(self, v);
  }
  return result;
}

}  // extern "C"
