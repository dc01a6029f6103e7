/* Internal layout of RecordingEntryCache, shared by the cache, its deletion
 * listener, the library front end and the tests. Not installed, not
 * exported.
 *
 * Lock order: mutex, then an entry's mutex, then a block's mutex, then the
 * volume manager's lock. removal_mutex is taken alone, or after mutex (never
 * mutex after removal_mutex). */
#pragma once

#include <glib-object.h>

#include "evsvc.h"
#include "model/recordingentry-private.h"
#include "recindexer-dbus.h"
#include "recindexer-recordingentrycache.h"
#include "recindexer-types.h"

/* One cached entry. The toggle notification changes last_ref and countdown
 * without the cache's mutex (references are taken and dropped while it is
 * held), so both are only read and written with g_atomic_int_*; the sweep
 * changes them under mutex. */
struct CacheNode {
  gint last_ref;          /* atomic gboolean: the cache's reference is the only one */
  gint countdown;         /* atomic: sweeps left before an unused entry is dropped */
  RecordingEntry *entry;  /* one toggle reference, owned by the node */
};

struct _RecordingEntryCache {
  GObject parent_instance;
  GHashTable *recordings;  /* recording id (owned copy) -> CacheNode; guarded by mutex */
  GHashTable *groups;      /* group id (owned copy) -> CacheNode; guarded by mutex */
  GMutex *mutex;           /* the cache lock; guards the tables, their nodes and job_queue */
  /* Handler identifiers of the six storage callbacks, in this order; set at
   * initialisation, cleared by the shutdown (which owns them then). */
  gulong availability_handler;
  gulong remove_handler;
  gulong exiting_handler;
  gulong readonly_handler;
  gulong lock_handler;
  gulong full_handler;
  EvsvcConsumer *consumer; /* owned, "Recording Indexer listener"; freed by the shutdown */
  guint deleted_recording_subscription;
  guint deleted_block_subscription;
  guint deleted_group_subscription;
  GThread *removal_thread; /* the sweeping thread, or NULL; joined by the shutdown */
  GCond *removal_cond;     /* wakes the sweeping thread; pairs with removal_mutex */
  gboolean running;        /* guarded by removal_mutex: TRUE until the shutdown */
  GMutex *removal_mutex;   /* guards running */
  guint timeout_id;        /* id of the 5-second timer on the default main context */
  GdbusMsg *get_information_msg;  /* GetRecordingInformation "(ss)", one use owned */
  GdbusMsg *remove_recording_msg; /* RemoveRecording "(s)", one use owned */
  /* Borrowed. Written under mutex, and with g_atomic_pointer_set so that the
   * event callbacks can read it (g_atomic_pointer_get) without waiting for
   * the cache lock, which is held across indexer calls. */
  JobQueue *job_queue;

  /* Beyond the fields above: */
  GSource *timeout_source; /* the timer's source (one reference), destroyed by the shutdown */
  GWeakRef self;           /* the cache itself, for the event callbacks: empty once finalising */
  gint shut_down;          /* atomic gboolean: the shutdown has begun */
  guint sweeps;            /* atomic: sweeps made so far (for tests) */
  guint skipped_sweeps;    /* atomic: sweeps skipped because mutex was busy (for tests) */
};

/* Ends, early and for good, everything through which work reaches the
 * cache from outside: the three deletion subscriptions (waiting for a
 * callback in progress), the six storage callbacks, the timer and the
 * sweeping thread. Afterwards deletion events are dropped, storage signals
 * no longer reach the cache and nothing is swept; lookups and removals still
 * work. Idempotent; finalisation calls it too. The library's clean-up calls
 * it before it stops the job queue. Deletion jobs already queued hold a
 * reference on the cache; a storage signal emission in progress does not, so
 * drop the cache only after the job queue has stopped running jobs. */
void recording_entry_cache_shutdown(RecordingEntryCache *self) noexcept;

/* Internal steps shared by the cache and its deletion listener. Each
 * *_locked function expects the caller to hold self->mutex. */

/* The cached plain recording under key (no reference added), or NULL. */
RecordingEntry *recording_entry_cache_get_locked(RecordingEntryCache *self, const gchar *key) noexcept;

