/* The process-wide part of the event service client: one thread with its
 * own GMainContext, one private connection to the system bus, and the
 * subscriptions of every consumer of the process.
 *
 * Sending builds the signal body once and emits it right away from the
 * caller's thread (GDBus only queues it for its worker), so slow callbacks
 * never hold producers up. A producer sends under its own lock, with its own
 * copy of the connection, renewed when the service's generation_ says the
 * connection changed; the service's mutex is taken only then and before the
 * first connection is up. What waits in GDBus's write queue is counted in
 * the connection's Budget: the producer adds an event's charge before
 * emitting it, and a filter on the connection, which GDBus's worker runs as
 * it takes each message off the queue to write it, takes the charge off
 * again. An event that would take the count over the cap waits for room
 * while the bus makes progress: at most kSendWaitUs, woken by the filter as
 * messages leave. A wait that ends without room marks the connection
 * stalled at its count of written messages; until another message is
 * written, events that do not fit are dropped at once, so a bus that makes
 * no progress costs each sender one wait, not one per event.
 *
 * Receiving goes through a filter on the connection: GDBus's worker reads
 * the socket and the filter queues each event signal into the connection's
 * inbox, handed to the service context in batches, where each signal is
 * matched against the subscriptions and handed to their callbacks. The worker therefore keeps reading however slow the
 * callbacks are, and the bus never has to drop signals for us. Each
 * subscription asks the bus for the signals its expression can match (see
 * evsvc.h): equal rules are shared, and a rule is sent when its first
 * subscription comes and withdrawn when its last one goes.
 *
 * The match rules are sent from the caller's thread under mutex_ before
 * evsvc_consumer_subscribe() returns, so an event sent after that is ordered
 * after the rule on the connection and reaches the subscription.
 *
 * When the bus goes away ("closed"), or cannot be reached at start, the
 * service drops the connection and tries again on a timer (100 ms,
 * doubling up to 2 s) until it connects; the event signals are then asked
 * for again on the new connection and every subscription receives events
 * again. Meanwhile events are dropped, with one warning per producer and
 * outage. Exit-on-close is off: the process outlives its bus.
 *
 * Locks: service_mutex and Service::mutex_ are never held together; a
 * producer's SendState::mutex comes before Service::mutex_; an Inbox's
 * mutex is taken alone (GDBus's worker attaches a source to the service
 * context under it). Callbacks and
 * log messages run with none of them held.
 */
#include <algorithm>
#include <chrono>
#include <functional>

#include "evsvc_internal.h"

namespace evsvc {

// The count of what waits in one connection's write queue, and the wait of
// the senders for room in it.
struct Budget {
  std::atomic<gint64> bytes{0};
  std::atomic<guint64> written{0};  // event signals taken off the queue, in all
  // The written count at which a wait for room ended without room; a sender
  // that finds it unchanged does not wait. G_MAXUINT64: not stalled.
  std::atomic<guint64> stalled_at{G_MAXUINT64};
  std::atomic<int> waiters{0};  // senders waiting for room; the filter wakes them only then
  std::mutex mutex;             // pairs with room; guards nothing else
  std::condition_variable room;
};

// One connection to the bus. Producers keep a reference to the one they
// send on; the service drops its own when the connection closes.
struct Link {
  explicit Link(GDBusConnection *c) : connection(c) {}
  ~Link() { g_object_unref(connection); }
  Link(const Link &) = delete;
  Link &operator=(const Link &) = delete;

