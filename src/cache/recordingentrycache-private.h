/* Internal layout of RecordingEntryCache, shared by the cache, its deletion
 * listener, the library front end and the tests. Not installed, not
 * exported.
 *
 * Lock order: mutex, then an entry's mutex, then a block's mutex, then the
 * volume manager's lock. removal_mutex is taken alone, or after mutex (never
 * mutex after removal_mutex). */
#pragma once

#include <glib-object.h>

#include <vector>

#include "evsvc.h"
#include "model/recordingentryaccess.h"
#include "recindexer-dbus.h"
#include "recindexer-recordingentrycache.h"
#include "recindexer-types.h"

/* One cached entry. Every field is guarded by the cache's mutex. Whether
 * anybody besides the cache holds the entry is read from its reference
 * count under that mutex: a reference to a cached entry is only ever taken
 * there (whoever holds none has to look the entry up), so a count of one
 * cannot rise while the mutex is held. */
struct CacheNode {
  gint last_ref;          /* gboolean: the last sweep found the cache's reference the only one */
  gint countdown;         /* sweeps left before an entry only the cache holds is dropped */
  RecordingEntry *entry;  /* one reference, owned by the node */
  gchar *storage_id;      /* owned: the storage that the entry's stop handlers keep in use */
};

/* A look-up under way without the cache's mutex (see fetching). */
struct CacheFetchMark {
  guint callers;    /* threads asking the indexer for the identifier */
  gboolean deleted; /* the identifier was deleted meanwhile */
};

/* Sweeps that an entry only the cache holds survives before it is dropped. */
constexpr gint kCacheSweepsToDrop = 2;

/* TRUE when the node's reference is the entry's only one. Caller holds the
 * cache's mutex, or has taken the node out of its table. */
inline gboolean recording_entry_cache_node_unshared(const CacheNode *node) {
  return g_atomic_int_get(reinterpret_cast<const gint *>(&G_OBJECT(node->entry)->ref_count)) == 1;
}

struct _RecordingEntryCache {
  GObject parent_instance;
  GHashTable *recordings;  /* recording id (owned copy) -> CacheNode; guarded by mutex */
  GHashTable *groups;      /* group id (owned copy) -> CacheNode; guarded by mutex */
  /* Group member recordings that have stop handlers (entry -> CacheNode), so
   * that their storage counts as in use and they hear that it goes; never
   * used for look-ups. Guarded by mutex. */
  GHashTable *members;
  /* Identifiers of recordings (fetching) and groups (fetching_groups) being
   * asked of the indexer without mutex -> CacheFetchMark (owned copies); a
   * deletion meanwhile marks them, so that an answer it overtook is not
   * cached as live. Guarded by mutex. */
  GHashTable *fetching;
  GHashTable *fetching_groups;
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
   * the cache lock. */
  JobQueue *job_queue;

