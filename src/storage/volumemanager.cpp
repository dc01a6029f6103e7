/* VolumeManager: the process's one view of the camera's storage volumes.
 *
 * It keeps the reported state of every storage, claims each storage from the
 * storage service when it first learns of it and gives it back when it
 * leaves and nothing uses it, answers the library's questions about paths
 * and writability, and announces changes through its signals. Signals are
 * emitted only from jobs on the job queue, never while the mutex is held.
 *
 * Lock order: instance_mutex (the process's instance pointer) is taken
 * after the manager's mutex, never before it. */
#include "storage/volumemanager-private.h"

#include <mutex>

#include "cfgfile.h"
#include "stsvc.h"
#include "util/log.h"

namespace {

constexpr const char kConfigFile[] = "/etc/recording/global.conf";
constexpr const char kConfigGroup[] = "global";
constexpr const char kConfigKey[] = "recordings_subdir";
constexpr gint kConfigValueMax = 64;
constexpr const char kStoragePath[] = ".";

std::mutex instance_mutex;          /* guards instance */
VolumeManager *instance = nullptr;  /* the process's manager, not referenced */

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
  g_rec_mutex_lock(&self->mutex);
  const gboolean disposed = self->disposed;
  g_rec_mutex_unlock(&self->mutex);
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
    g_rec_mutex_lock(&self->mutex);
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
        if (bits) {
          const VolumeFlags flags{volume->available, volume->removed, volume->exiting,
                                  volume->full,      volume->locked,  volume->read_only};
          volume_manager_add_emission_job_locked(self, volume->disk_id, flags, volume->database_ready, bits);
        }
      }
    }
    g_rec_mutex_unlock(&self->mutex);
    g_object_unref(self);
  }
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
  if (error && error->code != 1 && error->code != 3) {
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
  if (instance) return G_OBJECT(g_object_ref(instance));
  GObject *object = G_OBJECT_CLASS(volume_manager_parent_class)->constructor(type, n_properties, properties);
  instance = VOLUME_MANAGER(object);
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
}

void volume_manager_shutdown(VolumeManager *self) {
  // No event callback may run on a manager that is going away: end the
  // subscriptions before anything else.
  volume_manager_unsubscribe(self);

  g_rec_mutex_lock(&self->mutex);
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
    {
      std::lock_guard<std::mutex> lock(instance_mutex);
      if (instance == self) instance = nullptr;
    }
  }
  g_rec_mutex_unlock(&self->mutex);
}

/* Internal helpers, called with the mutex held. */

Volume *volume_manager_find_locked(VolumeManager *self, const gchar *storage_id) {
  for (GList *l = self->volumes; l; l = l->next) {
    auto *volume = static_cast<Volume *>(l->data);
    if (g_strcmp0(volume->disk_id, storage_id) == 0) return volume;
  }
  return nullptr;
}

void volume_manager_add_storage_locked(VolumeManager *self, const gchar *storage_id, const gchar *mount_point,
                                       const VolumeFlags &flags) {
  auto *volume = g_new0(Volume, 1);
  volume->disk_id = g_strdup(storage_id);
  volume->mount_point = g_strdup(mount_point);
  volume->available = flags.available;
  volume->removed = flags.removed;
  volume->exiting = flags.exiting;
  volume->full = flags.full;
  volume->locked = flags.locked;
  volume->read_only = flags.read_only;
  volume->setup_pending = TRUE;
  self->volumes = g_list_prepend(self->volumes, volume);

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
}

