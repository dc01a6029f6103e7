/* The process-wide part of the event service client: one thread with its
 * own GMainContext, one private connection to the system bus, and the
 * subscriptions of every consumer of the process.
 *
 * Sending emits the signal right away from the caller's thread (GDBus only
 * queues it for its worker), so slow callbacks never hold producers up.
 * Receiving goes through one GDBus signal subscription made on the service
 * thread: GDBus's worker reads the socket and queues each signal to the
 * service context, where it is matched against the subscriptions and handed
 * to their callbacks. The worker therefore keeps reading however slow the
 * callbacks are, and the bus never has to drop broadcasts for us.
 *
 * The match rule that makes the bus route the event signals to us is sent
 * from the caller's thread under mutex_, like the signals themselves, so an
 * event sent after evsvc_consumer_new() returned is ordered after the rule
 * on the connection and comes back to this process's consumers.
 *
 * Locks: service_mutex and Service::mutex_ are never held together, and
 * callbacks and log messages run with neither held.
 */
#include <functional>

#include "evsvc_internal.h"

namespace evsvc {

struct Subscription {
  guint id;
  const void *owner;  // the consumer
  std::vector<Term> terms;
  EvsvcCallback cb;
  gpointer user_data;
  EvsvcGapCallback gap_cb = nullptr;  // set instead of cb for a gap subscription
  bool alive = true;  // guarded by Service::mutex_
};

namespace {

constexpr const char kMatchRule[] =
    "type='signal',path='" EVSVC_OBJECT_PATH "',interface='" EVSVC_INTERFACE "',member='" EVSVC_SIGNAL_EVENT "'";
constexpr const char kEventType[] = "(stta(sss)s)";
// How long shutting down waits for queued signals to reach the socket.
constexpr guint kFlushTimeoutMs = 5000;

std::mutex service_mutex;         // guards service and service_refs
Service *service = nullptr;       // the running service, if any
unsigned service_refs = 0;        // producers and consumers holding it
std::atomic<guint64> next_instance{1};

thread_local Service *current_service = nullptr;  // set on a service's own thread

}  // namespace

bool matches(const std::vector<Term> &terms, const std::vector<Entry> &entries) {
  for (const Term &t : terms) {
    bool found = false;
    for (const Entry &e : entries) {
      if (e.key == t.key && (!t.has_value || e.value == t.value) &&
          (t.name_space.empty() || e.name_space == t.name_space)) {
        found = true;
        break;
      }
    }
    if (!found) return false;
  }
  return true;
}

std::string copy_text(const gchar *text) {
  if (text == nullptr) return std::string();
  if (g_utf8_validate(text, -1, nullptr)) return std::string(text);
  g_autofree gchar *valid = g_utf8_make_valid(text, -1);
  return std::string(valid);
}

Service *Service::acquire() {
  std::lock_guard<std::mutex> lock(service_mutex);
  if (service == nullptr) {
    service = new Service();
    service->thread_ = g_thread_new("evsvc", thread_main, service);
  }
  service_refs++;
  return service;
}

void Service::release() {
  {
    std::lock_guard<std::mutex> lock(service_mutex);
    EVSVC_RETURN_IF_FAIL(service == this && service_refs > 0);
    if (--service_refs > 0) return;
    service = nullptr;
  }
  stop();
}

guint64 Service::new_instance() { return next_instance.fetch_add(1); }

Service::Service() : context_(g_main_context_new()) {}

Service::~Service() {
  for (GVariant *v : pending_) g_variant_unref(v);
  g_main_context_unref(context_);
}

bool Service::on_service_thread() const { return current_service == this; }

// The thread deletes the service once it has shut down; stop() joins it,
// or lets it finish on its own when called from one of its callbacks.
void Service::stop() {
  GThread *thread = thread_;
  const bool own_thread = on_service_thread();
  GMainContext *context = g_main_context_ref(context_);
  stopping_.store(true);
  g_main_context_wakeup(context);
  g_main_context_unref(context);
  if (own_thread)
    g_thread_unref(thread);
  else
    g_thread_join(thread);
}

gpointer Service::thread_main(gpointer data) noexcept {
  static_cast<Service *>(data)->run();
  return nullptr;
}

void Service::run() noexcept {
  current_service = this;
  g_main_context_push_thread_default(context_);
  start_connect();
  while (!stopping_.load()) g_main_context_iteration(context_, TRUE);
  teardown();
  g_main_context_pop_thread_default(context_);
  current_service = nullptr;
  delete this;
}

void Service::start_connect() {
  g_autoptr(GError) error = nullptr;
  g_autofree gchar *address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SYSTEM, nullptr, &error);
  if (address == nullptr) {
    std::vector<GVariant *> dropped;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      state_ = State::kFailed;
      dropped.swap(pending_);
    }
    g_warning("Could not find the event bus: %s", error->message);
    if (!dropped.empty()) g_warning("Dropped %zu events sent before the connection failed", dropped.size());
    for (GVariant *v : dropped) g_variant_unref(v);
    return;
  }
  g_dbus_connection_new_for_address(
      address,
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION |
                                        G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT),
      nullptr, nullptr, on_connected, this);
}

