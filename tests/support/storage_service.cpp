// The scripted storage service: a private connection to the system bus on a
// thread of its own; calls are dispatched there, answered or held as
// scripted, and recorded.
//
// Lock order: notifier_'s lock, then mutex_.
#include "support/storage_service.h"

#include <algorithm>

namespace rectest {

namespace {

constexpr const char kIntrospection[] =
    "<node>"
    "  <interface name='com.quor.Storage1'>"
    "    <method name='Setup'>"
    "      <arg type='s' name='storage_id' direction='in'/>"
    "      <arg type='s' name='app_id' direction='in'/>"
    "      <arg type='s' name='path' direction='in'/>"
    "    </method>"
    "    <method name='Release'>"
    "      <arg type='s' name='storage_id' direction='in'/>"
    "      <arg type='s' name='app_id' direction='in'/>"
    "      <arg type='s' name='path' direction='in'/>"
    "    </method>"
    "    <method name='NotifyReadWriteError'>"
    "      <arg type='s' name='storage_id' direction='in'/>"
    "    </method>"
    "  </interface>"
    "</node>";

struct ErrorFree {
  void operator()(GError *e) const noexcept { g_error_free(e); }
};
using ErrorPtr = std::unique_ptr<GError, ErrorFree>;

struct CharFree {
  void operator()(gchar *s) const noexcept { g_free(s); }
};
using CharPtr = std::unique_ptr<gchar, CharFree>;

struct VariantUnref {
  void operator()(GVariant *v) const noexcept { g_variant_unref(v); }
};
using VariantPtr = std::unique_ptr<GVariant, VariantUnref>;

void on_method_call(GDBusConnection *, const gchar *, const gchar *, const gchar *, const gchar *, GVariant *,
                    GDBusMethodInvocation *invocation, gpointer user_data) noexcept {
  static_cast<ScriptedStorageService *>(user_data)->handle_call(invocation);
}

void on_closed(GDBusConnection *, gboolean, GError *, gpointer user_data) noexcept {
  static_cast<ScriptedStorageService *>(user_data)->handle_closed();
}

const GDBusInterfaceVTable kVTable = {on_method_call, nullptr, nullptr, {nullptr}};

void answer(GDBusMethodInvocation *invocation, bool ok, const std::string &error_message) {
  // Both calls take over the reference to the invocation.
  if (ok)
    g_dbus_method_invocation_return_value(invocation, nullptr);
  else
    g_dbus_method_invocation_return_dbus_error(invocation, ScriptedStorageService::kErrorFailed,
                                               error_message.c_str());
}

}  // namespace

ScriptedStorageService::ScriptedStorageService() = default;

ScriptedStorageService::~ScriptedStorageService() { stop(); }

bool ScriptedStorageService::start() {
  if (thread_) return true;
  GError *local = nullptr;
  node_ = g_dbus_node_info_new_for_xml(kIntrospection, &local);
  if (node_ == nullptr) {
    ErrorPtr failure(local);
    g_warning("Scripted storage service: bad introspection data: %s", failure->message);
    return false;
  }
  CharPtr address(g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SYSTEM, nullptr, &local));
  if (!address) {
    ErrorPtr failure(local);
    g_warning("Scripted storage service: no system bus: %s", failure->message);
    stop();
    return false;
  }
  {
    std::lock_guard<std::mutex> lock(mutex_);
    closed_ = false;
  }
  thread_ = std::make_unique<ContextThread>("storage-service");
  bool ok = false;
  thread_->invoke_sync([&] {
    // Method calls and "closed" are dispatched in the context current here.
    g_main_context_push_thread_default(thread_->context());
    GError *error = nullptr;
    connection_ = g_dbus_connection_new_for_address_sync(
        address.get(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &error);
    if (connection_ != nullptr) {
      closed_handler_ = g_signal_connect(connection_, "closed", G_CALLBACK(on_closed), this);
      registration_ = g_dbus_connection_register_object(connection_, kObjectPath, node_->interfaces[0], &kVTable,
                                                        this, nullptr, &error);
    }
    if (registration_ != 0) {
      // DO_NOT_QUEUE (4): fail rather than wait behind another owner.
      VariantPtr reply(g_dbus_connection_call_sync(
          connection_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
          g_variant_new("(su)", kBusName, 4u), G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &error));
      guint32 result = 0;
      if (reply) g_variant_get(reply.get(), "(u)", &result);
      // 1: DBUS_REQUEST_NAME_REPLY_PRIMARY_OWNER
      owns_name_ = result == 1;
      if (reply && !owns_name_) g_warning("Scripted storage service: %s is owned by another peer", kBusName);
    }
    if (error != nullptr) {
      g_warning("Scripted storage service: %s", error->message);
      g_error_free(error);
    }
    g_main_context_pop_thread_default(thread_->context());
    ok = owns_name_;
  });
  if (!ok) {
    stop();
    return false;
  }
  std::lock_guard<std::mutex> lock(mutex_);
  unique_name_ = g_dbus_connection_get_unique_name(connection_);
  running_ = true;
  return true;
}

void ScriptedStorageService::stop() {
  if (!thread_) {
    if (node_ != nullptr) g_dbus_node_info_unref(node_);
    node_ = nullptr;
    return;
  }
  std::map<Key, std::deque<GDBusMethodInvocation *>> held;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    running_ = false;
    unique_name_.clear();
  }
  thread_->invoke_sync([&] {
    if (connection_ == nullptr) return;
    if (registration_ != 0) g_dbus_connection_unregister_object(connection_, registration_);
    registration_ = 0;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      held.swap(held_);
    }
    for (auto &entry : held)
      for (GDBusMethodInvocation *invocation : entry.second) answer(invocation, false, "The storage service stopped");
    if (owns_name_ && !g_dbus_connection_is_closed(connection_)) {
      VariantPtr reply(g_dbus_connection_call_sync(connection_, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                   "org.freedesktop.DBus", "ReleaseName",
                                                   g_variant_new("(s)", kBusName), G_VARIANT_TYPE("(u)"),
                                                   G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr));
    }
    owns_name_ = false;
    if (!g_dbus_connection_is_closed(connection_)) {
      g_dbus_connection_flush_sync(connection_, nullptr, nullptr);
      g_dbus_connection_close_sync(connection_, nullptr, nullptr);
    }
  });
  if (connection_ != nullptr) {
    // The "closed" emission, queued on the thread, holds the connection.
    if (!notifier_.wait_until([&] {
          std::lock_guard<std::mutex> lock(mutex_);
          return closed_;
        }))
      g_warning("Scripted storage service: the connection did not report its closing");
    thread_->invoke_sync([&] {
      g_signal_handler_disconnect(connection_, closed_handler_);
      closed_handler_ = 0;
      g_object_unref(connection_);
      connection_ = nullptr;
    });
  }
  thread_.reset();
  if (node_ != nullptr) g_dbus_node_info_unref(node_);
  node_ = nullptr;
}

