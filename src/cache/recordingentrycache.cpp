// RecordingEntryCache: the process-wide store of shared recording entries.
// Plain recordings are kept by recording identifier, recording groups by
// group identifier; the cache holds each entry through a toggle reference,
// so that it learns when nobody else uses the entry any more and the sweep
// (deletionlistener.cpp) can drop it.
//
// Lock order: mutex, then an entry's mutex, then a block's mutex, then the
// volume manager's lock. "stop_recording" is always emitted after mutex is
// released, so that its handlers may call back into the cache.
#include "cache/recordingentrycache-private.h"

#include <vector>

#include "model/recordingblockentry-private.h"
#include "model/recordingentry-private.h"
#include "recindexer-volumemanager.h"
#include "util/identifiers.h"
#include "util/log.h"

namespace {

enum CacheProperty : guint {
  PROP_0,
  PROP_JOB_QUEUE = 1,
};

constexpr char kErrorDomain[] = "RecordingEntryCacheError";

// RAII for the cache's allocated mutex.
class CacheLock {
 public:
  explicit CacheLock(RecordingEntryCache *cache) : mutex_(cache->mutex) { g_mutex_lock(mutex_); }
  ~CacheLock() {
    if (mutex_) g_mutex_unlock(mutex_);
  }
  void unlock() {
    g_mutex_unlock(mutex_);
    mutex_ = nullptr;
  }
  CacheLock(const CacheLock &) = delete;
  CacheLock &operator=(const CacheLock &) = delete;

 private:
  GMutex *mutex_;
};

// A copy of an entry's text field, read under the entry's mutex.
gchar *copy_entry_text(RecordingEntry *entry, gchar *RecordingEntry::*field) {
  g_autoptr(GMutexLocker) locker = g_mutex_locker_new(&entry->mutex);
  return g_strdup(entry->*field);
}

// TRUE when the entry lies on storage_id; read under the entry's mutex.
gboolean entry_on_storage(RecordingEntry *entry, const gchar *storage_id) {
  g_autoptr(GMutexLocker) locker = g_mutex_locker_new(&entry->mutex);
  return g_strcmp0(entry->storage_id, storage_id) == 0;
}

CacheNode *node_new(RecordingEntry *entry) {
  auto *node = g_new0(CacheNode, 1);
  node->entry = entry;
  g_object_add_toggle_ref(G_OBJECT(entry), recording_entry_cache_toggle_notify, node);
  return node;
}

// The tables' value release: the cache's reference goes (which may finalise
// the entry), then the node.
void node_release(gpointer data) {
  auto *node = static_cast<CacheNode *>(data);
  if (node->entry) g_object_remove_toggle_ref(G_OBJECT(node->entry), recording_entry_cache_toggle_notify, node);
  g_free(node);
}

// Adds entry to table under its identifier (recording_id or group_id) unless
// the identifier is there already; the first entry stays. Caller holds mutex.
void add_to_table_locked(GHashTable *table, RecordingEntry *entry, gchar *RecordingEntry::*id_field) {
  gchar *key = copy_entry_text(entry, id_field);
  if (!key || g_hash_table_contains(table, key)) {
    g_free(key);
    return;
  }
  g_hash_table_insert(table, key, node_new(entry));
}

RecordingEntry *lookup_locked(GHashTable *table, const gchar *key) {
  auto *node = static_cast<CacheNode *>(g_hash_table_lookup(table, key));
  return node ? node->entry : nullptr;
}

// Sum of the API's stop handlers over the cached recordings on storage_id.
// Caller holds mutex.
guint recording_entry_check_signal_count_locked(RecordingEntryCache *self, const gchar *storage_id) {
  guint sum = 0;
  GHashTableIter iter;
  gpointer value;
  g_hash_table_iter_init(&iter, self->recordings);
  while (g_hash_table_iter_next(&iter, nullptr, &value)) {
    RecordingEntry *entry = static_cast<CacheNode *>(value)->entry;
    if (entry && entry_on_storage(entry, storage_id))
      sum += static_cast<guint>(g_atomic_int_get(reinterpret_cast<gint *>(&entry->stop_recording_handlers)));
  }
  return sum;
}

// Drops the nodes on storage_id whose entry nobody else references. Caller
// holds mutex.
void remove_unreferenced_on_storage_locked(GHashTable *table, const gchar *storage_id) {
  GHashTableIter iter;
  gpointer value;
  g_hash_table_iter_init(&iter, table);
  while (g_hash_table_iter_next(&iter, nullptr, &value)) {
    auto *node = static_cast<CacheNode *>(value);
    if (g_atomic_int_get(&node->last_ref) && node->entry && entry_on_storage(node->entry, storage_id))
      g_hash_table_iter_remove(&iter);
  }
}

void recording_entry_remove_for_storage_id_locked(RecordingEntryCache *self, const gchar *storage_id) {
  remove_unreferenced_on_storage_locked(self->recordings, storage_id);
  remove_unreferenced_on_storage_locked(self->groups, storage_id);
}

}  // namespace

