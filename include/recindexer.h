/* Public API of librecindexer: the rec_indexer_* functions. */
#ifndef RECINDEXER_H
#define RECINDEXER_H

#include <glib.h>

#include "recindexer-export.h"
#include "recindexer-navigation.h"
#include "recindexer-recordingentry.h"
#include "recindexer-types.h"

G_BEGIN_DECLS

/* GTimeVal is deprecated in GLib, but it is the library's time value. */
G_GNUC_BEGIN_IGNORE_DEPRECATIONS

/* TRUE when tv_sec >= 0 and tv_usec, taken unsigned, is below 1000000. */
REC_INDEXER_API gboolean rec_indexer_valid_time(GTimeVal timeval) REC_INDEXER_NOEXCEPT;

/* Sets both fields of *timeval to -1, the "not set" time. */
REC_INDEXER_API void rec_indexer_set_invalid_time(GTimeVal *timeval) REC_INDEXER_NOEXCEPT;

/* Sets both fields of *timeval to 0. */
REC_INDEXER_API void rec_indexer_set_time_zero(GTimeVal *timeval) REC_INDEXER_NOEXCEPT;

/* *duration = a - b. FALSE (and *duration invalid) when a or b is invalid;
 * a negative difference is returned as is, with TRUE. */
REC_INDEXER_API gboolean rec_indexer_compute_duration(GTimeVal a, GTimeVal b, GTimeVal *duration) REC_INDEXER_NOEXCEPT;

/* *acc += a. FALSE, with *acc unchanged, when a or *acc is invalid. */
REC_INDEXER_API gboolean rec_indexer_sum_time_val(GTimeVal a, GTimeVal *acc) REC_INDEXER_NOEXCEPT;

/* Adds a signed number of microseconds to a valid *timeval. */
REC_INDEXER_API void rec_indexer_time_val_add(GTimeVal *timeval, gint64 microseconds) REC_INDEXER_NOEXCEPT;

G_GNUC_END_IGNORE_DEPRECATIONS

/* Storage questions, answered by the process's volume manager. */

/* TRUE when the storage may be written to. */
REC_INDEXER_API gboolean rec_indexer_is_writable(const gchar *storage_id) REC_INDEXER_NOEXCEPT;

/* TRUE when the indexer database is ready for the storage. */
REC_INDEXER_API gboolean rec_indexer_database_ready(const gchar *storage_id) REC_INDEXER_NOEXCEPT;

/* New text: the storage's recording path, or NULL; the caller frees it. */
REC_INDEXER_API gchar *rec_indexer_get_mount_path(const gchar *storage_id) REC_INDEXER_NOEXCEPT;

/* Storage and database callbacks: called as callback (manager, storage
 * identifier, new value, data) from a job of the library's job queue. Each
 * add function returns the handler identifier. */
typedef void (*RecIndexerStorageCallback)(gpointer manager, const gchar *storage_id, gboolean value,
                                          gpointer data);

/* The storage became available and not leaving (TRUE), or not (FALSE). */
REC_INDEXER_API gulong rec_indexer_add_storage_change_callback(RecIndexerStorageCallback callback,
                                                               gpointer data) REC_INDEXER_NOEXCEPT;
/* The storage is leaving. */
REC_INDEXER_API gulong rec_indexer_add_storage_exiting_callback(RecIndexerStorageCallback callback,
                                                                gpointer data) REC_INDEXER_NOEXCEPT;
/* The storage's read-only state changed. */
REC_INDEXER_API gulong rec_indexer_add_storage_readonly_callback(RecIndexerStorageCallback callback,
                                                                 gpointer data) REC_INDEXER_NOEXCEPT;
/* The storage was reported removed. */
REC_INDEXER_API gulong rec_indexer_add_storage_remove_callback(RecIndexerStorageCallback callback,
                                                               gpointer data) REC_INDEXER_NOEXCEPT;
/* The storage's lock state changed. */
REC_INDEXER_API gulong rec_indexer_add_storage_lock_callback(RecIndexerStorageCallback callback,
                                                             gpointer data) REC_INDEXER_NOEXCEPT;
/* The storage's full state changed. */
REC_INDEXER_API gulong rec_indexer_add_storage_full_callback(RecIndexerStorageCallback callback,
                                                             gpointer data) REC_INDEXER_NOEXCEPT;
/* The storage's writability changed. */
REC_INDEXER_API gulong rec_indexer_add_storage_writable_callback(RecIndexerStorageCallback callback,
                                                                 gpointer data) REC_INDEXER_NOEXCEPT;
/* The indexer database became ready for the storage, or stopped being. */
REC_INDEXER_API gulong rec_indexer_database_availability_change_callback(RecIndexerStorageCallback callback,
                                                                         gpointer data) REC_INDEXER_NOEXCEPT;

