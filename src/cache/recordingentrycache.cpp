// RecordingEntryCache: the process-wide store of shared recording entries.
// Plain recordings are kept by recording identifier, recording groups by
// group identifier, each node holding one reference on its entry; whether
// anybody else still uses an entry is read from its reference count under
// the cache's mutex (deletionlistener.cpp sweeps the unused ones).
//
// Lock order: mutex, then an entry's mutex, then a block's mutex, then the
// volume manager's lock. Entries' mutexes are taken under mutex only for
// entries nobody else references (see the private header); the indexer is
// asked without mutex. "stop_recording" is emitted, and node references are
// dropped, after mutex is released, so that handlers and destroy notifies
// may call back into the cache.
#include "cache/recordingentrycache-private.h"

#include <vector>

#include "model/recordingentryaccess.h"
#include "recindexer-volumemanager.h"
#include "util/identifiers.h"
#include "util/lockassert.h"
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

// A new copy of one of an entry's texts (recording_entry_dup_*).
using EntryText = gchar *(*)(RecordingEntry *entry) noexcept;

CacheNode *node_new(RecordingEntry *entry, gchar *storage_id) {
  auto *node = g_new0(CacheNode, 1);
  node->entry = static_cast<RecordingEntry *>(g_object_ref(entry));
  node->countdown = kCacheSweepsToDrop;
  node->storage_id = storage_id;
  return node;
}

// The tables' value release: the cache's reference goes (which may finalise
// the entry), then the node. Only used where no caller holds mutex.
void node_release(gpointer data) {
  auto *node = static_cast<CacheNode *>(data);
  if (node->entry) g_object_unref(node->entry);
  g_free(node->storage_id);
  g_free(node);
}

// A reference handed out: the entry is in use again, and once released it
// survives the next sweep. Caller holds mutex.
RecordingEntry *hand_out_locked(CacheNode *node) {
  // Written only when they change: threads that look the same recording up
  // at once then share the node's cache line instead of taking it from
  // each other inside the cache's mutex.
  if (node->last_ref) node->last_ref = FALSE;
  if (node->countdown != kCacheSweepsToDrop) node->countdown = kCacheSweepsToDrop;
  return static_cast<RecordingEntry *>(g_object_ref(node->entry));
}

// The text fields a new node needs, read under the entry's own mutex before
// the cache's is taken.
struct EntryKeys {
  gchar *key = nullptr;  // recording_id or group_id
  gchar *storage_id = nullptr;
  EntryKeys(RecordingEntry *entry, EntryText id_of)
      : key(id_of(entry)), storage_id(recording_entry_dup_storage_id(entry)) {}
  ~EntryKeys() {
    g_free(key);
    g_free(storage_id);
  }
  EntryKeys(const EntryKeys &) = delete;
  EntryKeys &operator=(const EntryKeys &) = delete;
};

// Adds entry to table under keys.key unless the identifier is there
// already; the first entry stays. The cached entry (no reference added), or
// NULL without an identifier. Caller holds mutex.
CacheNode *add_to_table_locked(GHashTable *table, RecordingEntry *entry, EntryKeys &keys) {
  if (!keys.key) return nullptr;
  if (auto *node = static_cast<CacheNode *>(g_hash_table_lookup(table, keys.key))) return node;
  auto *node = node_new(entry, static_cast<gchar *>(g_steal_pointer(&keys.storage_id)));
  g_hash_table_insert(table, g_steal_pointer(&keys.key), node);
  return node;
}

CacheNode *lookup_node_locked(GHashTable *table, const gchar *key) {
  return static_cast<CacheNode *>(g_hash_table_lookup(table, key));
}

RecordingEntry *lookup_locked(GHashTable *table, const gchar *key) {
  CacheNode *node = lookup_node_locked(table, key);
  return node ? node->entry : nullptr;
}

