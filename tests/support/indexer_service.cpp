// The scripted indexer service: the bus side is a BusServiceHost (a private
// connection to the system bus on a thread of its own); calls are dispatched
// there, recorded, and answered, delayed or held as scripted. Replies are
// sent as raw method returns so that any reply shape can be scripted.
//
// Lock order: notifier_'s lock, then mutex_.
#include "support/indexer_service.h"

#include <algorithm>

namespace rectest {

namespace {

// Plays the indexer on the bus for tests: each call that arrives is recorded with its arguments
// and sender, then answered at once, after a delay or not until released, as the script for its
// method says. GDBus checks calls against this description first, so an unknown method or wrong
// argument types never reach handle_call() or the record. Scripts, records and waiting calls are
// shared between the test's threads and the service thread under mutex_, while replies are sent
// from the service thread. A script is copied when its call arrives, so later changes affect later
// calls only.
constexpr const char kIntrospection[] =
    "<node>"
    "  <interface name='com.quor.Indexer.Db'>"
    "    <method name='GetRecordingInformation'>"
    "      <arg type='s' direction='in'/><arg type='s' direction='in'/>"
    "    </method>"
    "    <method name='GetRecordingGroupInformation'>"
    "      <arg type='s' direction='in'/><arg type='s' direction='in'/>"
    "    </method>"
    "    <method name='GetRecordingBlocksInformationByRange'>"
    "      <arg type='s' direction='in'/><arg type='s' direction='in'/>"
    "      <arg type='s' direction='in'/><arg type='s' direction='in'/>"
    "    </method>"
    "    <method name='GetRecordingGroupBlocksInformationAfterTime'>"
    "      <arg type='s' direction='in'/><arg type='s' direction='in'/>"
    "      <arg type='s' direction='in'/><arg type='u' direction='in'/>"
    "    </method>"
    "    <method name='GetRecordingGroupUTCFromRelativeTime'>"
    "      <arg type='s' direction='in'/><arg type='s' direction='in'/>"
    "      <arg type='x' direction='in'/><arg type='i' direction='in'/>"
    "      <arg type='x' direction='in'/><arg type='i' direction='in'/>"
    "    </method>"
    "    <method name='GetRecordingGroupRelativeTimeFromUTC'>"
    "      <arg type='s' direction='in'/><arg type='s' direction='in'/>"
    "      <arg type='s' direction='in'/><arg type='s' direction='in'/>"
    "    </method>"
    "    <method name='GetRecordingEstimatedSizeByRange'>"
    "      <arg type='s' direction='in'/><arg type='s' direction='in'/>"
    "      <arg type='s' direction='in'/><arg type='s' direction='in'/>"
    "    </method>"
    "    <method name='RemoveRecording'>"
    "      <arg type='s' direction='in'/>"
    "    </method>"
    "  </interface>"
    "</node>";

struct CharFree {
  void operator()(gchar *s) const noexcept { g_free(s); }
};
using CharPtr = std::unique_ptr<gchar, CharFree>;

// user_data is the service that start() handed to the host. With noexcept an exception ends the
// process instead of unwinding through GLib's C frames.
void on_method_call(GDBusConnection *, const gchar *, const gchar *, const gchar *, const gchar *, GVariant *,
                    GDBusMethodInvocation *invocation, gpointer user_data) noexcept {
  static_cast<ScriptedIndexerService *>(user_data)->handle_call(invocation);
}

const GDBusInterfaceVTable kVTable = {on_method_call, nullptr, nullptr, {nullptr}};

// Both take over the reference to the invocation.
void reply_error(GDBusMethodInvocation *invocation, const std::string &name, const std::string &message) {
  g_dbus_method_invocation_return_dbus_error(invocation, name.c_str(), message.c_str());
}

// Consumes the invocation on both paths: after a successful send it is unreferenced here, after a
// failed one reply_error() takes it.
void reply_value(GDBusMethodInvocation *invocation, GVariant *body) {
  // A raw method return: the invocation would check the body against the
  // (absent) out arguments of the introspection data.
  GDBusMessage *reply = g_dbus_message_new_method_reply(g_dbus_method_invocation_get_message(invocation));
  // Sinks a floating body or adds a reference to an owned one, so a scripted reply survives to
  // answer further calls.
  g_dbus_message_set_body(reply, body);
  GError *error = nullptr;
  const gboolean sent = g_dbus_connection_send_message(g_dbus_method_invocation_get_connection(invocation), reply,
                                                       G_DBUS_SEND_MESSAGE_FLAGS_NONE, nullptr, &error);
  g_object_unref(reply);
  if (sent) {
    g_object_unref(invocation);
    return;
  }
  // A body that D-Bus cannot carry (a maybe type): the caller still gets an answer.
  g_warning("Scripted indexer service: reply not sent: %s", error->message);
  reply_error(invocation, ScriptedIndexerService::kErrorFailed, error->message);
  g_error_free(error);
}

}  // namespace

// Takes over a floating value and adds a reference to one already owned, whose holder keeps its
// own. NULL gives an empty ref.
VariantRef make_variant_ref(GVariant *value) {
  if (value == nullptr) return VariantRef();
  return VariantRef(g_variant_ref_sink(value), [](GVariant *v) { g_variant_unref(v); });
}

// Builds a tuple holding one array of string rows. The first row sets the width and the others
// must match it: {{"a","b"},{"c","d"}} gives type "(a(ss))". An array needs its element type even
// when empty, so without rows empty_width decides: 3 gives "(a(sss))", and 0 is raised to 1.
GVariant *rows_reply(const std::vector<std::vector<std::string>> &rows, size_t empty_width) {
  std::string row_type = "(";
  row_type.append(rows.empty() ? std::max<size_t>(empty_width, 1) : rows[0].size(), 's');
  row_type += ")";
  GVariantBuilder array;
  g_variant_builder_init(&array, G_VARIANT_TYPE(("a" + row_type).c_str()));
  for (const auto &row : rows) {
    g_variant_builder_open(&array, G_VARIANT_TYPE(row_type.c_str()));
    for (const auto &text : row) g_variant_builder_add(&array, "s", text.c_str());
    g_variant_builder_close(&array);
  }
  GVariant *child = g_variant_builder_end(&array);
  return g_variant_new_tuple(&child, 1);
}

// The tuple type is left open, so the number of texts fixes it: two give "(ss)", none gives "()".
GVariant *strings_reply(const std::vector<std::string> &texts) {
  GVariantBuilder tuple;
  g_variant_builder_init(&tuple, G_VARIANT_TYPE_TUPLE);
  for (const auto &text : texts) g_variant_builder_add(&tuple, "s", text.c_str());
  return g_variant_builder_end(&tuple);
}

// An index past the end and an argument that isn't a string both give an empty text: with ("a",
// 5), text(0) is "a" while text(1) and text(2) are empty.
std::string ScriptedIndexerService::Call::text(size_t index) const {
  if (!parameters || index >= g_variant_n_children(parameters.get())) return std::string();
  GVariant *child = g_variant_get_child_value(parameters.get(), index);
  std::string out;
  if (g_variant_is_of_type(child, G_VARIANT_TYPE_STRING)) out = g_variant_get_string(child, nullptr);
  g_variant_unref(child);
  return out;
}

// A call answered by a timer.
struct ScriptedIndexerService::Delayed {
  ScriptedIndexerService *self;
  GDBusMethodInvocation *invocation;  // reference owned until answered
  Script script;                      // the answer, without its delay
  GSource *source;                    // reference owned
};

ScriptedIndexerService::ScriptedIndexerService() = default;

ScriptedIndexerService::~ScriptedIndexerService() { stop(); }

bool ScriptedIndexerService::start() {
  return host_.start(kBusName, kObjectPath, kIntrospection, &kVTable, this);
}

void ScriptedIndexerService::stop() {
  host_.stop([this] {
    // No calls arrive any more: the held and delayed ones are answered
    // before the name goes.
    std::map<std::string, std::deque<GDBusMethodInvocation *>> held;
    std::set<Delayed *> delayed;
    {
      // Both containers are emptied under the lock but answered after it is released, so no D-Bus
      // call is made with mutex_ held.
      std::lock_guard<std::mutex> lock(mutex_);
      held.swap(held_);
      delayed.swap(delayed_);
    }
    for (auto &entry : held)
      for (GDBusMethodInvocation *invocation : entry.second)
        reply_error(invocation, kErrorFailed, "The indexer service stopped");
    for (Delayed *d : delayed) {
      // Destroyed on the thread that dispatches it, the timer can't fire later with the d deleted
      // below.
      g_source_destroy(d->source);
      g_source_unref(d->source);
      reply_error(d->invocation, kErrorFailed, "The indexer service stopped");
      delete d;
    }
  });
}

bool ScriptedIndexerService::running() const { return host_.running(); }

// True only when the new connection has another unique name, which clients see as a change of
// owner. From a stopped service the earlier name is empty, so a successful start is enough.
bool ScriptedIndexerService::restart() {
  const std::string before = unique_name();
  stop();
  return start() && unique_name() != before;
}

// Takes over the invocation. A script without a reply value is answered with the empty tuple "()".
void ScriptedIndexerService::answer(GDBusMethodInvocation *invocation, const Script &script) {
  if (script.kind == Script::Kind::kError) {
    reply_error(invocation, script.error_name, script.error_message);
  } else {
    GVariant *body = script.reply ? script.reply.get() : g_variant_new_tuple(nullptr, 0);
    reply_value(invocation, body);
  }
}

void ScriptedIndexerService::handle_call(GDBusMethodInvocation *invocation) {
  Call call;
  call.method = g_dbus_method_invocation_get_method_name(invocation);
  call.parameters = make_variant_ref(g_variant_ref(g_dbus_method_invocation_get_parameters(invocation)));
  CharPtr printed(g_variant_print(call.parameters.get(), TRUE));
  call.args = printed.get();
  call.sender = g_dbus_method_invocation_get_sender(invocation);

  Script script;
  Delayed *delayed = nullptr;
  // The script lookup, the parking of the call and its record are one step under the lock, so a
  // test woken by wait_for_calls() for a held method also finds the call in held_.
  notifier_.update([&] {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = scripts_.find(call.method);
    if (it != scripts_.end()) script = it->second;
    // Hold is tested before the delay, so a held method ignores any delay set for it.
    if (script.kind == Script::Kind::kHold) {
      held_[call.method].push_back(invocation);
    } else if (script.delay.count() > 0) {
      delayed = new Delayed{this, invocation, script, g_timeout_source_new(static_cast<guint>(script.delay.count()))};
      delayed_.insert(delayed);
    }
    calls_.push_back(std::move(call));
  });
  // The dispatch hands over its reference to the invocation: kept while
  // held or delayed, given up by the answer.
  if (script.kind == Script::Kind::kHold) return;
  if (delayed != nullptr) {
    g_source_set_callback(
        delayed->source,
        [](gpointer data) -> gboolean {
          auto *d = static_cast<Delayed *>(data);
          d->self->handle_delay_done(d);
          return G_SOURCE_REMOVE;
        },
        delayed, nullptr);
    // Attached to the service thread's context, so the timer, new calls and the drain in stop()
    // take turns on one thread.
    g_source_attach(delayed->source, host_.context());
    return;
  }
  answer(invocation, script);
}

// Whoever removes the entry from delayed_ owns the answer and the deletion, so a call is never
// answered twice. The unref drops only this side's reference; the context releases its own once
// the callback returns G_SOURCE_REMOVE.
void ScriptedIndexerService::handle_delay_done(Delayed *delayed) {
  bool pending = false;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    pending = delayed_.erase(delayed) > 0;
  }
  if (!pending) return;  // answered by stop()
  answer(delayed->invocation, delayed->script);
  g_source_unref(delayed->source);
  delete delayed;
}