  GDBusConnection *const connection;
  const std::shared_ptr<Budget> budget = std::make_shared<Budget>();
};

struct Subscription {
  guint id;
  const void *owner;  // the consumer
  std::vector<Term> terms;
  std::vector<std::string> rules;  // the match rules it needs
  EvsvcCallback cb;
  gpointer user_data;
  EvsvcGapCallback gap_cb = nullptr;  // set instead of cb for a gap subscription
  bool alive = true;  // guarded by Service::mutex_
};

namespace {

constexpr const char kRuleStart[] =
    "type='signal',path='" EVSVC_OBJECT_PATH "',interface='" EVSVC_INTERFACE "',member='";
// The bus refuses longer rules; a routed value that would not fit is left out.
constexpr size_t kLongestRule = 1000;
constexpr const char kEventType[] = "(ssssstta(sss)s)";
constexpr char kSeparator = '\x1f';
// Streams whose sequence numbers a producer or a consumer keeps at most; past
// that they are forgotten, and a forgotten stream starts again at 1, which a
// consumer takes as a restart, not as missed events.
constexpr size_t kMostStreams = 1024;
// How long shutting down waits for queued signals to reach the socket.
constexpr guint kFlushTimeoutMs = 5000;
// Waits between attempts to reach the bus.
constexpr guint kFirstRetryDelayMs = 100;
constexpr guint kLongestRetryDelayMs = 2000;

std::mutex service_mutex;         // guards service and service_refs
Service *service = nullptr;       // the running service, if any
unsigned service_refs = 0;        // producers and consumers holding it
std::atomic<guint64> next_instance{1};
std::atomic<gint64> high_water{0};
std::atomic<guint64> signals_received{0};
constexpr gint64 kWarningIntervalUs = 5 * G_USEC_PER_SEC;
std::atomic<gint64> warning_interval{kWarningIntervalUs};
std::atomic<gint64> queue_cap{kSendQueueCap};
// Longest wait of one send for room in the queue.
constexpr gint64 kSendWaitUs = 250 * 1000;
std::atomic<gint64> send_wait{kSendWaitUs};

// The values of the routed keys of an event (nullptr: missing), and whether
// one of them has two values, which no match rule can route.
struct Route {
  const std::string *values[kRoutedKeys] = {};
  bool broadcast = false;

