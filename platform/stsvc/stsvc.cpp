// Storage service client: a private connection to the system bus and a
// thread with its own GMainContext, on which the asynchronous calls are
// issued and completed.
//
// When the bus goes away the connection closes. The client thread then
// makes a new one: at once when a call is issued, and on a timer (100 ms,
// doubling up to 2 s) until it succeeds, so that the synchronous calls,
// which cannot wait for the client thread, find a working connection once
// the bus is back. Connections are only made on the client thread, so their
// "closed" is dispatched there. Exit-on-close is off.
//
// The service keeps its set-ups in memory only: a new instance (after a
// restart, or on a new bus) knows nothing of them. The client remembers
// every set-up asked for and not released since, watches the service's
// name on its connection, and when the name gets an owner after having had
// none (or on a new connection) asks that owner for each of them again, so
// that a later Release, and an eject that waits for its users, work with
// the new instance.
//
// Lock order: g_lifecycle_mutex, then g_state_mutex. The client thread only
// ever takes g_state_mutex, and never while calling back into GLib code that
// could call us.
#include "stsvc.h"

#include <gio/gio.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "stsvc_testing.h"

namespace {

struct ErrorFree {
  void operator()(GError *e) const noexcept { g_error_free(e); }
};
using ErrorPtr = std::unique_ptr<GError, ErrorFree>;

struct CharFree {
  void operator()(gchar *s) const noexcept { g_free(s); }
};
using CharPtr = std::unique_ptr<gchar, CharFree>;

struct ObjectUnref {
  void operator()(gpointer o) const noexcept { g_object_unref(o); }
};
template <typename T>
using ObjectPtr = std::unique_ptr<T, ObjectUnref>;

struct VariantUnref {
  void operator()(GVariant *v) const noexcept { g_variant_unref(v); }
};
using VariantPtr = std::unique_ptr<GVariant, VariantUnref>;

struct Client;

// One asynchronous Setup or Release, from the *_async call to its callback.
struct Request {
  Client *client = nullptr;
  const char *method = nullptr;  // D-Bus method name
  std::string storage_id;
  std::string app_id;
  std::string path;
  StsvcCallback cb = nullptr;
  gpointer user_data = nullptr;
  GCancellable *user_cancellable = nullptr;  // the caller's, ref held; may be null
  gulong user_handler = 0;
  GCancellable *cancel = nullptr;  // ours: cancelled by the caller's cancellable and by stsvc_uninit()
  bool stopped = false;            // guarded by g_state_mutex: stsvc_uninit() cancelled it
  bool renewal = false;            // a set-up asked again of a new owner of the service's name
};

// A set-up by storage id and application id.
using SetupKey = std::pair<std::string, std::string>;

struct Client {
  GMainContext *context = nullptr;
  GMainLoop *loop = nullptr;
  GThread *thread = nullptr;
  GDBusConnection *connection = nullptr;  // guarded by g_state_mutex; replaced only on the client thread
  gulong closed_handler = 0;              // on connection; touched where connection is replaced
  std::string app_name;
  // Touched only by whoever iterates context (the client thread, then
  // stsvc_uninit() once the thread has ended).
  bool closed_seen = false;  // the current connection's "closed" was dispatched
  bool shutting_down = false;
  GSource *retry_source = nullptr;  // the pending reconnect timer
  guint retry_delay_ms = 0;         // wait before the next reconnect
  guint name_watch = 0;             // the service's name on connection
  int live_watches = 0;             // name watches whose destroy notify has not run
  bool renew_on_appear = false;     // the next owner of the name gets the set-ups again
  // Guarded by g_state_mutex.
  bool stopping = false;
  std::set<Request *> pending;
  std::map<SetupKey, std::string> setups;  // asked for and not released since, with their path
};

std::mutex g_lifecycle_mutex;  // serialises stsvc_init() and stsvc_uninit()
std::mutex g_state_mutex;      // guards g_client, Client::stopping, Client::pending, Client::setups, Request::stopped
Client *g_client = nullptr;
std::atomic<GThread *> g_client_thread{nullptr};  // to refuse init/uninit from a callback
std::atomic<gint> g_call_timeout_msec{-1};

constexpr guint kFirstRetryDelayMs = 100;
constexpr guint kLongestRetryDelayMs = 2000;

void on_closed(GDBusConnection *connection, gboolean remote_peer_vanished, GError *error, gpointer data) noexcept;

// A new connection to the system bus whose "closed" is dispatched in the
// context that is the thread default now.
GDBusConnection *connect_to_bus(const gchar *address, GError **error) {
  GDBusConnection *connection = g_dbus_connection_new_for_address_sync(
      address,
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, error);
  if (connection != nullptr) g_dbus_connection_set_exit_on_close(connection, FALSE);
  return connection;
}

void schedule_reconnect(Client *client);
void watch_service(Client *client, GDBusConnection *connection);

// Replaces a closed connection with a new one; on the client thread. True
// when the client has an open connection afterwards.
bool reconnect(Client *client) {
  {
    std::lock_guard<std::mutex> lock(g_state_mutex);
    if (!g_dbus_connection_is_closed(client->connection)) return true;
  }
  if (client->shutting_down) return false;
  g_autoptr(GError) error = nullptr;
  CharPtr address(g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SYSTEM, nullptr, &error));
  GDBusConnection *connection = address ? connect_to_bus(address.get(), &error) : nullptr;
  if (connection == nullptr) {
    g_debug("Could not reach the system bus again: %s", error->message);
    schedule_reconnect(client);
    return false;
  }
  const gulong handler = g_signal_connect(connection, "closed", G_CALLBACK(on_closed), client);
  GDBusConnection *old;
  gulong old_handler;
  {
    std::lock_guard<std::mutex> lock(g_state_mutex);
    old = client->connection;
    old_handler = client->closed_handler;
    client->connection = connection;
    client->closed_handler = handler;
  }
  // The old one's "closed", if still queued, holds its own reference.
  g_signal_handler_disconnect(old, old_handler);
  g_object_unref(old);
  client->closed_seen = false;
  client->retry_delay_ms = 0;
  // The service knows nothing of the old connection's set-ups.
  if (client->name_watch != 0) g_bus_unwatch_name(client->name_watch);
  client->renew_on_appear = true;
  watch_service(client, connection);
  g_debug("Storage client of “%s” connected to the system bus again", client->app_name.c_str());
  return true;
}

