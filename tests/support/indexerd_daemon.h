// The indexer database service (recindexer-indexerd) run as a child process
// on the private bus, with a client connection for its methods and a log of
// the events it publishes (Status and the deletion events).
#pragma once

#include <gio/gio.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "evsvc.h"
#include "support/wait.h"

namespace rectest {

// An event the service published: its name ("Status", "DeletedRecording",
// ...) and the keys the tests read.
struct PublishedEvent {
  std::string name;
  std::string status, data;                                      // Status
  std::string recording_id, block_id, new_start, group_id;        // deletion events
  bool has_new_start = false;
};

using VariantPtr = std::shared_ptr<GVariant>;

// Sends events on the event service as the storage service and the
// recorders do, or any hand-made event.
class EventSender {
 public:
  EventSender();
  ~EventSender();
  EventSender(const EventSender &) = delete;
  EventSender &operator=(const EventSender &) = delete;
  // A StorageStatus report of a storage disk.
  void storage(const std::string &disk_id, const std::string &mount_point, const char *available = "Yes");
  // An event of exactly these key/value pairs (a null value leaves the key out).
  void send(const std::vector<std::pair<std::string, const char *>> &pairs);

 private:
  EvsvcProducer *producer_;
};

// The texts of a reply tuple, in order ("?" for a child that is no text).
std::vector<std::string> texts(GVariant *tuple);
// The rows of an "(a(s…s))" reply, each as its texts; none without a reply.
std::vector<std::vector<std::string>> rows(const VariantPtr &reply);

class IndexerdDaemon {
 public:
  IndexerdDaemon();
  ~IndexerdDaemon();  // kill()
  // Every reaping below fails the test when the daemon had crashed (a
  // critical aborts it).
  IndexerdDaemon(const IndexerdDaemon &) = delete;
  IndexerdDaemon &operator=(const IndexerdDaemon &) = delete;

  // Spawns the daemon with args and waits until it is up (wait_up()).
  bool start(const std::vector<std::string> &args);
  // Spawns the daemon with args without waiting for it.
  bool spawn(const std::vector<std::string> &args);
  // The daemons spawned from now on append their stderr to path, with
  // G_MESSAGES_DEBUG unset (only messages and worse are written).
  void log_to(const std::string &path) { log_path_ = path; }
  // Waits until the spawned daemon has published its first Status (its
  // subscriptions are then in place) and owns its bus name itself (not a
  // killed one whose connection the bus has not dropped yet).
  bool wait_up(std::chrono::milliseconds timeout = kDefaultTimeout);
  // SIGTERM; waits for the exit and returns its status (-1: killed).
  int terminate();
  // SIGKILL and reap.
  void kill();
  bool running() const { return pid_ > 0; }

  // A method call of com.quor.Indexer.Db; the reply, or none with the
  // D-Bus error name in *error_name (and its message in *message).
  VariantPtr call(const char *method, GVariant *parameters, std::string *error_name = nullptr,
                  std::string *message = nullptr);

  std::vector<PublishedEvent> events();
  // Waits for a Status event with this status and data published after
  // the mark.
  bool wait_status(const std::string &status, const std::string &data, size_t from = 0,
                   std::chrono::milliseconds timeout = kDefaultTimeout);
  bool wait_event(const std::string &name, const std::string &key_value, size_t from = 0,
                  std::chrono::milliseconds timeout = kDefaultTimeout);
  size_t event_count();

 private:
  static void on_event(EvsvcEvent *event, gpointer self) noexcept;
  // Reaps the daemon when it has exited by itself (saying so); true then,
  // or when none runs.
  bool exited();

  GPid pid_ = 0;
  std::string log_path_;  // empty: the daemon's stderr is ours
  size_t spawn_mark_ = 0;  // events published before the spawn
  GDBusConnection *bus_ = nullptr;  // reference owned
  EvsvcConsumer *consumer_ = nullptr;
  Notifier notifier_;
  std::vector<PublishedEvent> events_;  // guarded by notifier_
};

}  // namespace rectest