  explicit Route(const std::vector<Entry> &entries) {
    for (const Entry &e : entries) {
      for (int i = 0; i < kRoutedKeys; i++) {
        if (e.key != kRoutedKeyNames[i]) continue;
        if (values[i] == nullptr)
          values[i] = &e.value;
        else if (*values[i] != e.value)
          broadcast = true;
        break;
      }
    }
  }
  const char *value(int i) const { return broadcast || values[i] == nullptr ? "" : values[i]->c_str(); }
  const char *member() const { return broadcast ? EVSVC_SIGNAL_EVENT_BROADCAST : EVSVC_SIGNAL_EVENT; }
  // The producer's stream this event counts in.
  std::string stream() const {
    std::string key = member();
    for (int i = 0; i < kRoutedKeys; i++) {
      key += kSeparator;
      key += value(i);
    }
    return key;
  }
};

// The signal body of an event: one GVariant tree, serialised once by GDBus.
GVariant *event_body(const SendState &state, const Route &route, guint64 sequence, const std::vector<Entry> &entries,
                     const std::string &data) {
  std::vector<GVariant *> children(entries.size());
  for (size_t i = 0; i < entries.size(); i++) {
    GVariant *triple[3] = {g_variant_new_string(entries[i].key.c_str()),
                           g_variant_new_string(entries[i].name_space.c_str()),
                           g_variant_new_string(entries[i].value.c_str())};
    children[i] = g_variant_new_tuple(triple, 3);
  }
  GVariant *body[] = {
      g_variant_new_string(route.value(0)),
      g_variant_new_string(route.value(1)),
      g_variant_new_string(route.value(2)),
      g_variant_new_string(route.value(3)),
      g_variant_new_string(state.name.c_str()),
      g_variant_new_uint64(state.instance),
      g_variant_new_uint64(sequence),
      g_variant_new_array(G_VARIANT_TYPE("(sss)"), children.data(), children.size()),
      g_variant_new_string(data.c_str()),
  };
  return g_variant_ref_sink(g_variant_new_tuple(body, G_N_ELEMENTS(body)));
}

gint64 queue_charge(GVariant *body) { return static_cast<gint64>(g_variant_get_size(body)) + kQueuedEventOverhead; }

void note_high_water(gint64 bytes) {
  gint64 seen = high_water.load(std::memory_order_relaxed);
  while (bytes > seen && !high_water.compare_exchange_weak(seen, bytes, std::memory_order_relaxed)) {
  }
}

// A text as a quoted match rule value; an apostrophe is written '\''.
std::string quote_rule_value(const std::string &value) {
  std::string quoted = "'";
  for (char c : value) {
    if (c == '\'')
      quoted += "'\\''";
    else
      quoted += c;
  }
  quoted += '\'';
  return quoted;
}

// The match rules a subscription needs: the Event signals whose routed
// arguments carry the values it requires, and every EventBroadcast signal.
std::vector<std::string> rules_for(const std::vector<Term> &terms) {
  std::string rule = std::string(kRuleStart) + EVSVC_SIGNAL_EVENT "'";
  for (int i = 0; i < kRoutedKeys; i++) {
    for (const Term &t : terms) {
      if (t.key != kRoutedKeyNames[i] || !t.has_value || t.value.empty()) continue;
      const std::string part = ",arg" + std::to_string(i) + "=" + quote_rule_value(t.value);
      if (rule.size() + part.size() <= kLongestRule) rule += part;
      break;
    }
  }
  return {rule, std::string(kRuleStart) + EVSVC_SIGNAL_EVENT_BROADCAST "'"};
}

// Runs in GDBus's worker for every message; an event signal going out has
// left the write queue, so its charge is taken off the connection's count.
GDBusMessage *on_message(GDBusConnection *, GDBusMessage *message, gboolean incoming, gpointer data) noexcept {
  if (incoming || g_dbus_message_get_message_type(message) != G_DBUS_MESSAGE_TYPE_SIGNAL ||
      g_strcmp0(g_dbus_message_get_interface(message), EVSVC_INTERFACE) != 0)
    return message;
  GVariant *body = g_dbus_message_get_body(message);
  if (body == nullptr) return message;
  Budget &budget = **static_cast<std::shared_ptr<Budget> *>(data);
  budget.bytes.fetch_sub(queue_charge(body));
  budget.written.fetch_add(1);
  // Seen after the count fell, or the waiter sees the fallen count itself.
  if (budget.waiters.load() > 0) {
    std::lock_guard<std::mutex> lock(budget.mutex);
    budget.room.notify_all();
  }
  return message;
}

void free_budget_ref(gpointer data) noexcept { delete static_cast<std::shared_ptr<Budget> *>(data); }

thread_local Service *current_service = nullptr;  // set on a service's own thread

}  // namespace

bool RepeatedWarning::due(gint64 now) const { return !warned || now - last_us >= warning_interval_us(); }

gint64 warning_interval_us() { return warning_interval.load(); }

gint64 send_queue_cap() { return queue_cap.load(); }

void set_send_queue_cap_for_testing(gint64 bytes) { queue_cap.store(bytes <= 0 ? kSendQueueCap : bytes); }

void set_send_wait_for_testing(gint64 usec) { send_wait.store(usec < 0 ? kSendWaitUs : usec); }

void set_warning_interval_for_testing(gint64 usec) { warning_interval.store(usec < 0 ? kWarningIntervalUs : usec); }

std::string full_count_warning(const SendState &state) {
  return "Dropped " + std::to_string(state.full_warning.pending) + " events of producer '" + state.name +
         "' while the send queue was full";
}

void flush_full_warning_locked(SendState &state, std::vector<std::string> &warnings) {
  if (state.full_warning.pending == 0) return;
  warnings.push_back(full_count_warning(state));
  state.full_warning.given(g_get_monotonic_time());
}

void Service::forget_streams() {
  for (auto &[key, seen] : last_seen_)
    if (seen.missed.pending > 0)
      g_warning("Missed %" G_GUINT64_FORMAT " events from producer '%s'", seen.missed.pending, seen.producer.c_str());
  last_seen_.clear();
}

gint64 send_queue_high_water() { return high_water.load(); }
void reset_send_queue_high_water() { high_water.store(0); }
guint64 event_signals_received() { return signals_received.load(); }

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
  for (const auto &p : pending_) g_variant_unref(p.first);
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
  forget_streams();
  g_main_context_pop_thread_default(context_);
  current_service = nullptr;
  delete this;
}

void Service::start_connect() {
  g_autoptr(GError) error = nullptr;
  g_autofree gchar *address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SYSTEM, nullptr, &error);
  if (address == nullptr) {
    connect_failed(std::string("Could not find the event bus: ") + error->message);
    return;
  }
  connect_in_flight_ = true;
  connect_cancellable_ = g_cancellable_new();
  g_dbus_connection_new_for_address(
      address,
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION |
                                        G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT),
      nullptr, connect_cancellable_, on_connected, this);
}

// No connection: events sent before the first one are dropped, the first
// failure of an outage is warned of, and another attempt is scheduled.
void Service::connect_failed(const std::string &why) {
  std::vector<std::pair<GVariant *, const char *>> dropped;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    state_ = State::kFailed;
    dropped.swap(pending_);
    pending_bytes_ = 0;
    generation_++;
  }
  if (!warned_connect_)
    g_warning("%s", why.c_str());
  else
    g_debug("%s", why.c_str());
  warned_connect_ = true;
  if (!dropped.empty()) g_warning("Dropped %zu events sent before the connection failed", dropped.size());
  for (const auto &d : dropped) g_variant_unref(d.first);
  schedule_reconnect();
}