gboolean on_retry(gpointer data) noexcept {
  auto *client = static_cast<Client *>(data);
  g_source_unref(client->retry_source);
  client->retry_source = nullptr;
  reconnect(client);
  return G_SOURCE_REMOVE;
}

// On the client thread.
void schedule_reconnect(Client *client) {
  if (client->shutting_down || client->retry_source != nullptr) return;
  client->retry_delay_ms =
      client->retry_delay_ms == 0 ? kFirstRetryDelayMs : std::min(client->retry_delay_ms * 2, kLongestRetryDelayMs);
  client->retry_source = g_timeout_source_new(client->retry_delay_ms);
  g_source_set_callback(client->retry_source, on_retry, client, nullptr);
  g_source_attach(client->retry_source, client->context);
}

void cancel_reconnect(Client *client) {
  if (client->retry_source == nullptr) return;
  g_source_destroy(client->retry_source);
  g_source_unref(client->retry_source);
  client->retry_source = nullptr;
}

// Asks the client thread to reconnect now; from any thread.
void kick_reconnect_locked(Client *client) {
  GSource *source = g_idle_source_new();
  g_source_set_callback(
      source,
      [](gpointer data) noexcept -> gboolean {
        reconnect(static_cast<Client *>(data));
        return G_SOURCE_REMOVE;
      },
      client, nullptr);
  g_source_attach(source, client->context);
  g_source_unref(source);
}

void maybe_quit(Client *client) {
  bool idle;
  {
    std::lock_guard<std::mutex> lock(g_state_mutex);
    idle = client->pending.empty();
  }
  if (client->shutting_down && idle) g_main_loop_quit(client->loop);
}

