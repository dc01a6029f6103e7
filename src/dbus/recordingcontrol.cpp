/* The recording control listener.
 *
 * Another process asks for a recording to stop by emitting StopRecording
 * ("(s)": the recording identifier) from the bus name
 * com.quor.recording.RecordingControl. The subscription names that sender,
 * so the bus routes only its broadcasts to us; a signal addressed to us
 * directly reaches us from anybody, though, so the listener also follows
 * which unique name owns the sender name (NameOwnerChanged, and GetNameOwner
 * at start) and drops every StopRecording that does not come from it.
 *
 * The signal callbacks run in the thread-default main context of the thread
 * that made the listener; they only queue a job. The job looks the
 * recording up in the cache (which may ask the indexer) and emits
 * "stop_recording" with "normal" on it, with no lock held, so its handlers
 * may call the library.
 *
 * One lock: the manager's mutex; the job queue's lock is taken inside it. */
#include "dbus/recordingcontrol.h"

#include <gio/gio.h>

#include <new>

#include "cache/recordingentrycache-private.h"
#include "recindexer-jobs.h"
#include "util/identifiers.h"
#include "util/log.h"

namespace {

constexpr char kBusDaemonName[] = "org.freedesktop.DBus";
constexpr char kBusDaemonPath[] = "/org/freedesktop/DBus";
constexpr char kNameOwnerChanged[] = "NameOwnerChanged";
constexpr char kGetNameOwner[] = "GetNameOwner";
constexpr char kReasonNormal[] = "normal";

}  // namespace

struct _DbusRecordingManager {
  RecordingEntryCache *cache;  /* borrowed; immutable */
  JobQueue *job_queue;         /* borrowed; immutable */
  GMutex mutex;                /* guards every field below */
  guint subscription_id;       /* StopRecording; 0 once unsubscribed */
  guint owner_subscription_id; /* NameOwnerChanged of the sender name; 0 once unsubscribed */
  gboolean subscribed;         /* jobs may be queued */
  gchar *owner;                /* unique name that owns the sender name, or NULL */
  gboolean owner_from_signal;  /* a NameOwnerChanged has set owner (newer than GetNameOwner) */
};

