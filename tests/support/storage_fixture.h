// A live volume manager for tests: the job queue on a thread pool, the
// storage service client against the scripted storage service, and a
// publisher that sends storage and indexer status events over the private
// bus the way the platform's services do.
#pragma once

#include <glib-object.h>

#include <string>
#include <vector>

#include "evsvc.h"
#include "recindexer-volumemanager.h"
#include "support/storage_service.h"
#include "support/wait.h"

namespace rectest {

// One StorageStatus report; texts as the storage service sends them. An
// empty optional key (nullptr) is left out of the event.
struct StorageReport {
  const char *disk_id = "disk1";
  const char *mount_point = "/mnt/disk1";
  const char *available = "Yes";
  const char *removed = "No";
  const char *full = "No";
  const char *locked = "No";
  const char *read_only = "No";
  const char *storage_disk = "Yes";
};

// Publishes events as the storage service and the indexer would, from the
// process that owns their bus names (the test's stand-in, unless another
// process owns a name: then the events are forged ones).
class StatusPublisher {
 public:
  StatusPublisher();
  ~StatusPublisher();
  void storage(const StorageReport &report);
  // An indexer Status event; data is the list of active storages (or NULL).
  void indexer(const char *status, const char *data);

 private:
  EvsvcProducer *producer_;
};

// A signal of the manager as a handler saw it.
struct Emitted {
  std::string signal;
  std::string storage_id;  // empty for indexer_change
  bool value;
  bool operator==(const Emitted &o) const {
    return signal == o.signal && storage_id == o.storage_id && value == o.value;
  }
};
std::ostream &operator<<(std::ostream &out, const Emitted &e);

class StorageFixture {
 public:
  // The manager is made at once unless deferred (to set up a configuration
  // file first).
  explicit StorageFixture(bool make_manager = true);
  ~StorageFixture();

  void make_manager();
  // Drops the fixture's reference on the manager (dispose); waits for jobs first.
  void drop_manager();

  VolumeManager *manager() const { return manager_; }
  JobQueue *queue() const { return queue_; }
  ScriptedStorageService &service() { return service_; }
  StatusPublisher &publisher() { return publisher_; }

  // Waits until every event published so far has been handled and every
  // job queued so far has run.
  bool sync();
  // Publishes the report and waits until it has been handled.
  void report(const StorageReport &r);
  void indexer(const char *status, const char *data);
  // Publishes an available storage mounted at mount_point and waits until
  // its set-up has completed.
  bool add_ready_storage(const std::string &disk_id, const std::string &mount_point);

  // The signals seen so far (markers of sync() left out), and clearing them.
  std::vector<Emitted> emitted();
  std::vector<Emitted> take_emitted();
  bool wait_for_emitted(size_t n, std::chrono::milliseconds timeout = kDefaultTimeout);

  static constexpr const char *kAppId = "4242";

 private:
  void record(const char *signal, const char *storage_id, gboolean value);
  static void on_storage_signal(VolumeManager *, const gchar *, gboolean, gpointer);

  ScriptedStorageService service_;
  StatusPublisher publisher_;
  GThreadPool *pool_ = nullptr;
  JobQueue *queue_ = nullptr;
  VolumeManager *manager_ = nullptr;
  int markers_ = 0;
  Notifier notifier_;
  std::vector<Emitted> emitted_;  // guarded by notifier_'s lock
};

}  // namespace rectest