// A D-Bus body must be a tuple, so any other value is wrapped: a string "x" is sent as ("x"). A
// tuple is kept as it is, and NULL leads to an empty reply. A delay already set for the method
// stays in force.
void ScriptedIndexerService::set_reply(const std::string &method, GVariant *reply) {
  VariantRef ref = make_variant_ref(reply);
  if (ref && !g_variant_is_of_type(ref.get(), G_VARIANT_TYPE_TUPLE)) {
    GVariant *child = ref.get();
    ref = make_variant_ref(g_variant_new_tuple(&child, 1));
  }
  std::lock_guard<std::mutex> lock(mutex_);
  Script &script = scripts_[method];
  script.kind = Script::Kind::kReply;
  script.reply = ref;
}

// Changes the kind and the error only: a delay set before or after applies to the error too.
void ScriptedIndexerService::set_error(const std::string &method, const std::string &message,
                                       const std::string &name) {
  std::lock_guard<std::mutex> lock(mutex_);
  Script &script = scripts_[method];
  script.kind = Script::Kind::kError;
  script.error_name = name;
  script.error_message = message;
}

void ScriptedIndexerService::set_hold(const std::string &method) {
  std::lock_guard<std::mutex> lock(mutex_);
  scripts_[method].kind = Script::Kind::kHold;
}