// Sum of the API's stop handlers over the cached recordings and the group
// members whose handlers keep storage_id in use. Reads no entry's mutex, so
// that it never waits for a page query. Caller holds mutex.
guint recording_entry_check_signal_count_locked(RecordingEntryCache *self, const gchar *storage_id) {
  LOCK_ASSERT_HELD(self->mutex);
  guint sum = 0;
  for (GHashTable *table : {self->recordings, self->members}) {
    GHashTableIter iter;
    gpointer value;
    g_hash_table_iter_init(&iter, table);
    while (g_hash_table_iter_next(&iter, nullptr, &value)) {
      auto *node = static_cast<CacheNode *>(value);
      if (node->entry && g_strcmp0(node->storage_id, storage_id) == 0)
        sum += recording_entry_stop_handlers(node->entry);
    }
  }
  return sum;
}

// Takes out of table, into dropped, the nodes on storage_id whose entry
// nobody else references (so its mutex is free to read). Caller holds mutex.
void remove_unreferenced_on_storage_locked(GHashTable *table, const gchar *storage_id,
                                           CacheDroppedNodes &dropped) {
  GHashTableIter iter;
  gpointer key;
  gpointer value;
  g_hash_table_iter_init(&iter, table);
  while (g_hash_table_iter_next(&iter, &key, &value)) {
    auto *node = static_cast<CacheNode *>(value);
    if (node->entry && recording_entry_cache_node_unshared(node) && recording_entry_is_on_storage(node->entry, storage_id)) {
      g_hash_table_iter_steal(&iter);
      dropped.push_back({static_cast<gchar *>(key), node});
    }
  }
}

// The storage is no longer in use when no cached recording or member on it
// has stop handlers left: the volume manager may release it, and once it is
// not usable, the entries on it that nobody else holds leave the cache.
// Caller holds mutex.
void storage_maybe_unused_locked(RecordingEntryCache *self, VolumeManager *manager, const gchar *storage_id,
                                 CacheDroppedNodes &dropped) {
  LOCK_ASSERT_HELD(self->mutex);
  if (recording_entry_check_signal_count_locked(self, storage_id) != 0) return;
  volume_manager_unused_storage(manager, storage_id);
  if (volume_manager_is_useable(manager, storage_id)) return;
  remove_unreferenced_on_storage_locked(self->recordings, storage_id, dropped);
  remove_unreferenced_on_storage_locked(self->groups, storage_id, dropped);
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
  GHashTable *tables[3];
  {
    CacheLock lock(self);
    tables[0] = static_cast<GHashTable *>(g_steal_pointer(&self->recordings));
    tables[1] = static_cast<GHashTable *>(g_steal_pointer(&self->groups));
    tables[2] = static_cast<GHashTable *>(g_steal_pointer(&self->members));
    gdbus_msg_destroy(self->get_information_msg);
    gdbus_msg_destroy(self->remove_recording_msg);
    self->get_information_msg = nullptr;
    self->remove_recording_msg = nullptr;
  }
  // Every node is released, so the cache's reference on each entry goes;
  // outside the lock, since finalising an entry runs destroy notifies.
  for (GHashTable *table : tables) g_hash_table_destroy(table);
  g_clear_pointer(&self->fetching, g_hash_table_destroy);
  g_clear_pointer(&self->fetching_groups, g_hash_table_destroy);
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
  self->members = g_hash_table_new_full(g_direct_hash, g_direct_equal, nullptr, node_release);
  self->fetching = g_hash_table_new_full(g_str_hash, g_str_equal, g_free, g_free);
  self->fetching_groups = g_hash_table_new_full(g_str_hash, g_str_equal, g_free, g_free);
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
  if (g_atomic_int_exchange(&self->shut_down, TRUE)) return;
  // No event callback runs after this, so no deletion job is queued any more.
  recording_entry_cache_unsubscribe(self);
  recording_entry_cache_disconnect_storage_callbacks(self);
  recording_entry_cache_stop_sweeping(self);
}

RecordingEntry *recording_entry_cache_get_locked(RecordingEntryCache *self, const gchar *key) noexcept {
  LOCK_ASSERT_HELD(self->mutex);
  REC_RETURN_VAL_IF_FAIL(key != NULL, nullptr);
  return lookup_locked(self->recordings, key);
}