/* Disconnects a storage or database handler (either function takes any). */
REC_INDEXER_API void rec_indexer_remove_storage_callback(gulong handler_id) REC_INDEXER_NOEXCEPT;
REC_INDEXER_API void rec_indexer_remove_database_callback(gulong handler_id) REC_INDEXER_NOEXCEPT;

/* Library lifecycle. */

/* Starts the library: the storage service client (given app_name and error
 * unchanged), the job queue, the event producer, the volume manager, the
 * recording entry cache and the recording control listener. Call it on the
 * thread whose thread-default main context the client's main loop runs.
 * TRUE when ready; FALSE, with everything started undone and *error set
 * (the caller owns it), when a step fails. */
REC_INDEXER_API gboolean rec_indexer_init(const gchar *app_name, GError **error) REC_INDEXER_NOEXCEPT;

/* Stops the library after the queued background work has run, and frees its
 * process-wide objects. TRUE; rec_indexer_init() may follow again. FALSE
 * (logged as critical, nothing done) when called from a library callback
 * that runs on the job queue, which clean-up would wait for. */
REC_INDEXER_API gboolean rec_indexer_cleanup(void) REC_INDEXER_NOEXCEPT;

/* TRUE while the library's job queue holds a job (waiting or running). */
REC_INDEXER_API gboolean rec_indexer_is_busy(void) REC_INDEXER_NOEXCEPT;

/* Recording API. Entries are RecordingEntry references; release those you
 * receive with g_object_unref(). */

/* Called as handler (entry, reason, data) when the recording is to stop;
 * reason is "normal", "immediate" or "error". */
typedef void (*RecIndexerStopRecordingCallback)(RecordingEntry *entry, const gchar *reason, gpointer data);

G_GNUC_BEGIN_IGNORE_DEPRECATIONS

/* New recording identifier made from the current time; the caller frees it. */
REC_INDEXER_API gchar *rec_indexer_get_new_recording_id(void) REC_INDEXER_NOEXCEPT;

/* New recording (one reference, the caller's) on a usable, writable storage,
 * its first metafile written; recording_id NULL makes one from *start_time.
 * NULL when the storage is not usable or writable, the identifier is not a
 * valid path component, or the metafile cannot be written. */
REC_INDEXER_API RecordingEntry *rec_indexer_new_recording(const gchar *recording_id, const gchar *storage_id,
                                                          const GTimeVal *start_time) REC_INDEXER_NOEXCEPT;

/* As rec_indexer_new_recording(), as a member of group_id (NULL: none). A
 * member is not put into the cache. */
REC_INDEXER_API RecordingEntry *rec_indexer_new_recording_with_group(const gchar *group_id,
                                                                     const gchar *recording_id,
                                                                     const gchar *storage_id,
                                                                     const GTimeVal *start_time) REC_INDEXER_NOEXCEPT;

/* Stores a copy of the source token. TRUE. */
REC_INDEXER_API gboolean rec_indexer_add_source(RecordingEntry *entry, const gchar *source) REC_INDEXER_NOEXCEPT;

/* Stores copies of the trigger data, then sends CreateRecording and
 * StartedRecording. TRUE on success. */
REC_INDEXER_API gboolean rec_indexer_add_trigger_data(RecordingEntry *entry, const gchar *event_name,
                                                      const gchar *trigger_name,
                                                      const gchar *trigger_type) REC_INDEXER_NOEXCEPT;

/* Stores the video stream, rewrites the metafile and sends AddRecordingStream.
 * TRUE on success. */
REC_INDEXER_API gboolean rec_indexer_add_video_stream_properties(RecordingEntry *entry, const gchar *encoding,
                                                                 gint width, gint height, gint framerate_num,
                                                                 gint framerate_den) REC_INDEXER_NOEXCEPT;

/* Stores the audio stream (0: not given), rewrites the metafile and sends
 * AddRecordingStream. TRUE on success. */
REC_INDEXER_API gboolean rec_indexer_add_audio_stream_properties(RecordingEntry *entry, const gchar *encoding,
                                                                 gint bitrate, gint samplerate) REC_INDEXER_NOEXCEPT;

/* Moves the recording to storage_id (copied) and rewrites its metafile.
 * TRUE, whatever the write gives; FALSE, nothing changed, without an entry
 * or a storage, or for a storage that the library does not know (no
 * recording path). */
REC_INDEXER_API gboolean rec_indexer_add_storage(RecordingEntry *entry, const gchar *storage_id) REC_INDEXER_NOEXCEPT;

/* Closes the recording at *stop_time: rewrites the metafile and sends
 * FinishedRecording. TRUE on success, and TRUE without acting once the
 * indexer has deleted the recording. */
REC_INDEXER_API gboolean rec_indexer_set_recording_stop_time(RecordingEntry *entry,
                                                             const GTimeVal *stop_time) REC_INDEXER_NOEXCEPT;

/* Copies the start and the (possibly invalid) stop time to the outputs given
 * (at least one). FALSE while the start time is not set. */