// Leaves the kind of answer alone, so it combines with set_reply() or set_error() in either order.
// Zero or less means at once.
void ScriptedIndexerService::set_delay(const std::string &method, std::chrono::milliseconds delay) {
  std::lock_guard<std::mutex> lock(mutex_);
  scripts_[method].delay = delay;
}

// Calls already held or delayed are untouched: they still wait for release_held(), their timer or
// stop().
void ScriptedIndexerService::reset_scripts() {
  std::lock_guard<std::mutex> lock(mutex_);
  scripts_.clear();
}

size_t ScriptedIndexerService::held_count(const std::string &method) const {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = held_.find(method);
  return it == held_.end() ? 0 : it->second.size();
}

// The predicate takes mutex_ through held_count() inside the notifier's lock, which keeps the lock
// order; calling this with mutex_ held would break it.
bool ScriptedIndexerService::wait_for_held(const std::string &method, size_t n, std::chrono::milliseconds timeout) {
  return notifier_.wait_until([&] { return held_count(method) >= n; }, timeout);
}

// Answers the calls held so far with an error and returns their number. The method's script stays,
// so later calls are held again. Swapping the queue out first lets the replies go without mutex_.
size_t ScriptedIndexerService::release_held(const std::string &method) {
  std::deque<GDBusMethodInvocation *> held;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = held_.find(method);
    if (it != held_.end()) held.swap(it->second);
  }
  if (held.empty()) return 0;
  // Answered from the service thread, like every other reply.
  host_.invoke_sync([&] {
    for (GDBusMethodInvocation *invocation : held) reply_error(invocation, kErrorFailed, "Released by the test");
  });
  return held.size();
}

// Returns a copy in order of arrival, which stays valid while further calls come in.
std::vector<ScriptedIndexerService::Call> ScriptedIndexerService::calls() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return calls_;
}

std::vector<ScriptedIndexerService::Call> ScriptedIndexerService::calls(const std::string &method) const {
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<Call> out;
  std::copy_if(calls_.begin(), calls_.end(), std::back_inserter(out),
               [&](const Call &c) { return c.method == method; });
  return out;
}

size_t ScriptedIndexerService::call_count(const std::string &method) const {
  std::lock_guard<std::mutex> lock(mutex_);
  return static_cast<size_t>(
      std::count_if(calls_.begin(), calls_.end(), [&](const Call &c) { return c.method == method; }));
}

bool ScriptedIndexerService::wait_for_calls(const std::string &method, size_t n, std::chrono::milliseconds timeout) {
  return notifier_.wait_until([&] { return call_count(method) >= n; }, timeout);
}

// Forgets the records only, so counts start again from zero; held calls still wait for their
// answer.
void ScriptedIndexerService::clear_calls() {
  std::lock_guard<std::mutex> lock(mutex_);
  calls_.clear();
}

std::string ScriptedIndexerService::unique_name() const { return host_.unique_name(); }

}  // namespace rectest