RecordingEntry *recording_entry_cache_get_recording_group_locked(RecordingEntryCache *self,
                                                                 const gchar *key) noexcept {
  LOCK_ASSERT_HELD(self->mutex);
  REC_RETURN_VAL_IF_FAIL(key != NULL, nullptr);
  return lookup_locked(self->groups, key);
}

RecordingEntry *recording_entry_cache_find_group_of_recording(RecordingEntryCache *self,
                                                              const gchar *recording_id) noexcept {
  if (!recording_id) return nullptr;
  return recording_entry_cache_find_group(
      self, [&](RecordingEntry *group) { return recording_entry_holds_recording(group, recording_id) != FALSE; });
}

std::vector<RecordingEntry *> recording_entry_cache_groups_snapshot(RecordingEntryCache *self) noexcept {
  std::vector<RecordingEntry *> groups;
  CacheLock lock(self);
  groups.reserve(g_hash_table_size(self->groups));
  GHashTableIter iter;
  gpointer value;
  g_hash_table_iter_init(&iter, self->groups);
  while (g_hash_table_iter_next(&iter, nullptr, &value)) {
    RecordingEntry *group = static_cast<CacheNode *>(value)->entry;
    if (group) groups.push_back(static_cast<RecordingEntry *>(g_object_ref(group)));
  }
  return groups;
}

void recording_entry_cache_remove_recording_blocks(RecordingEntry *group, const gchar *recording_id) noexcept {
  // The identifiers are read first: each removal takes the entry's mutex
  // and changes the block table.
  for (const UniqueText &id : recording_entry_block_ids_of_recording(group, recording_id))
    recording_entry_remove_block(group, id);
}

RecordingEntry *recording_entry_cache_steal_locked(RecordingEntryCache *self, GHashTable *table, gconstpointer key,
                                                   CacheDroppedNodes &dropped) noexcept {
  LOCK_ASSERT_HELD(self->mutex);
  gpointer stolen_key = nullptr;
  gpointer value = nullptr;
  if (!key || !g_hash_table_steal_extended(table, key, &stolen_key, &value)) return nullptr;
  auto *node = static_cast<CacheNode *>(value);
  // The members' keys are the entries themselves, not owned texts.
  dropped.push_back({table == self->members ? nullptr : static_cast<gchar *>(stolen_key), node});
  return node->entry;
}

void recording_entry_cache_release_dropped(RecordingEntryCache *self, CacheDroppedNodes &dropped) noexcept {
  // Storages given back by entries that go with stop handlers connected;
  // each check may drop further nodes, which are released in turn.
  std::vector<gchar *> given_back;
  while (!dropped.empty()) {
    CacheDroppedNodes batch;
    batch.swap(dropped);
    for (const CacheDroppedNode &d : batch) {
      CacheNode *node = d.node;
      // The node's reference is the last one once the node is out of the
      // table: nobody can take a new one, so a count of one stays one.
      const bool goes = node->entry && recording_entry_cache_node_unshared(node);
      const bool handlers = node->entry && recording_entry_stop_handlers(node->entry) != 0;
      if (goes && handlers && node->storage_id) given_back.push_back(g_strdup(node->storage_id));
      g_free(d.key);
      node_release(node);
    }
    VolumeManager *manager = volume_manager();
    for (gchar *storage_id : given_back) {
      if (manager) {
        CacheLock lock(self);
        storage_maybe_unused_locked(self, manager, storage_id, dropped);
      }
      g_free(storage_id);
    }
    given_back.clear();
  }
}

void recording_entry_cache_fetch_deleted_locked(GHashTable *fetching, const gchar *id) noexcept {
  if (auto *mark = id ? static_cast<CacheFetchMark *>(g_hash_table_lookup(fetching, id)) : nullptr)
    mark->deleted = TRUE;
}

RecordingEntry *recording_entry_cache_delete_recording_locked(RecordingEntryCache *self, const gchar *recording_id,
                                                              CacheDroppedNodes &dropped) noexcept {
  LOCK_ASSERT_HELD(self->mutex);
  recording_entry_cache_fetch_deleted_locked(self->fetching, recording_id);
  RecordingEntry *entry = recording_entry_cache_get_locked(self, recording_id);
  if (!entry) return nullptr;
  g_object_ref(entry);
  recording_entry_cache_steal_locked(self, self->recordings, recording_id, dropped);
  return entry;
}