// Runs the callback of req and frees it; on the client thread.
void complete(Request *req, gboolean success, GError *error) {
  Client *client = req->client;
  bool user_cancelled = false;
  if (req->user_cancellable != nullptr) {
    g_cancellable_disconnect(req->user_cancellable, req->user_handler);
    user_cancelled = g_cancellable_is_cancelled(req->user_cancellable);
    g_object_unref(req->user_cancellable);
    req->user_cancellable = nullptr;
  }
  bool stopped;
  {
    std::lock_guard<std::mutex> lock(g_state_mutex);
    client->pending.erase(req);
    stopped = req->stopped;
  }
  if (error != nullptr && stopped && !user_cancelled && g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED)) {
    g_error_free(error);
    error = g_error_new(STSVC_ERROR, STSVC_ERROR_STOPPED, "The storage client stopped before %s of “%s” completed",
                        req->method, req->storage_id.c_str());
  }
  g_debug("%s of “%s” for “%s”: %s", req->method, req->storage_id.c_str(), req->app_id.c_str(),
          success ? "done" : error->message);
  if (req->cb != nullptr) {
    req->cb(success, nullptr, req->user_data, error);
  } else if (error != nullptr) {
    g_error_free(error);
  }
  g_object_unref(req->cancel);
  delete req;
  maybe_quit(client);
}

void on_reply(GObject *source, GAsyncResult *res, gpointer data) noexcept {
  auto *req = static_cast<Request *>(data);
  GError *error = nullptr;
  VariantPtr reply(g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), res, &error));
  if (error != nullptr) g_dbus_error_strip_remote_error(error);
  complete(req, error == nullptr, error);
}

// Sends the call of req; on the client thread.
gboolean on_issue(gpointer data) noexcept {
  auto *req = static_cast<Request *>(data);
  if (g_cancellable_is_cancelled(req->cancel)) {
    complete(req, FALSE, g_error_new_literal(G_IO_ERROR, G_IO_ERROR_CANCELLED, "Operation was cancelled"));
    return G_SOURCE_REMOVE;
  }
  if (req->renewal) {
    bool wanted;
    {
      std::lock_guard<std::mutex> lock(g_state_mutex);
      wanted = req->client->setups.count(SetupKey(req->storage_id, req->app_id)) != 0;
    }
    if (!wanted) {
      complete(req, TRUE, nullptr);  // released since: nothing to renew
      return G_SOURCE_REMOVE;
    }
  }
  // A connection whose bus went away is replaced before the call.
  if (!reconnect(req->client)) {
    complete(req, FALSE,
             g_error_new_literal(STSVC_ERROR, STSVC_ERROR_NO_BUS, "The connection to the system bus is closed"));
    return G_SOURCE_REMOVE;
  }
  ObjectPtr<GDBusConnection> connection;
  {
    std::lock_guard<std::mutex> lock(g_state_mutex);
    connection.reset(G_DBUS_CONNECTION(g_object_ref(req->client->connection)));
  }
  g_dbus_connection_call(connection.get(), STSVC_BUS_NAME, STSVC_OBJECT_PATH, STSVC_INTERFACE, req->method,
                         g_variant_new("(sss)", req->storage_id.c_str(), req->app_id.c_str(), req->path.c_str()),
                         G_VARIANT_TYPE_UNIT, G_DBUS_CALL_FLAGS_NONE, g_call_timeout_msec.load(), req->cancel, on_reply,
                         req);
  return G_SOURCE_REMOVE;
}

void on_user_cancelled(GCancellable *, gpointer data) noexcept { g_cancellable_cancel(G_CANCELLABLE(data)); }

// Only the current connection's handler is connected: older ones are
// disconnected when replaced.
void on_closed(GDBusConnection *, gboolean remote_peer_vanished, GError *error, gpointer data) noexcept {
  auto *client = static_cast<Client *>(data);
  client->closed_seen = true;
  if (remote_peer_vanished)
    g_debug("The connection to the system bus was lost: %s", error != nullptr ? error->message : "no reason given");
  schedule_reconnect(client);
}