void Service::schedule_reconnect() {
  if (stopping_.load() || retry_source_ != nullptr) return;
  retry_delay_ms_ = retry_delay_ms_ == 0 ? kFirstRetryDelayMs : std::min(retry_delay_ms_ * 2, kLongestRetryDelayMs);
  retry_source_ = g_timeout_source_new(retry_delay_ms_);
  g_source_set_callback(retry_source_, on_retry, this, nullptr);
  g_source_attach(retry_source_, context_);
}

gboolean Service::on_retry(gpointer data) noexcept {
  auto *self = static_cast<Service *>(data);
  g_source_unref(self->retry_source_);
  self->retry_source_ = nullptr;
  if (!self->stopping_.load()) self->start_connect();
  return G_SOURCE_REMOVE;
}

void Service::on_connected(GObject *, GAsyncResult *result, gpointer data) noexcept {
  auto *self = static_cast<Service *>(data);
  g_autoptr(GError) error = nullptr;
  GDBusConnection *connection = g_dbus_connection_new_for_address_finish(result, &error);
  self->connect_in_flight_ = false;
  g_clear_object(&self->connect_cancellable_);
  if (connection == nullptr) {
    if (g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED)) {
      std::lock_guard<std::mutex> lock(self->mutex_);
      self->state_ = State::kFailed;
      self->generation_++;
      return;
    }
    self->connect_failed(std::string("Could not connect to the event bus: ") + error->message);
    return;
  }

  g_dbus_connection_set_exit_on_close(connection, FALSE);
  auto link = std::make_shared<Link>(connection);
  // Routing by the match rules only; the signals are handled in this
  // thread's context.
  self->open_inbox(connection);
  self->closed_handler_ = g_signal_connect(connection, "closed", G_CALLBACK(on_closed), self);
  self->filter_id_ = g_dbus_connection_add_filter(connection, on_message, new std::shared_ptr<Budget>(link->budget),
                                                  free_budget_ref);
  // Every sender has a new unique name on a new connection.
  self->forget_streams();
  const bool again = self->warned_connect_ || self->outage_ > 1;
  self->warned_connect_ = false;
  self->retry_delay_ms_ = 0;

  std::vector<std::string> failures;
  {
    std::lock_guard<std::mutex> lock(self->mutex_);
    self->link_ = link;
    for (const auto &rule : self->rules_) {
      std::string failure = self->send_match_locked("AddMatch", rule.first);
      if (!failure.empty()) failures.push_back(std::move(failure));
    }
    for (const auto &[params, member] : self->pending_) {
      g_autoptr(GError) emit_error = nullptr;
      const gint64 charge = queue_charge(params);
      link->budget->bytes.fetch_add(charge);
      if (!g_dbus_connection_emit_signal(connection, nullptr, EVSVC_OBJECT_PATH, EVSVC_INTERFACE, member, params,
                                         &emit_error)) {
        link->budget->bytes.fetch_sub(charge);
        failures.push_back(std::string("Could not send an event: ") + emit_error->message);
      }
      g_variant_unref(params);
    }
    self->pending_.clear();
    self->pending_bytes_ = 0;
    self->state_ = State::kConnected;
    self->generation_++;
  }
  for (const std::string &f : failures) g_warning("%s", f.c_str());
  if (again) g_info("Connected to the event bus again");
}

void Service::on_closed(GDBusConnection *, gboolean, GError *error, gpointer data) noexcept {
  static_cast<Service *>(data)->handle_closed(error);
}

// The bus went away: the connection and its subscription go, and a new
// connection is tried for.
void Service::handle_closed(GError *error) {
  std::shared_ptr<Link> link;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    link.swap(link_);
    state_ = State::kFailed;
    outage_++;
    generation_++;
  }
  g_warning("Lost the connection to the event bus: %s", error ? error->message : "closed");
  if (link != nullptr) {
    close_inbox(link->connection);
    g_signal_handler_disconnect(link->connection, closed_handler_);
    closed_handler_ = 0;
    g_dbus_connection_remove_filter(link->connection, filter_id_);
    filter_id_ = 0;
  }
  schedule_reconnect();
}

// Iterates the service context until done() holds.
void Service::iterate_until(const std::function<bool()> &done) {
  while (!done()) g_main_context_iteration(context_, TRUE);
}

