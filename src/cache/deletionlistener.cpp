// The cache's reaction to the outside world: the indexer's deletion events
// (run as jobs on the job queue), the volume manager's storage signals, and
// the sweeping thread that drops entries nobody outside the cache uses.
//
// Lock order: the cache's mutex, then an entry's mutex, then a block's mutex.
// removal_mutex is never held while waiting for the cache's mutex (the
// sweeping thread only tries it). "stop_recording" is emitted with no cache
// lock held, so that its handlers may call the cache; the block removals of
// the handlers run under the cache's mutex, and their "delete_recording_block"
// handlers under the entry's mutex as well.
#include <vector>

#include "cache/recordingentrycache-private.h"
#include "model/recordingentry-private.h"
#include "recindexer-jobs.h"
#include "recindexer.h"
#include "util/log.h"

namespace {

constexpr guint kSweepIntervalSeconds = 5;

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

// The first cached group entry whose block table holds block_id (no
// reference), or NULL. Caller holds the cache's mutex.
RecordingEntry *recording_entry_cache_get_group_entry_for_block(RecordingEntryCache *self, const gchar *block_id) {
  REC_RETURN_VAL_IF_FAIL(block_id != NULL, nullptr);
  return recording_entry_cache_find_group_locked(
      self, [&](RecordingEntry *group) { return g_hash_table_contains(group->block_table, block_id) != FALSE; });
}

G_GNUC_BEGIN_IGNORE_DEPRECATIONS
// Moves the start time of a recording whose first blocks the indexer deleted;
// no metafile is written and no event sent.
void set_new_start_time(RecordingEntry *entry, const gchar *text) {
  GTimeVal start;
  if (!g_time_val_from_iso8601(text, &start)) {
    REC_LOG(G_LOG_LEVEL_WARNING, "New start time from deleted block event is bad %s", text);
    return;
  }
  g_autoptr(GMutexLocker) locker = g_mutex_locker_new(&entry->mutex);
  entry->start_time = start;
}
G_GNUC_END_IGNORE_DEPRECATIONS

void delete_block_handler(EvsvcEvent *event, RecordingEntryCache *self) {
  {
    g_autoptr(GMutexLocker) locker = g_mutex_locker_new(self->mutex);
    const gchar *recording_id = evsvc_get_event_value(event, "RecordingId");
    const gchar *block_id = evsvc_get_event_value(event, "RecordingBlockId");
    const gchar *new_start = evsvc_get_event_value(event, "RecordingNewStartTime");
    if (RecordingEntry *cached = recording_entry_cache_get_locked(self, recording_id)) {
      g_autoptr(RecordingEntry) entry = static_cast<RecordingEntry *>(g_object_ref(cached));
      if (block_id) recording_entry_remove_block(entry, block_id);
      if (new_start) set_new_start_time(entry, new_start);
    }
    if (RecordingEntry *group = recording_entry_cache_get_group_entry_for_block(self, block_id)) {
      g_autoptr(RecordingEntry) held = static_cast<RecordingEntry *>(g_object_ref(group));
      recording_entry_remove_block(held, block_id);
    }
  }
  evsvc_free_event(event);
}

void delete_group_handler(EvsvcEvent *event, RecordingEntryCache *self) {
  RecordingEntry *deleted = nullptr;
  {
    g_autoptr(GMutexLocker) locker = g_mutex_locker_new(self->mutex);
    const gchar *group_id = evsvc_get_event_value(event, "RecordingGroupId");
    if (RecordingEntry *group = recording_entry_cache_get_recording_group_locked(self, group_id)) {
      deleted = static_cast<RecordingEntry *>(g_object_ref(group));
      recording_entry_set_deleted(deleted);
      g_hash_table_remove(self->groups, group_id);
    }
  }
  if (deleted) {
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
// the emitter of its reason.
template <bool acts_on, RecordingEntryCacheEmitter emit>
void on_storage_signal(gpointer, const gchar *storage_id, gboolean value, gpointer data) noexcept {
  if ((value != FALSE) == acts_on)
    recording_entry_cache_foreach_recording(static_cast<RecordingEntryCache *>(data), storage_id, emit);
}

constexpr auto on_storage_availability = on_storage_signal<false, recording_entry_send_stop_recording_signal_locked>;
constexpr auto on_storage_removed = on_storage_signal<true, recording_entry_send_stop_recording_error_signal_locked>;
constexpr auto on_storage_exiting = on_storage_signal<true, recording_entry_send_stop_recording_signal_locked>;
constexpr auto on_storage_readonly = on_storage_signal<true, recording_entry_send_stop_recording_error_signal_locked>;
constexpr auto on_storage_lock = on_storage_signal<true, recording_entry_send_stop_recording_signal_locked>;
constexpr auto on_storage_full = on_storage_signal<true, recording_entry_send_stop_recording_signal_locked>;

// Sweeps both tables, unless an API call holds the cache's lock.
void try_sweep(RecordingEntryCache *self) {
  if (!g_mutex_trylock(self->mutex)) {
    g_atomic_int_inc(reinterpret_cast<gint *>(&self->skipped_sweeps));
    return;
  }
  for (GHashTable *table : {self->recordings, self->groups}) {
    g_hash_table_foreach_remove(table, recording_entry_cache_sweep, nullptr);
    GHashTableIter iter;
    gpointer value;
    g_hash_table_iter_init(&iter, table);
    while (g_hash_table_iter_next(&iter, nullptr, &value))
      recording_entry_purge_cache(static_cast<CacheNode *>(value)->entry);
  }
  g_atomic_int_inc(reinterpret_cast<gint *>(&self->sweeps));
  g_mutex_unlock(self->mutex);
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

gboolean recording_entry_cache_sweep(gpointer, gpointer value, gpointer) noexcept {
  auto *node = static_cast<CacheNode *>(value);
  if (!node) return TRUE;
  if (!g_atomic_int_get(&node->last_ref)) return FALSE;
  // A concurrent notification may re-arm countdown; compare-and-exchange
  // keeps a re-armed value.
  for (;;) {
    const gint countdown = g_atomic_int_get(&node->countdown);
    if (countdown <= 0) return TRUE;
    if (g_atomic_int_compare_and_exchange(&node->countdown, countdown, countdown - 1)) return countdown - 1 == 0;
  }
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
  g_clear_pointer(&self->consumer, evsvc_consumer_free);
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
  self->timeout_source = g_timeout_source_new_seconds(kSweepIntervalSeconds);
  g_source_set_callback(self->timeout_source, on_sweep_timer, ref, free_timer_ref);
  self->timeout_id = g_source_attach(self->timeout_source, nullptr);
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