G_DEFINE_TYPE(RecordingEntryCache, recording_entry_cache, G_TYPE_OBJECT)

static void recording_entry_cache_set_property(GObject *object, guint property_id, const GValue *value,
                                               GParamSpec *pspec) {
  auto *self = RECORDING_ENTRY_CACHE(object);
  switch (property_id) {
    case PROP_JOB_QUEUE: {
      CacheLock lock(self);
      g_atomic_pointer_set(&self->job_queue, static_cast<JobQueue *>(g_value_get_pointer(value)));
      break;
    }
    default:
      G_OBJECT_WARN_INVALID_PROPERTY_ID(object, property_id, pspec);
      break;
  }
}

static void recording_entry_cache_finalize(GObject *object) {
  auto *self = RECORDING_ENTRY_CACHE(object);
  recording_entry_cache_shutdown(self);
  {
    CacheLock lock(self);
    // Every node is released, so the cache's reference on each entry goes.
    g_clear_pointer(&self->recordings, g_hash_table_destroy);
    g_clear_pointer(&self->groups, g_hash_table_destroy);
    gdbus_msg_destroy(self->get_information_msg);
    gdbus_msg_destroy(self->remove_recording_msg);
    self->get_information_msg = nullptr;
    self->remove_recording_msg = nullptr;
  }
  g_mutex_clear(self->mutex);
  g_free(self->mutex);
  g_mutex_clear(self->removal_mutex);
  g_free(self->removal_mutex);
  g_cond_clear(self->removal_cond);
  g_free(self->removal_cond);
  g_weak_ref_clear(&self->self);
  G_OBJECT_CLASS(recording_entry_cache_parent_class)->finalize(object);
}

static void recording_entry_cache_class_init(RecordingEntryCacheClass *klass) {
  GObjectClass *object_class = G_OBJECT_CLASS(klass);
  object_class->set_property = recording_entry_cache_set_property;
  object_class->finalize = recording_entry_cache_finalize;
  g_object_class_install_property(
      object_class, PROP_JOB_QUEUE,
      g_param_spec_pointer("job_queue", "The job queue", "The job queue to use for jobs to run in separate thread.",
                           G_PARAM_WRITABLE));
}

static void recording_entry_cache_init(RecordingEntryCache *self) {
  self->mutex = g_new0(GMutex, 1);
  g_mutex_init(self->mutex);
  self->recordings = g_hash_table_new_full(g_str_hash, g_str_equal, g_free, node_release);
  self->groups = g_hash_table_new_full(g_str_hash, g_str_equal, g_free, node_release);
  g_weak_ref_init(&self->self, self);

  recording_entry_cache_connect_storage_callbacks(self);
  recording_entry_cache_subscribe(self);

  self->removal_cond = g_new0(GCond, 1);
  g_cond_init(self->removal_cond);
  self->removal_mutex = g_new0(GMutex, 1);
  g_mutex_init(self->removal_mutex);
  self->running = TRUE;
  recording_entry_cache_start_sweeping(self);

  self->get_information_msg = gdbus_msg_new(DBUS_INDEXER_BUS_NAME, DBUS_INDEXER_OBJECT_PATH, DBUS_INDEXER_INTERFACE,
                                            "GetRecordingInformation", "(ss)");
  self->remove_recording_msg = gdbus_msg_new(DBUS_INDEXER_BUS_NAME, DBUS_INDEXER_OBJECT_PATH,
                                             DBUS_INDEXER_INTERFACE, "RemoveRecording", "(s)");
}

