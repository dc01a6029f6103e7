// The indexer service. Threads: the event service's thread only queues
// tasks; the writer thread owns every database write and file deletion;
// the main context (D-Bus thread) answers the queries on each store's
// reader connection.
//
// Lock order: status_mutex_ before mutex_; mutex_ and queue_mutex_ are never held together.
#include "indexer.h"

#include <glib/gstdio.h>
#include <sys/stat.h>
#include <sys/statvfs.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>

#include "introspection.h"
#include "metafiles.h"
#include "removal.h"

namespace indexerd {

namespace {

constexpr const char kBusName[] = "com.quor.Indexer";
constexpr const char kObjectPath[] = "/com/quor/Indexer/Db";
constexpr const char kErrorNotFound[] = "com.quor.Indexer.Error.NotFound";
constexpr const char kErrorInvalidArgs[] = "com.quor.Indexer.Error.InvalidArgs";
constexpr const char kErrorFailed[] = "com.quor.Indexer.Error.Failed";
constexpr const char kIdentityFile[] = ".recindexer-identity";
constexpr guint kMaxRows = 10000;      // rows per reply at most
constexpr int kRetentionStep = 1000;   // deletions per retention pass at most
// A retention pass runs in slices of one transaction each, between the
// writer's batches, so that no batch waits long behind it.
constexpr int kSliceDeletions = 200;             // deletions per slice at most
constexpr gint64 kSliceTime = 20 * 1000;         // µs a slice goes on deleting at most

// Every key the six recording events carry.
const char *const kRecordingKeys[] = {
    "EventName", "RecordingId", "DiskID", "RecordingGroupId", "StreamIdentifier", "StreamEncoding",
    "StreamProperties", "StartTime", "StopTime", "RecordingPath", "RecordingBlockId", "RecordingBlockPath",
    "FileSize", "TriggerName", "TriggerTrigger", "TriggerType", "Source",
};

const char *const kEventNames[] = {"CreateRecording",   "AddRecordingStream", "StartedRecording",
                                   "FinishedRecording", "NewRecordingBlock",  "FinishedRecordingBlock"};

// These trampolines are called from C code, through which a C++ exception must not unwind;
// noexcept ends the process instead.
void recording_cb(EvsvcEvent *event, gpointer self) noexcept {
  static_cast<Indexer *>(self)->on_recording_event(event);
}

void storage_cb(EvsvcEvent *event, gpointer self) noexcept { static_cast<Indexer *>(self)->on_storage_event(event); }

void gap_cb(const gchar *producer, guint64, gpointer self) noexcept { static_cast<Indexer *>(self)->on_gap(producer); }

void sync_marker_cb(EvsvcEvent *event, gpointer self) noexcept { static_cast<Indexer *>(self)->on_sync_marker(event); }

void method_cb(GDBusConnection *, const gchar *, const gchar *, const gchar *, const gchar *method,
               GVariant *parameters, GDBusMethodInvocation *invocation, gpointer self) noexcept {
  static_cast<Indexer *>(self)->on_method_call(method, parameters, invocation);
}

const GDBusInterfaceVTable kVTable = {method_cb, nullptr, nullptr, {nullptr}};

// Returning an error consumes the invocation, so inv must not be used or answered again
// afterwards.
void error_reply(GDBusMethodInvocation *inv, const char *name, const std::string &message) {
  g_dbus_method_invocation_return_dbus_error(inv, name, message.c_str());
}

std::string iso_or_empty(bool has, Micros t) { return has ? to_iso(t) : std::string(); }

bool yes(const char *v) { return v && g_ascii_strcasecmp(v, "Yes") == 0; }

// The canonical form of an existing path; empty when it does not resolve.
std::string real(const std::string &path) {
  g_autofree char *resolved = realpath(path.c_str(), nullptr);
  return resolved ? resolved : "";
}

gint64 file_size(const std::string &path) {
  GStatBuf st;
  // A missing file counts as 0 bytes, so an open block without a media file adds nothing to an
  // estimate.
  if (g_stat(path.c_str(), &st) != 0) return 0;
  return static_cast<gint64>(st.st_size);
}

// The temporary file of a write of ID.path ("ID.path.XXXXXX", as
// g_file_set_contents names it) that was killed before its rename.
bool path_file_temporary(const char *name) {
  // For "SD.path.A1B2C3" the last dot leaves six alphanumerics and the stem "SD.path", so it
  // matches. "SD.path" itself does not, because "path" has only four characters, and
  // ".path.A1B2C3" does not, because no identifier precedes the suffix.
  const char *dot = strrchr(name, '.');
  if (!dot || strlen(dot + 1) != 6) return false;
  for (const char *c = dot + 1; *c; ++c)
    if (!g_ascii_isalnum(*c)) return false;
  const std::string stem(name, static_cast<size_t>(dot - name));
  return stem.size() > strlen(".path") && g_str_has_suffix(stem.c_str(), ".path");
}

// Keeps the storage's recording path for the next start; written only when
// it changed, so that a start that is killed leaves no temporary file.
void remember_path(const std::string &file, const std::string &path) {
  // start() strips the newline again when it reads the file back.
  const std::string text = path + "\n";
  gchar *old = nullptr;
  gsize length = 0;
  const bool same = g_file_get_contents(file.c_str(), &old, &length, nullptr) && std::string(old, length) == text;
  g_free(old);
  if (!same) g_file_set_contents(file.c_str(), text.c_str(), static_cast<gssize>(text.size()), nullptr);
}

}  // namespace

Indexer::Indexer(Options options)
    : options_(std::move(options)),
      admission_(options_.recorder_group, static_cast<gint64>(options_.gap_rebuild_interval_s) * G_USEC_PER_SEC) {}

Indexer::~Indexer() { stop(); }

bool Indexer::start(std::string *error) {
  // GLib's number parsers make their C locale on first use, which can leave
  // errno set and fail that first parse of a valid number; made here, once,
  // before any thread parses.
  g_ascii_strtoull("0", nullptr, 10);
  if (g_mkdir_with_parents(options_.state_dir.c_str(), 0750) != 0) {
    *error = "Cannot create the state directory " + options_.state_dir + ": " + g_strerror(errno);
    return false;
  }
  GError *gerror = nullptr;
  node_ = g_dbus_node_info_new_for_xml(kIntrospectionXml, &gerror);
  if (!node_) {
    *error = gerror->message;
    g_error_free(gerror);
    return false;
  }
  if (!admission_.start(error)) return false;

  producer_ = evsvc_producer_new("recindexer-indexerd");
  auto declare = [&](const char *category, const char *event, std::initializer_list<const char *> keys) {
    EvsvcDeclaration *d = evsvc_declaration_new(EVSVC_DECLARATION_KIND_DEFAULT);
    if (category) {
      evsvc_declaration_add_key_value(d, "Category", category, EVSVC_TYPE_TEXT);
      evsvc_declaration_add_key_value(d, "EventName", event, EVSVC_TYPE_TEXT);
    } else {
      evsvc_declaration_add_key_value(d, "topic0", "Indexer", EVSVC_TYPE_TEXT);
      evsvc_declaration_add_key_value(d, "topic1", event, EVSVC_TYPE_TEXT);
      evsvc_declaration_set_namespace(d, "topic0", "tnsquor");
      evsvc_declaration_set_namespace(d, "topic1", "tnsquor");
    }
    for (const char *k : keys) evsvc_declaration_add_key(d, k, EVSVC_TYPE_TEXT);
    const guint id = evsvc_producer_declare(producer_, d);
    evsvc_declaration_free(d);
    return id;
  };
  status_decl_ = declare(nullptr, "Status", {"status"});
  deleted_recording_decl_ = declare("RecordingIndexer", "DeletedRecording", {"RecordingId"});
  deleted_block_decl_ =
      declare("RecordingIndexer", "DeletedRecordingBlock", {"RecordingId", "RecordingBlockId", "RecordingNewStartTime"});
  deleted_group_decl_ = declare("RecordingIndexer", "DeletedRecordingGroup", {"RecordingGroupId"});
  sync_decl_ = declare(kSyncCategory, kSyncEvent, {kSyncToken});
  {
    g_autofree gchar *uuid = g_uuid_string_random();
    sync_prefix_ = uuid;
  }
  // Declarations complete once the event service has the bus; give it a while.
  const gint64 deadline = g_get_monotonic_time() + 10 * G_USEC_PER_SEC;
  for (guint id : {status_decl_, deleted_recording_decl_, deleted_block_decl_, deleted_group_decl_, sync_decl_})
    while (!evsvc_producer_declaration_complete(producer_, id) && g_get_monotonic_time() < deadline)
      g_usleep(10000);

  writer_ = std::thread([this] { writer_main(); });

  consumer_ = evsvc_consumer_new("recindexer-indexerd");
  for (const char *name : kEventNames) {
    EvsvcExpression *e = evsvc_expression_new();
    evsvc_expression_add_key_value(e, "Category", "Recording");
    evsvc_expression_add_key_value(e, "EventName", name);
    evsvc_consumer_subscribe(consumer_, e, recording_cb, this);
    evsvc_expression_free(e);
  }
  EvsvcExpression *e = evsvc_expression_new();
  evsvc_expression_add_key_value(e, "Category", "Storage");
  evsvc_expression_add_key_value(e, "EventName", "StorageStatus");
  evsvc_consumer_subscribe(consumer_, e, storage_cb, this);
  evsvc_expression_free(e);
  EvsvcExpression *marker = evsvc_expression_new();
  evsvc_expression_add_key_value(marker, "Category", kSyncCategory);
  evsvc_expression_add_key_value(marker, "EventName", kSyncEvent);
  evsvc_consumer_subscribe(consumer_, marker, sync_marker_cb, this);
  evsvc_expression_free(marker);
  evsvc_consumer_subscribe_gaps(consumer_, gap_cb, this);

  // Storages indexed before a restart come back when their volume still
  // carries its identity file; the storage events confirm them later.
  if (GDir *d = g_dir_open(options_.state_dir.c_str(), 0, nullptr)) {
    while (const gchar *name = g_dir_read_name(d)) {
      if (path_file_temporary(name)) g_remove((options_.state_dir + "/" + name).c_str());
      if (!g_str_has_suffix(name, ".path")) continue;
      const std::string id(name, strlen(name) - strlen(".path"));
      gchar *path = nullptr;
      if (id_ok(id.c_str()) && g_file_get_contents((options_.state_dir + "/" + name).c_str(), &path, nullptr, nullptr)) {
        g_strstrip(path);
        if (path[0] == '/' && g_file_test((std::string(path) + "/" + kIdentityFile).c_str(), G_FILE_TEST_IS_REGULAR)) {
          admission_.known(id);
          push(Task{Task::Kind::kOpen, id, path});
        }
      }
      g_free(path);
    }
    g_dir_close(d);
  }
  for (const auto &[id, path] : options_.storages) {
    admission_.known(id);
    push(Task{Task::Kind::kOpen, id, path});
  }
  for (const auto &id : options_.reindex) push(Task{Task::Kind::kReindex, id});
  // The storage list (empty at first) tells the library that the indexer
  // runs, once the name is ours.
  publish_status(true);

  owner_id_ = g_bus_own_name(
      G_BUS_TYPE_SYSTEM, kBusName, G_BUS_NAME_OWNER_FLAGS_NONE,
      [](GDBusConnection *c, const gchar *, gpointer self) { static_cast<Indexer *>(self)->on_bus_acquired(c); },
      [](GDBusConnection *, const gchar *, gpointer self) { static_cast<Indexer *>(self)->on_name_acquired(); },
      [](GDBusConnection *, const gchar *, gpointer self) { static_cast<Indexer *>(self)->on_name_lost(); },
      this, nullptr);
  sync_timer_ = g_timeout_add_seconds(
      1,
      [](gpointer self) -> gboolean {
        static_cast<Indexer *>(self)->on_sync_timeout();
        return G_SOURCE_CONTINUE;
      },
      this);
  if (options_.retention_interval_s > 0)
    retention_timer_ = g_timeout_add_seconds(
        options_.retention_interval_s,
        [](gpointer self) -> gboolean {
          static_cast<Indexer *>(self)->push(Task{Task::Kind::kRetention});
          return G_SOURCE_CONTINUE;
        },
        this);
  return true;
}

void Indexer::on_bus_acquired(GDBusConnection *connection) {
  GError *error = nullptr;
  registration_id_ = g_dbus_connection_register_object(connection, kObjectPath, node_->interfaces[0], &kVTable, this,
                                                       nullptr, &error);
  if (!registration_id_) {
    IDX_LOG(G_LOG_LEVEL_CRITICAL, "Cannot export %s: %s", kObjectPath, error->message);
    g_error_free(error);
    failed_ = true;
    return;
  }
  // The reference is held for stop(), which needs the connection to unregister the object.
  connection_ = G_DBUS_CONNECTION(g_object_ref(connection));
}

// Clients take the indexer's status only from the owner of its name: the
// status is held back until the name is ours, then published.
void Indexer::on_name_acquired() {
  std::lock_guard<std::mutex> status_lock(status_mutex_);
  name_owned_ = true;
  send_status_locked(last_active_);
}

void Indexer::on_name_lost() {
  {
    std::lock_guard<std::mutex> status_lock(status_mutex_);
    name_owned_ = false;
  }
  // Refused names are mostly a missing or mismatched policy file.
  IDX_LOG(G_LOG_LEVEL_CRITICAL,
          "The bus refused us %s: its policy (dbus-1/system.d/%s.conf) is missing or does not allow user %s "
          "(or another indexer owns the name, or the bus went away)",
          kBusName, kBusName, g_get_user_name());
  failed_ = true;
}

void Indexer::stop() {
  if (!producer_) return;
  if (retention_timer_) g_source_remove(retention_timer_);
  retention_timer_ = 0;
  if (sync_timer_) g_source_remove(sync_timer_);
  sync_timer_ = 0;
  shutting_down_ = true;
  publish_status(false);
  evsvc_consumer_free(consumer_);  // no callback runs after this
  consumer_ = nullptr;
  flush_syncs();
  push(Task{Task::Kind::kStop});
  if (writer_.joinable()) writer_.join();
  admission_.stop();
  if (connection_ && registration_id_) g_dbus_connection_unregister_object(connection_, registration_id_);
  registration_id_ = 0;
  if (owner_id_) g_bus_unown_name(owner_id_);
  owner_id_ = 0;
  g_clear_object(&connection_);
  {
    std::lock_guard<std::mutex> lock(mutex_);
    active_.clear();
  }
  lines_.clear();
  evsvc_producer_free(producer_);  // delivers what was sent
  producer_ = nullptr;
  if (node_) g_dbus_node_info_unref(node_);
  node_ = nullptr;
}

// ---- Events in ----

void Indexer::on_recording_event(EvsvcEvent *event) {
  // A gap reported just before is one of this event's stream; a refused
  // sender's gaps cost nothing.
  const bool after_gap = gap_pending_.exchange(false);
  const gchar *sender = evsvc_event_get_sender(event);
  if (!admission_.recorder_event(sender)) return evsvc_free_event(event);
  Task t{Task::Kind::kEvent};
  for (const char *key : kRecordingKeys)
    if (const gchar *v = evsvc_get_event_value(event, key)) t.fields[key] = v;
  t.name = t.fields["EventName"];
  t.stream = std::string(sender ? sender : "") + '\n' + t.name;
  t.after_gap = after_gap;
  evsvc_free_event(event);
  push(std::move(t));
}

void Indexer::on_storage_event(EvsvcEvent *event) {
  if (!admission_.storage_event(evsvc_event_get_sender(event))) return evsvc_free_event(event);
  const gchar *id = evsvc_get_event_value(event, "DiskID");
  const gchar *mount = evsvc_get_event_value(event, "DiskMountPoint");
  const gchar *available = evsvc_get_event_value(event, "DiskAvailable");
  const bool storage_disk = yes(evsvc_get_event_value(event, "DiskStorageDisk"));
  const bool removed = yes(evsvc_get_event_value(event, "DiskRemoved"));
  Task t{Task::Kind::kClose, id ? id : ""};
  bool wanted = storage_disk && id_ok(id);
  if (wanted && !removed && available && g_ascii_strcasecmp(available, "No") != 0 &&
      g_ascii_strcasecmp(available, "Exiting") != 0) {
    if (mount && mount[0] == '/' && text_ok(mount)) {
      t.kind = Task::Kind::kOpen;
      t.path = options_.recordings_subdir.empty() ? std::string(mount) : std::string(mount) + "/" + options_.recordings_subdir;
    } else {
      wanted = false;
    }
  }
  evsvc_free_event(event);
  if (!wanted) return;
  admission_.known(t.name);
  push(std::move(t));
}

void Indexer::on_gap(const char *producer) {
  // A dropped broadcast: reconcile from the metafiles what the recorders'
  // producers may have told.
  if (producer && strcmp(producer, "LIB_INDEXER") != 0) return;
  // The event after the gap comes next on this thread and names its stream
  // (reconcile.cpp).
  gap_pending_ = true;
  admission_.missed_events();
}

void Indexer::push(Task task) {
  bool wake = true;
  {
    std::lock_guard<std::mutex> lock(queue_mutex_);
    // While the writer gathers a burst into one transaction, events wait
    // for its deadline or a full batch; every other task wakes it at once.
    wake = !gathering_ || task.kind != Task::Kind::kEvent || queue_.size() + 1 >= kBatch;
    queue_.push_back(std::move(task));
  }
  if (wake) queue_cond_.notify_one();
}

// After a batch of events, with their transactions open: whether to take
// the next batch into them. Events that keep coming are gathered for up to
// kCommitDelayUs from the first one, so that a burst costs one commit (and
// one wake-up of this thread) per few milliseconds instead of one per
// event; a task other than an event, or a full batch, ends the wait.
bool Indexer::gather_more(gint64 open_since) {
  const gint64 deadline = open_since + kCommitDelayUs;
  std::unique_lock<std::mutex> lock(queue_mutex_);
  if (stopping_ || g_get_monotonic_time() >= deadline) return false;
  if (queue_.empty()) {
    gathering_ = true;
    const gint64 wait_us = std::max<gint64>(deadline - g_get_monotonic_time(), 0);
    queue_cond_.wait_for(lock, std::chrono::microseconds(wait_us), [&] {
      return queue_.size() >= kBatch || (!queue_.empty() && queue_.back().kind != Task::Kind::kEvent);
    });
    gathering_ = false;
  }
  return !queue_.empty();
}

// ---- Writer thread ----

// One recording event, into the transaction of its storage's store; a
// finished block makes retention due there.
void Indexer::write_event(Task &t, std::map<std::string, bool> *in_transaction,
                          std::vector<std::string> *retention_due) {
  note_event_stream(t);
  const std::string disk = t.fields.count("DiskID") ? t.fields["DiskID"] : "";
  auto it = open_.find(disk);
  if (it == open_.end() && !admission_.is_known(disk)) {
    admission_.unknown_storage(t.name, disk);
    return;
  }
  if (it != open_.end() && it->second.stale) return;  // left to its metafiles until reconciled
  if (it == open_.end()) {
    if (id_ok(disk.c_str())) {
      std::lock_guard<std::mutex> lock(mutex_);
      dirty_[disk] = true;
    }
    log_limited(G_LOG_LEVEL_INFO, "Event %s for storage %s, which is not open: left to its metafiles",
                t.name.c_str(), disk.c_str());
    return;
  }
  if (admission_.implausible(t.name, t.fields, it->second.path, *it->second.store)) return;
  if (t.fields.count("RecordingId")) note_touched(disk, t.fields["RecordingId"]);
  if (!(*in_transaction)[disk]) {
    if (!it->second.store->begin()) return;
    (*in_transaction)[disk] = true;
  }
  if (!it->second.store->apply(t.name, t.fields)) {
    if (it->second.store->write_failed()) return;  // the storage is marked out of date below
    g_autofree gchar *id = g_strescape(t.fields.count("RecordingId") ? t.fields["RecordingId"].c_str() : "", "");
    log_limited(G_LOG_LEVEL_WARNING, "Dropped a malformed %s event (recording \"%.64s\")",
                text_ok(t.name.c_str(), 64) ? t.name.c_str() : "?", id);
  } else if (t.name == "AddRecordingStream" || t.name == "FinishedRecording") {
    describe_from_metafile(it->second, t.fields["RecordingId"]);
  }
  if (t.name == "FinishedRecordingBlock" &&
      std::find(retention_due->begin(), retention_due->end(), disk) == retention_due->end())
    retention_due->push_back(disk);
}

void Indexer::writer_main() {
  std::map<std::string, bool> in_transaction;  // storage id -> BEGIN done
  std::vector<std::string> retention_due;
  gint64 open_since = 0;  // monotonic time the open transactions took their first event; 0: none open
  bool gathered = false;  // the batch below was gathered into the open transactions
  while (true) {
    std::deque<Task> batch;
    {
      std::unique_lock<std::mutex> lock(queue_mutex_);
      // A retention pass under way waits for no new work; a batch gathered
      // into the open transactions has waited already.
      if (!gathered && retention_passes_.empty()) wait_for_work(lock);
      while (!queue_.empty() && batch.size() < kBatch) {
        batch.push_back(std::move(queue_.front()));
        queue_.pop_front();
      }
    }
    gathered = false;
    for (Task &t : batch) {
      if (t.kind != Task::Kind::kEvent) {
        flush(&in_transaction);
        open_since = 0;
      } else if (open_since == 0) {
        open_since = g_get_monotonic_time();
      }
      switch (t.kind) {
        case Task::Kind::kEvent:
          write_event(t, &in_transaction, &retention_due);
          break;
        case Task::Kind::kOpen:
          open_storage(t.name, t.path);
          break;
        case Task::Kind::kClose:
          close_storage(t.name);
          break;
        case Task::Kind::kReindex: {
          if (t.invocation) {
            reindex_storage(t);
            break;
          }
          auto it = open_.find(t.name);
          if (it == open_.end()) {
            IDX_LOG(G_LOG_LEVEL_WARNING, "Cannot reindex %s: the storage is not known", t.name.c_str());
            break;
          }
          publish_status(false);
          rebuild(t.name, it->second);
          publish_status(true);
          break;
        }
        case Task::Kind::kReindexAll:
          reconcile_queued_ = false;
          reconcile(true);
          break;
        case Task::Kind::kRemove:
          remove_recording(t);
          break;
        case Task::Kind::kRetention:
          for (const auto &[id, open] : open_) apply_retention(id);
          break;
        case Task::Kind::kStop:
          stopping_ = true;
          break;
        case Task::Kind::kSync:
          answer_sync(t);
          break;
      }
      if (stopping_) break;
    }
    if (open_since != 0 && gather_more(open_since)) {
      gathered = true;
      continue;
    }
    flush(&in_transaction);
    open_since = 0;
    reconcile_missed();
    const gint64 rebuild_due = admission_.rebuilds().next_due();
    if (rebuild_due != 0 && rebuild_due <= g_get_monotonic_time()) reconcile(false);
    for (const std::string &id : retention_due) apply_retention(id);
    retention_due.clear();
    run_retention_slice();
    // What retention was asked for before the stop is done before it.
    if (stopping_)
      while (run_retention_slice()) {
      }
    note_write_failures();
    if (stopping_) break;
    retry_if_due();
  }
  // Closed cleanly: no rebuild is needed at the next start.
  for (auto &[id, open] : open_)
    if (!open.stale) open.store->set_meta("clean", "1");
  open_.clear();
  // Calls that came too late are still answered.
  std::deque<Task> left;
  {
    std::lock_guard<std::mutex> lock(queue_mutex_);
    left.swap(queue_);
  }
  for (Task &t : left)
    if (t.invocation) error_reply(t.invocation, kErrorFailed, "The indexer service is stopping");
}

void Indexer::reconcile(bool gap) {
  std::vector<std::string> ids;
  for (const auto &entry : open_) ids.push_back(entry.first);
  const std::vector<std::string> due = admission_.rebuilds().due(gap ? &ids : nullptr, g_get_monotonic_time());
  bool paused = false;
  for (const std::string &id : due) {
    auto it = open_.find(id);
    if (it == open_.end()) continue;
    if (!paused) publish_status(false);
    paused = true;
    rebuild(id, it->second);
  }
  if (paused) publish_status(true);
}

void Indexer::flush(std::map<std::string, bool> *in_transaction) {
  for (auto &[id, begun] : *in_transaction) {
    if (!begun) continue;
    auto it = open_.find(id);
    // A transaction that cannot be committed is rolled back, so that the store is free for the
    // next begin(). The flag is cleared either way, and the next event starts a new transaction.
    if (it != open_.end() && !it->second.store->commit()) it->second.store->rollback();
    begun = false;
  }
}

void Indexer::open_storage(const std::string &id, const std::string &path) {
  if (!id_ok(id.c_str()) || path.empty() || path[0] != '/') return;
  auto known = open_.find(id);
  if (known != open_.end()) {
    if (known->second.path == path) {
      // Nothing changed; the status goes out again for clients that started
      // after it was last published (status events are not kept).
      publish_status(true);
      return;
    }
    close_storage(id);
  }
  if (g_mkdir_with_parents(path.c_str(), 0755) != 0) {
    IDX_LOG(G_LOG_LEVEL_WARNING, "Storage %s: cannot use %s: %s", id.c_str(), path.c_str(), g_strerror(errno));
    return;
  }
  bool fresh = false;
  std::string error;
  std::shared_ptr<Store> store = Store::open(options_.state_dir + "/" + id + ".db", &fresh, &error);
  if (!store) {
    log_limited(G_LOG_LEVEL_WARNING, "Storage %s: cannot open its database: %s", id.c_str(), error.c_str());
    mark_unopened(id, path, error);
    return;
  }
  // The identity file binds the database to this volume: another card or
  // an empty mount point is indexed afresh, never trimmed on old rows.
  const std::string identity_path = path + "/" + kIdentityFile;
  gchar *contents = nullptr;
  std::string on_disk;
  if (g_file_get_contents(identity_path.c_str(), &contents, nullptr, nullptr)) on_disk = g_strstrip(contents);
  g_free(contents);
  const std::string in_db = store->meta("identity");
  bool rebuild_needed = fresh || on_disk.empty() || on_disk != in_db || store->meta("clean") != "1" ||
                        needs_reconcile(id);
  opened(id);
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (dirty_.erase(id)) rebuild_needed = true;
  }
  if (on_disk.empty()) {
    g_autofree gchar *uuid = g_uuid_string_random();
    on_disk = uuid;
    GError *gerror = nullptr;
    if (!g_file_set_contents(identity_path.c_str(), (on_disk + "\n").c_str(), -1, &gerror)) {
      IDX_LOG(G_LOG_LEVEL_WARNING, "Storage %s: cannot write %s: %s", id.c_str(), identity_path.c_str(),
              gerror->message);
      g_error_free(gerror);
    }
  }
  store->set_meta("identity", on_disk);
  store->set_meta("clean", "0");
  remember_path(options_.state_dir + "/" + id + ".path", path);
  Open &open = open_[id];
  open.path = path;
  open.store = store;
  const bool rebuilt_now = rebuild_needed && rebuild(id, open);
  {
    std::lock_guard<std::mutex> lock(mutex_);
    active_[id] = {path, store};
  }
  gint64 recordings = 0, blocks = 0;
  store->counts(&recordings, &blocks);
  IDX_LOG(G_LOG_LEVEL_MESSAGE, "Storage %s indexed at %s: %" G_GINT64_FORMAT " recordings, %" G_GINT64_FORMAT
          " blocks (%s)", id.c_str(), path.c_str(), recordings, blocks,
          rebuilt_now      ? "rebuilt from its metafiles"
          : rebuild_needed ? "its rebuild failed; it is retried"
                           : "as the last run left it");
  publish_status(true);
  apply_retention(id);
}

