/* RecordingEntryCache: the process-wide store of shared recording entries.
 * Looks recordings and recording groups up (asking the indexer database on
 * a miss), removes recordings, tells the owners of entries to stop when the
 * indexer deletes them or their storage goes, and drops entries that nobody
 * outside the cache uses any more. */
#ifndef RECINDEXER_RECORDINGENTRYCACHE_H
#define RECINDEXER_RECORDINGENTRYCACHE_H

#include <glib-object.h>

#include "recindexer-export.h"
#include "recindexer-recordingentry.h"

G_BEGIN_DECLS

#define RECORDING_ENTRY_CACHE_TYPE (recording_entry_cache_get_type())
#define RECORDING_ENTRY_CACHE(obj) \
  (G_TYPE_CHECK_INSTANCE_CAST((obj), RECORDING_ENTRY_CACHE_TYPE, RecordingEntryCache))
#define IS_RECORDING_ENTRY_CACHE(obj) (G_TYPE_CHECK_INSTANCE_TYPE((obj), RECORDING_ENTRY_CACHE_TYPE))

/* The error domain of the cache ("RecordingEntryCacheError"); the only code is 0. */
#define RECORDING_ENTRY_CACHE_ERROR (recording_entry_cache_error_quark())

typedef struct _RecordingEntryCache RecordingEntryCache;
typedef struct _RecordingEntryCacheClass RecordingEntryCacheClass;

/* The class adds nothing to GObject's. */
struct _RecordingEntryCacheClass {
  GObjectClass parent_class;
};

/* The GType "RecordingEntryCache". Create the cache with
 * g_object_new(RECORDING_ENTRY_CACHE_TYPE, "job_queue", queue, NULL). */
REC_INDEXER_API GType recording_entry_cache_get_type(void);

/* The quark of the error domain "RecordingEntryCacheError". */
REC_INDEXER_API GQuark recording_entry_cache_error_quark(void) REC_INDEXER_NOEXCEPT;

/* Puts entry into the cache (groups by group identifier, plain recordings by
 * recording identifier) unless the identifier is cached already; the cache
 * keeps its own reference, the caller keeps theirs. */
REC_INDEXER_API void recording_entry_cache_insert(RecordingEntryCache *self,
                                                  RecordingEntry *entry) REC_INDEXER_NOEXCEPT;

/* Drops the plain recording with entry's recording identifier from the
 * cache, without any signal. */
REC_INDEXER_API void recording_entry_cache_remove(RecordingEntryCache *self,
                                                  RecordingEntry *entry) REC_INDEXER_NOEXCEPT;

/* The recording, from the cache or else from the indexer database (then
 * cached); storage_id may be NULL. A new reference for the caller, or NULL. */
REC_INDEXER_API RecordingEntry *recording_entry_cache_get(RecordingEntryCache *self, const gchar *recording_id,
                                                          const gchar *storage_id) REC_INDEXER_NOEXCEPT;

/* The recording group, from the cache or, with fetch TRUE, from the indexer
 * database (then cached); storage_id may be NULL. A new reference for the
 * caller, or NULL. */
REC_INDEXER_API RecordingEntry *recording_entry_cache_get_recording_group(RecordingEntryCache *self,
                                                                          const gchar *group_id,
                                                                          const gchar *storage_id,
                                                                          gboolean fetch) REC_INDEXER_NOEXCEPT;

/* Removes the recording: drops its blocks from a cached group, marks a cached
 * entry deleted, tells its owners to stop ("immediate"), drops it, then asks
 * the indexer database to remove it. FALSE with *error set (the caller owns
 * it) when recording_id is NULL or the indexer refuses. */
REC_INDEXER_API gboolean recording_entry_cache_recording_remove(RecordingEntryCache *self, const gchar *recording_id,
                                                                GError **error) REC_INDEXER_NOEXCEPT;

/* Tells the volume manager that entry's storage is in use (its first stop
 * handler was connected). A recorder's group member recording counts for its
 * storage from then on, and is told when the storage goes, like a cached
 * plain recording; look-ups still do not find it. */
REC_INDEXER_API void recording_entry_cache_recording_entry_used(RecordingEntryCache *self,
                                                                RecordingEntry *entry) REC_INDEXER_NOEXCEPT;

/* Called after entry's last stop handler was disconnected: when no cached
 * recording or group member recording on its storage has stop handlers
 * left, releases the storage and, if the storage is no longer usable, drops
 * the unreferenced entries on it. */
REC_INDEXER_API void recording_entry_cache_recording_entry_unused(RecordingEntryCache *self,
                                                                  RecordingEntry *entry) REC_INDEXER_NOEXCEPT;

/* Tells the owners of every cached recording to stop ("immediate"). */
REC_INDEXER_API void recording_entry_cache_stop_all_recordings(RecordingEntryCache *self) REC_INDEXER_NOEXCEPT;

G_END_DECLS

#endif /* RECINDEXER_RECORDINGENTRYCACHE_H */