gboolean on_stopping(gpointer data) noexcept {
  auto *client = static_cast<Client *>(data);
  client->shutting_down = true;
  cancel_reconnect(client);
  maybe_quit(client);
  return G_SOURCE_REMOVE;
}

gboolean on_close_deadline(gpointer data) noexcept {
  *static_cast<bool *>(data) = true;
  return G_SOURCE_REMOVE;
}

gpointer client_thread_main(gpointer data) noexcept {
  auto *client = static_cast<Client *>(data);
  g_main_context_push_thread_default(client->context);
  g_main_loop_run(client->loop);
  g_main_context_pop_thread_default(client->context);
  return nullptr;
}

// Closes the connection and frees the client; its thread has ended or never
// started, so the caller may iterate the context. The connection's "closed"
// emission is queued on the context and holds a reference to the connection,
// so it is dispatched before the last references go.
void close_and_free(Client *client) {
  client->shutting_down = true;  // no reconnecting from here on
  if (client->name_watch != 0) {
    g_bus_unwatch_name(client->name_watch);
    client->name_watch = 0;
  }
  if (client->connection != nullptr) {
    if (!g_dbus_connection_is_closed(client->connection)) {
      g_dbus_connection_flush_sync(client->connection, nullptr, nullptr);
      g_dbus_connection_close_sync(client->connection, nullptr, nullptr);
    }
    bool expired = false;
    GSource *deadline = g_timeout_source_new_seconds(5);
    g_source_set_callback(deadline, on_close_deadline, &expired, nullptr);
    g_source_attach(deadline, client->context);
    // The name watches' last references go in this context too.
    while ((!client->closed_seen || client->live_watches > 0) && !expired)
      g_main_context_iteration(client->context, TRUE);
    g_source_destroy(deadline);
    g_source_unref(deadline);
    if (!client->closed_seen) g_warning("The system bus connection did not report its closing");
    g_signal_handler_disconnect(client->connection, client->closed_handler);
  }
  while (g_main_context_iteration(client->context, FALSE)) {
  }
  cancel_reconnect(client);
  if (client->connection != nullptr) g_object_unref(client->connection);
  if (client->loop != nullptr) g_main_loop_unref(client->loop);
  g_main_context_unref(client->context);
  delete client;
}

bool on_client_thread() { return g_client_thread.load() == g_thread_self(); }

bool check_ids(const gchar *storage_id, const gchar *app_id, const gchar *path, GError **error) {
  const char *bad = nullptr;
  if (storage_id == nullptr || !g_utf8_validate(storage_id, -1, nullptr))
    bad = "storage id";
  else if (app_id == nullptr || !g_utf8_validate(app_id, -1, nullptr))
    bad = "application id";
  else if (path != nullptr && !g_utf8_validate(path, -1, nullptr))
    bad = "path";
  if (bad == nullptr) return true;
  g_set_error(error, STSVC_ERROR, STSVC_ERROR_INVALID_ARGUMENT, "Invalid %s: NULL or not UTF-8", bad);
  return false;
}

// The running client's connection (a new reference), or null with error set.
GDBusConnection *running_connection_locked(GError **error) {
  if (g_client == nullptr || g_client->stopping) {
    g_set_error_literal(error, STSVC_ERROR, STSVC_ERROR_NOT_INITIALISED, "The storage client is not initialised");
    return nullptr;
  }
  if (g_dbus_connection_is_closed(g_client->connection)) {
    // The client thread makes a new one for the next call.
    kick_reconnect_locked(g_client);
    g_set_error_literal(error, STSVC_ERROR, STSVC_ERROR_NO_BUS, "The connection to the system bus is closed");
    return nullptr;
  }
  return G_DBUS_CONNECTION(g_object_ref(g_client->connection));
}

