// The cache's reaction to the outside world: the indexer's deletion events
// (run as jobs on the job queue), the volume manager's storage signals, and
// the sweeping thread that drops entries nobody outside the cache uses.
//
// Lock order: the cache's mutex, then an entry's mutex, then a block's mutex.
// removal_mutex is never held while waiting for the cache's mutex (the
// sweeping thread only tries it). The handlers take the cache's mutex only
// to find and take out entries, and work on the entries after releasing it:
// a page query holds its entry's mutex across an indexer call, and recorders
// must not wait for that. "stop_recording" is emitted, and references are
// dropped, with no cache lock held, so that handlers and destroy notifies may
// call the cache; the "delete_recording_block" handlers run under the
// entry's mutex.
#include <atomic>
#include <utility>
#include <vector>

#include "cache/recordingentrycache-private.h"
#include "dbus/sendercheck.h"
#include "model/recordingentryaccess.h"
#include "recindexer-jobs.h"
#include "recindexer.h"
#include "util/lockassert.h"
#include "util/log.h"
#include "util/timeval.h"

namespace {

constexpr guint kSweepIntervalSeconds = 5;

// The sweep period of caches started from now on, in milliseconds; 0 is the
// normal period of kSweepIntervalSeconds.
std::atomic<guint> sweep_period_ms{0};

using EventHandler = void (*)(EvsvcEvent *event, RecordingEntryCache *cache);

// A deletion event on its way to the job thread. It holds a reference on the
// cache, so a queued job never outlives it.
struct DeletionJob {
  RecordingEntryCache *cache;
  EvsvcEvent *event;
  EventHandler handler;
};

void deletion_job_run(gpointer data) noexcept {
  auto *job = static_cast<DeletionJob *>(data);
  job->handler(job->event, job->cache);  // the handler frees the event
  g_object_unref(job->cache);
  g_free(job);
}

// Queues the handler for the event, or frees the event when the cache is
// going away, has no job queue yet, or the queue is closed.
void queue_deletion(RecordingEntryCache *self, EvsvcEvent *event, EventHandler handler) {
  // Only the indexer may delete; anybody else's event is refused.
  if (!sender_check_accept(event, kIndexerServiceName, evsvc_get_event_value(event, "EventName"))) {
    evsvc_free_event(event);
    return;
  }
  // The subscription is ended (waiting for this callback) before the cache
  // is freed, so self is valid here; the weak reference is empty once the
  // cache is being finalised.
  auto *cache = static_cast<RecordingEntryCache *>(g_weak_ref_get(&self->self));
  JobQueue *queue = cache ? static_cast<JobQueue *>(g_atomic_pointer_get(&cache->job_queue)) : nullptr;
  if (queue) {
    auto *job = g_new0(DeletionJob, 1);
    *job = {cache, event, handler};
    if (job_queue_try_add_job(queue, deletion_job_run, job)) return;
    g_free(job);
  }
  REC_LOG(G_LOG_LEVEL_INFO, "Deletion event dropped: %s", cache ? "no job queue to run it" : "cache is closing");
  evsvc_free_event(event);
  if (cache) g_object_unref(cache);
}

void delete_recording_handler(EvsvcEvent *event, RecordingEntryCache *self) {
  recording_entry_cache_delete_recording(self, evsvc_get_event_value(event, "RecordingId"));
  evsvc_free_event(event);
}

// The first cached group entry whose block table holds block_id: a new
// reference, or NULL. Takes the cache's mutex only for the snapshot.
RecordingEntry *recording_entry_cache_get_group_entry_for_block(RecordingEntryCache *self, const gchar *block_id) {
  REC_RETURN_VAL_IF_FAIL(block_id != NULL, nullptr);
  return recording_entry_cache_find_group(
      self, [&](RecordingEntry *group) { return recording_entry_knows_block(group, block_id) != FALSE; });
}

// Moves the start time of a recording whose first blocks the indexer deleted;
// no metafile is written and no event sent. Only a time that keeps the
// recording whole is taken: valid, not before the current start, and not
// after the stop time (when set) or the first block that remains; anything
// else would leave the recording unable to take its stop time.
void set_new_start_time(RecordingEntry *entry, const gchar *text) {
  if (!recording_entry_move_start_time(entry, text))
    REC_LOG(G_LOG_LEVEL_WARNING, "New start time from deleted block event is bad %s", text);
}

void delete_block_handler(EvsvcEvent *event, RecordingEntryCache *self) {
  const gchar *recording_id = evsvc_get_event_value(event, "RecordingId");
  const gchar *block_id = evsvc_get_event_value(event, "RecordingBlockId");
  const gchar *new_start = evsvc_get_event_value(event, "RecordingNewStartTime");
  RecordingEntry *entry = nullptr;
  {
    g_autoptr(GMutexLocker) locker = g_mutex_locker_new(self->mutex);
    if (RecordingEntry *cached = recording_entry_cache_get_locked(self, recording_id))
      entry = static_cast<RecordingEntry *>(g_object_ref(cached));
  }
  if (entry) {
    if (block_id) recording_entry_remove_block(entry, block_id);
    if (new_start) set_new_start_time(entry, new_start);
    g_object_unref(entry);
  }
  if (RecordingEntry *group = recording_entry_cache_get_group_entry_for_block(self, block_id)) {
    recording_entry_remove_block(group, block_id);
    g_object_unref(group);
  }
  evsvc_free_event(event);
}

void delete_group_handler(EvsvcEvent *event, RecordingEntryCache *self) {
  RecordingEntry *deleted = nullptr;
  CacheDroppedNodes dropped;
  {
    g_autoptr(GMutexLocker) locker = g_mutex_locker_new(self->mutex);
    const gchar *group_id = evsvc_get_event_value(event, "RecordingGroupId");
    recording_entry_cache_fetch_deleted_locked(self->fetching_groups, group_id);
    if (RecordingEntry *group = recording_entry_cache_get_recording_group_locked(self, group_id)) {
      deleted = static_cast<RecordingEntry *>(g_object_ref(group));
      recording_entry_cache_steal_locked(self, self->groups, group_id, dropped);
    }
  }
  recording_entry_cache_release_dropped(self, dropped);
  if (deleted) {
    recording_entry_set_deleted(deleted);
    recording_entry_cache_emit_stop(deleted, "immediate");
    g_object_unref(deleted);
  }
  evsvc_free_event(event);
}

void on_deleted_recording(EvsvcEvent *event, gpointer data) noexcept {
  queue_deletion(static_cast<RecordingEntryCache *>(data), event, delete_recording_handler);
}

void on_deleted_block(EvsvcEvent *event, gpointer data) noexcept {
  queue_deletion(static_cast<RecordingEntryCache *>(data), event, delete_block_handler);
}

void on_deleted_group(EvsvcEvent *event, gpointer data) noexcept {
  queue_deletion(static_cast<RecordingEntryCache *>(data), event, delete_group_handler);
}

guint subscribe_one(EvsvcConsumer *consumer, const gchar *event_name, EvsvcCallback callback, gpointer data) {
  EvsvcExpression *expression = evsvc_expression_new();
  evsvc_expression_add_key_value(expression, "Category", "RecordingIndexer");
  evsvc_expression_add_key_value(expression, "EventName", event_name);
  const guint id = evsvc_consumer_subscribe(consumer, expression, callback, data);
  evsvc_expression_free(expression);
  return id;
}

// The storage callbacks: each tells the cached recordings on the storage to
// stop when its signal carries the value it acts on. They run on the job
// thread (the volume manager emits from jobs).

// A storage callback that acts when the signal's value is acts_on, with
// the emitter of its reason. Group member recordings that have stop
// handlers are told too.
template <bool acts_on, RecordingEntryCacheEmitter emit>
void on_storage_signal(gpointer, const gchar *storage_id, gboolean value, gpointer data) noexcept {
  if ((value != FALSE) == acts_on)
    recording_entry_cache_foreach_recording(static_cast<RecordingEntryCache *>(data), storage_id, emit, TRUE);
}

constexpr auto on_storage_availability = on_storage_signal<false, recording_entry_send_stop_recording_signal_locked>;
constexpr auto on_storage_removed = on_storage_signal<true, recording_entry_send_stop_recording_error_signal_locked>;
constexpr auto on_storage_exiting = on_storage_signal<true, recording_entry_send_stop_recording_signal_locked>;
constexpr auto on_storage_readonly = on_storage_signal<true, recording_entry_send_stop_recording_error_signal_locked>;
constexpr auto on_storage_lock = on_storage_signal<true, recording_entry_send_stop_recording_signal_locked>;
constexpr auto on_storage_full = on_storage_signal<true, recording_entry_send_stop_recording_signal_locked>;

// Sweeps the tables, unless an API call holds the cache's lock.
void try_sweep(RecordingEntryCache *self) {
  if (!g_mutex_trylock(self->mutex)) {
    g_atomic_int_inc(reinterpret_cast<gint *>(&self->skipped_sweeps));
    return;
  }
  CacheDroppedNodes dropped;
  std::vector<RecordingEntry *> to_purge;
  recording_entry_cache_sweep_locked(self, dropped, to_purge);
  g_mutex_unlock(self->mutex);
  recording_entry_cache_finish_sweep(self, dropped, to_purge);
}

// The tables' foreach_steal function: TRUE (the node goes into the list of
// dropped nodes) when only the cache has held the entry for two sweeps. The
// reference count is read under the cache's mutex, where it cannot rise
// from one; a reference handed out re-arms the countdown.
struct SweepList {
  CacheDroppedNodes *dropped;
  bool owned_keys;  // FALSE for members, whose keys are the entries
};

gboolean sweep_node_locked(gpointer key, gpointer value, gpointer data) noexcept {
  auto *node = static_cast<CacheNode *>(value);
  auto *list = static_cast<SweepList *>(data);
  const bool drop = [&] {
    if (!node->entry) return true;
    if (!recording_entry_cache_node_unshared(node)) {
      node->last_ref = FALSE;
      node->countdown = kCacheSweepsToDrop;
      return false;
    }
    node->last_ref = TRUE;
    if (node->countdown > 0) node->countdown--;
    return node->countdown == 0;
  }();
  if (drop) list->dropped->push_back({list->owned_keys ? static_cast<gchar *>(key) : nullptr, node});
  return drop;
}

gpointer removal_thread_main(gpointer data) noexcept {
  auto *self = static_cast<RecordingEntryCache *>(data);
  {
    g_autoptr(GMutexLocker) locker = g_mutex_locker_new(self->removal_mutex);
    if (!self->running) return nullptr;
  }
  for (;;) {
    try_sweep(self);
    g_autoptr(GMutexLocker) locker = g_mutex_locker_new(self->removal_mutex);
    if (!self->running) return nullptr;
    g_cond_wait(self->removal_cond, self->removal_mutex);
    if (!self->running) return nullptr;
  }
}

// The timer holds only a weak reference, so a tick that races with the
// cache's end never touches a freed cache.
gboolean on_sweep_timer(gpointer data) noexcept {
  auto *self = static_cast<RecordingEntryCache *>(g_weak_ref_get(static_cast<GWeakRef *>(data)));
  if (!self) return G_SOURCE_REMOVE;
  gboolean running;
  {
    g_autoptr(GMutexLocker) locker = g_mutex_locker_new(self->removal_mutex);
    g_cond_broadcast(self->removal_cond);
    running = self->running;
  }
  g_object_unref(self);
  return running;
}

void free_timer_ref(gpointer data) noexcept {
  auto *ref = static_cast<GWeakRef *>(data);
  g_weak_ref_clear(ref);
  g_free(ref);
}

}  // namespace