void recording_entry_cache_shutdown(RecordingEntryCache *self) noexcept {
  REC_RETURN_IF_FAIL(self != NULL);
  if (!g_atomic_int_compare_and_exchange(&self->shut_down, FALSE, TRUE)) return;
  // No event callback runs after this, so no deletion job is queued any more.
  recording_entry_cache_unsubscribe(self);
  recording_entry_cache_disconnect_storage_callbacks(self);
  recording_entry_cache_stop_sweeping(self);
}

void recording_entry_cache_toggle_notify(gpointer data, GObject *, gboolean is_last_ref) noexcept {
  // Lock-free: references to cached entries are taken and dropped while the
  // cache's mutex is held. countdown is armed before last_ref is published,
  // so a sweep that sees last_ref TRUE sees the armed countdown.
  auto *node = static_cast<CacheNode *>(data);
  if (is_last_ref) g_atomic_int_set(&node->countdown, 2);
  g_atomic_int_set(&node->last_ref, is_last_ref ? TRUE : FALSE);
}

RecordingEntry *recording_entry_cache_get_locked(RecordingEntryCache *self, const gchar *key) noexcept {
  REC_RETURN_VAL_IF_FAIL(key != NULL, nullptr);
  return lookup_locked(self->recordings, key);
}

RecordingEntry *recording_entry_cache_get_recording_group_locked(RecordingEntryCache *self,
                                                                 const gchar *key) noexcept {
  REC_RETURN_VAL_IF_FAIL(key != NULL, nullptr);
  return lookup_locked(self->groups, key);
}

namespace {

// Calls visit(block) for each block of group that belongs to recording_id,
// until visit returns false. Caller holds group's mutex.
template <typename Visit>
void for_blocks_of_recording_locked(RecordingEntry *group, const gchar *recording_id, Visit visit) {
  GHashTableIter blocks;
  gpointer block_value;
  g_hash_table_iter_init(&blocks, group->block_table);
  while (g_hash_table_iter_next(&blocks, nullptr, &block_value)) {
    auto *block = static_cast<RecordingBlockEntry *>(block_value);
    g_autoptr(GMutexLocker) block_locker = g_mutex_locker_new(&block->mutex);
    if (g_strcmp0(block->recording_id, recording_id) == 0 && !visit(block)) return;
  }
}

}  // namespace

RecordingEntry *recording_entry_cache_find_group_of_recording(RecordingEntryCache *self,
                                                              const gchar *recording_id) noexcept {
  if (!recording_id) return nullptr;
  return recording_entry_cache_find_group_locked(self, [&](RecordingEntry *group) {
    if (g_strcmp0(group->recording_id, recording_id) == 0) return true;
    bool holds = false;
    for_blocks_of_recording_locked(group, recording_id, [&](RecordingBlockEntry *) { return !(holds = true); });
    return holds;
  });
}

void recording_entry_cache_remove_recording_blocks(RecordingEntry *group, const gchar *recording_id) noexcept {
  // The identifiers are read first: each removal takes the entry's mutex
  // and changes the block table.
  std::vector<gchar *> ids;
  {
    g_autoptr(GMutexLocker) locker = g_mutex_locker_new(&group->mutex);
    for_blocks_of_recording_locked(group, recording_id, [&](RecordingBlockEntry *block) {
      ids.push_back(g_strdup(block->block_id));
      return true;
    });
  }
  for (gchar *id : ids) {
    recording_entry_remove_block(group, id);
    g_free(id);
  }
}

RecordingEntry *recording_entry_cache_delete_recording_locked(RecordingEntryCache *self,
                                                              const gchar *recording_id) noexcept {
  RecordingEntry *entry = recording_entry_cache_get_locked(self, recording_id);
  if (!entry) return nullptr;
  g_object_ref(entry);
  recording_entry_set_deleted(entry);
  g_hash_table_remove(self->recordings, recording_id);
  return entry;
}

void recording_entry_cache_emit_stop(RecordingEntry *entry, const gchar *reason) noexcept {
  g_signal_emit(entry, RECORDING_ENTRY_GET_CLASS(entry)->stop_recording, 0, reason);
}