bool ScriptedStorageService::running() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return running_;
}

void ScriptedStorageService::handle_closed() {
  notifier_.update([&] {
    std::lock_guard<std::mutex> lock(mutex_);
    closed_ = true;
  });
}

ScriptedStorageService::Script ScriptedStorageService::script_for_locked(const std::string &method,
                                                                         const std::string &storage_id) const {
  auto it = scripts_.find(Key(method, storage_id));
  if (it != scripts_.end()) return it->second;
  auto def = defaults_.find(method);
  if (def != defaults_.end()) return def->second;
  return Script();
}

void ScriptedStorageService::handle_call(GDBusMethodInvocation *invocation) {
  const std::string method = g_dbus_method_invocation_get_method_name(invocation);
  GVariant *parameters = g_dbus_method_invocation_get_parameters(invocation);
  Call call;
  call.method = method;
  call.sender = g_dbus_method_invocation_get_sender(invocation);
  if (method == "NotifyReadWriteError") {
    const gchar *storage_id = nullptr;
    g_variant_get(parameters, "(&s)", &storage_id);
    call.storage_id = storage_id;
  } else {
    const gchar *storage_id = nullptr;
    const gchar *app_id = nullptr;
    const gchar *path = nullptr;
    g_variant_get(parameters, "(&s&s&s)", &storage_id, &app_id, &path);
    call.storage_id = storage_id;
    call.app_id = app_id;
    call.path = path;
  }

  bool hold = false;
  bool ok = true;
  std::string message;
  notifier_.update([&] {
    std::lock_guard<std::mutex> lock(mutex_);
    if (method != "NotifyReadWriteError") {
      const Script script = script_for_locked(method, call.storage_id);
      hold = script.mode == Mode::kHold;
      ok = script.mode == Mode::kSucceed;
      message = script.error_message;
      if (hold) held_[Key(method, call.storage_id)].push_back(invocation);
    }
    calls_.push_back(std::move(call));
  });
  // The dispatch hands over its reference to the invocation: kept while
  // held, given up by the answer.
  if (!hold) answer(invocation, ok, message);
}