void Indexer::close_storage(const std::string &id) {
  forget_unopened(id);
  auto it = open_.find(id);
  if (it == open_.end()) return;
  if (!it->second.stale) it->second.store->set_meta("clean", "1");
  open_.erase(it);
  g_remove((options_.state_dir + "/" + id + ".path").c_str());
  {
    std::lock_guard<std::mutex> lock(mutex_);
    active_.erase(id);
  }
  IDX_LOG(G_LOG_LEVEL_INFO, "Storage %s left", id.c_str());
  publish_status(true);
}

bool Indexer::rebuild(const std::string &id, Open &open, std::string *reason) {
  const gint64 began = g_get_monotonic_time();
  Store &store = *open.store;
  if (!store.begin()) {
    if (reason) *reason = store.write_error();
    return false;
  }
  size_t recordings = 0, blocks = 0;
  const bool ok = store.clear() && index_metafiles(store, open.path, &recordings, &blocks);
  if (!ok || !store.commit()) {
    if (reason) *reason = store.write_error();
    store.rollback();
    log_limited(G_LOG_LEVEL_WARNING, "Storage %s: rebuilding its index failed", id.c_str());
    return false;
  }
  IDX_LOG(G_LOG_LEVEL_MESSAGE, "Storage %s: index rebuilt from %zu recordings and %zu blocks in %.3f s", id.c_str(),
          recordings, blocks, static_cast<double>(g_get_monotonic_time() - began) / G_USEC_PER_SEC);
  rebuilt(id, open);
  return true;
}