// Starts a Setup or Release; a renewal asks a new owner of the service's
// name for a remembered set-up again, without changing what is remembered.
gboolean start_call(const char *method, const gchar *storage_id, const gchar *app_id, const gchar *path,
                    StsvcCallback cb, GCancellable *cancellable, gpointer user_data, GError **error,
                    bool renewal = false) {
  if (!check_ids(storage_id, app_id, path, error)) return FALSE;
  if (cancellable != nullptr && !G_IS_CANCELLABLE(cancellable)) {
    g_set_error_literal(error, STSVC_ERROR, STSVC_ERROR_INVALID_ARGUMENT, "Invalid cancellable");
    return FALSE;
  }
  auto req = std::make_unique<Request>();
  req->method = method;
  req->storage_id = storage_id;
  req->app_id = app_id;
  req->path = path != nullptr ? path : ".";
  req->cb = cb;
  req->user_data = user_data;
  req->cancel = g_cancellable_new();

  std::lock_guard<std::mutex> lock(g_state_mutex);
  // A closed connection is replaced on the client thread before the call.
  if (g_client == nullptr || g_client->stopping) {
    g_set_error_literal(error, STSVC_ERROR, STSVC_ERROR_NOT_INITIALISED, "The storage client is not initialised");
    g_object_unref(req->cancel);
    return FALSE;
  }
  req->client = g_client;
  req->renewal = renewal;
  if (!renewal) {
    const SetupKey key(req->storage_id, req->app_id);
    if (g_str_equal(method, "Setup"))
      g_client->setups[key] = req->path;
    else
      g_client->setups.erase(key);
  }
  if (cancellable != nullptr) {
    req->user_cancellable = G_CANCELLABLE(g_object_ref(cancellable));
    // Runs at once when already cancelled; then the call completes as cancelled.
    req->user_handler = g_cancellable_connect(cancellable, G_CALLBACK(on_user_cancelled), g_object_ref(req->cancel),
                                              g_object_unref);
  }
  g_debug("%s of “%s” for “%s” started", method, storage_id, app_id);
  Request *raw = req.release();
  g_client->pending.insert(raw);
  // Always through a source, so that the callback never runs inside this
  // call, even when called on the client thread.
  GSource *source = g_idle_source_new();
  g_source_set_callback(source, on_issue, raw, nullptr);
  g_source_attach(source, g_client->context);
  g_source_unref(source);
  return TRUE;
}

// Whether a renewal failed only because the bus or the service went away
// meanwhile: the client renews again when the service's name has an owner.
bool renewed_again_later(const GError *error) {
  return g_error_matches(error, STSVC_ERROR, STSVC_ERROR_STOPPED) ||
         g_error_matches(error, STSVC_ERROR, STSVC_ERROR_NO_BUS) || g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CLOSED) ||
         g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_SERVICE_UNKNOWN) ||
         g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_NAME_HAS_NO_OWNER) ||
         g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_DISCONNECTED);
}

// Completion of a renewed set-up.
void on_renewed(gboolean success, gpointer, gpointer data, GError *error) noexcept {
  auto *key = static_cast<SetupKey *>(data);
  if (!success) {
    if (renewed_again_later(error))
      g_info("The set-up of “%s” for “%s” is asked for again when the storage service is back: %s",
             key->first.c_str(), key->second.c_str(), error->message);
    else
      g_warning("The storage service did not take the set-up of “%s” for “%s” again: %s", key->first.c_str(),
                key->second.c_str(), error->message);
    g_error_free(error);
  }
  delete key;
}

// Asks the name's new owner for every remembered set-up; on the client thread.
void renew_setups(Client *client, const gchar *owner) {
  std::vector<std::pair<SetupKey, std::string>> wanted;
  {
    std::lock_guard<std::mutex> lock(g_state_mutex);
    wanted.assign(client->setups.begin(), client->setups.end());
  }
  if (wanted.empty()) return;
  g_debug("%s owns %s now: asking it for %zu set-ups again", owner, STSVC_BUS_NAME, wanted.size());
  for (const auto &[key, path] : wanted) {
    auto *data = new SetupKey(key);
    GError *error = nullptr;
    if (!start_call("Setup", key.first.c_str(), key.second.c_str(), path.c_str(), on_renewed, nullptr, data, &error,
                    true)) {
      g_debug("Set-up of “%s” for “%s” not asked again: %s", key.first.c_str(), key.second.c_str(),
              error->message);
      g_error_free(error);
      delete data;
    }
  }
}