/* The cached group entry under key (no reference added), or NULL. */
RecordingEntry *recording_entry_cache_get_recording_group_locked(RecordingEntryCache *self,
                                                                 const gchar *key) noexcept;

/* The first cached group entry for which matches(group) holds, asked with
 * the group's mutex held (no reference added), or NULL. Caller holds
 * mutex. */
template <typename Matches>
RecordingEntry *recording_entry_cache_find_group_locked(RecordingEntryCache *self, Matches matches) {
  GHashTableIter iter;
  gpointer value;
  g_hash_table_iter_init(&iter, self->groups);
  while (g_hash_table_iter_next(&iter, nullptr, &value)) {
    RecordingEntry *group = static_cast<CacheNode *>(value)->entry;
    if (!group) continue;
    g_autoptr(GMutexLocker) locker = g_mutex_locker_new(&group->mutex);
    if (matches(group)) return group;
  }
  return nullptr;
}

/* The first cached group entry whose own recording identifier is
 * recording_id or one of whose blocks belongs to it (no reference), or NULL. */
RecordingEntry *recording_entry_cache_find_group_of_recording(RecordingEntryCache *self,
                                                              const gchar *recording_id) noexcept;

/* Removes from group every block of the recording recording_id, each with
 * recording_entry_remove_block. */
void recording_entry_cache_remove_recording_blocks(RecordingEntry *group, const gchar *recording_id) noexcept;

/* Marks the cached recording deleted and drops it from recordings; returns
 * the entry with a reference for the caller, who emits "stop_recording"
 * ("immediate") once mutex is released and drops the reference; NULL when
 * it was not cached. */
RecordingEntry *recording_entry_cache_delete_recording_locked(RecordingEntryCache *self,
                                                              const gchar *recording_id) noexcept;

/* Deletes a recording from the cache: its blocks leave the cached group
 * entry that holds them, the cached entry is marked deleted and dropped,
 * and, once mutex is released, told to stop ("immediate"). Takes mutex. */
void recording_entry_cache_delete_recording(RecordingEntryCache *self, const gchar *recording_id) noexcept;

/* Emits "stop_recording" with reason on entry. Call without mutex held. */
void recording_entry_cache_emit_stop(RecordingEntry *entry, const gchar *reason) noexcept;

/* The emitters of recording_entry_cache_foreach_recording: "stop_recording"
 * with "immediate" or "error" on value when storage_id is NULL or is value's
 * storage. */
void recording_entry_send_stop_recording_signal_locked(const gchar *recording_id, RecordingEntry *value,
                                                       const gchar *storage_id) noexcept;
void recording_entry_send_stop_recording_error_signal_locked(const gchar *recording_id, RecordingEntry *value,
                                                             const gchar *storage_id) noexcept;

using RecordingEntryCacheEmitter = void (*)(const gchar *recording_id, RecordingEntry *value,
                                            const gchar *storage_id) noexcept;

/* Calls emitter on a snapshot of the cached plain recordings (taken under
 * mutex, walked without it). */
void recording_entry_cache_foreach_recording(RecordingEntryCache *self, const gchar *storage_id,
                                             RecordingEntryCacheEmitter emitter) noexcept;

/* Set-up and tear-down of the deletion listener (deletionlistener.cpp),
 * called by the cache's initialisation and shutdown. */
void recording_entry_cache_connect_storage_callbacks(RecordingEntryCache *self) noexcept;
void recording_entry_cache_disconnect_storage_callbacks(RecordingEntryCache *self) noexcept;
void recording_entry_cache_subscribe(RecordingEntryCache *self) noexcept;
void recording_entry_cache_unsubscribe(RecordingEntryCache *self) noexcept;
void recording_entry_cache_start_sweeping(RecordingEntryCache *self) noexcept;
void recording_entry_cache_stop_sweeping(RecordingEntryCache *self) noexcept;

/* TRUE when the sweep drops the node (the tables' foreach_remove function). */
gboolean recording_entry_cache_sweep(gpointer key, gpointer value, gpointer user_data) noexcept;

/* The toggle notification of every cached entry. */
void recording_entry_cache_toggle_notify(gpointer data, GObject *object, gboolean is_last_ref) noexcept;
