/* Internals of the event service client shared by its source files: the
 * event, expression and declaration contents, and the process-wide service
 * that owns the bus connection and the client thread. */
#pragma once

#include <gio/gio.h>
#include <glib.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "evsvc.h"

/* Precondition checks naming the function by its plain name (G_STRFUNC is
 * the full signature in C++). */
#define EVSVC_RETURN_IF_FAIL(expr)                               \
  do {                                                           \
    if (G_LIKELY(expr)) {                                        \
    } else {                                                     \
      g_return_if_fail_warning(G_LOG_DOMAIN, __func__, #expr);   \
      return;                                                    \
    }                                                            \
  } while (0)

#define EVSVC_RETURN_VAL_IF_FAIL(expr, val)                      \
  do {                                                           \
    if (G_LIKELY(expr)) {                                        \
    } else {                                                     \
      g_return_if_fail_warning(G_LOG_DOMAIN, __func__, #expr);   \
      return (val);                                              \
    }                                                            \
  } while (0)

namespace evsvc {

/* One key of an event; an empty name_space means none. */
struct Entry {
  std::string key;
  std::string name_space;
  std::string value;
};

/* One condition of an expression: the key must be present, with value when
 * has_value, in name_space unless it is empty. */
struct Term {
  std::string key;
  bool has_value = false;
  std::string value;
  std::string name_space;
};

bool matches(const std::vector<Term> &terms, const std::vector<Entry> &entries);

/* Copies a caller's text; invalid UTF-8 (which D-Bus cannot carry) is
 * repaired. NULL gives "". */
std::string copy_text(const gchar *text);
/* A caller's text as copy_text() would store it, without copying when it
 * is valid UTF-8 already (the usual case); otherwise repaired into spare.
 * NULL gives "". */
const char *valid_text(const gchar *text, std::string &spare);

// The keys whose values travel as the first string arguments of the event
// signal, where the bus's match rules can see them.
constexpr int kRoutedKeys = 4;
extern const char *const kRoutedKeyNames[kRoutedKeys];

// What the bus counts of the events waiting to be written: the byte size of
// a signal's body plus a fixed charge per signal.
constexpr gint64 kQueuedEventOverhead = 512;
constexpr gint64 kSendQueueCap = EVSVC_SEND_QUEUE_CAP_BYTES;
// The cap in force: kSendQueueCap unless a test set another (a value of 0
// or less restores it).
gint64 send_queue_cap();
void set_send_queue_cap_for_testing(gint64 bytes);
// The longest wait of a send for room in a full queue (250 ms); 0 drops at
// once, a negative value restores it. For tests.
void set_send_wait_for_testing(gint64 usec);

struct Link;

/* A warning that repeats: the first occurrence is warned of at once, and
 * after that at most one warning every warning_interval_us() (with the
 * count of what happened meanwhile), so that a burst does not flood the
 * log. Guarded by its owner's lock. */
struct RepeatedWarning {
  gint64 last_us = 0;   // monotonic time of the last warning
  bool warned = false;  // a warning has been given
  guint64 pending = 0;  // occurrences not yet counted in a warning

  // Whether a warning may be given at now.
  bool due(gint64 now) const;
  // Notes that a warning is given at now for everything pending.
  void given(gint64 now) {
    warned = true;
    last_us = now;
    pending = 0;
  }
};

// Least time between two warnings of one kind from one producer or about
// one stream (5 s); tests may change it (a negative value restores it).
gint64 warning_interval_us();
void set_warning_interval_for_testing(gint64 usec);

/* What a producer sends under: its name, its instance number, the sequence
 * numbers of its streams and what it dropped. Each producer has its own
 * lock, so producers never wait for each other. */
struct SendState {
  std::string name;      // immutable after creation
  guint64 instance = 0;  // immutable after creation
  std::mutex mutex;      // guards everything below
  // Last sequence number per stream: one stream per route (member and routed values).
  std::map<std::string, guint64> sequences;
  std::shared_ptr<Link> link;  // the connection seen at link_generation
  guint link_generation = 0;   // 0: none seen yet
  guint warned_outage = 0;     // the outage whose drops were warned of
  guint warned_generation = 0; // the connection whose send failures were warned of
  guint64 dropped = 0;         // events not sent, in all
  bool queue_full = false;     // the last event did not fit into the send queue
  // Events dropped on a full send queue: "Dropping ..." when the queue
  // fills, then their counts ("Dropped N ...") as often as the warning allows.
  RepeatedWarning full_warning;
};

// Warns of the drops on a full send queue that no warning has counted yet
// (when the producer goes); the caller holds state.mutex.
void flush_full_warning_locked(SendState &state, std::vector<std::string> &warnings);

// Largest count of queued bytes (as above) any connection had since the last
// reset; for tests and benchmarks.
gint64 send_queue_high_water();
void reset_send_queue_high_water();
// Event signals handed to this process by the bus, in all; for tests.
guint64 event_signals_received();

struct Subscription;
struct Inbox;

/* The process-wide part of the client: the thread with its GMainContext, the
 * private bus connection, and the subscriptions of every consumer. Producers
 * and consumers each hold a reference; the last release stops the thread. */
class Service {
 public:
  static Service *acquire();
  void release();

  static guint64 new_instance();

  // TRUE while the bus connection is up.
  bool connected();

  // Sends one event of a producer; data may be empty.
  void send(SendState &state, const std::vector<Entry> &entries, const std::string &data);

  // Either cb (events matching terms) or gap_cb (missed events) is set.
  guint subscribe(const void *owner, std::vector<Term> terms, EvsvcCallback cb, gpointer user_data,
                  EvsvcGapCallback gap_cb = nullptr);
  // Returns once no callback of the subscription runs (unless called on the
  // client thread, where only the caller's own callback can be running).
  void unsubscribe(const void *owner, guint id);
  void unsubscribe_all(const void *owner);

 private:
  // kConnecting: the first connection is being made (events wait for it);
  // kFailed: no connection now (events are dropped) while reconnecting.
  enum class State { kConnecting, kConnected, kFailed };

  Service();
  ~Service();
  Service(const Service &) = delete;
  Service &operator=(const Service &) = delete;

  bool on_service_thread() const;
  void stop();
  void run() noexcept;
  void start_connect();
  void connect_failed(const std::string &why);
  void schedule_reconnect();
  void handle_closed(GError *error);
  void teardown();
  void iterate_until(const std::function<bool()> &done);
  std::string send_match_locked(const char *method, const std::string &rule);
  std::vector<std::string> ref_rules_locked(const std::vector<std::string> &rules);
  std::vector<std::string> unref_rules_locked(const std::vector<std::string> &rules);
  bool queue_pending(GVariant *params, gint64 charge);
  void wait_idle_locked(std::unique_lock<std::mutex> &lock, const void *owner, guint id);

  static gpointer thread_main(gpointer data) noexcept;
  static void on_connected(GObject *source, GAsyncResult *result, gpointer data) noexcept;
  static gboolean on_retry(gpointer data) noexcept;
  static void on_closed(GDBusConnection *connection, gboolean remote_peer_vanished, GError *error,
                        gpointer data) noexcept;
  void handle_event(const gchar *sender, const gchar *signal_name, GVariant *parameters);
  // The event signals taken off the connection in GDBus's worker, handed
  // to the service thread in batches (see Inbox).
  static GDBusMessage *on_incoming(GDBusConnection *connection, GDBusMessage *message, gboolean incoming,
                                   gpointer data) noexcept;
  static gboolean on_inbox(gpointer data) noexcept;
  void open_inbox(GDBusConnection *connection);
  void close_inbox(GDBusConnection *connection);
  void end_locked(Subscription &sub, std::vector<std::string> &failures);

  GMainContext *context_;
  GThread *thread_ = nullptr;
  std::atomic<bool> stopping_{false};

  // Bumped under mutex_ whenever state_ or link_ change, so that producers
  // can use their copy of link_ without taking mutex_.
  std::atomic<guint> generation_{1};

  std::mutex mutex_;  // guards everything below up to the service-thread-only part
  std::condition_variable idle_cond_;  // signalled when running_ changes
  State state_ = State::kConnecting;
  std::shared_ptr<Link> link_;       // set while connected
  guint outage_ = 1;                 // counts the times the connection was missing
  // Signals (body, member) sent before the connection was up.
  std::vector<std::pair<GVariant *, const char *>> pending_;
  gint64 pending_bytes_ = 0;         // their size, counted as for the send queue
  // The match rules the subscriptions need, with the number of subscriptions needing each.
  std::map<std::string, unsigned> rules_;
  guint match_generation_ = 0;  // counts the changes of the rules
  guint next_subscription_ = 1;
  std::map<guint, std::shared_ptr<Subscription>> subscriptions_;
  const Subscription *running_ = nullptr;  // the subscription whose callback runs now

  // Only touched on the service thread.
  gulong closed_handler_ = 0;
  guint filter_id_ = 0;
  guint inbox_filter_id_ = 0;
  std::shared_ptr<Inbox> inbox_;  // of the current connection
  bool connect_in_flight_ = false;       // an asynchronous connect has not completed
  GCancellable *connect_cancellable_ = nullptr;  // of that connect
  GSource *retry_source_ = nullptr;      // the pending reconnect timer
  guint retry_delay_ms_ = 0;             // wait before the next reconnect
  bool warned_connect_ = false;          // this outage's connect failure was warned of
  guint seen_generation_ = 0;
  // Per stream (sender's unique name, producer instance, member and routed
  // values): the last sequence number seen and the warning of missed events.
  struct Seen {
    guint64 sequence = 0;
    std::string producer;
    RepeatedWarning missed;
  };
  std::map<std::string, Seen> last_seen_;
  // Forgets the streams, first warning of the missed events not yet counted.
  void forget_streams();
};

}  // namespace evsvc

namespace evsvc {

// The namespaces of a declaration's keys, by key; looked up by C text too.
using Namespaces = std::map<std::string, std::string, std::less<>>;

}  // namespace evsvc

struct _EvsvcEvent {
  std::vector<evsvc::Entry> entries;
  std::string data;  // empty: none
  std::string sender;  // unique bus name of the sending connection; empty for a local event
  // Namespaces of the keys of the event's declaration, shared by all its
  // events (never changed once made); null without a declaration.
  std::shared_ptr<const evsvc::Namespaces> declared_namespaces;
};