void Service::on_connected(GObject *, GAsyncResult *result, gpointer data) noexcept {
  auto *self = static_cast<Service *>(data);
  g_autoptr(GError) error = nullptr;
  GDBusConnection *connection = g_dbus_connection_new_for_address_finish(result, &error);
  if (connection == nullptr) {
    std::vector<GVariant *> dropped;
    {
      std::lock_guard<std::mutex> lock(self->mutex_);
      self->state_ = State::kFailed;
      dropped.swap(self->pending_);
    }
    g_warning("Could not connect to the event bus: %s", error->message);
    if (!dropped.empty()) g_warning("Dropped %zu events sent before the connection failed", dropped.size());
    for (GVariant *v : dropped) g_variant_unref(v);
    return;
  }

  g_dbus_connection_set_exit_on_close(connection, FALSE);
  // Routing by the match rule only; the callback runs in this thread's context.
  self->signal_id_ = g_dbus_connection_signal_subscribe(connection, nullptr, EVSVC_INTERFACE, EVSVC_SIGNAL_EVENT,
                                                        EVSVC_OBJECT_PATH, nullptr,
                                                        G_DBUS_SIGNAL_FLAGS_NO_MATCH_RULE, on_event_signal, self,
                                                        nullptr);
  self->closed_handler_ = g_signal_connect(connection, "closed", G_CALLBACK(on_closed), self);

  std::vector<std::string> failures;
  {
    std::lock_guard<std::mutex> lock(self->mutex_);
    self->connection_ = connection;
    if (self->consumers_ > 0) {
      std::string failure = self->send_match_locked("AddMatch");
      if (!failure.empty()) failures.push_back(std::move(failure));
    }
    for (GVariant *params : self->pending_) {
      g_autoptr(GError) emit_error = nullptr;
      if (!g_dbus_connection_emit_signal(connection, nullptr, EVSVC_OBJECT_PATH, EVSVC_INTERFACE,
                                         EVSVC_SIGNAL_EVENT, params, &emit_error))
        failures.push_back(std::string("Could not send an event: ") + emit_error->message);
      g_variant_unref(params);
    }
    self->pending_.clear();
    self->state_ = State::kConnected;
  }
  for (const std::string &f : failures) g_warning("%s", f.c_str());
}

void Service::on_closed(GDBusConnection *, gboolean, GError *error, gpointer data) noexcept {
  auto *self = static_cast<Service *>(data);
  {
    std::lock_guard<std::mutex> lock(self->mutex_);
    self->state_ = State::kFailed;
  }
  g_warning("Lost the connection to the event bus: %s", error ? error->message : "closed");
}

// Iterates the service context until done() holds.
void Service::iterate_until(const std::function<bool()> &done) {
  while (!done()) g_main_context_iteration(context_, TRUE);
}

void Service::teardown() {
  // A connection under way may still carry events sent before the end.
  iterate_until([this] {
    std::lock_guard<std::mutex> lock(mutex_);
    return state_ != State::kConnecting;
  });

  GDBusConnection *connection;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    connection = connection_;
    connection_ = nullptr;
    state_ = State::kFailed;
  }
  if (connection != nullptr) {
    g_dbus_connection_signal_unsubscribe(connection, signal_id_);
    g_signal_handler_disconnect(connection, closed_handler_);

    // Sent events must reach the socket before the connection goes.
    struct Wait {
      bool done = false;
      GCancellable *cancellable = g_cancellable_new();
    } flush;
    GSource *timeout = g_timeout_source_new(kFlushTimeoutMs);
    g_source_set_callback(timeout, [](gpointer c) noexcept -> gboolean {
      g_cancellable_cancel(static_cast<GCancellable *>(c));
      return G_SOURCE_REMOVE;
    }, flush.cancellable, nullptr);
    g_source_attach(timeout, context_);
    g_dbus_connection_flush(connection, flush.cancellable, [](GObject *source, GAsyncResult *result,
                                                               gpointer data) noexcept {
      g_autoptr(GError) error = nullptr;
      if (!g_dbus_connection_flush_finish(G_DBUS_CONNECTION(source), result, &error) &&
          !g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CLOSED))
        g_warning("Could not send the last events: %s", error->message);
      static_cast<Wait *>(data)->done = true;
    }, &flush);
    iterate_until([&flush] { return flush.done; });
    g_source_destroy(timeout);
    g_source_unref(timeout);
    g_object_unref(flush.cancellable);

    bool closed = false;
    g_dbus_connection_close(connection, nullptr, [](GObject *source, GAsyncResult *result, gpointer data) noexcept {
      g_dbus_connection_close_finish(G_DBUS_CONNECTION(source), result, nullptr);
      *static_cast<bool *>(data) = true;
    }, &closed);
    iterate_until([&closed] { return closed; });
    g_object_unref(connection);
  }
  // Sources GDBus queued for us free what they hold when dispatched.
  while (g_main_context_iteration(context_, FALSE)) {
  }
}