// The library rewrites a recording's metafile just before it sends these
// two events, and only then does the metafile carry the source and trigger
// data that CreateRecording brought. When that event was lost (the service
// was down) and the storage was reconciled from the metafile before the
// rewrite, only the metafile can give them back.
void Indexer::describe_from_metafile(Open &open, const std::string &recording_id) {
  gint64 row = 0;
  std::string base_path;
  if (!open.store->latest_base_path(recording_id, &row, &base_path) || base_path.empty()) return;
  // The base path comes from a database row; join() yields an empty string for one that is not a
  // plain relative path, which ends the method below.
  const std::string dir = join(open.path, base_path);
  // Through no symbolic link, as the reconciliation reads it.
  if (dir.empty() || real(dir) != real(open.path) + "/" + base_path) return;
  RecordingRow r;
  if (read_recording_metafile(dir, recording_id, &r)) open.store->describe(row, r);
}

// Looks in every open storage, because the call names no storage and the same identifier may have
// rows on several. It owns the invocation and answers it once, after the files and rows have been
// dealt with.
void Indexer::remove_recording(Task &task) {
  GDBusMethodInvocation *inv = task.invocation;
  std::vector<Deleted> deleted;
  bool found = false;
  for (auto &[id, open] : open_) {
    std::vector<RecordingRow> rows = open.store->recordings_named(task.name);
    if (rows.empty()) continue;
    found = true;
    if (!open.store->begin()) continue;
    bool ok = true;
    for (const RecordingRow &r : rows) {
      // Files go before rows. If the process is killed in between, "clean" is still "0" and the
      // next open rebuilds the index without the recording; in the other order the files left
      // behind would bring it back.
      delete_recording_files(open.path, r);
      ok = ok && open.store->delete_recording_row(r, &deleted);
    }
    if (!ok || !open.store->commit()) open.store->rollback();
  }
  if (!found) {
    error_reply(inv, kErrorNotFound, "No recording " + task.name);
    return;
  }
  publish_deleted(deleted);
  // A null value is GDBus's way to return no output arguments.
  g_dbus_method_invocation_return_value(inv, nullptr);
}