void Service::teardown() {
  if (retry_source_ != nullptr) {
    g_source_destroy(retry_source_);
    g_source_unref(retry_source_);
    retry_source_ = nullptr;
  }
  // The first connection under way may still carry events sent before the
  // end; a later attempt carries none and is cancelled.
  bool first;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    first = state_ == State::kConnecting;
  }
  if (!first && connect_cancellable_ != nullptr) g_cancellable_cancel(connect_cancellable_);
  iterate_until([this] { return !connect_in_flight_; });

  std::shared_ptr<Link> link;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    link.swap(link_);
    state_ = State::kFailed;
    generation_++;
  }
  if (link != nullptr) {
    GDBusConnection *connection = link->connection;
    close_inbox(connection);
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
    g_dbus_connection_remove_filter(connection, filter_id_);
    filter_id_ = 0;
    link.reset();
  }
  // Sources GDBus queued for us free what they hold when dispatched.
  while (g_main_context_iteration(context_, FALSE)) {
  }
}

// Asks the bus, without waiting for the reply, to route the signals of rule
// to us or to stop doing so. Sent under mutex_, so that a subscription's
// rule is on the connection before evsvc_consumer_subscribe() returns.
// Returns what went wrong, empty on success.
std::string Service::send_match_locked(const char *method, const std::string &rule) {
  g_autoptr(GDBusMessage) message = g_dbus_message_new_method_call(
      "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", method);
  g_dbus_message_set_body(message, g_variant_new("(s)", rule.c_str()));
  g_dbus_message_set_flags(message, G_DBUS_MESSAGE_FLAGS_NO_REPLY_EXPECTED);
  g_autoptr(GError) error = nullptr;
  if (g_dbus_connection_send_message(link_->connection, message, G_DBUS_SEND_MESSAGE_FLAGS_NONE, nullptr, &error))
    return std::string();
  g_autofree gchar *text = g_strdup_printf("Could not call %s on the event bus: %s", method, error->message);
  return std::string(text);
}

// Counts the rules one more subscription needs; returns the new ones.
std::vector<std::string> Service::ref_rules_locked(const std::vector<std::string> &rules) {
  std::vector<std::string> added;
  for (const std::string &r : rules)
    if (rules_[r]++ == 0) added.push_back(r);
  return added;
}

// Counts the rules one subscription less needs; returns those no longer needed.
std::vector<std::string> Service::unref_rules_locked(const std::vector<std::string> &rules) {
  std::vector<std::string> removed;
  for (const std::string &r : rules) {
    auto it = rules_.find(r);
    if (it == rules_.end() || --it->second > 0) continue;
    rules_.erase(it);
    removed.push_back(r);
  }
  return removed;
}

bool Service::connected() {
  std::lock_guard<std::mutex> lock(mutex_);
  return state_ == State::kConnected;
}

// Before the first connection is up, with mutex_ held: keeps the signal for
// later if the pending queue has room. Takes params either way; returns
// whether it was kept.
bool Service::queue_pending(GVariant *params, gint64 charge) {
  if (pending_bytes_ + charge > send_queue_cap()) {
    g_variant_unref(params);
    return false;
  }
  pending_bytes_ += charge;
  note_high_water(pending_bytes_);
  return true;
}

namespace {

// Adds charge to the budget when it fits under the cap, waiting for room
// while the bus makes progress (see the top of the file); false when it
// does not fit. The caller holds its producer's send lock, so the events of
// one producer keep their order.
bool reserve(Budget &budget, gint64 charge) {
  auto fits = [&] {
    if (budget.bytes.fetch_add(charge) + charge <= send_queue_cap()) return true;
    budget.bytes.fetch_sub(charge);
    return false;
  };
  if (fits()) return true;
  const gint64 wait_us = send_wait.load();
  if (wait_us <= 0 || budget.stalled_at.load() == budget.written.load()) return false;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::microseconds(wait_us);
  budget.waiters.fetch_add(1);
  bool reserved;
  {
    std::unique_lock<std::mutex> lock(budget.mutex);
    while (!(reserved = fits()) && budget.room.wait_until(lock, deadline) != std::cv_status::timeout) {
    }
    if (!reserved) reserved = fits();
  }
  budget.waiters.fetch_sub(1);
  if (!reserved) budget.stalled_at.store(budget.written.load());
  return reserved;
}

}  // namespace

