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

// The marker event of a Sync call (Category, EventName, the key of its token).
constexpr const char kSyncCategory[] = "Indexer";
constexpr const char kSyncEvent[] = "Sync";
constexpr const char kSyncToken[] = "Token";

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
  void on_name_acquired();
  // Sends a status event; status_mutex_ held.
  void send_status_locked(bool active);
  void on_sync_marker(EvsvcEvent *event);
  void on_sync_timeout();

 private:
  struct Task {
    enum class Kind { kEvent, kOpen, kClose, kReindex, kReindexAll, kRemove, kRetention, kStop, kSync } kind;
    explicit Task(Kind k, std::string n = std::string(), std::string p = std::string())
        : kind(k), name(std::move(n)), path(std::move(p)) {}
    std::string name;     // event name; storage id for open/close/reindex; recording id for remove
    std::string stream;   // event: its sender and name, the stream the bus numbers it in
    bool after_gap = false;  // event: the first of its stream after missed events
    std::string path;     // recording path for open
    Fields fields;        // event keys
    GDBusMethodInvocation *invocation = nullptr;  // remove, reindex, sync: the call to answer (reference owned)
  };
  // A storage as the writer thread knows it.
  struct Open {
    std::string path;
    std::shared_ptr<Store> store;
    bool stale = false;        // a write failed: its index misses what came since
    std::string stale_reason;  // of the first failure
  };

  void push(Task task);
  void writer_main();
  bool gather_more(gint64 open_since);
  void write_event(Task &t, std::map<std::string, bool> *in_transaction, std::vector<std::string> *retention_due);
  void flush(std::map<std::string, bool> *in_transaction);
  void open_storage(const std::string &id, const std::string &path);
  void close_storage(const std::string &id);
  bool rebuild(const std::string &id, Open &open, std::string *reason = nullptr);
  void describe_from_metafile(Open &open, const std::string &recording_id);
  void remove_recording(Task &task);
  // Asks for a retention pass on the storage: up to kRetentionStep
  // deletions, oldest block first, while a limit is exceeded. The writer
  // runs it in short slices between its batches (retention_slice).
  void apply_retention(const std::string &id);
  // One slice of the first pass waiting; false when none waits.
  bool run_retention_slice();
  // Deletions of the storage's pass in one transaction, until *left is 0,
  // no block is due, or the slice's count or time is up; false when the
  // pass ended.
  bool retention_slice(const std::string &id, int *left);
  // The oldest closed block when a limit wants it gone, with its recording
  // when that leaves a stopped one empty; false when none went.
  bool retention_delete(Store &store, const std::string &root, const Retention &limits, std::vector<Deleted> *deleted);
  bool delete_recording_files(const std::string &root, const RecordingRow &r);
  void delete_block_files(const std::string &root, const BlockRow &b);
  Retention retention_of(const std::string &id) const;
  // Rebuilds the storages due after missed events (gap: one was just seen).
  void reconcile(bool gap);
  // After missed events, only what they could have changed (reconcile.cpp).
  void note_event_stream(const Task &t);
  void note_touched(const std::string &storage_id, const std::string &recording_id);
  void reconcile_missed();
  bool reconcile_recent(const std::string &id, Open &open, guint64 since);

  // Sync and Reindex (barrier.cpp).
  void sync_call(GDBusMethodInvocation *inv);
  void reindex_call(GVariant *p, GDBusMethodInvocation *inv);
  void release_syncs(guint64 upto);
  void flush_syncs();
  void answer_sync(Task &task);
  void reindex_storage(Task &task);

  // Failures of the indexer's own databases (health.cpp). Writer thread:
  void wait_for_work(std::unique_lock<std::mutex> &lock);
  void mark_stale(const std::string &id, Open &open, const std::string &reason);
  void note_write_failures();
  void mark_unopened(const std::string &id, const std::string &path, const std::string &reason);
  void opened(const std::string &id);
  void forget_unopened(const std::string &id);
  bool needs_reconcile(const std::string &id);
  void rebuilt(const std::string &id, Open &open);
  void schedule_retry();
  bool healthy() const;
  void retry_if_due();
  std::string unhealthy_reason() const;
  std::string stale_marker(const std::string &id) const;
  // D-Bus thread:
  void clear_read_failures();
  bool read_failed(const std::string &storage_id, std::string *reason);
  void not_found(GDBusMethodInvocation *inv, const std::string &storage_id, const std::string &message);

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

  // The union of a group's block intervals with running prefix lengths,
  // kept up to date from the stores' changes (groups.cpp).
  struct Merged {
    std::deque<Micros> starts, ends, prefix;  // merged intervals; prefix: base + recorded time before each
    Micros base = 0;                          // recorded time of the intervals gone from the front
    // The merge step of one more interval starting at or after every start.
    void add(Micros s, Micros e);
    // Recorded time of the line up to t, and the time at recorded time r.
    Micros relative_of(Micros t) const;
    Micros utc_of(Micros r) const;
  };
  struct Line {
    struct Source {
      guint64 store;  // Store::id()
      guint64 seen;   // the last change taken from it
    };
    struct Block {
      Micros start, stop;
      guint64 store;
      gint64 row;
    };
    bool valid = false;
    std::vector<Source> sources;  // the stores holding the group, in stores_for() order
    std::deque<Block> closed;     // closed blocks by start
    std::map<std::pair<guint64, gint64>, Micros> open;  // (store, row) -> start of an open block
    Merged merged;                // of the closed blocks, and for a call the open ones after them
    Merged scratch;               // every block, when an open one lies before a closed one
    bool use_scratch = false;
    // What the open blocks added to merged for the current call.
    size_t tail_added = 0;
    bool tail_had_last = false;
    Micros tail_saved_end = 0;

    const Merged &view() const { return use_scratch ? scratch : merged; }
    void build(const std::string &group_id, const std::vector<std::shared_ptr<Store>> &stores);
    // False when the change cannot be taken in place: build again.
    bool apply(guint64 store, const BlockChange &c);
    bool add_closed(const Block &b);
    bool remove_first(guint64 store, gint64 row);
    // The open blocks, ending now, for the current call; undone before the next.
    void add_tail(Micros now);
    void drop_tail();
  };
  // A recording group may span storages: its line is made from all of them.
  const Line *group_line(const std::string &group_id);
  // A group answers for its span over every storage: the first member's
  // row with the earliest remaining start and the latest stop (none while
  // a member is open) of all members (groups.cpp).
  void take_group_span(const std::string &group_id, RecordingRow *first);

  Options options_;
  Admission admission_;  // senders, known storages and values; see admission.h
  bool failed_ = false;
  std::atomic<bool> shutting_down_{false};  // once set, only Paused is published
  std::atomic<bool> reconcile_queued_{false};  // a rebuild after missed events waits in the queue
  // Event service thread: a gap was reported; the recording event it
  // reported comes next.
  std::atomic<bool> gap_pending_{false};
  // Taken before mutex_. Orders the status events, so that the one sent
  // again once the name is ours is never older than one sent meanwhile.
  std::mutex status_mutex_;
  bool last_active_ = true;  // guarded by status_mutex_: the status last published
  bool name_owned_ = false;  // guarded by status_mutex_: statuses go out only while the name is ours

  EvsvcProducer *producer_ = nullptr;
  EvsvcConsumer *consumer_ = nullptr;
  guint status_decl_ = 0, deleted_recording_decl_ = 0, deleted_block_decl_ = 0, deleted_group_decl_ = 0;
  guint sync_decl_ = 0;  // the marker a Sync call sends to this process itself
  guint owner_id_ = 0;
  guint registration_id_ = 0;
  GDBusConnection *connection_ = nullptr;  // reference owned
  GDBusNodeInfo *node_ = nullptr;
  guint retention_timer_ = 0;
  // Writer thread only: the retention passes under way, in the order they
  // run their slices, each with the deletions it may still make.
  std::deque<std::pair<std::string, int>> retention_passes_;
  guint sync_timer_ = 0;

  // Lock order: status_mutex_ before mutex_; queue_mutex_ is never held while
  // mutex_ is taken, nor the reverse.
  std::mutex mutex_;  // guards active_, dirty_ and unreadable_
  std::map<std::string, std::pair<std::string, std::shared_ptr<Store>>> active_;  // id -> (path, store)
  std::map<std::string, bool> dirty_;  // storages that got events before they were open
  std::map<std::string, std::string> unreadable_;  // storage id -> why its database cannot be opened

  // A Sync call waits for its marker to come back through the event
  // service's connection, behind every event the bus delivered before it.
  struct PendingSync {
    GDBusMethodInvocation *invocation;  // reference owned
    gint64 deadline;                    // monotonic; let through then when the marker is lost
  };
  std::mutex sync_mutex_;  // guards syncs_ and next_sync_; taken alone
  std::map<guint64, PendingSync> syncs_;  // by marker number
  guint64 next_sync_ = 0;
  std::string sync_prefix_;  // this process's marker tokens: "<prefix>:<number>"; immutable after start

  static constexpr size_t kBatch = 2000;           // events per batch taken off the queue at most
  static constexpr gint64 kCommitDelayUs = 10000;  // longest an applied event waits for its commit
  std::mutex queue_mutex_;  // guards queue_ and gathering_
  std::condition_variable queue_cond_;
  std::deque<Task> queue_;
  bool gathering_ = false;  // the writer waits for more events to share its open transaction
  std::thread writer_;

  // Writer thread only.
  std::map<std::string, Open> open_;
  bool stopping_ = false;
  std::map<std::string, std::string> unopened_;  // storage id -> recording path; its database is retried
  gint64 retry_at_ = 0;     // monotonic time of the next retry of failed storages; 0: none due
  gint64 retry_delay_ = 0;  // grows while they keep failing
  // Missed events (reconcile.cpp): recording events by number, the number
  // of each stream's last event, of each recording's last event by storage,
  // and the earliest stream's last event before a gap not reconciled yet.
  guint64 event_number_ = 0;
  std::map<std::string, guint64> stream_last_;
  std::map<std::string, std::map<std::string, guint64>> touched_;
  bool gap_due_ = false;
  guint64 gap_since_ = G_MAXUINT64;

  // D-Bus thread only.
  std::map<std::string, Line> lines_;  // by group id
};

}  // namespace indexerd