bool Indexer::delete_recording_files(const std::string &root, const RecordingRow &r) {
  if (r.base_path.empty()) return false;
  // The hour and day directories go too when they become empty.
  switch (remove_tree_below(root, r.base_path, 2)) {
    case Removal::kRemoved:
      return true;
    case Removal::kMissing:
      return false;
    case Removal::kNotBelow:
      break;
  }
  IDX_LOG(G_LOG_LEVEL_WARNING, "Recording %s: %s is not a directory below its storage; not deleted",
          r.recording_id.c_str(), r.base_path.c_str());
  return false;
}

void Indexer::delete_block_files(const std::string &root, const BlockRow &b) {
  if (b.recording_path.empty() || b.path.empty()) return;
  remove_files_below(root, b.recording_path + "/" + b.path, {".mkv", ".xml", ".temp"});
}

Retention Indexer::retention_of(const std::string &id) const {
  auto it = options_.retention_for.find(id);
  // A storage's own entry replaces the general limits as a whole: a limit left unset there is not
  // taken from options_.retention.
  return it == options_.retention_for.end() ? options_.retention : it->second;
}

void Indexer::apply_retention(const std::string &id) {
  if (!retention_of(id).any() || open_.count(id) == 0) return;
  // A pass under way takes the new one on: the same deletions, in the same
  // order, as two passes one after the other.
  for (auto &pass : retention_passes_)
    if (pass.first == id) {
      pass.second = std::min(pass.second, G_MAXINT - kRetentionStep) + kRetentionStep;
      return;
    }
  retention_passes_.emplace_back(id, kRetentionStep);
}