void Service::send(SendState &state, const std::vector<Entry> &entries, const std::string &data) {
  const Route route(entries);
  std::vector<std::string> warnings;  // logged once the locks are released
  {
    std::lock_guard<std::mutex> lock(state.mutex);
    std::string stream = route.stream();
    if (state.sequences.size() >= kMostStreams && state.sequences.count(stream) == 0) state.sequences.clear();
    GVariant *params = event_body(state, route, ++state.sequences[stream], entries, data);
    const gint64 charge = queue_charge(params);
    enum class Outcome { kSent, kFull, kNoBus, kFailed } outcome = Outcome::kSent;
    g_autoptr(GError) error = nullptr;
    for (;;) {
      if (generation_.load(std::memory_order_acquire) != state.link_generation) {
        std::lock_guard<std::mutex> service_lock(mutex_);
        state.link = link_;
        state.link_generation = generation_.load(std::memory_order_relaxed);
      }
      if (state.link != nullptr) {
        Budget &budget = *state.link->budget;
        if (!reserve(budget, charge)) {
          outcome = Outcome::kFull;
        } else {
          note_high_water(budget.bytes.load());
          if (!g_dbus_connection_emit_signal(state.link->connection, nullptr, EVSVC_OBJECT_PATH, EVSVC_INTERFACE,
                                             route.member(), params, &error)) {
            budget.bytes.fetch_sub(charge);
            outcome = Outcome::kFailed;
          }
        }
        g_variant_unref(params);
        break;
      }
      std::lock_guard<std::mutex> service_lock(mutex_);
      if (link_ != nullptr) continue;  // connected meanwhile
      if (state_ == State::kConnecting) {
        if (queue_pending(params, charge))
          pending_.emplace_back(params, route.member());
        else
          outcome = Outcome::kFull;
      } else {
        g_variant_unref(params);
        outcome = Outcome::kNoBus;
        if (state.warned_outage != outage_) {
          state.warned_outage = outage_;
          warnings.push_back("Dropping the events of producer '" + state.name +
                             "': no connection to the event bus");
        }
      }
      break;
    }

    // A queue on the edge of full fills and drains with every few events:
    // the first fill is warned of, then the counts at most every interval.
    const gint64 now = g_get_monotonic_time();
    RepeatedWarning &full = state.full_warning;
    switch (outcome) {
      case Outcome::kSent:
        state.queue_full = false;
        if (full.pending > 0 && full.due(now)) {
          warnings.push_back(full_count_warning(state));
          full.given(now);
        }
        break;
      case Outcome::kFull: {
        state.dropped++;
        full.pending++;
        const bool fills = !state.queue_full;
        state.queue_full = true;
        if (!full.due(now)) break;
        if (fills && !full.warned) {
          warnings.push_back("Dropping the events of producer '" + state.name + "': the send queue is full");
          // The drop is still counted in the next count.
          full.warned = true;
          full.last_us = now;
        } else {
          warnings.push_back(full_count_warning(state));
          full.given(now);
        }
        break;
      }
      case Outcome::kNoBus:
        state.dropped++;
        break;
      case Outcome::kFailed:
        state.dropped++;
        // One warning per connection: a closed one fails every send until
        // the service has seen it close.
        if (state.warned_generation != state.link_generation) {
          state.warned_generation = state.link_generation;
          warnings.push_back("Could not send an event of producer '" + state.name + "': " + error->message);
        }
        break;
    }
  }
  for (const std::string &w : warnings) g_warning("%s", w.c_str());
}

guint Service::subscribe(const void *owner, std::vector<Term> terms, EvsvcCallback cb, gpointer user_data,
                         EvsvcGapCallback gap_cb) {
  std::vector<std::string> failures;
  guint id;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    id = next_subscription_++;
    if (id == 0) id = next_subscription_++;
    auto sub = std::make_shared<Subscription>();
    sub->id = id;
    sub->owner = owner;
    // A gap subscription asks the bus for nothing: it hears of the gaps in
    // the streams that the other subscriptions receive.
    if (!gap_cb) sub->rules = rules_for(terms);
    sub->terms = std::move(terms);
    sub->cb = cb;
    sub->user_data = user_data;
    sub->gap_cb = gap_cb;
    const std::vector<std::string> added = ref_rules_locked(sub->rules);
    if (!added.empty()) match_generation_++;
    if (link_ != nullptr) {
      for (const std::string &r : added) {
        std::string failure = send_match_locked("AddMatch", r);
        if (!failure.empty()) failures.push_back(std::move(failure));
      }
    }
    subscriptions_.emplace(id, std::move(sub));
  }
  for (const std::string &f : failures) g_warning("%s", f.c_str());
  return id;
}

