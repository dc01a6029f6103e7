// The scripted storage service: the bus side is a BusServiceHost (a private
// connection to the system bus on a thread of its own); calls are dispatched
// there, answered or held as scripted, and recorded.
//
// Lock order: notifier_'s lock, then mutex_.
#include "support/storage_service.h"

#include <algorithm>

namespace rectest {

namespace {

// None of the methods has an out argument, so an empty reply is a complete success answer. GDBus
// checks incoming calls against this description before dispatching them, which lets handle_call()
// unpack one string or three without checking types itself.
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

// Called from GLib's C code, which an exception must not unwind through: noexcept ends the process
// instead. user_data is the service that start() passed along with the table.
void on_method_call(GDBusConnection *, const gchar *, const gchar *, const gchar *, const gchar *, GVariant *,
                    GDBusMethodInvocation *invocation, gpointer user_data) noexcept {
  static_cast<ScriptedStorageService *>(user_data)->handle_call(invocation);
}

// The property handlers stay null because the interface declares no properties.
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

// The explicit stop() matters: it answers held calls through held_ and mutex_, which are destroyed
// before host_ because they are declared after it.
ScriptedStorageService::~ScriptedStorageService() { stop(); }

// Scripts live in maps independent of the connection, so modes may be set before this and survive
// a stop().
bool ScriptedStorageService::start() {
  return host_.start(kBusName, kObjectPath, kIntrospection, &kVTable, this);
}

void ScriptedStorageService::stop() {
  host_.stop([this] {
    // No calls arrive any more: the held ones are answered before the name goes.
    std::map<Key, std::deque<GDBusMethodInvocation *>> held;
    {
      // Swapping under the lock leaves held_ empty, so a later complete() finds nothing here and
      // cannot answer an invocation a second time. Waiters need no wake-up: they wait for a count
      // to grow, and this only lowers it.
      std::lock_guard<std::mutex> lock(mutex_);
      held.swap(held_);
    }
    for (auto &entry : held)
      for (GDBusMethodInvocation *invocation : entry.second) answer(invocation, false, "The storage service stopped");
  });
}

bool ScriptedStorageService::running() const { return host_.running(); }

// The caller holds mutex_. An exact method and storage id wins over the method's default, which
// wins over plain success. With a "Setup" default of kFail and kHold set for "Setup" on "disk1",
// Setup on disk1 is held, Setup on disk2 fails, and Release on disk2 succeeds.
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
    // The & formats borrow pointers into the parameters, which belong to the invocation. The
    // strings are copied into call because answering gives the invocation up.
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
  // Deciding, holding and recording happen in one step, before any answer. A caller that has its
  // reply therefore finds its call recorded, and a test woken by wait_for_calls() can complete() a
  // held call at once. Once the locks are released, a held invocation may already have been
  // answered by another thread, so it must not be touched again here.
  notifier_.update([&] {
    std::lock_guard<std::mutex> lock(mutex_);
    // NotifyReadWriteError is only recorded: it succeeds whatever mode was set for it.
    if (method != "NotifyReadWriteError") {
      const Script script = script_for_locked(method, call.storage_id);
      hold = script.mode == Mode::kHold;
      ok = script.mode == Mode::kSucceed;
      message = script.error_message;
      // Has to come before call is moved into calls_, since the key needs its storage_id.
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
  // The mode is read when a call arrives, so a change affects later calls only; those already held
  // still wait for complete() or stop().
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
    // Taken from the front, so calls with the same key are answered in order of arrival. Removing
    // it under the lock gives each of two concurrent complete() calls a different invocation.
    invocation = it->second.front();
    it->second.pop_front();
  });
  // Both locks are free by now. handle_call() takes them on the service thread, so waiting for
  // that thread while holding either could deadlock.
  if (invocation == nullptr) return false;
  // Answered from the service thread, like every other reply.
  host_.invoke_sync([&] { answer(invocation, ok, error_message); });
  return true;
}

size_t ScriptedStorageService::held_count(const std::string &method, const std::string &storage_id) const {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = held_.find(Key(method, storage_id));
  // A key whose calls were all completed keeps an empty queue, which counts 0 just like a key
  // never held.
  return it == held_.end() ? 0 : it->second.size();
}

bool ScriptedStorageService::wait_for_held(const std::string &method, const std::string &storage_id, size_t n,
                                           std::chrono::milliseconds timeout) {
  // Counts calls held at the moment, not all that ever were: with n = 2, a call held and completed
  // before the next one arrives leaves the count at 1. The predicate runs under notifier_'s lock
  // and then takes mutex_, in keeping with the lock order.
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
  // The count starts again from 0 after clear_calls(), so n means calls since the last clearing.
  return notifier_.wait_until([&] { return call_count(method) >= n; }, timeout);
}

void ScriptedStorageService::clear_calls() {
  std::lock_guard<std::mutex> lock(mutex_);
  // Only the record goes: held calls stay held and can still be completed.
  calls_.clear();
}

std::string ScriptedStorageService::unique_name() const { return host_.unique_name(); }

}  // namespace rectest