void recording_entry_cache_sweep_locked(RecordingEntryCache *self, CacheDroppedNodes &dropped,
                                        std::vector<RecordingEntry *> &to_purge) noexcept {
  LOCK_ASSERT_HELD(self->mutex);
  for (GHashTable *table : {self->recordings, self->groups, self->members}) {
    SweepList list{&dropped, table != self->members};
    g_hash_table_foreach_steal(table, sweep_node_locked, &list);
  }
  // The block sets are trimmed after the lock: a page query may hold an
  // entry's mutex across an indexer call.
  for (GHashTable *table : {self->recordings, self->groups}) {
    GHashTableIter iter;
    gpointer value;
    g_hash_table_iter_init(&iter, table);
    while (g_hash_table_iter_next(&iter, nullptr, &value))
      to_purge.push_back(static_cast<RecordingEntry *>(g_object_ref(static_cast<CacheNode *>(value)->entry)));
  }
}

void recording_entry_cache_finish_sweep(RecordingEntryCache *self, CacheDroppedNodes &dropped,
                                        std::vector<RecordingEntry *> &to_purge) noexcept {
  recording_entry_cache_release_dropped(self, dropped);
  for (RecordingEntry *entry : to_purge) {
    recording_entry_purge_cache(entry);
    g_object_unref(entry);
  }
  to_purge.clear();
  g_atomic_int_inc(reinterpret_cast<gint *>(&self->sweeps));
}