// Asks the bus, without waiting for the reply, to route the event signals
// to us or to stop doing so. Sent under mutex_ to keep it in order with the
// signals this process sends. Returns what went wrong, empty on success.
std::string Service::send_match_locked(const char *method) {
  g_autoptr(GDBusMessage) message = g_dbus_message_new_method_call(
      "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", method);
  g_dbus_message_set_body(message, g_variant_new("(s)", kMatchRule));
  g_dbus_message_set_flags(message, G_DBUS_MESSAGE_FLAGS_NO_REPLY_EXPECTED);
  g_autoptr(GError) error = nullptr;
  if (g_dbus_connection_send_message(connection_, message, G_DBUS_SEND_MESSAGE_FLAGS_NONE, nullptr, &error))
    return std::string();
  g_autofree gchar *text = g_strdup_printf("Could not call %s on the event bus: %s", method, error->message);
  return std::string(text);
}

bool Service::connected() {
  std::lock_guard<std::mutex> lock(mutex_);
  return state_ == State::kConnected;
}

void Service::send(SendState &state, GVariant *entries, const std::string &data) {
  g_autoptr(GError) error = nullptr;
  bool warn_drop = false;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    GVariant *params = g_variant_ref_sink(g_variant_new("(stt@a(sss)s)", state.name.c_str(), state.instance,
                                                        ++state.last_sequence, entries, data.c_str()));
    switch (state_) {
      case State::kConnected:
        g_dbus_connection_emit_signal(connection_, nullptr, EVSVC_OBJECT_PATH, EVSVC_INTERFACE, EVSVC_SIGNAL_EVENT,
                                      params, &error);
        g_variant_unref(params);
        break;
      case State::kConnecting:
        pending_.push_back(params);
        break;
      case State::kFailed:
        g_variant_unref(params);
        warn_drop = !state.warned_drop;
        state.warned_drop = true;
        break;
    }
  }
  if (error != nullptr)
    g_warning("Could not send an event of producer '%s': %s", state.name.c_str(), error->message);
  else if (warn_drop)
    g_warning("Dropping the events of producer '%s': no connection to the event bus", state.name.c_str());
}

void Service::add_consumer() {
  std::string failure;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (consumers_++ == 0) {
      match_generation_++;
      if (state_ == State::kConnected) failure = send_match_locked("AddMatch");
    }
  }
  if (!failure.empty()) g_warning("%s", failure.c_str());
}

void Service::remove_consumer() {
  std::string failure;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    EVSVC_RETURN_IF_FAIL(consumers_ > 0);
    if (--consumers_ == 0 && state_ == State::kConnected) failure = send_match_locked("RemoveMatch");
  }
  if (!failure.empty()) g_warning("%s", failure.c_str());
}

guint Service::subscribe(const void *owner, std::vector<Term> terms, EvsvcCallback cb, gpointer user_data,
                         EvsvcGapCallback gap_cb) {
  std::lock_guard<std::mutex> lock(mutex_);
  guint id = next_subscription_++;
  if (id == 0) id = next_subscription_++;
  auto sub = std::make_shared<Subscription>();
  sub->id = id;
  sub->owner = owner;
  sub->terms = std::move(terms);
  sub->cb = cb;
  sub->user_data = user_data;
  sub->gap_cb = gap_cb;
  subscriptions_.emplace(id, std::move(sub));
  return id;
}

