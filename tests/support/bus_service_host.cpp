// The bus side of a scripted service. The connection is made on the service
// thread with its context pushed as the thread default, so that method calls
// and "closed" are dispatched there; it is closed and dropped there too.
//
// Lock order: notifier_'s lock, then mutex_.
#include "support/bus_service_host.h"

#include <utility>

namespace rectest {

namespace {

// RequestName flag DBUS_NAME_FLAG_DO_NOT_QUEUE: fail rather than wait
// behind another owner.
constexpr guint32 kDoNotQueue = 4;
// Takes the name from the test's stand-in owner (support/name_stand_in.h).
constexpr guint32 kReplaceExisting = 2;
// RequestName reply DBUS_REQUEST_NAME_REPLY_PRIMARY_OWNER.
constexpr guint32 kPrimaryOwner = 1;

// Asks the bus itself, waiting up to the default timeout. RequestName and ReleaseName both answer
// "(u)"; a reply of another shape makes the call fail. The caller owns the returned reference, or
// gets NULL with error set.
GVariant *call_bus(GDBusConnection *connection, const char *method, GVariant *parameters, GError **error) {
  return g_dbus_connection_call_sync(connection, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                     "org.freedesktop.DBus", method, parameters, G_VARIANT_TYPE("(u)"),
                                     G_DBUS_CALL_FLAGS_NONE, -1, nullptr, error);
}

}  // namespace

BusServiceHost::BusServiceHost(const std::string &name)
    : thread_name_(name + "-service"), log_prefix_("Scripted " + name + " service") {}

BusServiceHost::~BusServiceHost() { stop(); }

bool BusServiceHost::start(const std::string &bus_name, const std::string &object_path,
                           const char *introspection_xml, const GDBusInterfaceVTable *vtable, gpointer user_data) {
  // While a thread exists the arguments are ignored, so a different bus_name takes effect only
  // after stop().
  if (thread_) return true;
  g_autoptr(GError) error = nullptr;
  node_.reset(g_dbus_node_info_new_for_xml(introspection_xml, &error));
  if (!node_) {
    g_warning("%s: bad introspection data: %s", log_prefix_.c_str(), error->message);
    return false;
  }
  g_autofree gchar *address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SYSTEM, nullptr, &error);
  if (address == nullptr) {
    g_warning("%s: no system bus: %s", log_prefix_.c_str(), error->message);
    stop();
    return false;
  }
  bus_name_ = bus_name;
  object_path_ = object_path;
  {
    // The host can be started again after stop(): a closed_ left true by the last run would end
    // the next stop()'s wait before the new connection had reported.
    std::lock_guard<std::mutex> lock(mutex_);
    closed_ = false;
  }
  thread_ = std::make_unique<ContextThread>(thread_name_.c_str());
  bool ok = false;
  // The lambda borrows locals by reference, which holds because invoke_sync() waits until it has
  // run.
  thread_->invoke_sync([&] { ok = connect_on_thread(address, vtable, user_data); });
  // The connection or the export may exist even though the name was refused; stop() takes back
  // whatever was reached.
  if (!ok) {
    stop();
    return false;
  }
  std::lock_guard<std::mutex> lock(mutex_);
  unique_name_ = g_dbus_connection_get_unique_name(connection_.get());
  running_ = true;
  return true;
}

bool BusServiceHost::connect_on_thread(const gchar *address, const GDBusInterfaceVTable *vtable,
                                       gpointer user_data) {
  // Method calls and "closed" are dispatched in the context current here.
  g_main_context_push_thread_default(thread_->context());
  g_autoptr(GError) error = nullptr;
  connection_.reset(g_dbus_connection_new_for_address_sync(
      address,
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, &error));
  if (connection_) {
    closed_handler_ = g_signal_connect(connection_.get(), "closed", G_CALLBACK(on_closed), this);
    registration_ = g_dbus_connection_register_object(connection_.get(), object_path_.c_str(),
                                                      node_->interfaces[0], vtable, user_data, nullptr, &error);
  }
  if (registration_ != 0) {
    g_autoptr(GVariant) reply =
        call_bus(connection_.get(), "RequestName", g_variant_new("(su)", bus_name_.c_str(), kDoNotQueue | kReplaceExisting), &error);
    guint32 result = 0;
    if (reply) g_variant_get(reply, "(u)", &result);
    owns_name_ = result == kPrimaryOwner;
    if (reply && !owns_name_)
      g_warning("%s: %s is owned by another peer", log_prefix_.c_str(), bus_name_.c_str());
  }
  if (error) g_warning("%s: %s", log_prefix_.c_str(), error->message);
  g_main_context_pop_thread_default(thread_->context());
  return owns_name_;
}

void BusServiceHost::stop(const std::function<void()> &drain) {
  if (!thread_) {
    node_.reset();
    return;
  }
  {
    // Cleared before the teardown begins, so other threads stop seeing a running service while it
    // is being taken apart.
    std::lock_guard<std::mutex> lock(mutex_);
    running_ = false;
    unique_name_.clear();
  }
  thread_->invoke_sync([&] { disconnect_on_thread(drain); });
  // Waited for on the caller's thread, because the service thread must be free to dispatch the
  // emission. If the bus went away earlier, closed_ is already true and the wait ends at once.
  if (connection_) {
    // The "closed" emission, queued on the thread, holds the connection.
    if (!notifier_.wait_until([&] {
          std::lock_guard<std::mutex> lock(mutex_);
          return closed_;
        }))
      g_warning("%s: the connection did not report its closing", log_prefix_.c_str());
    thread_->invoke_sync([&] {
      g_signal_handler_disconnect(connection_.get(), closed_handler_);
      closed_handler_ = 0;
      connection_.reset();
    });
  }
  thread_.reset();
  node_.reset();
}

void BusServiceHost::disconnect_on_thread(const std::function<void()> &drain) {
  if (!connection_) return;
  if (registration_ != 0) g_dbus_connection_unregister_object(connection_.get(), registration_);
  registration_ = 0;
  if (drain) drain();
  // A closed connection can carry no call, and the bus itself drops the names of a peer that
  // disconnects.
  if (owns_name_ && !g_dbus_connection_is_closed(connection_.get())) {
    g_autoptr(GVariant) reply =
        call_bus(connection_.get(), "ReleaseName", g_variant_new("(s)", bus_name_.c_str()), nullptr);
  }
  owns_name_ = false;
  if (!g_dbus_connection_is_closed(connection_.get())) {
    // Pushes out the replies that drain has queued before the connection is closed.
    g_dbus_connection_flush_sync(connection_.get(), nullptr, nullptr);
    g_dbus_connection_close_sync(connection_.get(), nullptr, nullptr);
  }
}

bool BusServiceHost::running() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return running_;
}

std::string BusServiceHost::unique_name() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return unique_name_;
}

void BusServiceHost::invoke_sync(const std::function<void()> &fn) {
  if (thread_)
    thread_->invoke_sync(fn);
  else
    fn();
}

void BusServiceHost::on_closed(GDBusConnection *, gboolean, GError *, gpointer user_data) noexcept {
  static_cast<BusServiceHost *>(user_data)->handle_closed();
}

// closed_ is set inside update() so that a waiting stop() checks it again. The callback runs
// afterwards with neither lock held, so it may call running() or unique_name().
void BusServiceHost::handle_closed() {
  notifier_.update([&] {
    std::lock_guard<std::mutex> lock(mutex_);
    closed_ = true;
  });
  if (closed_callback_) closed_callback_();
}

}  // namespace rectest