namespace {

void send_stop_if_on_storage(RecordingEntry *value, const gchar *storage_id, const gchar *reason) {
  if (storage_id && !entry_on_storage(value, storage_id)) return;
  recording_entry_cache_emit_stop(value, reason);
}

}  // namespace

void recording_entry_send_stop_recording_signal_locked(const gchar *, RecordingEntry *value,
                                                       const gchar *storage_id) noexcept {
  REC_RETURN_IF_FAIL(value != NULL);
  send_stop_if_on_storage(value, storage_id, "immediate");
}

void recording_entry_send_stop_recording_error_signal_locked(const gchar *, RecordingEntry *value,
                                                             const gchar *storage_id) noexcept {
  REC_RETURN_IF_FAIL(value != NULL);
  send_stop_if_on_storage(value, storage_id, "error");
}

void recording_entry_cache_foreach_recording(RecordingEntryCache *self, const gchar *storage_id,
                                             RecordingEntryCacheEmitter emitter) noexcept {
  struct Item {
    gchar *recording_id;
    RecordingEntry *entry;
  };
  std::vector<Item> snapshot;
  {
    CacheLock lock(self);
    if (!self->recordings) return;
    snapshot.reserve(g_hash_table_size(self->recordings));
    GHashTableIter iter;
    gpointer key;
    gpointer value;
    g_hash_table_iter_init(&iter, self->recordings);
    while (g_hash_table_iter_next(&iter, &key, &value)) {
      RecordingEntry *entry = static_cast<CacheNode *>(value)->entry;
      if (entry) snapshot.push_back({g_strdup(static_cast<const gchar *>(key)), g_object_ref(entry)});
    }
  }
  for (const Item &item : snapshot) emitter(item.recording_id, item.entry, storage_id);
  for (const Item &item : snapshot) {
    g_free(item.recording_id);
    g_object_unref(item.entry);
  }
}

void recording_entry_cache_delete_recording(RecordingEntryCache *self, const gchar *recording_id) noexcept {
  RecordingEntry *deleted = nullptr;
  {
    CacheLock lock(self);
    RecordingEntry *group = recording_entry_cache_find_group_of_recording(self, recording_id);
    if (group) recording_entry_cache_remove_recording_blocks(group, recording_id);
    deleted = recording_entry_cache_delete_recording_locked(self, recording_id);
  }
  if (deleted) {
    recording_entry_cache_emit_stop(deleted, "immediate");
    g_object_unref(deleted);
  }
}

