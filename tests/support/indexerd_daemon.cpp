// Runs recindexer-indexerd as a child process and talks to it.
#include "support/indexerd_daemon.h"
#include "support/name_stand_in.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>

#include "support/child_exit.h"

namespace rectest {

// Subscribers may miss an event sent before the declaration is complete, so the constructor polls
// evsvc_producer_declaration_complete() before a test can call send().
EventSender::EventSender() : producer_(evsvc_producer_new("test-indexerd-sender")) {
  EvsvcDeclaration *declaration = evsvc_declaration_new(EVSVC_DECLARATION_KIND_DEFAULT);
  const guint id = evsvc_producer_declare(producer_, declaration);
  evsvc_declaration_free(declaration);
  wait_for([&] { return evsvc_producer_declaration_complete(producer_, id) != FALSE; });
}

EventSender::~EventSender() { evsvc_producer_free(producer_); }

void EventSender::storage(const std::string &disk_id, const std::string &mount_point, const char *available) {
  // Storage reports count only from the process that owns the storage service's name.
  NameStandIn::stand_in_for("com.quor.Storage");
  send({{"Category", "Storage"},
        {"EventName", "StorageStatus"},
        {"DiskMountPoint", mount_point.c_str()},
        {"DiskID", disk_id.c_str()},
        {"DiskAvailable", available},
        {"DiskRemoved", "No"},
        {"DiskFull", "No"},
        {"DiskLocked", "No"},
        {"DiskReadOnly", "No"},
        {"DiskStorageDisk", "Yes"}});
}

// evsvc_producer_send_async() does not take the event over: it is still owned here and is freed
// right after the call.
void EventSender::send(const std::vector<std::pair<std::string, const char *>> &pairs) {
  EvsvcEvent *event = evsvc_event_new();
  for (const auto &[key, value] : pairs)
    if (value) evsvc_set_event_value(event, key.c_str(), value);
  evsvc_producer_send_async(producer_, event);
  evsvc_free_event(event);
}

// A child of another type keeps its place as "?", so the positions still match the reply: ('a', 5)
// gives {"a", "?"}.
std::vector<std::string> texts(GVariant *tuple) {
  std::vector<std::string> out;
  for (gsize i = 0; i < g_variant_n_children(tuple); ++i) {
    g_autoptr(GVariant) child = g_variant_get_child_value(tuple, i);
    out.push_back(g_variant_is_of_type(child, G_VARIANT_TYPE_STRING) ? g_variant_get_string(child, nullptr) : "?");
  }
  return out;
}

// Child 0 of the reply tuple is the array, and its children are the rows: ([('a', 'b'), ('c',
// 'd')],) gives {{"a", "b"}, {"c", "d"}}. The reply must therefore have an array of tuples as its
// first child.
std::vector<std::vector<std::string>> rows(const VariantPtr &reply) {
  std::vector<std::vector<std::string>> out;
  if (!reply) return out;
  g_autoptr(GVariant) array = g_variant_get_child_value(reply.get(), 0);
  for (gsize i = 0; i < g_variant_n_children(array); ++i) {
    g_autoptr(GVariant) row = g_variant_get_child_value(array, i);
    out.push_back(texts(row));
  }
  return out;
}

// Both subscriptions feed the same on_event() and exist before a daemon can be spawned, so its
// early events reach the log too. The log runs on across several daemons; marks such as
// spawn_mark_ tell their events apart.
IndexerdDaemon::IndexerdDaemon() {
  consumer_ = evsvc_consumer_new("test-indexerd-events");
  EvsvcExpression *status = evsvc_expression_new();
  evsvc_expression_add_key_value(status, "topic0", "Indexer");
  evsvc_expression_set_namespace(status, "topic0", "tnsquor");
  evsvc_consumer_subscribe(consumer_, status, on_event, this);
  evsvc_expression_free(status);
  EvsvcExpression *deleted = evsvc_expression_new();
  evsvc_expression_add_key_value(deleted, "Category", "RecordingIndexer");
  evsvc_consumer_subscribe(consumer_, deleted, on_event, this);
  evsvc_expression_free(deleted);
  bus_ = g_bus_get_sync(G_BUS_TYPE_SYSTEM, nullptr, nullptr);
}

// The consumer is freed here in the body, while notifier_ and events_ still exist, because
// on_event() writes to them through the self pointer.
IndexerdDaemon::~IndexerdDaemon() {
  kill();
  evsvc_consumer_free(consumer_);
  g_clear_object(&bus_);
}

// Owns the event and must free it, so all values are copied into e first. It is noexcept because
// it is called from the C library, through which no exception may pass.
void IndexerdDaemon::on_event(EvsvcEvent *event, gpointer self) noexcept {
  auto *d = static_cast<IndexerdDaemon *>(self);
  auto value = [&](const char *key) {
    const gchar *v = evsvc_get_event_value(event, key);
    return std::string(v ? v : "");
  };
  PublishedEvent e;
  // An event with a topic1 key is named by it, as Status is; one without is named by its
  // EventName.
  e.name = evsvc_get_event_value(event, "topic1") ? value("topic1") : value("EventName");
  e.status = value("status");
  gchar *data = evsvc_get_event_data(event);
  e.data = data ? data : "";
  g_free(data);
  e.recording_id = value("RecordingId");
  e.block_id = value("RecordingBlockId");
  // Tells a missing key from an empty value, since value() returns "" for both.
  e.has_new_start = evsvc_get_event_value(event, "RecordingNewStartTime") != nullptr;
  e.new_start = value("RecordingNewStartTime");
  e.group_id = value("RecordingGroupId");
  evsvc_free_event(event);
  // Appending inside update() both guards events_ and lets the waits in wait_up(), wait_status()
  // and wait_event() see the new event.
  d->notifier_.update([&] { d->events_.push_back(std::move(e)); });
}

bool IndexerdDaemon::start(const std::vector<std::string> &args) { return spawn(args) && wait_up(); }

bool IndexerdDaemon::spawn(const std::vector<std::string> &args) {
  std::vector<const gchar *> argv{RECTEST_INDEXERD};
  for (const auto &a : args) argv.push_back(a.c_str());
  argv.push_back(nullptr);
  spawn_mark_ = event_count();
  GError *error = nullptr;
  int log_fd = -1;
  gchar **envp = g_get_environ();
  if (!log_path_.empty()) {
    log_fd = open(log_path_.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    envp = g_environ_unsetenv(envp, "G_MESSAGES_DEBUG");
  }
  const gboolean spawned = g_spawn_async_with_fds(nullptr, const_cast<gchar **>(argv.data()), envp,
                                                  G_SPAWN_DO_NOT_REAP_CHILD, nullptr, nullptr, &pid_, -1, -1, log_fd,
                                                  &error);
  g_strfreev(envp);
  if (log_fd >= 0) close(log_fd);
  if (!spawned) {
    fprintf(stderr, "Cannot start %s: %s\n", RECTEST_INDEXERD, error->message);
    g_error_free(error);
    pid_ = 0;
    return false;
  }
  return true;
}

bool IndexerdDaemon::exited() {
  int status = 0;
  if (pid_ <= 0 || waitpid(pid_, &status, WNOHANG) != pid_) return pid_ <= 0;
  fprintf(stderr, "%s exited (wait status %d)\n", RECTEST_INDEXERD, status);
  expect_no_crash(RECTEST_INDEXERD, status);
  g_spawn_close_pid(pid_);
  pid_ = 0;
  return true;
}

// Two waits share one deadline: first for a Status event after the spawn mark, then for the bus
// name. The second gets the time the first left over, at least 0 ms.
bool IndexerdDaemon::wait_up(std::chrono::milliseconds timeout) {
  if (pid_ <= 0) return false;
  const size_t mark = spawn_mark_;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  // Status events come from another thread; the exit is seen between waits.
  while (!notifier_.wait_until(
      [&] {
        return std::any_of(events_.begin() + static_cast<std::ptrdiff_t>(std::min(mark, events_.size())),
                           events_.end(), [](const PublishedEvent &e) { return e.name == "Status"; });
      },
      std::chrono::milliseconds(20)))
    if (exited() || std::chrono::steady_clock::now() >= deadline) return false;
  // The owner's process: a killed daemon keeps the name until the bus has
  // seen its connection close.
  return wait_for(
      [&] {
        // Ends the wait early when the daemon has died. exited() has then set pid_ to 0, so the
        // check of pid_ after the wait turns this true into a false result.
        if (exited()) return true;
        g_autoptr(GVariant) r = g_dbus_connection_call_sync(
            bus_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
            "GetConnectionUnixProcessID", g_variant_new("(s)", "com.quor.Indexer"), G_VARIANT_TYPE("(u)"),
            G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
        guint32 owner = 0;
        if (r) g_variant_get(r, "(u)", &owner);
        // If a killed daemon with pid 100 still holds the name while the new one is 140, this is
        // false and the wait goes on. It is also false while the name has no owner, as the call
        // then returns no reply.
        return r && static_cast<GPid>(owner) == pid_;
      },
      std::max(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()),
               std::chrono::milliseconds(0))) &&
         pid_ > 0;
}

int IndexerdDaemon::terminate() {
  if (pid_ <= 0) return -1;
  ::kill(pid_, SIGTERM);
  int status = 0;
  const bool exited = wait_for([&] { return waitpid(pid_, &status, WNOHANG) == pid_; }, std::chrono::seconds(30));
  if (!exited) {
    ::kill(pid_, SIGKILL);
    waitpid(pid_, &status, 0);
  }
  expect_no_crash(RECTEST_INDEXERD, status);
  g_spawn_close_pid(pid_);
  pid_ = 0;
  return exited && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

void IndexerdDaemon::kill() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGKILL);
  int status = 0;
  waitpid(pid_, &status, 0);
  // A daemon that had crashed already shows its own signal, not the SIGKILL.
  expect_no_crash(RECTEST_INDEXERD, status);
  g_spawn_close_pid(pid_);
  pid_ = 0;
}

VariantPtr IndexerdDaemon::call(const char *method, GVariant *parameters, std::string *error_name,
                                std::string *message) {
  GError *error = nullptr;
  // A floating parameters value is consumed by the call. The null reply type accepts a reply of
  // whatever shape, and the call fails after 20 seconds without one.
  GVariant *reply = g_dbus_connection_call_sync(bus_, "com.quor.Indexer", "/com/quor/Indexer/Db",
                                                "com.quor.Indexer.Db", method, parameters, nullptr,
                                                G_DBUS_CALL_FLAGS_NONE, 20000, nullptr, &error);
  if (!reply) {
    // The name has to be read before g_dbus_error_strip_remote_error() cuts it out of the message.
    // A local failure, such as a timeout, has no remote name and gives "".
    gchar *remote = g_dbus_error_get_remote_error(error);
    if (error_name) *error_name = remote ? remote : "";
    g_dbus_error_strip_remote_error(error);
    if (message) *message = error->message;
    g_free(remote);
    g_error_free(error);
    return VariantPtr();
  }
  return VariantPtr(reply, [](GVariant *v) { g_variant_unref(v); });
}

std::vector<PublishedEvent> IndexerdDaemon::events() {
  std::vector<PublishedEvent> out;
  // The copy is made under the notifier's lock, so the caller can read it while on_event() goes on
  // appending.
  notifier_.update([&] { out = events_; });
  return out;
}

size_t IndexerdDaemon::event_count() {
  size_t n = 0;
  notifier_.update([&] { n = events_.size(); });
  return n;
}

bool IndexerdDaemon::wait_status(const std::string &status, const std::string &data, size_t from,
                                 std::chrono::milliseconds timeout) {
  // from is an index into the log, usually an earlier event_count(). An index past the end matches
  // nothing until the log has grown beyond it.
  return notifier_.wait_until(
      [&] {
        for (size_t i = from; i < events_.size(); ++i)
          if (events_[i].name == "Status" && events_[i].status == status && events_[i].data == data) return true;
        return false;
      },
      timeout);
}

bool IndexerdDaemon::wait_event(const std::string &name, const std::string &key_value, size_t from,
                                std::chrono::milliseconds timeout) {
  return notifier_.wait_until(
      [&] {
        for (size_t i = from; i < events_.size(); ++i) {
          const PublishedEvent &e = events_[i];
          // An empty key_value accepts the first event of that name; otherwise one matching id out
          // of recording, block and group is enough.
          if (e.name == name && (key_value.empty() || e.recording_id == key_value || e.block_id == key_value ||
                                 e.group_id == key_value))
            return true;
        }
        return false;
      },
      timeout);
}

}  // namespace rectest