void recording_entry_cache_connect_storage_callbacks(RecordingEntryCache *self) noexcept {
  self->availability_handler = rec_indexer_add_storage_change_callback(on_storage_availability, self);
  self->remove_handler = rec_indexer_add_storage_remove_callback(on_storage_removed, self);
  self->exiting_handler = rec_indexer_add_storage_exiting_callback(on_storage_exiting, self);
  self->readonly_handler = rec_indexer_add_storage_readonly_callback(on_storage_readonly, self);
  self->lock_handler = rec_indexer_add_storage_lock_callback(on_storage_lock, self);
  self->full_handler = rec_indexer_add_storage_full_callback(on_storage_full, self);
}

void recording_entry_cache_disconnect_storage_callbacks(RecordingEntryCache *self) noexcept {
  for (gulong *handler : {&self->availability_handler, &self->remove_handler, &self->exiting_handler,
                          &self->readonly_handler, &self->lock_handler, &self->full_handler}) {
    if (*handler != 0) rec_indexer_remove_storage_callback(*handler);
    *handler = 0;
  }
}

void recording_entry_cache_subscribe(RecordingEntryCache *self) noexcept {
  self->consumer = evsvc_consumer_new("Recording Indexer listener");
  self->deleted_recording_subscription = subscribe_one(self->consumer, "DeletedRecording", on_deleted_recording, self);
  self->deleted_block_subscription = subscribe_one(self->consumer, "DeletedRecordingBlock", on_deleted_block, self);
  self->deleted_group_subscription = subscribe_one(self->consumer, "DeletedRecordingGroup", on_deleted_group, self);
}

