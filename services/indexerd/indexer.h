// The indexer database service: follows the storages, ingests the
// recording events into one database per storage on a writer thread,
// answers com.quor.Indexer.Db on the system bus, applies retention and
// publishes its Status and the deletion events.
#pragma once

#include <gio/gio.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "admission.h"
#include "evsvc.h"
#include "store.h"

namespace indexerd {

struct Retention {
  gint64 max_age_s = 0;       // 0: no limit
  gint64 max_bytes = 0;       // 0: no limit
  gint64 min_free_bytes = 0;  // 0: no limit
  bool any() const { return max_age_s > 0 || max_bytes > 0 || min_free_bytes > 0; }
};

struct Options {
  std::string state_dir = "/var/lib/recindexer";
  std::string recordings_subdir;  // appended to each mount point when set
  std::vector<std::pair<std::string, std::string>> storages;  // id, recording path
  std::vector<std::string> reindex;  // storages rebuilt from their metafiles at start
  Retention retention;                        // every storage
  std::map<std::string, Retention> retention_for;  // by storage id
  guint retention_interval_s = 60;
  std::string recorder_group = "recindexer-recorder";  // may publish recording events, besides root
  guint gap_rebuild_interval_s = 30;  // rebuilds after missed events, per storage, at most once per this
};

class Indexer {
 public:
  explicit Indexer(Options options);
  ~Indexer();
  Indexer(const Indexer &) = delete;
  Indexer &operator=(const Indexer &) = delete;

  // Starts the writer, the event subscriptions and the bus name (on the
  // calling thread's default main context). False with *error set.
  bool start(std::string *error);
  // Publishes Paused, finishes the queued work and closes the databases.
  void stop();
  // TRUE once the name was lost or could not be owned.
  bool failed() const { return failed_; }

  // Internal entry points of the C callbacks.
  void on_recording_event(EvsvcEvent *event);
  void on_storage_event(EvsvcEvent *event);
  void on_gap(const char *producer);
  void on_method_call(const gchar *method, GVariant *parameters, GDBusMethodInvocation *invocation);
  void on_bus_acquired(GDBusConnection *connection);
  void on_name_lost();

 private:
  struct Task {
    enum class Kind { kEvent, kOpen, kClose, kReindex, kReindexAll, kRemove, kRetention, kStop } kind;
    explicit Task(Kind k, std::string n = std::string(), std::string p = std::string())
        : kind(k), name(std::move(n)), path(std::move(p)) {}
    std::string name;     // event name; storage id for open/close/reindex; recording id for remove
    std::string path;     // recording path for open
    Fields fields;        // event keys
    GDBusMethodInvocation *invocation = nullptr;  // remove: the call to answer (reference owned)
  };
  // A storage as the writer thread knows it.
  struct Open {
    std::string path;
    std::shared_ptr<Store> store;
  };

  void push(Task task);
  void writer_main();
  void flush(std::map<std::string, bool> *in_transaction);
  void open_storage(const std::string &id, const std::string &path);
  void close_storage(const std::string &id);
  void rebuild(const std::string &id, Open &open);
  void describe_from_metafile(Open &open, const std::string &recording_id);
  void remove_recording(Task &task);
  void apply_retention(const std::string &id);
  bool delete_recording_files(const std::string &root, const RecordingRow &r);
  void delete_block_files(const std::string &root, const BlockRow &b);
  Retention retention_of(const std::string &id) const;
  // Rebuilds the storages due after missed events (gap: one was just seen).
  void reconcile(bool gap);

  void publish_status(bool active);
  void publish_deleted(const std::vector<Deleted> &deleted);

  std::vector<std::pair<std::string, std::shared_ptr<Store>>> stores_for(const std::string &storage_id);
  std::string path_of(const std::string &storage_id);
  // Replies of the methods; each answers invocation.
  void get_recording_information(GVariant *p, GDBusMethodInvocation *inv, bool group);
  void get_blocks_by_range(GVariant *p, GDBusMethodInvocation *inv);
  void get_group_blocks_after(GVariant *p, GDBusMethodInvocation *inv);
  void utc_from_relative(GVariant *p, GDBusMethodInvocation *inv);
  void relative_from_utc(GVariant *p, GDBusMethodInvocation *inv);
  void estimated_size(GVariant *p, GDBusMethodInvocation *inv);

  // The union of a group's block intervals with running prefix lengths.
  struct Line {
    std::vector<std::pair<const Store *, guint64>> generations;  // of the stores it was made from
    bool cacheable = false;
    std::vector<Micros> starts, ends, prefix;  // merged intervals; prefix: recorded time before each
  };
  // A recording group may span storages: its line is made from all of them.
  const Line *group_line(const std::string &group_id);

  Options options_;
  Admission admission_;  // senders, known storages and values; see admission.h
  bool failed_ = false;
  std::atomic<bool> shutting_down_{false};  // once set, only Paused is published
  std::atomic<bool> reconcile_queued_{false};  // a rebuild after missed events waits in the queue

  EvsvcProducer *producer_ = nullptr;
  EvsvcConsumer *consumer_ = nullptr;
  guint status_decl_ = 0, deleted_recording_decl_ = 0, deleted_block_decl_ = 0, deleted_group_decl_ = 0;
  guint owner_id_ = 0;
  guint registration_id_ = 0;
  GDBusConnection *connection_ = nullptr;  // reference owned
  GDBusNodeInfo *node_ = nullptr;
  guint retention_timer_ = 0;

  // Lock order: queue_mutex_ is never held while mutex_ is taken, nor the reverse.
  std::mutex mutex_;  // guards active_ and dirty_
  std::map<std::string, std::pair<std::string, std::shared_ptr<Store>>> active_;  // id -> (path, store)
  std::map<std::string, bool> dirty_;  // storages that got events before they were open

  std::mutex queue_mutex_;  // guards queue_
  std::condition_variable queue_cond_;
  std::deque<Task> queue_;
  std::thread writer_;

  // Writer thread only.
  std::map<std::string, Open> open_;
  bool stopping_ = false;

  // D-Bus thread only.
  std::map<std::string, Line> lines_;  // by group id
};

}  // namespace indexerd
