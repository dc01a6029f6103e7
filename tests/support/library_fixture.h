// The whole library started the way a client starts it, against the
// scripted storage service, storage status events on the private bus and
// the scripted indexer database service; and a collector of the recording
// events that the library publishes.
#pragma once

#include <gio/gio.h>

#include <string>
#include <vector>

#include "evsvc.h"
#include "support/indexer_service.h"
#include "support/storage_fixture.h"
#include "support/storage_service.h"
#include "support/wait.h"

namespace rectest {

// Keeps every recording event ("Category" = "Recording") of the process.
class EventCollector {
 public:
  EventCollector();
  ~EventCollector();
  EventCollector(const EventCollector &) = delete;
  EventCollector &operator=(const EventCollector &) = delete;

  // The first n events (owned by the collector) once they have arrived;
  // empty when they did not.
  std::vector<const EvsvcEvent *> wait_for(size_t n, std::chrono::milliseconds timeout = kDefaultTimeout);
  size_t count();
  // "EventName" of every event so far, in order.
  std::vector<std::string> names();

 private:
  static void callback(EvsvcEvent *event, gpointer self) noexcept;

  EvsvcConsumer *consumer_;
  Notifier notifier_;
  std::vector<EvsvcEvent *> events_;  // guarded by notifier_
};

// A value of an event, "<none>" when missing.
std::string event_value(const EvsvcEvent *event, const char *key);

// The library between rec_indexer_init() (made on the calling thread, whose
// thread-default main context is the global default one) and
// rec_indexer_cleanup().
class LibraryFixture {
 public:
  LibraryFixture();
  ~LibraryFixture();
  LibraryFixture(const LibraryFixture &) = delete;
  LibraryFixture &operator=(const LibraryFixture &) = delete;

  bool started() const { return started_; }
  // Stops the library now (the destructor then only stops the services).
  void cleanup();

  ScriptedStorageService &storage() { return storage_; }
  ScriptedIndexerService &indexer() { return indexer_; }
  StatusPublisher &publisher() { return publisher_; }

  // Publishes an available storage mounted at mount_point and waits until
  // its set-up has completed and its signals have been emitted.
  bool add_ready_storage(const std::string &disk_id, const std::string &mount_point);
  // Publishes the report and waits until it has been handled.
  bool report(const StorageReport &r);
  // Waits until every storage event published so far has been handled and
  // the library's job queue is empty.
  bool sync();

 private:
  static void on_storage_signal(gpointer manager, const gchar *storage_id, gboolean value, gpointer self);

  ScriptedStorageService storage_;
  ScriptedIndexerService indexer_;
  StatusPublisher publisher_;
  bool started_ = false;
  std::vector<gulong> handlers_;
  int markers_ = 0;
  Notifier notifier_;
  std::vector<std::string> signalled_;  // storage ids seen in signals; guarded by notifier_
};

}  // namespace rectest