REC_INDEXER_API gboolean rec_indexer_get_start_stop_times(RecordingEntry *entry, GTimeVal *start_time,
                                                          GTimeVal *stop_time) REC_INDEXER_NOEXCEPT;

/* Opens a new block at *start_time (metafile written, NewRecordingBlock
 * sent); new text with its identifier (the caller frees it), or NULL. A
 * block whose metafile cannot be written is not made: NULL, nothing sent,
 * the failure reported to the storage service. */
REC_INDEXER_API gchar *rec_indexer_get_new_recording_block(RecordingEntry *entry,
                                                           const GTimeVal *start_time) REC_INDEXER_NOEXCEPT;

/* Copies a known block's start and stop times to both outputs. FALSE for an
 * unknown block. */
REC_INDEXER_API gboolean rec_indexer_get_recording_block_times(RecordingEntry *entry, const gchar *block_id,
                                                               GTimeVal *start_time,
                                                               GTimeVal *stop_time) REC_INDEXER_NOEXCEPT;

/* Closes a block at *stop_time: rewrites its metafile, measures its files,
 * sends FinishedRecordingBlock and, for a group member, tells the cached
 * group entry in memory. TRUE on success, and TRUE without acting once the
 * indexer has deleted the recording. */
REC_INDEXER_API gboolean rec_indexer_set_recording_block_stop_time(RecordingEntry *entry, const gchar *block_id,
                                                                   const GTimeVal *stop_time) REC_INDEXER_NOEXCEPT;

/* New text: the full name of the block's files without extension
 * ("<recording path>/<base path>/<hour dir>/<block id>"; the media file adds
 * ".mkv"), or NULL, also for a block that the entry no longer knows (the
 * indexer may have deleted it). The caller frees it. */
REC_INDEXER_API gchar *rec_indexer_get_recording_block_filename(RecordingEntry *entry,
                                                                const gchar *block_id) REC_INDEXER_NOEXCEPT;

/* The recording (a new reference, the caller's), from the cache or else from
 * the indexer database, on a usable storage; storage_id may be NULL. NULL
 * when it is not found or its storage is not usable. */
REC_INDEXER_API RecordingEntry *rec_indexer_get_recording(const gchar *recording_id,
                                                          const gchar *storage_id) REC_INDEXER_NOEXCEPT;

/* The recording group (a new reference, the caller's), from the cache or
 * else from the indexer database, on a usable storage; storage_id may be
 * NULL. NULL when it is not found or its storage is not usable. */
REC_INDEXER_API RecordingEntry *rec_indexer_get_recording_group(const gchar *group_id,
                                                                const gchar *storage_id) REC_INDEXER_NOEXCEPT;

/* New text: the full name of the recording's metafile, or NULL (deleted, no
 * start time, or no recording path). The caller frees it. */
REC_INDEXER_API gchar *rec_indexer_get_recording_metafile_filename(RecordingEntry *entry) REC_INDEXER_NOEXCEPT;

/* Asks the indexer database for the estimated size in bytes of the
 * recording between *from and *to. TRUE with *size set; FALSE with *size -1
 * when a time is not valid (nothing is asked) or the indexer cannot answer. */
REC_INDEXER_API gboolean rec_indexer_get_recording_estimated_size_by_range(const gchar *storage_id,
                                                                           const gchar *recording_id,
                                                                           const GTimeVal *from, const GTimeVal *to,
                                                                           gint64 *size) REC_INDEXER_NOEXCEPT;

G_GNUC_END_IGNORE_DEPRECATIONS

/* Tells the recording's owners to stop ("normal"), on the calling thread. */
REC_INDEXER_API void rec_indexer_stop_recording(RecordingEntry *entry) REC_INDEXER_NOEXCEPT;

/* Tells the owners of every cached recording to stop ("immediate"). */
REC_INDEXER_API void rec_indexer_stop_all_recordings(void) REC_INDEXER_NOEXCEPT;

/* Removes the recording from the cache (its owners told to stop) and from
 * the indexer database. FALSE with *error set (the caller owns it) when the
 * identifier is missing or invalid or the indexer refuses. */
REC_INDEXER_API gboolean rec_indexer_recording_remove(const gchar *recording_id, GError **error) REC_INDEXER_NOEXCEPT;

/* Connects handler (with data, released by destroy when the handler goes)
 * to the entry's stop requests and marks the recording's storage as in use.
 * Returns the handler identifier (0 on failure). */
REC_INDEXER_API gulong rec_indexer_add_recording_entry_stop_recording_callback(
    RecordingEntry *entry, RecIndexerStopRecordingCallback handler, gpointer data,
    GDestroyNotify destroy) REC_INDEXER_NOEXCEPT;

/* Disconnects a handler added with the function above; after the entry's
 * last one, its storage may be released. */
REC_INDEXER_API void rec_indexer_remove_recording_entry_stop_recording_callback(RecordingEntry *entry,
                                                                                gulong handler_id) REC_INDEXER_NOEXCEPT;

G_END_DECLS

#endif /* RECINDEXER_H */