// The name watch's callbacks, dispatched in the client's context. The
// first owner seen on the first connection got the set-ups from the calls
// themselves; any later one has not.
void on_service_appeared(GDBusConnection *, const gchar *, const gchar *owner, gpointer data) noexcept {
  auto *client = static_cast<Client *>(data);
  const bool renew = client->renew_on_appear;
  client->renew_on_appear = true;
  if (renew) renew_setups(client, owner);
}

void on_service_vanished(GDBusConnection *, const gchar *, gpointer data) noexcept {
  static_cast<Client *>(data)->renew_on_appear = true;
}

void on_watch_gone(gpointer data) noexcept { static_cast<Client *>(data)->live_watches--; }

// Watches the service's name on connection; with the client's context as
// the thread default.
void watch_service(Client *client, GDBusConnection *connection) {
  client->live_watches++;
  client->name_watch = g_bus_watch_name_on_connection(connection, STSVC_BUS_NAME, G_BUS_NAME_WATCHER_FLAGS_NONE,
                                                      on_service_appeared, on_service_vanished, client,
                                                      on_watch_gone);
}

const GDBusErrorEntry kErrorEntries[] = {
    {STSVC_ERROR_FAILED, STSVC_DBUS_ERROR_FAILED},
};

}  // namespace

extern "C" {

GQuark stsvc_error_quark(void) noexcept {
  static gsize quark = 0;
  g_dbus_error_register_error_domain("stsvc-error-quark", &quark, kErrorEntries, G_N_ELEMENTS(kErrorEntries));
  return static_cast<GQuark>(quark);
}

void stsvc_set_call_timeout_for_testing(gint timeout_msec) noexcept { g_call_timeout_msec.store(timeout_msec); }

gboolean stsvc_init(const gchar *app_name, GError **error) noexcept {
  if (on_client_thread()) {
    g_set_error_literal(error, STSVC_ERROR, STSVC_ERROR_INVALID_ARGUMENT,
                        "stsvc_init() called from a storage client callback");
    return FALSE;
  }
  std::lock_guard<std::mutex> lifecycle(g_lifecycle_mutex);
  {
    std::lock_guard<std::mutex> lock(g_state_mutex);
    if (g_client != nullptr) return TRUE;
  }
  (void)stsvc_error_quark();  // registers the D-Bus error names before any reply

  CharPtr address(g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SYSTEM, nullptr, error));
  if (!address) {
    g_prefix_error(error, "No system bus: ");
    return FALSE;
  }

  auto *client = new Client();
  client->app_name = app_name != nullptr ? app_name : "";
  client->context = g_main_context_new();
  // The connection emits "closed" in the context current at its
  // construction: make that the client's.
  g_main_context_push_thread_default(client->context);
  client->connection = connect_to_bus(address.get(), error);
  if (client->connection != nullptr) {
    client->closed_handler = g_signal_connect(client->connection, "closed", G_CALLBACK(on_closed), client);
    watch_service(client, client->connection);
  }
  g_main_context_pop_thread_default(client->context);
  if (client->connection == nullptr) {
    g_prefix_error(error, "Could not connect to the system bus at %s: ", address.get());
    close_and_free(client);
    return FALSE;
  }

  client->loop = g_main_loop_new(client->context, FALSE);
  client->thread = g_thread_try_new("stsvc", client_thread_main, client, error);
  if (client->thread == nullptr) {
    close_and_free(client);
    return FALSE;
  }
  g_client_thread.store(client->thread);
  {
    std::lock_guard<std::mutex> lock(g_state_mutex);
    g_client = client;
  }
  g_debug("Storage client of “%s” started on %s", client->app_name.c_str(), address.get());
  return TRUE;
}