void volume_manager_add_emission_job_locked(VolumeManager *self, const gchar *storage_id, const VolumeFlags &flags,
                                            gboolean database_ready, guint bits) {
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

bool volume_manager_is_setup_pending(VolumeManager *self, const gchar *storage_id) {
  g_rec_mutex_lock(&self->mutex);
  const Volume *volume = volume_manager_find_locked(self, storage_id);
  const bool pending = volume && volume->setup_pending;
  g_rec_mutex_unlock(&self->mutex);
  return pending;
}

/* Public functions. */

extern "C" {

VolumeManager *volume_manager(void) noexcept {
  std::lock_guard<std::mutex> lock(instance_mutex);
  return instance;
}

void volume_manager_set_appid(VolumeManager *self, const gchar *appid) noexcept {
  REC_RETURN_IF_FAIL(IS_VOLUME_MANAGER(self));
  g_rec_mutex_lock(&self->mutex);
  g_free(self->appid);
  self->appid = g_strdup(appid);
  g_rec_mutex_unlock(&self->mutex);
}

void volume_manager_set_job_queue(VolumeManager *self, JobQueue *queue) noexcept {
  REC_RETURN_IF_FAIL(IS_VOLUME_MANAGER(self));
  g_rec_mutex_lock(&self->mutex);
  self->job_queue = queue;
  g_rec_mutex_unlock(&self->mutex);
}

gchar *volume_manager_get_path(VolumeManager *self, const gchar *storage_id) noexcept {
  REC_RETURN_VAL_IF_FAIL(IS_VOLUME_MANAGER(self) && storage_id != NULL, nullptr);
  gchar *path = nullptr;
  g_rec_mutex_lock(&self->mutex);
  if (Volume *volume = volume_manager_find_locked(self, storage_id); volume && volume->mount_point) {
    if (self->recordings_subdir && *self->recordings_subdir)
      path = g_strdup_printf("%s/%s", volume->mount_point, self->recordings_subdir);
    else
      path = g_strdup(volume->mount_point);
  }
  g_rec_mutex_unlock(&self->mutex);
  return path;
}

gboolean volume_manager_is_writable(VolumeManager *self, const gchar *storage_id) noexcept {
  REC_RETURN_VAL_IF_FAIL(IS_VOLUME_MANAGER(self) && storage_id != NULL, FALSE);
  g_rec_mutex_lock(&self->mutex);
  const Volume *v = volume_manager_find_locked(self, storage_id);
  const gboolean writable = v && !v->full && !v->locked && !v->read_only && v->mount_point;
  g_rec_mutex_unlock(&self->mutex);
  return writable;
}

gboolean volume_manager_is_useable(VolumeManager *self, const gchar *storage_id) noexcept {
  REC_RETURN_VAL_IF_FAIL(IS_VOLUME_MANAGER(self) && storage_id != NULL, FALSE);
  g_rec_mutex_lock(&self->mutex);
  const Volume *v = volume_manager_find_locked(self, storage_id);
  const gboolean useable = v && v->available && !v->exiting && !v->removed && v->mount_point;
  g_rec_mutex_unlock(&self->mutex);
  return useable;
}

gboolean volume_manager_database_ready(VolumeManager *self, const gchar *storage_id) noexcept {
  REC_RETURN_VAL_IF_FAIL(IS_VOLUME_MANAGER(self) && storage_id != NULL, FALSE);
  g_rec_mutex_lock(&self->mutex);
  const Volume *v = volume_manager_find_locked(self, storage_id);
  const gboolean ready = v && v->database_ready;
  g_rec_mutex_unlock(&self->mutex);
  return ready;
}

gboolean volume_manager_indexer_ready(VolumeManager *self) noexcept {
  REC_RETURN_VAL_IF_FAIL(IS_VOLUME_MANAGER(self), FALSE);
  g_rec_mutex_lock(&self->mutex);
  const gboolean active = self->indexer_active;
  g_rec_mutex_unlock(&self->mutex);
  return active;
}

void volume_manager_used_storage(VolumeManager *self, const gchar *storage_id) noexcept {
  REC_RETURN_IF_FAIL(IS_VOLUME_MANAGER(self) && storage_id != NULL);
  g_rec_mutex_lock(&self->mutex);
  if (Volume *v = volume_manager_find_locked(self, storage_id)) v->in_use = TRUE;
  g_rec_mutex_unlock(&self->mutex);
}

gboolean volume_manager_unused_storage(VolumeManager *self, const gchar *storage_id) noexcept {
  REC_RETURN_VAL_IF_FAIL(IS_VOLUME_MANAGER(self) && storage_id != NULL, FALSE);
  gboolean result = TRUE;
  g_rec_mutex_lock(&self->mutex);
  if (Volume *v = volume_manager_find_locked(self, storage_id)) {
    v->in_use = FALSE;
    result = v->release_pending;
    if (v->release_pending && !v->setup_pending) volume_manager_release_storage_locked(self, v);
  }
  g_rec_mutex_unlock(&self->mutex);
  return result;
}

}  // extern "C"