void recording_entry_cache_emit_stop(RecordingEntry *entry, const gchar *reason) noexcept {
  g_signal_emit(entry, RECORDING_ENTRY_GET_CLASS(entry)->stop_recording, 0, reason);
}

namespace {

void send_stop_if_on_storage(RecordingEntry *value, const gchar *storage_id, const gchar *reason) {
  if (storage_id && !recording_entry_is_on_storage(value, storage_id)) return;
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
                                             RecordingEntryCacheEmitter emitter, gboolean with_members) noexcept {
  struct Item {
    gchar *recording_id;
    RecordingEntry *entry;
  };
  std::vector<Item> snapshot;
  {
    CacheLock lock(self);
    if (!self->recordings) return;
    snapshot.reserve(g_hash_table_size(self->recordings) + (with_members ? g_hash_table_size(self->members) : 0));
    GHashTableIter iter;
    gpointer key;
    gpointer value;
    g_hash_table_iter_init(&iter, self->recordings);
    while (g_hash_table_iter_next(&iter, &key, &value)) {
      RecordingEntry *entry = static_cast<CacheNode *>(value)->entry;
      if (entry) {
        auto *ref = static_cast<RecordingEntry *>(g_object_ref(entry));
        snapshot.push_back({g_strdup(static_cast<const gchar *>(key)), ref});
      }
    }
    if (with_members) {
      g_hash_table_iter_init(&iter, self->members);
      while (g_hash_table_iter_next(&iter, nullptr, &value)) {
        RecordingEntry *entry = static_cast<CacheNode *>(value)->entry;
        if (entry) snapshot.push_back({nullptr, static_cast<RecordingEntry *>(g_object_ref(entry))});
      }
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
  CacheDroppedNodes dropped;
  {
    CacheLock lock(self);
    deleted = recording_entry_cache_delete_recording_locked(self, recording_id, dropped);
  }
  recording_entry_cache_release_dropped(self, dropped);
  // The entries' mutexes only now: a page query may hold one across an
  // indexer call.
  if (g_autoptr(RecordingEntry) group = recording_entry_cache_find_group_of_recording(self, recording_id))
    recording_entry_cache_remove_recording_blocks(group, recording_id);
  if (deleted) {
    recording_entry_set_deleted(deleted);
    recording_entry_cache_emit_stop(deleted, "immediate");
    g_object_unref(deleted);
  }
}

extern "C" {

GQuark recording_entry_cache_error_quark(void) noexcept { return g_quark_from_static_string(kErrorDomain); }

void recording_entry_cache_insert(RecordingEntryCache *self, RecordingEntry *entry) noexcept {
  REC_RETURN_IF_FAIL(self != NULL && entry != NULL);
  const gboolean group = recording_entry_is_recording_group(entry);
  EntryKeys keys(entry, group ? recording_entry_dup_group_id : recording_entry_dup_recording_id);
  CacheLock lock(self);
  add_to_table_locked(group ? self->groups : self->recordings, entry, keys);
}

void recording_entry_cache_remove(RecordingEntryCache *self, RecordingEntry *entry) noexcept {
  REC_RETURN_IF_FAIL(self != NULL && entry != NULL);
  g_autofree gchar *recording_id = recording_entry_dup_recording_id(entry);
  if (!recording_id) return;
  CacheDroppedNodes dropped;
  {
    CacheLock lock(self);
    recording_entry_cache_steal_locked(self, self->recordings, recording_id, dropped);
  }
  recording_entry_cache_release_dropped(self, dropped);
}

namespace {

// A look-up that asks the indexer without mutex: registered under the
// identifier asked for, so that a deletion meanwhile is not lost (the answer
// may predate it). Begun and ended under mutex.
void begin_fetch_locked(GHashTable *fetching, const gchar *id) {
  auto *mark = static_cast<CacheFetchMark *>(g_hash_table_lookup(fetching, id));
  if (!mark) {
    mark = g_new0(CacheFetchMark, 1);
    g_hash_table_insert(fetching, g_strdup(id), mark);
  }
  mark->callers++;
}

// TRUE when the identifier was deleted while it was being asked for.
gboolean end_fetch_locked(GHashTable *fetching, const gchar *id) {
  auto *mark = static_cast<CacheFetchMark *>(g_hash_table_lookup(fetching, id));
  if (!mark) return FALSE;
  const gboolean deleted = mark->deleted;
  if (--mark->callers == 0) g_hash_table_remove(fetching, id);
  return deleted;
}

// Ends the look-up of id and caches its fresh entry (NULL: none came) under
// the entry's identifier unless another thread was first; the caller gets a
// reference to the one cached entry, and a fresh entry that lost is released
// after the lock. An answer that a deletion overtook is not cached: the
// caller gets it marked deleted, as a holder of the entry would have.
RecordingEntry *end_fetch(RecordingEntryCache *self, GHashTable *RecordingEntryCache::*table,
                          GHashTable *RecordingEntryCache::*fetching, const gchar *id, RecordingEntry *fetched,
                          EntryText id_of) {
  if (!fetched) {
    CacheLock lock(self);
    end_fetch_locked(self->*fetching, id);
    return nullptr;
  }
  EntryKeys keys(fetched, id_of);
  RecordingEntry *result = nullptr;
  gboolean deleted;
  {
    CacheLock lock(self);
    deleted = end_fetch_locked(self->*fetching, id);
    if (!deleted) {
      CacheNode *node = add_to_table_locked(self->*table, fetched, keys);
      if (node) result = hand_out_locked(node);
    }
  }
  if (!result) {
    if (deleted) recording_entry_set_deleted(fetched);  // nobody else has it yet
    return fetched;
  }
  g_object_unref(fetched);
  return result;
}

}  // namespace

RecordingEntry *recording_entry_cache_get(RecordingEntryCache *self, const gchar *recording_id,
                                          const gchar *storage_id) noexcept {
  REC_RETURN_VAL_IF_FAIL(self != NULL, nullptr);
  // Reports the missing identifier.
  if (!recording_id) return recording_entry_cache_get_locked(self, recording_id);
  {
    CacheLock lock(self);
    // A hit needs no check of the identifier: every key is the identifier of
    // an entry already made, which names its recording directory.
    if (CacheNode *node = lookup_node_locked(self->recordings, recording_id)) return hand_out_locked(node);
    // An identifier that cannot name a recording directory is never asked
    // for. Checked here, on a miss only, since the check costs more than
    // the look-up itself.
    if (!utils_is_valid_path_component(recording_id)) return nullptr;
    begin_fetch_locked(self->fetching, recording_id);
  }

  // Asked without the lock, so that nobody else waits for the indexer; a
  // thread that was first keeps its entry (end_fetch).
  GdbusMsgResp *resp = gdbus_msg_send(self->get_information_msg, recording_id, storage_id ? storage_id : "");
  RecordingEntry *entry = nullptr;
  if (gdbus_msg_send_failed(resp)) {
    REC_LOG(G_LOG_LEVEL_INFO, "Could not get recording '%s' - %s", recording_id, gdbus_msg_error(resp));
  } else {
    entry = dbus_to_recording_entry(resp);
  }
  gdbus_msg_resp_free(resp);
  entry = end_fetch(self, &RecordingEntryCache::recordings, &RecordingEntryCache::fetching, recording_id, entry,
                    recording_entry_dup_recording_id);
  return entry;
}

RecordingEntry *recording_entry_cache_get_recording_group(RecordingEntryCache *self, const gchar *group_id,
                                                          const gchar *storage_id, gboolean fetch) noexcept {
  REC_RETURN_VAL_IF_FAIL(self != NULL, nullptr);
  // Reports the missing identifier.
  if (!group_id) return recording_entry_cache_get_recording_group_locked(self, group_id);
  {
    CacheLock lock(self);
    if (CacheNode *node = lookup_node_locked(self->groups, group_id)) return hand_out_locked(node);
    if (!fetch) return nullptr;
    begin_fetch_locked(self->fetching_groups, group_id);
  }

  GdbusMsgResp *resp = dbus_get_recording_group_information(group_id, storage_id);
  RecordingEntry *entry = nullptr;
  if (gdbus_msg_send_failed(resp)) {
    REC_LOG(G_LOG_LEVEL_INFO, "Could not get recording group '%s' - %s", group_id, gdbus_msg_error(resp));
  } else {
    entry = dbus_to_recording_entry(resp);
    if (entry)
      recording_entry_add_to_recording_group(entry, group_id);
    else
      REC_LOG(G_LOG_LEVEL_WARNING, "Failed to convert recording group '%s' information", group_id);
  }
  gdbus_msg_resp_free(resp);
  entry = end_fetch(self, &RecordingEntryCache::groups, &RecordingEntryCache::fetching_groups, group_id, entry,
                    recording_entry_dup_group_id);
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

namespace {

// The node through which entry's stop handlers count, or NULL: its node in
// recordings for a plain recording, its node in members for a group member
// recording. A player's cached group entry has none. Caller holds mutex.
CacheNode *counting_node_locked(RecordingEntryCache *self, RecordingEntry *entry, const gchar *recording_id,
                                const gchar *group_id) {
  LOCK_ASSERT_HELD(self->mutex);
  if (!group_id) {
    CacheNode *node = recording_id ? lookup_node_locked(self->recordings, recording_id) : nullptr;
    return node && node->entry == entry ? node : nullptr;
  }
  return static_cast<CacheNode *>(g_hash_table_lookup(self->members, entry));
}

}  // namespace

void recording_entry_cache_recording_entry_used(RecordingEntryCache *self, RecordingEntry *entry) noexcept {
  REC_RETURN_IF_FAIL(self != NULL && entry != NULL);
  g_autofree gchar *storage_id = recording_entry_dup_storage_id(entry);
  g_autofree gchar *recording_id = recording_entry_dup_recording_id(entry);
  g_autofree gchar *group_id = recording_entry_dup_group_id(entry);
  VolumeManager *manager = volume_manager();
  if (!manager || !storage_id) return;
  CacheLock lock(self);
  // The storage the handlers keep in use is the one marked here.
  if (CacheNode *node = counting_node_locked(self, entry, recording_id, group_id)) {
    g_free(node->storage_id);
    node->storage_id = g_strdup(storage_id);
  } else if (group_id && lookup_locked(self->groups, group_id) != entry) {
    // A recorder's group member recording: counted and told like a plain
    // one, but not found by look-ups.
    g_hash_table_insert(self->members, entry, node_new(entry, g_strdup(storage_id)));
  }
  volume_manager_used_storage(manager, storage_id);
}

void recording_entry_cache_recording_entry_unused(RecordingEntryCache *self, RecordingEntry *entry) noexcept {
  REC_RETURN_IF_FAIL(self != NULL && entry != NULL);
  g_autofree gchar *storage_id = recording_entry_dup_storage_id(entry);
  g_autofree gchar *recording_id = recording_entry_dup_recording_id(entry);
  g_autofree gchar *group_id = recording_entry_dup_group_id(entry);
  VolumeManager *manager = volume_manager();
  if (!manager) return;
  CacheDroppedNodes dropped;
  {
    CacheLock lock(self);
    // Accounted on the storage that its handlers were counted on.
    if (CacheNode *node = counting_node_locked(self, entry, recording_id, group_id)) {
      if (node->storage_id) {
        g_free(storage_id);
        storage_id = g_strdup(node->storage_id);
      }
    }
    // A member without handlers no longer counts.
    if (group_id && recording_entry_stop_handlers(entry) == 0)
      recording_entry_cache_steal_locked(self, self->members, entry, dropped);
    if (storage_id) storage_maybe_unused_locked(self, manager, storage_id, dropped);
  }
  recording_entry_cache_release_dropped(self, dropped);
}

void recording_entry_cache_stop_all_recordings(RecordingEntryCache *self) noexcept {
  REC_RETURN_IF_FAIL(self != NULL);
  recording_entry_cache_foreach_recording(self, nullptr, recording_entry_send_stop_recording_signal_locked, FALSE);
}

}  // extern "C"