namespace {

/* One StopRecording to carry out on the job thread. */
struct StopRecordingJob {
  DbusRecordingManager *manager; /* borrowed */
  gchar *recording_id;           /* owned */
};

void stop_recording_job_free(StopRecordingJob *job) {
  g_free(job->recording_id);
  delete job;
}

void stop_recording_job(gpointer data) noexcept {
  auto *job = static_cast<StopRecordingJob *>(data);
  RecordingEntry *entry = recording_entry_cache_get(job->manager->cache, job->recording_id, nullptr);
  if (entry) {
    recording_entry_cache_emit_stop(entry, kReasonNormal);
    g_object_unref(entry);
  } else {
    REC_LOG(G_LOG_LEVEL_WARNING, "Could not stop the recording '%s' since it does not exist", job->recording_id);
  }
  stop_recording_job_free(job);
}

void on_stop_recording(GDBusConnection *, const gchar *sender, const gchar *, const gchar *, const gchar *,
                       GVariant *parameters, gpointer user_data) noexcept {
  auto *manager = static_cast<DbusRecordingManager *>(user_data);
  if (!g_variant_is_of_type(parameters, G_VARIANT_TYPE("(s)"))) return;
  const gchar *recording_id = nullptr;
  g_variant_get(parameters, "(&s)", &recording_id);

  g_autoptr(GMutexLocker) locker = g_mutex_locker_new(&manager->mutex);
  if (!manager->subscribed) return;
  // Only the owner of the sender name may ask; a direct message from
  // anybody else is not a stop request.
  if (sender == nullptr || manager->owner == nullptr || g_strcmp0(sender, manager->owner) != 0) return;
  // The identifier names a directory of the recording.
  if (!utils_is_valid_path_component(recording_id)) {
    REC_LOG(G_LOG_LEVEL_WARNING, "Ignoring StopRecording with an invalid recording id");
    return;
  }
  auto *job = new StopRecordingJob{manager, g_strdup(recording_id)};
  // Under the mutex, so that no job is queued once unsubscribing returns.
  if (!job_queue_try_add_job(manager->job_queue, stop_recording_job, job)) stop_recording_job_free(job);
}

void set_owner_locked(DbusRecordingManager *manager, const gchar *owner) {
  g_free(manager->owner);
  manager->owner = (owner && *owner) ? g_strdup(owner) : nullptr;
}

void on_name_owner_changed(GDBusConnection *, const gchar *, const gchar *, const gchar *, const gchar *,
                           GVariant *parameters, gpointer user_data) noexcept {
  auto *manager = static_cast<DbusRecordingManager *>(user_data);
  if (!g_variant_is_of_type(parameters, G_VARIANT_TYPE("(sss)"))) return;
  const gchar *name = nullptr;
  const gchar *new_owner = nullptr;
  g_variant_get(parameters, "(&s&s&s)", &name, nullptr, &new_owner);
  if (g_strcmp0(name, kRecordingControlName) != 0) return;
  g_autoptr(GMutexLocker) locker = g_mutex_locker_new(&manager->mutex);
  set_owner_locked(manager, new_owner);
  manager->owner_from_signal = TRUE;
}

/* The current owner of the sender name, or NULL when it has none (or the
 * bus cannot tell). */
gchar *get_name_owner(GDBusConnection *connection) {
  g_autoptr(GError) error = nullptr;
  g_autoptr(GVariant) reply = g_dbus_connection_call_sync(
      connection, kBusDaemonName, kBusDaemonPath, kBusDaemonName, kGetNameOwner,
      g_variant_new("(s)", kRecordingControlName), G_VARIANT_TYPE("(s)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr,
      &error);
  if (!reply) return nullptr;  // NameHasNoOwner: nobody may ask yet
  gchar *owner = nullptr;
  g_variant_get(reply, "(s)", &owner);
  return owner;
}

}  // namespace

extern "C" {

DbusRecordingManager *dbus_recording_manager_init(RecordingEntryCache *cache, JobQueue *job_queue) noexcept {
  GError *error = nullptr;
  GDBusConnection *connection = g_bus_get_sync(G_BUS_TYPE_SYSTEM, nullptr, &error);
  if (!connection) {
    REC_LOG(G_LOG_LEVEL_CRITICAL, "Failed to initialize the recording manager: %s", error ? error->message : "");
    g_clear_error(&error);
    return nullptr;
  }

  auto *manager = new (std::nothrow) DbusRecordingManager();
  if (!manager) {
    g_object_unref(connection);
    return nullptr;
  }
  manager->cache = cache;
  manager->job_queue = job_queue;
  g_mutex_init(&manager->mutex);
  manager->subscribed = TRUE;

  // Owner changes first, then the owner as it is now: a change made after
  // the question still arrives as a signal.
  const guint owner_subscription = g_dbus_connection_signal_subscribe(
      connection, kBusDaemonName, kBusDaemonName, kNameOwnerChanged, kBusDaemonPath, kRecordingControlName,
      G_DBUS_SIGNAL_FLAGS_NONE, on_name_owner_changed, manager, nullptr);
  const guint subscription = g_dbus_connection_signal_subscribe(
      connection, kRecordingControlName, kRecordingControlName, kRecordingControlSignal, nullptr, nullptr,
      G_DBUS_SIGNAL_FLAGS_NONE, on_stop_recording, manager, nullptr);
  g_autofree gchar *owner = get_name_owner(connection);
  {
    g_autoptr(GMutexLocker) locker = g_mutex_locker_new(&manager->mutex);
    manager->owner_subscription_id = owner_subscription;
    manager->subscription_id = subscription;
    if (!manager->owner_from_signal) set_owner_locked(manager, owner);
  }
  g_object_unref(connection);
  return manager;
}

void dbus_recording_manager_deinit(DbusRecordingManager *manager) noexcept {
  if (!manager) return;
  dbus_recording_manager_unsubscribe(manager);
  g_free(manager->owner);
  g_mutex_clear(&manager->mutex);
  delete manager;
}

}  // extern "C"

void dbus_recording_manager_unsubscribe(DbusRecordingManager *manager) noexcept {
  if (!manager) return;
  guint subscription = 0;
  guint owner_subscription = 0;
  {
    g_autoptr(GMutexLocker) locker = g_mutex_locker_new(&manager->mutex);
    if (!manager->subscribed) return;
    manager->subscribed = FALSE;
    subscription = manager->subscription_id;
    owner_subscription = manager->owner_subscription_id;
    manager->subscription_id = 0;
    manager->owner_subscription_id = 0;
  }
  // The same shared connection as at start: the message layer keeps it open.
  GError *error = nullptr;
  GDBusConnection *connection = g_bus_get_sync(G_BUS_TYPE_SYSTEM, nullptr, &error);
  if (!connection) {
    REC_LOG(G_LOG_LEVEL_CRITICAL, "Failed to deinitialize the recording manager: %s", error ? error->message : "");
    g_clear_error(&error);
    return;
  }
  g_dbus_connection_signal_unsubscribe(connection, subscription);
  g_dbus_connection_signal_unsubscribe(connection, owner_subscription);
  g_object_unref(connection);
}

gchar *dbus_recording_manager_dup_owner_for_testing(DbusRecordingManager *manager) noexcept {
  if (!manager) return nullptr;
  g_autoptr(GMutexLocker) locker = g_mutex_locker_new(&manager->mutex);
  return g_strdup(manager->owner);
}