// Waits, with mutex_ held by lock, until no callback of the subscription id
// (or, with id 0, of any subscription of owner) runs.
void Service::wait_idle_locked(std::unique_lock<std::mutex> &lock, const void *owner, guint id) {
  auto busy = [&] {
    return running_ != nullptr && running_->owner == owner && (id == 0 || running_->id == id);
  };
  if (on_service_thread() || !busy()) return;
  const guint running = running_->id;
  lock.unlock();
  g_debug("Waiting for a callback of subscription %u to return", running);
  lock.lock();
  idle_cond_.wait(lock, [&] { return !busy(); });
}

void Service::unsubscribe(const void *owner, guint id) {
  std::unique_lock<std::mutex> lock(mutex_);
  auto it = subscriptions_.find(id);
  if (it == subscriptions_.end() || it->second->owner != owner) {
    lock.unlock();
    g_debug("No subscription %u to end", id);
    return;
  }
  it->second->alive = false;
  subscriptions_.erase(it);
  wait_idle_locked(lock, owner, id);
}

void Service::unsubscribe_all(const void *owner) {
  std::unique_lock<std::mutex> lock(mutex_);
  for (auto it = subscriptions_.begin(); it != subscriptions_.end();) {
    if (it->second->owner == owner) {
      it->second->alive = false;
      it = subscriptions_.erase(it);
    } else {
      ++it;
    }
  }
  wait_idle_locked(lock, owner, 0);
}

void Service::on_event_signal(GDBusConnection *, const gchar *sender, const gchar *, const gchar *, const gchar *,
                              GVariant *parameters, gpointer data) noexcept {
  static_cast<Service *>(data)->handle_event(sender, parameters);
}

void Service::handle_event(const gchar *sender, GVariant *parameters) {
  if (!g_variant_is_of_type(parameters, G_VARIANT_TYPE(kEventType))) {
    g_debug("Ignoring an event signal of type %s from %s", g_variant_get_type_string(parameters),
            sender ? sender : "?");
    return;
  }
  const gchar *producer = nullptr;
  guint64 instance = 0, sequence = 0;
  g_autoptr(GVariant) entries_variant = nullptr;
  const gchar *data = nullptr;
  g_variant_get(parameters, "(&stt@a(sss)&s)", &producer, &instance, &sequence, &entries_variant, &data);

  std::vector<std::shared_ptr<Subscription>> subs;
  guint generation;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    generation = match_generation_;
    subs.reserve(subscriptions_.size());
    for (auto &entry : subscriptions_) subs.push_back(entry.second);
  }

  // Events that came while the signals were not asked for were not missed.
  if (generation != seen_generation_) {
    last_seen_.clear();
    seen_generation_ = generation;
  }
  auto key = std::make_pair(std::string(sender ? sender : ""), instance);
  auto seen = last_seen_.find(key);
  guint64 missed = 0;
  if (seen == last_seen_.end()) {
    last_seen_.emplace(std::move(key), sequence);
  } else {
    if (sequence > seen->second + 1) {
      missed = sequence - seen->second - 1;
      g_warning("Missed %" G_GUINT64_FORMAT " events from producer '%s'", missed, producer);
    }
    else if (sequence <= seen->second)
      g_debug("Producer '%s' restarted its sequence at %" G_GUINT64_FORMAT, producer, sequence);
    seen->second = sequence;
  }

  // Gap subscribers hear of the missed events before the event after them.
  for (const auto &sub : subs) {
    if (missed == 0 || !sub->gap_cb) continue;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (!sub->alive) continue;
      running_ = sub.get();
    }
    sub->gap_cb(producer, missed, sub->user_data);
    {
      std::lock_guard<std::mutex> lock(mutex_);
      running_ = nullptr;
    }
    idle_cond_.notify_all();
  }

  if (subs.empty()) return;
  std::vector<Entry> entries;
  entries.reserve(g_variant_n_children(entries_variant));
  GVariantIter iter;
  g_variant_iter_init(&iter, entries_variant);
  const gchar *k, *ns, *v;
  while (g_variant_iter_next(&iter, "(&s&s&s)", &k, &ns, &v)) entries.push_back(Entry{k, ns, v});

  for (const auto &sub : subs) {
    if (sub->gap_cb || !matches(sub->terms, entries)) continue;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (!sub->alive) continue;
      running_ = sub.get();
    }
    auto *event = new _EvsvcEvent();
    event->entries = entries;
    event->data = data;
    sub->cb(event, sub->user_data);
    {
      std::lock_guard<std::mutex> lock(mutex_);
      running_ = nullptr;
    }
    idle_cond_.notify_all();
  }
}

}  // namespace evsvc