// With mutex_ held: marks sub ended and withdraws the rules only it needed.
void Service::end_locked(Subscription &sub, std::vector<std::string> &failures) {
  sub.alive = false;
  const std::vector<std::string> removed = unref_rules_locked(sub.rules);
  if (!removed.empty()) match_generation_++;
  if (link_ == nullptr) return;
  for (const std::string &r : removed) {
    std::string failure = send_match_locked("RemoveMatch", r);
    if (!failure.empty()) failures.push_back(std::move(failure));
  }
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
  std::vector<std::string> failures;
  end_locked(*it->second, failures);
  subscriptions_.erase(it);
  wait_idle_locked(lock, owner, id);
  lock.unlock();
  for (const std::string &f : failures) g_warning("%s", f.c_str());
}

void Service::unsubscribe_all(const void *owner) {
  std::vector<std::string> failures;
  std::unique_lock<std::mutex> lock(mutex_);
  for (auto it = subscriptions_.begin(); it != subscriptions_.end();) {
    if (it->second->owner == owner) {
      end_locked(*it->second, failures);
      it = subscriptions_.erase(it);
    } else {
      ++it;
    }
  }
  wait_idle_locked(lock, owner, 0);
  lock.unlock();
  for (const std::string &f : failures) g_warning("%s", f.c_str());
}

// Event signals that the connection's filter took for the service thread,
// in the order they came. The filter runs in GDBus's worker for every
// message and takes the event signals before GDBus would dispatch them one
// by one, each through a source of its own; here a burst reaches the
// service thread as one batch: one wake-up and one turn of its main loop
// for all the signals that wait.
struct Inbox {
  Service *service;      // immutable
  GMainContext *context;  // immutable: the service's, where batches are handled
  std::mutex mutex;       // guards the fields below
  std::vector<GDBusMessage *> messages;  // references owned; filled by GDBus's worker
  // false once the connection is dropped: nothing more is taken. Written
  // on the service thread only, which may also read it without the lock.
  bool open = true;
};

namespace {

void free_inbox_ref(gpointer data) noexcept { delete static_cast<std::shared_ptr<Inbox> *>(data); }

}  // namespace

void Service::open_inbox(GDBusConnection *connection) {
  inbox_ = std::make_shared<Inbox>();
  inbox_->service = this;
  inbox_->context = context_;
  inbox_filter_id_ = g_dbus_connection_add_filter(connection, on_incoming, new std::shared_ptr<Inbox>(inbox_),
                                                  free_inbox_ref);
}

// Events still waiting from a connection that goes are dropped, as the
// signals of a subscription that ended.
void Service::close_inbox(GDBusConnection *connection) {
  if (inbox_ == nullptr) return;
  g_dbus_connection_remove_filter(connection, inbox_filter_id_);
  inbox_filter_id_ = 0;
  std::vector<GDBusMessage *> dropped;
  {
    std::lock_guard<std::mutex> lock(inbox_->mutex);
    inbox_->open = false;
    dropped.swap(inbox_->messages);
  }
  for (GDBusMessage *m : dropped) g_object_unref(m);
  inbox_.reset();
}

// GDBus's worker: takes the event signals (transfer full), and schedules a
// batch when the inbox was empty.
GDBusMessage *Service::on_incoming(GDBusConnection *, GDBusMessage *message, gboolean incoming,
                                   gpointer data) noexcept {
  if (!incoming || g_dbus_message_get_message_type(message) != G_DBUS_MESSAGE_TYPE_SIGNAL ||
      g_strcmp0(g_dbus_message_get_interface(message), EVSVC_INTERFACE) != 0 ||
      g_strcmp0(g_dbus_message_get_path(message), EVSVC_OBJECT_PATH) != 0)
    return message;
  const std::shared_ptr<Inbox> &inbox = *static_cast<std::shared_ptr<Inbox> *>(data);
  std::lock_guard<std::mutex> lock(inbox->mutex);
  if (!inbox->open) return message;  // nobody subscribes on GDBus's side: dropped there
  if (inbox->messages.empty()) {
    // Attached under the lock: once the inbox is closed no batch is added
    // to a context that may be going.
    GSource *batch = g_idle_source_new();
    g_source_set_priority(batch, G_PRIORITY_DEFAULT);
    g_source_set_callback(batch, on_inbox, new std::shared_ptr<Inbox>(inbox), free_inbox_ref);
    g_source_attach(batch, inbox->context);
    g_source_unref(batch);
  }
  inbox->messages.push_back(message);
  return nullptr;
}

