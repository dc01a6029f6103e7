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

/* What a producer sends under: its name, its instance number on the
 * connection and the sequence number of its last event. */
struct SendState {
  std::string name;
  guint64 instance = 0;
  guint64 last_sequence = 0;  // guarded by the service's mutex
  bool warned_drop = false;   // guarded by the service's mutex
};

struct Subscription;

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

  // Sends one event: entries is a floating a(sss), data may be empty.
  void send(SendState &state, GVariant *entries, const std::string &data);

  // Consumers alive in the process; while there is one, the connection
  // asks the bus for the event signals.
  void add_consumer();
  void remove_consumer();

  // Either cb (events matching terms) or gap_cb (missed events) is set.
  guint subscribe(const void *owner, std::vector<Term> terms, EvsvcCallback cb, gpointer user_data,
                  EvsvcGapCallback gap_cb = nullptr);
  // Returns once no callback of the subscription runs (unless called on the
  // client thread, where only the caller's own callback can be running).
  void unsubscribe(const void *owner, guint id);
  void unsubscribe_all(const void *owner);

 private:
  enum class State { kConnecting, kConnected, kFailed };

  Service();
  ~Service();
  Service(const Service &) = delete;
  Service &operator=(const Service &) = delete;

  bool on_service_thread() const;
  void stop();
  void run() noexcept;
  void start_connect();
  void teardown();
  void iterate_until(const std::function<bool()> &done);
  std::string send_match_locked(const char *method);
  void wait_idle_locked(std::unique_lock<std::mutex> &lock, const void *owner, guint id);

  static gpointer thread_main(gpointer data) noexcept;
  static void on_connected(GObject *source, GAsyncResult *result, gpointer data) noexcept;
  static void on_closed(GDBusConnection *connection, gboolean remote_peer_vanished, GError *error,
                        gpointer data) noexcept;
  static void on_event_signal(GDBusConnection *connection, const gchar *sender, const gchar *object_path,
                              const gchar *interface_name, const gchar *signal_name, GVariant *parameters,
                              gpointer data) noexcept;
  void handle_event(const gchar *sender, GVariant *parameters);

  GMainContext *context_;
  GThread *thread_ = nullptr;
  std::atomic<bool> stopping_{false};

  std::mutex mutex_;  // guards everything below up to the service-thread-only part
  std::condition_variable idle_cond_;  // signalled when running_ changes
  State state_ = State::kConnecting;
  GDBusConnection *connection_ = nullptr;  // set once connected
  std::vector<GVariant *> pending_;        // signals sent before the connection was up
  unsigned consumers_ = 0;
  guint match_generation_ = 0;  // counts the times the event signals were asked for
  guint next_subscription_ = 1;
  std::map<guint, std::shared_ptr<Subscription>> subscriptions_;
  const Subscription *running_ = nullptr;  // the subscription whose callback runs now

  // Only touched on the service thread.
  guint signal_id_ = 0;
  gulong closed_handler_ = 0;
  guint seen_generation_ = 0;
  // Last sequence number seen per (sender's unique name, producer instance).
  std::map<std::pair<std::string, guint64>, guint64> last_seen_;
};

}  // namespace evsvc

struct _EvsvcEvent {
  std::vector<evsvc::Entry> entries;
  std::string data;  // empty: none
  // Namespaces of the keys of the event's declaration.
  std::map<std::string, std::string> declared_namespaces;
};