bool Indexer::run_retention_slice() {
  if (retention_passes_.empty()) return false;
  std::pair<std::string, int> pass = std::move(retention_passes_.front());
  retention_passes_.pop_front();
  // Storages take turns, a slice each.
  if (retention_slice(pass.first, &pass.second)) retention_passes_.push_back(std::move(pass));
  return true;
}

namespace {

// Whether a limit wants the oldest closed block b gone.
bool over_limit(const Retention &limits, Store &store, const std::string &root, const BlockRow &b) {
  // A maximum age past what microseconds hold keeps every block.
  const Micros max_age = seconds_to_micros(limits.max_age_s);
  if (limits.max_age_s > 0 && max_age != G_MAXINT64 && sub_saturated(now_micros(), b.stop) > max_age) return true;
  if (limits.max_bytes > 0 && store.total_bytes() > limits.max_bytes) return true;
  if (limits.min_free_bytes <= 0) return false;
  struct statvfs vfs;
  return statvfs(root.c_str(), &vfs) == 0 &&
         static_cast<gint64>(vfs.f_bavail) * static_cast<gint64>(vfs.f_frsize) < limits.min_free_bytes;
}

}  // namespace

bool Indexer::retention_delete(Store &store, const std::string &root, const Retention &limits,
                               std::vector<Deleted> *deleted) {
  BlockRow b;
  if (!store.oldest_closed_block(&b) || !over_limit(limits, store, root, b)) return false;
  delete_block_files(root, b);
  if (!store.delete_block_row(b, deleted)) return false;
  // A stopped recording without blocks goes too.
  RecordingRow r;
  if (store.recording_row(b.rec, &r) && r.has_stop && !store.has_blocks(r.row)) {
    delete_recording_files(root, r);
    store.delete_recording_row(r, deleted);
  }
  return true;
}

