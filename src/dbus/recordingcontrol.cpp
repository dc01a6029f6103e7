/* The recording control listener.
 *
 * Another process asks for a recording to stop by emitting StopRecording
 * ("(s)": the recording identifier) from the bus name
 * com.quor.recording.RecordingControl. The subscription names that sender,
 * so the bus routes only its broadcasts to us; a signal addressed to us
 * directly reaches us from anybody, though, so the listener also follows
 * which unique name owns the sender name (NameOwnerChanged, and GetNameOwner
 * at each connection) and drops every StopRecording that does not come
 * from it.
 *
 * The listener has a connection to the system bus of its own. When the bus
 * goes away ("closed"), it drops that connection and tries again on a timer
 * (100 ms, doubling up to 2 s) until a new connection is made; it then
 * subscribes again and asks for the sender name's owner again. Exit-on-close
 * is off: the client's process outlives its bus.
 *
 * Everything but unsubscribing runs in the thread-default main context of
 * the thread that made the listener (normally the client's main loop): the
 * signal callbacks, "closed", the retry timer and the asynchronous connect.
 * The callbacks only queue a job. The job looks the recording up in the
 * cache (which may ask the indexer) and emits "stop_recording" with
 * "normal" on it, with no lock held, so its handlers may call the library.
 *
 * The manager is reference counted, so that clean-up may run on any
 * thread: each signal subscription, the "closed" handler, the retry timer
 * and an asynchronous call in flight hold a reference, given back in the
 * listener's context once GDBus or GLib is done with them (for a
 * subscription: after a dispatch that still runs). Clean-up only ends them
 * and drops its own reference; no job is queued once it has returned.
 *
 * One lock: the manager's mutex; the job queue's lock and GDBus's own are
 * taken inside it. */
#include "dbus/recordingcontrol.h"

#include <gio/gio.h>

#include <algorithm>
#include <atomic>
#include <new>
#include <utility>

#include "cache/recordingentrycache-private.h"
#include "dbus/gdbusmsg-private.h"
#include "recindexer-jobs.h"
#include "util/identifiers.h"
#include "util/lockassert.h"
#include "util/log.h"

namespace {

constexpr char kBusDaemonName[] = "org.freedesktop.DBus";
constexpr char kBusDaemonPath[] = "/org/freedesktop/DBus";
constexpr char kNameOwnerChanged[] = "NameOwnerChanged";
constexpr char kGetNameOwner[] = "GetNameOwner";
constexpr char kReasonNormal[] = "normal";

// For tests: listeners not yet freed, and a hook run at the start of each
// StopRecording dispatch.
std::atomic<guint> managers_alive{0};
std::atomic<void (*)(gpointer)> dispatch_hook{nullptr};
std::atomic<gpointer> dispatch_hook_data{nullptr};

}  // namespace

struct _DbusRecordingManager {
  RecordingEntryCache *cache;  /* borrowed; immutable */
  JobQueue *job_queue;         /* borrowed; immutable */
  GMainContext *context;       /* where everything is dispatched; one reference; immutable */
  GCancellable *cancellable;   /* cancelled when unsubscribing; immutable */
  gint ref_count;              /* atomic */
  GMutex mutex;                /* guards every field below */
  GDBusConnection *connection; /* one reference, or NULL while reconnecting */
  gulong closed_handler;       /* "closed" on connection, or 0 */
  guint subscription_id;       /* StopRecording on connection; 0 when none */
  guint owner_subscription_id; /* NameOwnerChanged of the sender name on connection; 0 when none */
  GSource *retry_source;       /* the pending reconnect timer (one reference), or NULL */
  guint retry_delay_ms;        /* wait before the next reconnect */
  gboolean subscribed;         /* jobs may be queued; FALSE for good once unsubscribed */
  gchar *owner;                /* unique name that owns the sender name, or NULL */
  gboolean owner_from_signal;  /* a NameOwnerChanged has set owner (newer than GetNameOwner) */
};