void ScriptedStorageService::set_mode(const std::string &method, const std::string &storage_id, Mode mode,
                                      const std::string &error_message) {
  std::lock_guard<std::mutex> lock(mutex_);
  scripts_[Key(method, storage_id)] = Script{mode, error_message};
}

void ScriptedStorageService::set_default_mode(const std::string &method, Mode mode,
                                              const std::string &error_message) {
  std::lock_guard<std::mutex> lock(mutex_);
  defaults_[method] = Script{mode, error_message};
}

bool ScriptedStorageService::complete(const std::string &method, const std::string &storage_id, bool ok,
                                      const std::string &error_message) {
  GDBusMethodInvocation *invocation = nullptr;
  notifier_.update([&] {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = held_.find(Key(method, storage_id));
    if (it == held_.end() || it->second.empty()) return;
    invocation = it->second.front();
    it->second.pop_front();
  });
  if (invocation == nullptr) return false;
  // Answered from the service thread, like every other reply.
  thread_->invoke_sync([&] { answer(invocation, ok, error_message); });
  return true;
}

size_t ScriptedStorageService::held_count(const std::string &method, const std::string &storage_id) const {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = held_.find(Key(method, storage_id));
  return it == held_.end() ? 0 : it->second.size();
}

bool ScriptedStorageService::wait_for_held(const std::string &method, const std::string &storage_id, size_t n,
                                           std::chrono::milliseconds timeout) {
  return notifier_.wait_until([&] { return held_count(method, storage_id) >= n; }, timeout);
}

std::vector<ScriptedStorageService::Call> ScriptedStorageService::calls() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return calls_;
}

std::vector<ScriptedStorageService::Call> ScriptedStorageService::calls(const std::string &method) const {
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<Call> out;
  std::copy_if(calls_.begin(), calls_.end(), std::back_inserter(out),
               [&](const Call &c) { return c.method == method; });
  return out;
}

size_t ScriptedStorageService::call_count(const std::string &method) const {
  std::lock_guard<std::mutex> lock(mutex_);
  return static_cast<size_t>(
      std::count_if(calls_.begin(), calls_.end(), [&](const Call &c) { return c.method == method; }));
}

bool ScriptedStorageService::wait_for_calls(const std::string &method, size_t n, std::chrono::milliseconds timeout) {
  return notifier_.wait_until([&] { return call_count(method) >= n; }, timeout);
}

void ScriptedStorageService::clear_calls() {
  std::lock_guard<std::mutex> lock(mutex_);
  calls_.clear();
}

std::string ScriptedStorageService::unique_name() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return unique_name_;
}

}  // namespace rectest
