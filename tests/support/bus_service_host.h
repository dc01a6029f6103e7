// The bus side of a scripted service: a private connection to the system
// bus (the private one in tests) on a thread of its own, one exported
// object, and its bus name owned without queueing. Method calls reach the
// vtable on that thread; what they do is the service's business.
#pragma once

#include <gio/gio.h>

#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "support/wait.h"

namespace rectest {

class BusServiceHost {
 public:
  // name ("storage", "indexer") names the thread ("<name>-service") and the
  // log messages ("Scripted <name> service: …").
  explicit BusServiceHost(const std::string &name);
  ~BusServiceHost();  // stop()
  BusServiceHost(const BusServiceHost &) = delete;
  BusServiceHost &operator=(const BusServiceHost &) = delete;

  // Starts the thread, connects, exports the first interface of
  // introspection_xml at object_path with vtable and user_data, and becomes
  // the primary owner of bus_name. False, with the reason logged and
  // everything undone, when any of that fails. True at once when started.
  bool start(const std::string &bus_name, const std::string &object_path, const char *introspection_xml,
             const GDBusInterfaceVTable *vtable, gpointer user_data);
  // Unregisters the object, runs drain on the service thread (the place to
  // answer calls still held: no new ones arrive by then), releases the
  // name, closes the connection, waits for it to report its closing and
  // drops it, then ends the thread. Safe to call twice or without start().
  void stop(const std::function<void()> &drain = {});
  bool running() const;

  // Runs fn on the service thread when the connection reports its closing,
  // whether stop() closed it or the bus went away. Set before start().
  void set_closed_callback(std::function<void()> fn) { closed_callback_ = std::move(fn); }

  // While started (between start() and stop(), on the caller of those, or
  // on the service thread).
  GDBusConnection *connection() const { return connection_.get(); }
  GMainContext *context() const { return thread_ ? thread_->context() : nullptr; }
  // Runs fn on the service thread and waits for it; at once when there is
  // no thread.
  void invoke_sync(const std::function<void()> &fn);

  // The unique bus name of the connection; empty when not running.
  std::string unique_name() const;

 private:
  struct NodeUnref {
    void operator()(GDBusNodeInfo *node) const noexcept { g_dbus_node_info_unref(node); }
  };
  struct ObjectUnref {
    void operator()(GDBusConnection *connection) const noexcept { g_object_unref(connection); }
  };

  static void on_closed(GDBusConnection *, gboolean, GError *, gpointer user_data) noexcept;
  void handle_closed();
  // On the service thread: connects, exports and asks for the name; true
  // when the name is owned.
  bool connect_on_thread(const gchar *address, const GDBusInterfaceVTable *vtable, gpointer user_data);
  // On the service thread: unregisters, drains, releases and closes.
  void disconnect_on_thread(const std::function<void()> &drain);

  const std::string thread_name_;
  const std::string log_prefix_;

  // Touched on the caller of start()/stop() only, or on thread_ while the
  // caller waits for it.
  std::unique_ptr<ContextThread> thread_;
  std::unique_ptr<GDBusConnection, ObjectUnref> connection_;  // created, closed and dropped on thread_
  std::unique_ptr<GDBusNodeInfo, NodeUnref> node_;
  std::string bus_name_;
  std::string object_path_;
  guint registration_ = 0;
  gulong closed_handler_ = 0;
  bool owns_name_ = false;
  std::function<void()> closed_callback_;

  // Lock order: notifier_'s lock (taken by update()/wait_until()), then mutex_.
  Notifier notifier_;
  mutable std::mutex mutex_;  // guards running_, closed_ and unique_name_
  bool running_ = false;
  bool closed_ = false;
  std::string unique_name_;
};

}  // namespace rectest