extern "C" {

GQuark recording_entry_cache_error_quark(void) noexcept { return g_quark_from_static_string(kErrorDomain); }

void recording_entry_cache_insert(RecordingEntryCache *self, RecordingEntry *entry) noexcept {
  REC_RETURN_IF_FAIL(self != NULL && entry != NULL);
  CacheLock lock(self);
  if (recording_entry_is_recording_group(entry))
    add_to_table_locked(self->groups, entry, &RecordingEntry::group_id);
  else
    add_to_table_locked(self->recordings, entry, &RecordingEntry::recording_id);
}

void recording_entry_cache_remove(RecordingEntryCache *self, RecordingEntry *entry) noexcept {
  REC_RETURN_IF_FAIL(self != NULL && entry != NULL);
  g_autofree gchar *recording_id = copy_entry_text(entry, &RecordingEntry::recording_id);
  if (!recording_id) return;
  CacheLock lock(self);
  g_hash_table_remove(self->recordings, recording_id);
}

RecordingEntry *recording_entry_cache_get(RecordingEntryCache *self, const gchar *recording_id,
                                          const gchar *storage_id) noexcept {
  REC_RETURN_VAL_IF_FAIL(self != NULL, nullptr);
  // An identifier that cannot name a recording directory is never asked for.
  if (recording_id && !utils_is_valid_path_component(recording_id)) return nullptr;
  CacheLock lock(self);
  RecordingEntry *cached = recording_entry_cache_get_locked(self, recording_id);
  if (cached) return static_cast<RecordingEntry *>(g_object_ref(cached));
  if (!recording_id) return nullptr;

  // Asked while the lock is held, so that one entry is built per recording.
  GdbusMsgResp *resp = gdbus_msg_send(self->get_information_msg, recording_id, storage_id ? storage_id : "");
  RecordingEntry *entry = nullptr;
  if (gdbus_msg_send_failed(resp)) {
    REC_LOG(G_LOG_LEVEL_INFO, "Could not get recording '%s' - %s", recording_id, gdbus_msg_error(resp));
  } else {
    entry = dbus_to_recording_entry(resp);
    // The caller keeps the decoder's reference, the cache its toggle reference.
    if (entry) add_to_table_locked(self->recordings, entry, &RecordingEntry::recording_id);
  }
  gdbus_msg_resp_free(resp);
  return entry;
}

RecordingEntry *recording_entry_cache_get_recording_group(RecordingEntryCache *self, const gchar *group_id,
                                                          const gchar *storage_id, gboolean fetch) noexcept {
  REC_RETURN_VAL_IF_FAIL(self != NULL, nullptr);
  CacheLock lock(self);
  RecordingEntry *cached = recording_entry_cache_get_recording_group_locked(self, group_id);
  if (cached) return static_cast<RecordingEntry *>(g_object_ref(cached));
  if (!group_id || !fetch) return nullptr;

  GdbusMsgResp *resp = dbus_get_recording_group_information(group_id, storage_id);
  RecordingEntry *entry = nullptr;
  if (gdbus_msg_send_failed(resp)) {
    REC_LOG(G_LOG_LEVEL_INFO, "Could not get recording group '%s' - %s", group_id, gdbus_msg_error(resp));
  } else {
    entry = dbus_to_recording_entry(resp);
    if (entry) {
      recording_entry_add_to_recording_group(entry, group_id);
      add_to_table_locked(self->groups, entry, &RecordingEntry::group_id);
    } else {
      REC_LOG(G_LOG_LEVEL_WARNING, "Failed to convert recording group '%s' information", group_id);
    }
  }
  gdbus_msg_resp_free(resp);
  return entry;
}

gboolean recording_entry_cache_recording_remove(RecordingEntryCache *self, const gchar *recording_id,
                                                GError **error) noexcept {
  REC_RETURN_VAL_IF_FAIL(self != NULL, FALSE);
  if (!recording_id) {
    g_set_error_literal(error, RECORDING_ENTRY_CACHE_ERROR, 0,
                        "Failed to remove recording because recording_id is NULL.");
    return FALSE;
  }
  recording_entry_cache_delete_recording(self, recording_id);

  GdbusMsgResp *resp = gdbus_msg_send(self->remove_recording_msg, recording_id);
  gboolean ok = TRUE;
  if (gdbus_msg_send_failed(resp)) {
    g_propagate_error(error, gdbus_msg_error_release(resp));
    ok = FALSE;
  }
  gdbus_msg_resp_free(resp);
  return ok;
}

void recording_entry_cache_recording_entry_used(RecordingEntryCache *self, RecordingEntry *entry) noexcept {
  REC_RETURN_IF_FAIL(self != NULL && entry != NULL);
  g_autofree gchar *storage_id = copy_entry_text(entry, &RecordingEntry::storage_id);
  VolumeManager *manager = volume_manager();
  if (!manager || !storage_id) return;
  CacheLock lock(self);
  volume_manager_used_storage(manager, storage_id);
}

void recording_entry_cache_recording_entry_unused(RecordingEntryCache *self, RecordingEntry *entry) noexcept {
  REC_RETURN_IF_FAIL(self != NULL && entry != NULL);
  g_autofree gchar *storage_id = copy_entry_text(entry, &RecordingEntry::storage_id);
  VolumeManager *manager = volume_manager();
  if (!manager || !storage_id) return;
  CacheLock lock(self);
  if (recording_entry_check_signal_count_locked(self, storage_id) != 0) return;
  volume_manager_unused_storage(manager, storage_id);
  if (!volume_manager_is_useable(manager, storage_id)) recording_entry_remove_for_storage_id_locked(self, storage_id);
}

void recording_entry_cache_stop_all_recordings(RecordingEntryCache *self) noexcept {
  REC_RETURN_IF_FAIL(self != NULL);
  recording_entry_cache_foreach_recording(self, nullptr, recording_entry_send_stop_recording_signal_locked);
}

}  // extern "C"