gboolean stsvc_uninit(void) noexcept {
  if (on_client_thread()) {
    g_critical("stsvc_uninit() called from a storage client callback");
    return FALSE;
  }
  std::lock_guard<std::mutex> lifecycle(g_lifecycle_mutex);
  Client *client;
  std::vector<ObjectPtr<GCancellable>> to_cancel;
  {
    std::lock_guard<std::mutex> lock(g_state_mutex);
    client = g_client;
    if (client == nullptr) return TRUE;
    client->stopping = true;
    for (Request *req : client->pending) {
      req->stopped = true;
      to_cancel.emplace_back(G_CANCELLABLE(g_object_ref(req->cancel)));
    }
  }
  for (auto &cancellable : to_cancel) g_cancellable_cancel(cancellable.get());
  to_cancel.clear();

  // The thread ends once every pending call has completed.
  GSource *source = g_idle_source_new();
  g_source_set_callback(source, on_stopping, client, nullptr);
  g_source_attach(source, client->context);
  g_source_unref(source);
  g_thread_join(client->thread);
  client->thread = nullptr;
  g_client_thread.store(nullptr);
  {
    std::lock_guard<std::mutex> lock(g_state_mutex);
    g_client = nullptr;
  }
  g_debug("Storage client of “%s” stopped", client->app_name.c_str());
  close_and_free(client);
  return TRUE;
}

gboolean stsvc_setup_async(const gchar *storage_id, const gchar *app_id, const gchar *path, StsvcCallback cb,
                           GCancellable *cancellable, gpointer user_data, GError **error) noexcept {
  return start_call("Setup", storage_id, app_id, path, cb, cancellable, user_data, error);
}

gboolean stsvc_release_async(const gchar *storage_id, const gchar *app_id, const gchar *path, StsvcCallback cb,
                             GCancellable *cancellable, gpointer user_data, GError **error) noexcept {
  return start_call("Release", storage_id, app_id, path, cb, cancellable, user_data, error);
}

gboolean stsvc_release(const gchar *storage_id, const gchar *app_id, const gchar *path, GError **error) noexcept {
  if (!check_ids(storage_id, app_id, path, error)) return FALSE;
  ObjectPtr<GDBusConnection> connection;
  {
    std::lock_guard<std::mutex> lock(g_state_mutex);
    if (g_client != nullptr) g_client->setups.erase(SetupKey(storage_id, app_id));
    connection.reset(running_connection_locked(error));
  }
  if (!connection) return FALSE;
  GError *local = nullptr;
  VariantPtr reply(g_dbus_connection_call_sync(
      connection.get(), STSVC_BUS_NAME, STSVC_OBJECT_PATH, STSVC_INTERFACE, "Release",
      g_variant_new("(sss)", storage_id, app_id, path != nullptr ? path : "."), G_VARIANT_TYPE_UNIT,
      G_DBUS_CALL_FLAGS_NONE, g_call_timeout_msec.load(), nullptr, &local));
  if (local != nullptr) {
    g_dbus_error_strip_remote_error(local);
    g_debug("Release of “%s” for “%s”: %s", storage_id, app_id, local->message);
    g_propagate_error(error, local);
    return FALSE;
  }
  g_debug("Release of “%s” for “%s”: done", storage_id, app_id);
  return TRUE;
}

gboolean stsvc_notify_read_write_error(const gchar *storage_id) noexcept {
  if (storage_id == nullptr || !g_utf8_validate(storage_id, -1, nullptr)) return FALSE;
  ObjectPtr<GDBusConnection> connection;
  GError *local = nullptr;
  {
    std::lock_guard<std::mutex> lock(g_state_mutex);
    connection.reset(running_connection_locked(&local));
  }
  ErrorPtr failure(local);
  if (!connection) {
    g_debug("Read/write error on “%s” not reported: %s", storage_id, failure->message);
    return FALSE;
  }
  // Without a callback GDBus sends the call with NO_REPLY_EXPECTED.
  g_dbus_connection_call(connection.get(), STSVC_BUS_NAME, STSVC_OBJECT_PATH, STSVC_INTERFACE,
                         "NotifyReadWriteError", g_variant_new("(s)", storage_id), nullptr, G_DBUS_CALL_FLAGS_NONE,
                         -1, nullptr, nullptr, nullptr);
  return TRUE;
}

}  // extern "C"