void recording_entry_cache_unsubscribe(RecordingEntryCache *self) noexcept {
  if (!self->consumer) return;
  // Each returns once a callback of it in progress has returned.
  for (guint *id : {&self->deleted_recording_subscription, &self->deleted_block_subscription,
                    &self->deleted_group_subscription}) {
    if (*id != 0) evsvc_consumer_unsubscribe(self->consumer, *id, nullptr);
    *id = 0;
  }
  evsvc_consumer_free(std::exchange(self->consumer, nullptr));
}

void recording_entry_cache_start_sweeping(RecordingEntryCache *self) noexcept {
  GError *error = nullptr;
  self->removal_thread =
      g_thread_try_new("Recording entry cache start removal thread", removal_thread_main, self, &error);
  if (!self->removal_thread) {
    REC_LOG(recindexer::kLogLevelUser, "Failed to start 'Recording entry cache start removal' thread: %s",
            error->message);
    g_error_free(error);
  }

  auto *ref = g_new0(GWeakRef, 1);
  g_weak_ref_init(ref, self);
  const guint period_ms = sweep_period_ms.load();
  self->timeout_source =
      period_ms ? g_timeout_source_new(period_ms) : g_timeout_source_new_seconds(kSweepIntervalSeconds);
  g_source_set_callback(self->timeout_source, on_sweep_timer, ref, free_timer_ref);
  self->timeout_id = g_source_attach(self->timeout_source, nullptr);
}

void recording_entry_cache_set_sweep_period_for_testing(guint period_ms) noexcept {
  sweep_period_ms.store(period_ms);
}

void recording_entry_cache_stop_sweeping(RecordingEntryCache *self) noexcept {
  if (self->timeout_source) {
    // Unlike g_source_remove, also quiet for a timer that already ended.
    g_source_destroy(self->timeout_source);
    g_clear_pointer(&self->timeout_source, g_source_unref);
    self->timeout_id = 0;
  }
  {
    g_autoptr(GMutexLocker) locker = g_mutex_locker_new(self->removal_mutex);
    self->running = FALSE;
    g_cond_broadcast(self->removal_cond);
  }
  if (self->removal_thread) g_thread_join(self->removal_thread);
  self->removal_thread = nullptr;
}