bool Indexer::retention_slice(const std::string &id, int *left) {
  const Retention limits = retention_of(id);
  auto it = open_.find(id);
  if (!limits.any() || it == open_.end() || it->second.stale) return false;
  Store &store = *it->second.store;
  std::vector<Deleted> deleted;
  if (!store.begin()) return false;
  const gint64 began = g_get_monotonic_time();
  auto slice_left = [&](int n) {
    return n == 0 || (n < kSliceDeletions && g_get_monotonic_time() - began < kSliceTime);
  };
  bool more = true;
  for (int n = 0; more && *left > 0 && slice_left(n); ++n) {
    more = retention_delete(store, it->second.path, limits, &deleted);
    if (more) --*left;
  }
  if (!store.commit()) {
    store.rollback();
    return false;
  }
  publish_deleted(deleted);
  return more && *left > 0;
}

// ---- Events out ----

void Indexer::publish_status(bool active) {
  std::lock_guard<std::mutex> status_lock(status_mutex_);
  last_active_ = active;
  send_status_locked(active);
}

void Indexer::send_status_locked(bool active) {
  if (!name_owned_ || (active && shutting_down_)) return;
  std::string list;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    for (const auto &entry : active_) {
      if (!list.empty()) list += ",";
      list += entry.first;
    }
  }
  EvsvcEvent *event = evsvc_producer_prepare_event(producer_, status_decl_);
  if (!event) return;
  evsvc_set_event_value(event, "status", active ? "Active" : "Paused");
  if (active && !list.empty()) evsvc_set_event_data(event, list.c_str());
  evsvc_producer_send_async(producer_, event);
  evsvc_free_event(event);
}

void Indexer::publish_deleted(const std::vector<Deleted> &deleted) {
  for (const Deleted &d : deleted) {
    EvsvcEvent *event = nullptr;
    switch (d.kind) {
      case Deleted::Kind::kBlock:
        event = evsvc_producer_prepare_event(producer_, deleted_block_decl_);
        if (!event) break;
        evsvc_set_event_value(event, "RecordingId", d.recording_id.c_str());
        evsvc_set_event_value(event, "RecordingBlockId", d.block_id.c_str());
        // Left unset when the deletion did not move the recording's start, so listeners must allow
        // for its absence.
        if (d.has_new_start) evsvc_set_event_value(event, "RecordingNewStartTime", to_iso(d.new_start).c_str());
        break;
      case Deleted::Kind::kRecording:
        event = evsvc_producer_prepare_event(producer_, deleted_recording_decl_);
        if (event) evsvc_set_event_value(event, "RecordingId", d.recording_id.c_str());
        break;
      case Deleted::Kind::kGroup:
        event = evsvc_producer_prepare_event(producer_, deleted_group_decl_);
        if (event) evsvc_set_event_value(event, "RecordingGroupId", d.group_id.c_str());
        break;
    }
    // The breaks above leave only the switch; an event that could not be prepared is passed over
    // here and the next one is tried.
    if (!event) continue;
    evsvc_producer_send_async(producer_, event);
    evsvc_free_event(event);
  }
}