  /* Beyond the fields above: */
  GSource *timeout_source; /* the timer's source (one reference), destroyed by the shutdown */
  GWeakRef self;           /* the cache itself, for the event callbacks: empty once finalising */
  gint shut_down;          /* atomic gboolean: the shutdown has begun */
  guint sweeps;            /* atomic: sweeps completed so far, releases included (for tests) */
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
 * *_locked function expects the caller to hold self->mutex. No function here
 * takes an entry's mutex while holding the cache's, except on an entry that
 * nobody else references (which nobody else can be using): a page query
 * holds its entry's mutex across an indexer call, and the cache's mutex is
 * what every recorder's cache call waits for. */

/* The cached plain recording under key (no reference added), or NULL. */
RecordingEntry *recording_entry_cache_get_locked(RecordingEntryCache *self, const gchar *key) noexcept;

/* The cached group entry under key (no reference added), or NULL. */
RecordingEntry *recording_entry_cache_get_recording_group_locked(RecordingEntryCache *self,
                                                                 const gchar *key) noexcept;

/* A node taken out of its table under mutex, with its key (NULL for
 * members). Released once mutex is free: dropping the node's reference may
 * finalise the entry, whose destroy notifies may call the library. */
struct CacheDroppedNode {
  gchar *key;
  CacheNode *node;
};
using CacheDroppedNodes = std::vector<CacheDroppedNode>;

/* Takes the node under key out of table (one of self's) into dropped.
 * Caller holds mutex. The node's entry (no reference added), or NULL when
 * key is not there. */
RecordingEntry *recording_entry_cache_steal_locked(RecordingEntryCache *self, GHashTable *table, gconstpointer key,
                                                   CacheDroppedNodes &dropped) noexcept;

/* Releases dropped nodes; call without mutex. An entry whose last reference
 * was the node's and that still had stop handlers (its owner let it go with
 * them connected) gives its storage's use back. */
void recording_entry_cache_release_dropped(RecordingEntryCache *self, CacheDroppedNodes &dropped) noexcept;

/* New references on the cached group entries, taken under mutex. Takes
 * mutex. */
std::vector<RecordingEntry *> recording_entry_cache_groups_snapshot(RecordingEntryCache *self) noexcept;

/* The first cached group entry for which matches(group) holds, asked
 * without the cache's mutex (matches takes the group's itself through the
 * model's functions): a new reference, or NULL.
 * Takes mutex only for the snapshot. */
template <typename Matches>
RecordingEntry *recording_entry_cache_find_group(RecordingEntryCache *self, Matches matches) {
  RecordingEntry *found = nullptr;
  for (RecordingEntry *group : recording_entry_cache_groups_snapshot(self)) {
    if (!found && matches(group)) {
      found = group;
      continue;
    }
    g_object_unref(group);
  }
  return found;
}

/* The first cached group entry whose own recording identifier is
 * recording_id or one of whose blocks belongs to it: a new reference, or
 * NULL. Takes mutex. */
RecordingEntry *recording_entry_cache_find_group_of_recording(RecordingEntryCache *self,
                                                              const gchar *recording_id) noexcept;

/* Removes from group every block of the recording recording_id, each with
 * recording_entry_remove_block. */
void recording_entry_cache_remove_recording_blocks(RecordingEntry *group, const gchar *recording_id) noexcept;

/* Marks the look-up of id under way in fetching (fetching or
 * fetching_groups), if any, as overtaken by the deletion of id. Caller holds
 * mutex. */
void recording_entry_cache_fetch_deleted_locked(GHashTable *fetching, const gchar *id) noexcept;

/* Takes the cached recording out of recordings (its node into dropped) and
 * returns its entry with a reference for the caller, who marks it deleted
 * and emits "stop_recording" ("immediate") once mutex is released, then
 * drops the reference; NULL when it was not cached. */
RecordingEntry *recording_entry_cache_delete_recording_locked(RecordingEntryCache *self, const gchar *recording_id,
                                                              CacheDroppedNodes &dropped) noexcept;

/* Deletes a recording from the cache: the cached entry leaves the cache, its
 * blocks leave the cached group entry that holds them, and the entry is
 * marked deleted and told to stop ("immediate"). Takes mutex, and takes the
 * entries' mutexes only after releasing it. */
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

/* Calls emitter on a snapshot of the cached plain recordings and, with
 * with_members, of the group member recordings that have stop handlers
 * (their recording identifier passed as NULL); taken under mutex, walked
 * without it. */
void recording_entry_cache_foreach_recording(RecordingEntryCache *self, const gchar *storage_id,
                                             RecordingEntryCacheEmitter emitter, gboolean with_members) noexcept;

/* One sweep, with mutex already taken by the caller, who releases it and
 * then calls recording_entry_cache_finish_sweep. Drops into dropped the
 * nodes that only the cache has referenced for two sweeps, and collects new
 * references on the remaining recordings and groups into to_purge. */
void recording_entry_cache_sweep_locked(RecordingEntryCache *self, CacheDroppedNodes &dropped,
                                        std::vector<RecordingEntry *> &to_purge) noexcept;
/* The rest of a sweep, without mutex: releases the dropped nodes, trims the
 * block sets of to_purge and drops those references; counts the sweep. */
void recording_entry_cache_finish_sweep(RecordingEntryCache *self, CacheDroppedNodes &dropped,
                                        std::vector<RecordingEntry *> &to_purge) noexcept;

/* Set-up and tear-down of the deletion listener (deletionlistener.cpp),
 * called by the cache's initialisation and shutdown. */
void recording_entry_cache_connect_storage_callbacks(RecordingEntryCache *self) noexcept;
void recording_entry_cache_disconnect_storage_callbacks(RecordingEntryCache *self) noexcept;
void recording_entry_cache_subscribe(RecordingEntryCache *self) noexcept;
void recording_entry_cache_unsubscribe(RecordingEntryCache *self) noexcept;
void recording_entry_cache_start_sweeping(RecordingEntryCache *self) noexcept;
void recording_entry_cache_stop_sweeping(RecordingEntryCache *self) noexcept;

/* Replaces the sweep timer's period (5 s) for caches that start sweeping
 * afterwards; period_ms 0 restores it. */
void recording_entry_cache_set_sweep_period_for_testing(guint period_ms) noexcept;

