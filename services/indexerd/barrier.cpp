// The Sync and Reindex methods.
//
// Sync is a barrier behind the events the indexer was sent before the call.
// Those events reach the event service's connection of this process, which
// is not the connection the call came on; so the call sends a marker event
// to this process itself on the event service. The bus hands it to us after
// every event it had queued for us, and the client delivers in order, so
// once the marker comes back, a Sync task queued then lies behind all those
// events on the writer's queue. A marker that does not come back (the bus
// went away, the send queue was full) lets the call through after a while.
//
// Lock order: sync_mutex_ is taken alone; tasks are pushed after it is let go.
#include <string>
#include <vector>

#include "indexer.h"

namespace indexerd {

namespace {

constexpr const char kErrorNotFound[] = "com.quor.Indexer.Error.NotFound";
constexpr const char kErrorInvalidArgs[] = "com.quor.Indexer.Error.InvalidArgs";
constexpr const char kErrorFailed[] = "com.quor.Indexer.Error.Failed";
constexpr gint64 kSyncFallback = 5 * G_USEC_PER_SEC;  // a lost marker lets its call through after this
constexpr size_t kMaxPendingSyncs = 1024;

}  // namespace

void Indexer::sync_call(GDBusMethodInvocation *inv) {
  guint64 token = 0;
  {
    std::lock_guard<std::mutex> lock(sync_mutex_);
    if (syncs_.size() >= kMaxPendingSyncs) {
      g_dbus_method_invocation_return_dbus_error(inv, kErrorFailed, "Too many Sync calls are waiting");
      return;
    }
    token = ++next_sync_;
    syncs_[token] = PendingSync{inv, g_get_monotonic_time() + kSyncFallback};
  }
  EvsvcEvent *event = evsvc_producer_prepare_event(producer_, sync_decl_);
  if (!event) return;  // the fallback answers
  const std::string text = sync_prefix_ + ":" + std::to_string(token);
  evsvc_set_event_value(event, kSyncToken, text.c_str());
  evsvc_producer_send_async(producer_, event);
  evsvc_free_event(event);
}

void Indexer::on_sync_marker(EvsvcEvent *event) {
  const gchar *token = evsvc_get_event_value(event, kSyncToken);
  guint64 number = 0;
  // Only this process's own markers count.
  const bool ours = token && g_str_has_prefix(token, sync_prefix_.c_str()) && token[sync_prefix_.size()] == ':' &&
                    g_ascii_string_to_unsigned(token + sync_prefix_.size() + 1, 10, 1, G_MAXUINT64, &number, nullptr);
  evsvc_free_event(event);
  // Markers come back in the order they were sent: an earlier one that has
  // not come was lost.
  if (ours) release_syncs(number);
}

// Main context, every second: the calls whose marker is overdue go through.
void Indexer::on_sync_timeout() {
  const gint64 now = g_get_monotonic_time();
  guint64 upto = 0;
  {
    std::lock_guard<std::mutex> lock(sync_mutex_);
    for (const auto &[token, pending] : syncs_)
      if (pending.deadline <= now) upto = token;
  }
  if (upto != 0) release_syncs(upto);
}

void Indexer::release_syncs(guint64 upto) {
  std::vector<Task> due;
  {
    std::lock_guard<std::mutex> lock(sync_mutex_);
    while (!syncs_.empty() && syncs_.begin()->first <= upto) {
      Task t{Task::Kind::kSync};
      t.invocation = syncs_.begin()->second.invocation;
      due.push_back(std::move(t));
      syncs_.erase(syncs_.begin());
    }
  }
  for (Task &t : due) push(std::move(t));
}

// At stop: the consumer is gone, so no marker comes back any more; the
// waiting calls are answered behind what is queued.
void Indexer::flush_syncs() { release_syncs(G_MAXUINT64); }

// Writer thread: every earlier task has been applied and committed, unless
// a storage's index could not be written; the call then says so.
void Indexer::answer_sync(Task &task) {
  GDBusMethodInvocation *inv = task.invocation;
  task.invocation = nullptr;
  note_write_failures();
  if (!healthy()) {
    g_dbus_method_invocation_return_dbus_error(inv, kErrorFailed, unhealthy_reason().c_str());
    return;
  }
  g_dbus_method_invocation_return_value(inv, nullptr);
}

void Indexer::reindex_call(GVariant *p, GDBusMethodInvocation *inv) {
  const gchar *id = nullptr;
  g_variant_get(p, "(&s)", &id);
  if (!id_ok(id)) {
    g_dbus_method_invocation_return_dbus_error(inv, kErrorInvalidArgs, "Invalid storage identifier");
    return;
  }
  Task t{Task::Kind::kReindex, id};
  t.invocation = inv;
  push(std::move(t));
}

// Writer thread: rebuilds one storage as a start with --reindex does. The
// rebuild runs in one transaction, so the queries keep answering from the
// index as it was until it commits; the Status says Paused meanwhile.
void Indexer::reindex_storage(Task &task) {
  GDBusMethodInvocation *inv = task.invocation;
  task.invocation = nullptr;
  auto it = open_.find(task.name);
  if (it == open_.end() && unopened_.count(task.name)) {
    const std::string message = "Storage " + task.name + ": its database cannot be opened";
    g_dbus_method_invocation_return_dbus_error(inv, kErrorFailed, message.c_str());
    return;
  }
  if (it == open_.end()) {
    g_dbus_method_invocation_return_dbus_error(inv, kErrorNotFound, ("No storage " + task.name).c_str());
    return;
  }
  std::string reason;
  publish_status(false);
  const bool ok = rebuild(task.name, it->second, &reason);
  publish_status(true);
  if (!ok) {
    const std::string message = "Rebuilding the index of " + task.name + " failed: " + reason;
    g_dbus_method_invocation_return_dbus_error(inv, kErrorFailed, message.c_str());
    return;
  }
  g_dbus_method_invocation_return_value(inv, nullptr);
}

}  // namespace indexerd