// ---- D-Bus ----

std::vector<std::pair<std::string, std::shared_ptr<Store>>> Indexer::stores_for(const std::string &storage_id) {
  // The references are copied under the lock and used after it is released, so a slow query does
  // not hold up the writer, and a storage closed meanwhile keeps its store until the query ends.
  // An empty identifier selects all active storages.
  std::vector<std::pair<std::string, std::shared_ptr<Store>>> out;
  std::lock_guard<std::mutex> lock(mutex_);
  for (const auto &[id, entry] : active_)
    if (storage_id.empty() || storage_id == id) out.emplace_back(id, entry.second);
  return out;
}

std::string Indexer::path_of(const std::string &storage_id) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = active_.find(storage_id);
  return it == active_.end() ? std::string() : it->second.first;
}

void Indexer::on_method_call(const gchar *method, GVariant *p, GDBusMethodInvocation *inv) {
  const std::string m = method;
  clear_read_failures();
  if (m == "GetRecordingInformation") return get_recording_information(p, inv, false);
  if (m == "GetRecordingGroupInformation") return get_recording_information(p, inv, true);
  if (m == "GetRecordingBlocksInformationByRange") return get_blocks_by_range(p, inv);
  if (m == "GetRecordingGroupBlocksInformationAfterTime") return get_group_blocks_after(p, inv);
  if (m == "GetRecordingGroupUTCFromRelativeTime") return utc_from_relative(p, inv);
  if (m == "GetRecordingGroupRelativeTimeFromUTC") return relative_from_utc(p, inv);
  if (m == "GetRecordingEstimatedSizeByRange") return estimated_size(p, inv);
  if (m == "Sync") return sync_call(inv);
  if (m == "Reindex") return reindex_call(p, inv);
  if (m == "RemoveRecording") {
    const gchar *id = nullptr;
    g_variant_get(p, "(&s)", &id);
    if (!id_ok(id)) return error_reply(inv, kErrorInvalidArgs, "Invalid recording identifier");
    Task t{Task::Kind::kRemove, id};
    t.invocation = inv;
    return push(std::move(t));
  }
  error_reply(inv, "org.freedesktop.DBus.Error.UnknownMethod", "Unknown method " + m);
}

namespace {

// An empty storage argument means any storage.
bool storage_arg_ok(const char *storage) { return storage[0] == '\0' || id_ok(storage); }

// The temporary strings live until g_variant_new() has copied them, which is why the c_str()
// pointers may be passed straight in. The order of the fields is part of the D-Bus interface.
GVariant *recording_reply(const std::string &storage, const RecordingRow &r) {
  return g_variant_new("(ssssssssss)", storage.c_str(), to_iso(r.start).c_str(),
                       iso_or_empty(r.has_stop, r.stop).c_str(), r.base_path.c_str(), r.recording_id.c_str(),
                       r.group_id.c_str(), r.trigger_name.c_str(), r.event_name.c_str(), r.source.c_str(),
                       r.trigger_type.c_str());
}

}  // namespace

void Indexer::get_recording_information(GVariant *p, GDBusMethodInvocation *inv, bool group) {
  const gchar *id = nullptr, *storage = nullptr;
  g_variant_get(p, "(&s&s)", &id, &storage);
  if (!id_ok(id) || !storage_arg_ok(storage))
    return error_reply(inv, kErrorInvalidArgs, group ? "Invalid group or storage identifier"
                                                     : "Invalid recording or storage identifier");
  if (group) {
    // A group may span storages: its first recording on any of them.
    bool found = false;
    std::string first_storage;
    RecordingRow first;
    for (auto &[sid, store] : stores_for("")) {
      RecordingRow r;
      if (!store->group_first(id, &r) || (found && r.start >= first.start)) continue;
      found = true;
      first = r;
      first_storage = sid;
    }
    if (found) {
      take_group_span(id, &first);
      return g_dbus_method_invocation_return_value(inv, recording_reply(first_storage, first));
    }
  } else {
    for (auto &[sid, store] : stores_for(storage)) {
      RecordingRow r;
      if (store->recording(id, &r)) return g_dbus_method_invocation_return_value(inv, recording_reply(sid, r));
    }
  }
  not_found(inv, group ? "" : storage, std::string(group ? "No recording group " : "No recording ") + id);
}

void Indexer::get_blocks_by_range(GVariant *p, GDBusMethodInvocation *inv) {
  const gchar *id, *storage, *from_text, *to_text;
  g_variant_get(p, "(&s&s&s&s)", &id, &storage, &from_text, &to_text);
  Micros from = 0, to = 0;
  if (!id_ok(id) || !storage_arg_ok(storage)) return error_reply(inv, kErrorInvalidArgs, "Invalid identifier");
  if (!parse_iso(from_text, &from) || !parse_iso(to_text, &to) || to < from)
    return error_reply(inv, kErrorInvalidArgs, "Invalid time range");
  for (auto &[sid, store] : stores_for(storage)) {
    RecordingRow r;
    if (!store->recording(id, &r)) continue;
    GVariantBuilder rows;
    g_variant_builder_init(&rows, G_VARIANT_TYPE("a(sssssss)"));
    guint n = 0;
    for (const BlockRow &b : store->blocks_in_range(r.row, from, to)) {
      if (++n > kMaxRows) break;
      g_variant_builder_add(&rows, "(sssssss)", sid.c_str(), to_iso(b.start).c_str(),
                            iso_or_empty(b.has_stop, b.stop).c_str(), b.path.c_str(), b.block_id.c_str(),
                            std::to_string(b.size).c_str(), r.recording_id.c_str());
    }
    return g_dbus_method_invocation_return_value(inv, g_variant_new("(a(sssssss))", &rows));
  }
  not_found(inv, storage, std::string("No recording ") + id);
}