namespace {

constexpr guint kFirstRetryDelayMs = 100;
constexpr guint kLongestRetryDelayMs = 2000;

DbusRecordingManager *manager_ref(DbusRecordingManager *manager) {
  g_atomic_int_inc(&manager->ref_count);
  return manager;
}

void manager_unref(DbusRecordingManager *manager) {
  if (!g_atomic_int_dec_and_test(&manager->ref_count)) return;
  g_free(manager->owner);
  g_mutex_clear(&manager->mutex);
  g_object_unref(manager->cancellable);
  g_main_context_unref(manager->context);
  delete manager;
  managers_alive--;
}

void manager_unref_notify(gpointer data) noexcept { manager_unref(static_cast<DbusRecordingManager *>(data)); }

void manager_unref_closure(gpointer data, GClosure *) noexcept {
  manager_unref(static_cast<DbusRecordingManager *>(data));
}

/* Runs fn with the listener's context as the thread default, so that what
 * GDBus sets up inside (subscriptions, "closed", async callbacks) is
 * dispatched there. Called at start, on the thread whose default it is
 * already, or from a dispatch of that context, whose owner this thread is. */
template <typename Fn>
void in_listener_context(DbusRecordingManager *manager, Fn &&fn) {
  GMainContext *current = g_main_context_ref_thread_default();
  const bool push = current != manager->context;
  g_main_context_unref(current);
  if (push) g_main_context_push_thread_default(manager->context);
  fn();
  if (push) g_main_context_pop_thread_default(manager->context);
}

/* One StopRecording to carry out on the job thread. */
struct StopRecordingJob {
  DbusRecordingManager *manager; /* borrowed: the cache outlives the queued jobs */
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

/* The subscription holds a reference to the manager until its destroy
 * notify has run, which GDBus does in this context after any dispatch. */
void on_stop_recording(GDBusConnection *, const gchar *sender, const gchar *, const gchar *, const gchar *,
                       GVariant *parameters, gpointer user_data) noexcept {
  if (auto hook = dispatch_hook.load()) hook(dispatch_hook_data.load());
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
  LOCK_ASSERT_HELD(&manager->mutex);
  g_free(manager->owner);
  manager->owner = (owner && *owner) ? g_strdup(owner) : nullptr;
}

void on_name_owner_changed(GDBusConnection *connection, const gchar *, const gchar *, const gchar *, const gchar *,
                           GVariant *parameters, gpointer user_data) noexcept {
  auto *manager = static_cast<DbusRecordingManager *>(user_data);
  if (!g_variant_is_of_type(parameters, G_VARIANT_TYPE("(sss)"))) return;
  const gchar *name = nullptr;
  const gchar *new_owner = nullptr;
  g_variant_get(parameters, "(&s&s&s)", &name, nullptr, &new_owner);
  if (g_strcmp0(name, kRecordingControlName) != 0) return;
  g_autoptr(GMutexLocker) locker = g_mutex_locker_new(&manager->mutex);
  if (manager->connection != connection) return;
  set_owner_locked(manager, new_owner);
  manager->owner_from_signal = TRUE;
}

GVariant *get_name_owner_parameters() { return g_variant_new("(s)", kRecordingControlName); }

/* The current owner of the sender name, or NULL when it has none (or the
 * bus cannot tell). */
gchar *get_name_owner_sync(GDBusConnection *connection) {
  g_autoptr(GError) error = nullptr;
  g_autoptr(GVariant) reply = g_dbus_connection_call_sync(
      connection, kBusDaemonName, kBusDaemonPath, kBusDaemonName, kGetNameOwner, get_name_owner_parameters(),
      G_VARIANT_TYPE("(s)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &error);
  if (!reply) return nullptr;  // NameHasNoOwner: nobody may ask yet
  gchar *owner = nullptr;
  g_variant_get(reply, "(s)", &owner);
  return owner;
}

void on_connection_closed(GDBusConnection *connection, gboolean, GError *error, gpointer user_data) noexcept;

/* Takes over connection (exit-on-close off) and subscribes on it: owner
 * changes first, then StopRecording. The caller asks for the owner as it
 * is now afterwards, so that a change made after the question still
 * arrives as a signal. Caller holds the mutex, the listener is subscribed
 * and has no connection. GDBus only takes its own lock inside. */
void attach_locked(DbusRecordingManager *manager, GDBusConnection *connection) {
  LOCK_ASSERT_HELD(&manager->mutex);
  in_listener_context(manager, [&] {
    manager->connection = connection;
    manager->owner_from_signal = FALSE;
    set_owner_locked(manager, nullptr);
    manager->retry_delay_ms = kFirstRetryDelayMs;
    manager->closed_handler = g_signal_connect_data(connection, "closed", G_CALLBACK(on_connection_closed),
                                                    manager_ref(manager), manager_unref_closure, GConnectFlags(0));
    manager->owner_subscription_id = g_dbus_connection_signal_subscribe(
        connection, kBusDaemonName, kBusDaemonName, kNameOwnerChanged, kBusDaemonPath, kRecordingControlName,
        G_DBUS_SIGNAL_FLAGS_NONE, on_name_owner_changed, manager_ref(manager), manager_unref_notify);
    manager->subscription_id = g_dbus_connection_signal_subscribe(
        connection, kRecordingControlName, kRecordingControlName, kRecordingControlSignal, nullptr, nullptr,
        G_DBUS_SIGNAL_FLAGS_NONE, on_stop_recording, manager_ref(manager), manager_unref_notify);
  });
}

/* What a connection left behind when it was taken out of the manager;
 * released with no lock held. */
struct Detached {
  GDBusConnection *connection = nullptr;
  gulong closed_handler = 0;
  guint subscription_id = 0;
  guint owner_subscription_id = 0;
  GSource *retry_source = nullptr;

  void release() {
    if (retry_source) {
      g_source_destroy(retry_source);
      g_source_unref(retry_source);
    }
    if (!connection) return;
    // Each destroy notify (the subscription's reference to the manager)
    // runs in the listener's context, after a dispatch still under way.
    g_dbus_connection_signal_unsubscribe(connection, subscription_id);
    g_dbus_connection_signal_unsubscribe(connection, owner_subscription_id);
    g_signal_handler_disconnect(connection, closed_handler);
    g_object_unref(connection);
  }
};

Detached detach_locked(DbusRecordingManager *manager) {
  LOCK_ASSERT_HELD(&manager->mutex);
  Detached d;
  d.connection = std::exchange(manager->connection, nullptr);
  d.closed_handler = std::exchange(manager->closed_handler, 0);
  d.subscription_id = std::exchange(manager->subscription_id, 0);
  d.owner_subscription_id = std::exchange(manager->owner_subscription_id, 0);
  d.retry_source = std::exchange(manager->retry_source, nullptr);
  set_owner_locked(manager, nullptr);
  manager->owner_from_signal = FALSE;
  return d;
}

void on_name_owner_reply(GObject *source, GAsyncResult *result, gpointer user_data) noexcept {
  auto *manager = static_cast<DbusRecordingManager *>(user_data);
  auto *connection = G_DBUS_CONNECTION(source);
  g_autoptr(GVariant) reply = g_dbus_connection_call_finish(connection, result, nullptr);
  const gchar *owner = nullptr;
  if (reply) g_variant_get(reply, "(&s)", &owner);
  {
    g_autoptr(GMutexLocker) locker = g_mutex_locker_new(&manager->mutex);
    if (manager->connection == connection && !manager->owner_from_signal) set_owner_locked(manager, owner);
  }
  manager_unref(manager);
}

void schedule_reconnect_locked(DbusRecordingManager *manager);

void on_connected(GObject *, GAsyncResult *result, gpointer user_data) noexcept {
  auto *manager = static_cast<DbusRecordingManager *>(user_data);
  g_autoptr(GError) error = nullptr;
  GDBusConnection *connection = g_dbus_connection_new_for_address_finish(result, &error);
  bool attached = false;
  if (connection != nullptr) {
    g_dbus_connection_set_exit_on_close(connection, FALSE);
    {
      g_autoptr(GMutexLocker) locker = g_mutex_locker_new(&manager->mutex);
      // Checked and attached in one step: unsubscribing cannot come between.
      attached = manager->subscribed && manager->connection == nullptr;
      if (attached) attach_locked(manager, connection);
    }
    if (attached) {
      in_listener_context(manager, [&] {
        g_dbus_connection_call(connection, kBusDaemonName, kBusDaemonPath, kBusDaemonName, kGetNameOwner,
                               get_name_owner_parameters(), G_VARIANT_TYPE("(s)"), G_DBUS_CALL_FLAGS_NONE, -1,
                               manager->cancellable, on_name_owner_reply, manager_ref(manager));
      });
      REC_LOG(G_LOG_LEVEL_INFO, "The recording control listener is connected to the system bus again");
    } else {
      g_object_unref(connection);
    }
  } else if (!g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED)) {
    REC_LOG(G_LOG_LEVEL_DEBUG, "The recording control listener could not connect yet: %s", error->message);
  }
  if (!attached) {
    g_autoptr(GMutexLocker) locker = g_mutex_locker_new(&manager->mutex);
    if (manager->subscribed && manager->connection == nullptr) schedule_reconnect_locked(manager);
  }
  manager_unref(manager);
}

gboolean on_retry(gpointer user_data) noexcept {
  auto *manager = static_cast<DbusRecordingManager *>(user_data);
  {
    g_autoptr(GMutexLocker) locker = g_mutex_locker_new(&manager->mutex);
    if (manager->retry_source == nullptr) return G_SOURCE_REMOVE;  // unsubscribed meanwhile
    g_source_unref(std::exchange(manager->retry_source, nullptr));
    if (!manager->subscribed) return G_SOURCE_REMOVE;
  }
  g_autofree gchar *address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SYSTEM, nullptr, nullptr);
  if (address == nullptr) {
    g_autoptr(GMutexLocker) locker = g_mutex_locker_new(&manager->mutex);
    if (manager->subscribed) schedule_reconnect_locked(manager);
    return G_SOURCE_REMOVE;
  }
  in_listener_context(manager, [&] {
    g_dbus_connection_new_for_address(address,
                                      static_cast<GDBusConnectionFlags>(
                                          G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
                                      nullptr, manager->cancellable, on_connected, manager_ref(manager));
  });
  return G_SOURCE_REMOVE;
}

/* Caller holds the mutex; the listener is subscribed and has no connection. */
void schedule_reconnect_locked(DbusRecordingManager *manager) {
  LOCK_ASSERT_HELD(&manager->mutex);
  if (manager->retry_source != nullptr) return;
  GSource *source = g_timeout_source_new(manager->retry_delay_ms);
  manager->retry_delay_ms = std::min(manager->retry_delay_ms * 2, kLongestRetryDelayMs);
  g_source_set_callback(source, on_retry, manager_ref(manager), manager_unref_notify);
  manager->retry_source = source;
  g_source_attach(source, manager->context);
}

/* The bus went away: forget the connection and its subscriptions, and try
 * again until a new one is made. In the listener's context. */
void on_connection_closed(GDBusConnection *connection, gboolean, GError *error, gpointer user_data) noexcept {
  auto *manager = static_cast<DbusRecordingManager *>(user_data);
  Detached d;
  {
    g_autoptr(GMutexLocker) locker = g_mutex_locker_new(&manager->mutex);
    if (!manager->subscribed || manager->connection != connection) return;
    d = detach_locked(manager);
    schedule_reconnect_locked(manager);
  }
  REC_LOG(G_LOG_LEVEL_WARNING, "The recording control listener lost the system bus: %s",
          error ? error->message : "closed");
  // Disconnecting drops this handler's reference only once it returns.
  d.release();
}

}  // namespace

extern "C" {

DbusRecordingManager *dbus_recording_manager_init(RecordingEntryCache *cache, JobQueue *job_queue) noexcept {
  GError *error = nullptr;
  GDBusConnection *connection = gdbus_connect_to_system_bus(&error);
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
  managers_alive++;
  manager->cache = cache;
  manager->job_queue = job_queue;
  manager->context = g_main_context_ref_thread_default();
  manager->cancellable = g_cancellable_new();
  manager->ref_count = 1;
  manager->retry_delay_ms = kFirstRetryDelayMs;
  g_mutex_init(&manager->mutex);
  manager->subscribed = TRUE;

  {
    g_autoptr(GMutexLocker) locker = g_mutex_locker_new(&manager->mutex);
    attach_locked(manager, connection);
  }
  g_autofree gchar *owner = get_name_owner_sync(connection);
  {
    g_autoptr(GMutexLocker) locker = g_mutex_locker_new(&manager->mutex);
    if (manager->connection == connection && !manager->owner_from_signal) set_owner_locked(manager, owner);
  }
  return manager;
}

void dbus_recording_manager_deinit(DbusRecordingManager *manager) noexcept {
  if (!manager) return;
  dbus_recording_manager_unsubscribe(manager);
  manager_unref(manager);
}

}  // extern "C"

void dbus_recording_manager_unsubscribe(DbusRecordingManager *manager) noexcept {
  if (!manager) return;
  Detached d;
  {
    g_autoptr(GMutexLocker) locker = g_mutex_locker_new(&manager->mutex);
    if (!manager->subscribed) return;
    manager->subscribed = FALSE;
    d = detach_locked(manager);
  }
  g_cancellable_cancel(manager->cancellable);
  d.release();
}

gchar *dbus_recording_manager_dup_owner_for_testing(DbusRecordingManager *manager) noexcept {
  if (!manager) return nullptr;
  g_autoptr(GMutexLocker) locker = g_mutex_locker_new(&manager->mutex);
  return g_strdup(manager->owner);
}

guint dbus_recording_manager_alive_for_testing() noexcept { return managers_alive.load(); }

void dbus_recording_manager_set_dispatch_hook_for_testing(void (*hook)(gpointer data), gpointer data) noexcept {
  dispatch_hook_data.store(data);
  dispatch_hook.store(hook);
}

gchar *dbus_recording_manager_dup_unique_name_for_testing(DbusRecordingManager *manager) noexcept {
  if (!manager) return nullptr;
  g_autoptr(GMutexLocker) locker = g_mutex_locker_new(&manager->mutex);
  return manager->connection ? g_strdup(g_dbus_connection_get_unique_name(manager->connection)) : nullptr;
}