// The service thread: every signal that waits, in order.
gboolean Service::on_inbox(gpointer data) noexcept {
  const std::shared_ptr<Inbox> &inbox = *static_cast<std::shared_ptr<Inbox> *>(data);
  std::vector<GDBusMessage *> batch;
  {
    std::lock_guard<std::mutex> lock(inbox->mutex);
    batch.swap(inbox->messages);
  }
  for (size_t i = 0; i < batch.size(); i++) {
    GDBusMessage *m = batch[i];
    // open changes only on this thread: a callback that ended the
    // connection's use leaves the rest of the batch unhandled.
    if (inbox->open) {
      GVariant *body = g_dbus_message_get_body(m);
      g_autoptr(GVariant) none = body ? nullptr : g_variant_ref_sink(g_variant_new_tuple(nullptr, 0));
      inbox->service->handle_event(g_dbus_message_get_sender(m), g_dbus_message_get_member(m), body ? body : none);
    }
    g_object_unref(m);
  }
  return G_SOURCE_REMOVE;
}

void Service::handle_event(const gchar *sender, const gchar *signal_name, GVariant *parameters) {
  signals_received++;
  if (g_strcmp0(signal_name, EVSVC_SIGNAL_EVENT) != 0 && g_strcmp0(signal_name, EVSVC_SIGNAL_EVENT_BROADCAST) != 0)
    return;
  if (!g_variant_is_of_type(parameters, G_VARIANT_TYPE(kEventType))) {
    g_debug("Ignoring an event signal of type %s from %s", g_variant_get_type_string(parameters),
            sender ? sender : "?");
    return;
  }
  const gchar *routed[kRoutedKeys] = {};
  const gchar *producer = nullptr;
  guint64 instance = 0, sequence = 0;
  g_autoptr(GVariant) entries_variant = nullptr;
  const gchar *data = nullptr;
  g_variant_get(parameters, "(&s&s&s&s&stt@a(sss)&s)", &routed[0], &routed[1], &routed[2], &routed[3], &producer,
                &instance, &sequence, &entries_variant, &data);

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
    forget_streams();
    seen_generation_ = generation;
  }
  // The producer's stream: sender, instance, member and routed values.
  std::string key = sender ? sender : "";
  key += kSeparator;
  key += std::to_string(instance);
  key += kSeparator;
  key += signal_name;
  for (const gchar *r : routed) {
    key += kSeparator;
    key += r;
  }
  auto seen = last_seen_.find(key);
  if (seen == last_seen_.end() && last_seen_.size() >= kMostStreams) forget_streams();
  guint64 missed = 0;
  if (seen == last_seen_.end()) {
    Seen fresh;
    fresh.sequence = sequence;
    fresh.producer = producer;
    last_seen_.emplace(std::move(key), std::move(fresh));
  } else {
    Seen &s = seen->second;
    if (sequence > s.sequence + 1) {
      missed = sequence - s.sequence - 1;
      s.missed.pending += missed;
    } else if (sequence <= s.sequence) {
      g_debug("Producer '%s' restarted its sequence at %" G_GUINT64_FORMAT, producer, sequence);
    }
    s.sequence = sequence;
    // The first gap of the stream at once, then the counts at most every
    // interval.
    const gint64 now = g_get_monotonic_time();
    if (s.missed.pending > 0 && s.missed.due(now)) {
      g_warning("Missed %" G_GUINT64_FORMAT " events from producer '%s'", s.missed.pending, producer);
      s.missed.given(now);
    }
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

  // The last subscription that matches takes the decoded entries, the
  // others a copy each.
  size_t last = subs.size();
  std::vector<bool> matching(subs.size(), false);
  for (size_t i = 0; i < subs.size(); i++)
    if (!subs[i]->gap_cb && matches(subs[i]->terms, entries)) matching[i] = true, last = i;
  for (size_t i = 0; i < subs.size(); i++) {
    if (!matching[i]) continue;
    const auto &sub = subs[i];
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (!sub->alive) continue;
      running_ = sub.get();
    }
    auto *event = new _EvsvcEvent();
    if (i == last)
      event->entries = std::move(entries);
    else
      event->entries = entries;
    event->data = data;
    if (sender != nullptr) event->sender = sender;
    sub->cb(event, sub->user_data);
    {
      std::lock_guard<std::mutex> lock(mutex_);
      running_ = nullptr;
    }
    idle_cond_.notify_all();
  }
}

}  // namespace evsvc