void Indexer::get_group_blocks_after(GVariant *p, GDBusMethodInvocation *inv) {
  const gchar *id, *storage, *t_text;
  guint32 count = 0;
  g_variant_get(p, "(&s&s&su)", &id, &storage, &t_text, &count);
  Micros t = 0;
  if (!id_ok(id) || !storage_arg_ok(storage)) return error_reply(inv, kErrorInvalidArgs, "Invalid identifier");
  if (!parse_iso(t_text, &t)) return error_reply(inv, kErrorInvalidArgs, "Invalid time");
  count = std::min<guint32>(count, kMaxRows);
  // The group's blocks on every storage, merged by start.
  std::vector<std::pair<std::string, BlockRow>> found;
  bool known = false;
  for (auto &[sid, store] : stores_for("")) {
    if (!store->has_group(id)) continue;
    known = true;
    for (BlockRow &b : store->group_blocks_after(id, t, count)) found.emplace_back(sid, std::move(b));
  }
  std::string unreadable;
  if (read_failed("", &unreadable)) return error_reply(inv, kErrorFailed, unreadable);
  if (!known) return error_reply(inv, kErrorNotFound, std::string("No recording group ") + id);
  std::stable_sort(found.begin(), found.end(),
                   [](const auto &a, const auto &b) { return a.second.start < b.second.start; });
  if (found.size() > count) found.resize(count);
  GVariantBuilder rows;
  g_variant_builder_init(&rows, G_VARIANT_TYPE("a(sssssssss)"));
  for (const auto &[sid, b] : found)
    g_variant_builder_add(&rows, "(sssssssss)", sid.c_str(), b.block_id.c_str(), b.path.c_str(),
                          b.recording_id.c_str(), b.recording_path.c_str(), to_iso(b.start).c_str(),
                          iso_or_empty(b.has_stop, b.stop).c_str(), std::to_string(b.size).c_str(), id);
  g_dbus_method_invocation_return_value(inv, g_variant_new("(a(sssssssss))", &rows));
}

void Indexer::utc_from_relative(GVariant *p, GDBusMethodInvocation *inv) {
  const gchar *id, *storage;
  gint64 from_s, to_s;
  gint32 from_us, to_us;
  g_variant_get(p, "(&s&sxixi)", &id, &storage, &from_s, &from_us, &to_s, &to_us);
  if (!id_ok(id) || !storage_arg_ok(storage)) return error_reply(inv, kErrorInvalidArgs, "Invalid identifier");
  // Seconds whose microseconds do not fit are refused; a negative field is
  // the invalid time, answered empty.
  constexpr gint64 kLimit = G_MAXINT64 / G_USEC_PER_SEC - 1;
  if ((from_s > kLimit && from_us >= 0) || (to_s > kLimit && to_us >= 0))
    return error_reply(inv, kErrorInvalidArgs, "Relative time out of range");
  const Line *line = group_line(id);
  if (!line) return not_found(inv, "", std::string("No recording group ") + id);
  auto convert = [&](gint64 s, gint32 us) -> std::string {
    // The invalid time (negative or out-of-range fields) stays empty.
    if (s < 0 || us < 0 || us >= G_USEC_PER_SEC || s > G_MAXINT64 / G_USEC_PER_SEC - 1) return std::string();
    return to_iso(line->view().utc_of(s * G_USEC_PER_SEC + us));
  };
  const std::string from = convert(from_s, from_us), to = convert(to_s, to_us);
  g_dbus_method_invocation_return_value(inv, g_variant_new("(ss)", from.c_str(), to.c_str()));
}

void Indexer::relative_from_utc(GVariant *p, GDBusMethodInvocation *inv) {
  const gchar *id, *storage, *from_text, *to_text;
  g_variant_get(p, "(&s&s&s&s)", &id, &storage, &from_text, &to_text);
  if (!id_ok(id) || !storage_arg_ok(storage)) return error_reply(inv, kErrorInvalidArgs, "Invalid identifier");
  Micros from = 0, to = 0;
  const bool has_from = from_text[0] != '\0', has_to = to_text[0] != '\0';
  if ((has_from && !parse_iso(from_text, &from)) || (has_to && !parse_iso(to_text, &to)))
    return error_reply(inv, kErrorInvalidArgs, "Invalid time");
  const Line *line = group_line(id);
  if (!line) return not_found(inv, "", std::string("No recording group ") + id);
  gint64 fs = -1, ts = -1;
  gint32 fu = -1, tu = -1;
  if (has_from) {
    const Micros r = line->view().relative_of(from);
    fs = r / G_USEC_PER_SEC;
    fu = static_cast<gint32>(r % G_USEC_PER_SEC);
  }
  if (has_to) {
    const Micros r = line->view().relative_of(to);
    ts = r / G_USEC_PER_SEC;
    tu = static_cast<gint32>(r % G_USEC_PER_SEC);
  }
  g_dbus_method_invocation_return_value(inv, g_variant_new("(xixi)", fs, fu, ts, tu));
}

void Indexer::estimated_size(GVariant *p, GDBusMethodInvocation *inv) {
  const gchar *storage, *id, *from_text, *to_text;
  g_variant_get(p, "(&s&s&s&s)", &storage, &id, &from_text, &to_text);
  Micros from = 0, to = 0;
  if (!id_ok(id) || !storage_arg_ok(storage)) return error_reply(inv, kErrorInvalidArgs, "Invalid identifier");
  if (!parse_iso(from_text, &from) || !parse_iso(to_text, &to) || to < from)
    return error_reply(inv, kErrorInvalidArgs, "Invalid time range");
  const Micros now = now_micros();
  for (auto &[sid, store] : stores_for(storage)) {
    RecordingRow r;
    if (!store->recording(id, &r)) continue;
    const std::string root = path_of(sid);
    double total = 0;
    for (const BlockRow &b : store->blocks_in_range(r.row, from, to)) {
      Micros stop = b.stop;
      double size = static_cast<double>(b.size);
      if (!b.has_stop) {
        // An open block counts its media file as it is now.
        stop = std::max(now, b.start);
        const std::string stem = join(join(root, r.base_path), b.path);
        size = stem.empty() ? 0 : static_cast<double>(file_size(stem + ".mkv"));
      }
      const Micros length = stop - b.start;
      const Micros overlap = std::min(stop, to) - std::max(b.start, from);
      if (length <= 0 || overlap >= length) total += size;
      else if (overlap > 0) total += size * static_cast<double>(overlap) / static_cast<double>(length);
    }
    return g_dbus_method_invocation_return_value(inv, g_variant_new("(x)", round_saturated(total)));
  }
  not_found(inv, storage, std::string("No recording ") + id);
}

}  // namespace indexerd
