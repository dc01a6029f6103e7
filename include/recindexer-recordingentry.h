/* RecordingEntry: the in-memory record of one recording, or of one recording
 * group, on one storage; its recording metafile and the set of its blocks. */
#ifndef RECINDEXER_RECORDINGENTRY_H
#define RECINDEXER_RECORDINGENTRY_H

#include <glib-object.h>

#include "recindexer-export.h"

G_BEGIN_DECLS

#define RECORDING_ENTRY_TYPE (recording_entry_get_type())
#define RECORDING_ENTRY(obj) (G_TYPE_CHECK_INSTANCE_CAST((obj), RECORDING_ENTRY_TYPE, RecordingEntry))
#define IS_RECORDING_ENTRY(obj) (G_TYPE_CHECK_INSTANCE_TYPE((obj), RECORDING_ENTRY_TYPE))
#define RECORDING_ENTRY_CLASS(klass) \
  (G_TYPE_CHECK_CLASS_CAST((klass), RECORDING_ENTRY_TYPE, RecordingEntryClass))
#define RECORDING_ENTRY_GET_CLASS(obj) \
  (G_TYPE_INSTANCE_GET_CLASS((obj), RECORDING_ENTRY_TYPE, RecordingEntryClass))

/* The error domain of the entry ("RecordingEntry error"). */
#define RECORDING_ENTRY_ERROR (recording_entry_error_quark())

typedef struct _RecordingEntry RecordingEntry;
typedef struct _RecordingEntryClass RecordingEntryClass;
/* A block iterator open on an entry; owned by the caller that opened it. */
typedef struct _RecordingEntryBlockIter RecordingEntryBlockIter;

/* The class adds the identifiers of its two signals. */
struct _RecordingEntryClass {
  GObjectClass parent_class;
  guint stop_recording;          /* "stop_recording" (reason text) */
  guint delete_recording_block;  /* "delete_recording_block" (node of the block) */
};

/* Codes of the RECORDING_ENTRY_ERROR domain. */
typedef enum {
  RECORDING_ENTRY_ERROR_INVALID_TIME = 1,
  RECORDING_ENTRY_ERROR_TIME_ORDER = 2,
  RECORDING_ENTRY_ERROR_REMOVED_DATA = 3,
  RECORDING_ENTRY_ERROR_INDEXER = 4,
  RECORDING_ENTRY_ERROR_NOT_GROUP = 5 /* a group operation on a plain recording */
} RecordingEntryError;

/* g_autoptr(RecordingEntry) drops the reference. */
G_DEFINE_AUTOPTR_CLEANUP_FUNC(RecordingEntry, g_object_unref)

G_GNUC_BEGIN_IGNORE_DEPRECATIONS

/* The GType "RecordingEntry". */
REC_INDEXER_API GType recording_entry_get_type(void);

/* The quark of the error domain "RecordingEntry error". */
REC_INDEXER_API GQuark recording_entry_error_quark(void) REC_INDEXER_NOEXCEPT;

/* New entry (one reference, the caller's) for the recording on storage_id,
 * or NULL (logged) without storage or without both identifier and start
 * time. Without recording_id an identifier is made from start_time. */
REC_INDEXER_API RecordingEntry *recording_entry_new(const gchar *recording_id, const gchar *storage_id,
                                                    const GTimeVal *start_time) REC_INDEXER_NOEXCEPT;

/* Marks the recording as deleted by the indexer; metafiles are no longer written. */
REC_INDEXER_API void recording_entry_set_deleted(RecordingEntry *self) REC_INDEXER_NOEXCEPT;

/* Makes the entry a member of group_id (copied; NULL: no group). TRUE. */
REC_INDEXER_API gboolean recording_entry_add_to_recording_group(RecordingEntry *self,
                                                                const gchar *group_id) REC_INDEXER_NOEXCEPT;

/* TRUE when the entry has a group; reads without the entry's lock. */
REC_INDEXER_API gboolean recording_entry_is_recording_group(RecordingEntry *self) REC_INDEXER_NOEXCEPT;

/* Stores a copy of the source token (shown by the next metafile write). TRUE. */
REC_INDEXER_API gboolean recording_entry_add_source(RecordingEntry *self, const gchar *source) REC_INDEXER_NOEXCEPT;

/* Stores copies of the trigger data (shown by the next metafile write). TRUE. */
REC_INDEXER_API gboolean recording_entry_add_trigger_data(RecordingEntry *self, const gchar *event_name,
                                                          const gchar *trigger_name,
                                                          const gchar *trigger_type) REC_INDEXER_NOEXCEPT;

/* Copies the start time and the (possibly invalid) stop time to the outputs
 * given; FALSE, outputs untouched, while the start time is not set. */
REC_INDEXER_API gboolean recording_entry_get_start_stop_times(RecordingEntry *self, GTimeVal *start_time,
                                                              GTimeVal *stop_time) REC_INDEXER_NOEXCEPT;

/* The recording's base path below the mount path, made from the identifier
 * and start time when first needed; for a group entry the path of the
 * member recording used last. The entry's own text (do not free), valid
 * until the entry is finalised even after the path changes; or NULL. */
REC_INDEXER_API const gchar *recording_entry_get_base_path(RecordingEntry *self) REC_INDEXER_NOEXCEPT;

/* New text "<base path>/recording.xml" relative to the mount path, or NULL
 * when deleted or without start time; the caller frees it. */
REC_INDEXER_API gchar *recording_entry_get_metafile_filename(RecordingEntry *self) REC_INDEXER_NOEXCEPT;

/* Sets the start time (only when unset or equal) and writes the metafile;
 * the write's result, FALSE for a different time. */
REC_INDEXER_API gboolean recording_entry_set_recording_start_time(RecordingEntry *self,
                                                                  const GTimeVal *start_time) REC_INDEXER_NOEXCEPT;

/* Sets the stop time (not before the start) and writes the metafile; the
 * write's result, FALSE without a start time or for an earlier stop. */
REC_INDEXER_API gboolean recording_entry_set_recording_stop_time(RecordingEntry *self,
                                                                 const GTimeVal *stop_time) REC_INDEXER_NOEXCEPT;

/* Stores the video stream (encoding copied) and writes the metafile; the write's result. */
REC_INDEXER_API gboolean recording_entry_add_video_stream_properties(RecordingEntry *self, const gchar *encoding,
                                                                     gint width, gint height, gint framerate_num,
                                                                     gint framerate_den) REC_INDEXER_NOEXCEPT;

/* Stores the audio stream (encoding copied; 0: not given) and writes the
 * metafile; the write's result. */
REC_INDEXER_API gboolean recording_entry_add_audio_stream_properties(RecordingEntry *self, const gchar *encoding,
                                                                     gint bitrate,
                                                                     gint samplerate) REC_INDEXER_NOEXCEPT;

/* Moves the recording to storage_id (copied), recomputes the base path and
 * writes the metafile. TRUE whatever the write gave. */
REC_INDEXER_API gboolean recording_entry_add_storage(RecordingEntry *self, const gchar *storage_id) REC_INDEXER_NOEXCEPT;

/* Prints the entry's state with g_print, headed by from. */
REC_INDEXER_API void recording_entry_debug(RecordingEntry *self, const gchar *from) REC_INDEXER_NOEXCEPT;

/* The block set. */

/* Creates a block starting at *start_time, writes its metafile and announces
 * it; new text with its identifier (the caller frees it), or NULL. */
REC_INDEXER_API gchar *recording_entry_get_new_block(RecordingEntry *self,
                                                     const GTimeVal *start_time) REC_INDEXER_NOEXCEPT;

/* Sets the start time of a known block and announces it. TRUE on success. */
REC_INDEXER_API gboolean recording_entry_set_block_start_time(RecordingEntry *self, const gchar *block_id,
                                                              const GTimeVal *start_time) REC_INDEXER_NOEXCEPT;

/* Closes a known block at *stop_time; unless memory_only, writes its
 * metafile, measures its files and announces it. TRUE on success. */
REC_INDEXER_API gboolean recording_entry_set_block_stop_time(RecordingEntry *self, const gchar *block_id,
                                                             const GTimeVal *stop_time,
                                                             gboolean memory_only) REC_INDEXER_NOEXCEPT;

/* Copies a known block's start and stop times (either may be invalid) to
 * both outputs, which must be given. FALSE for an unknown block. */
REC_INDEXER_API gboolean recording_entry_get_recording_block_times(RecordingEntry *self, const gchar *block_id,
                                                                   GTimeVal *start_time,
                                                                   GTimeVal *stop_time) REC_INDEXER_NOEXCEPT;

/* New text "<block base path>/<block id>" (relative to the recording's base
 * path) of a known block, or NULL; *storage_id (if given) receives a new copy
 * of the block's storage, or NULL. The caller frees both. */
REC_INDEXER_API gchar *recording_entry_get_block_filename(RecordingEntry *self, const gchar *block_id,
                                                          gchar **storage_id) REC_INDEXER_NOEXCEPT;

/* Adds a block that the indexer described, unless its identifier is known;
 * nothing is written or sent. Texts are copied; stop_time may be NULL or
 * invalid. The caller holds the entry's mutex. */
REC_INDEXER_API void recording_entry_new_block_full_locked(RecordingEntry *self, const gchar *recording_id,
                                                           const gchar *recording_path, const gchar *block_id,
                                                           const gchar *storage_id, const gchar *block_path,
                                                           const GTimeVal *start_time,
                                                           const GTimeVal *stop_time) REC_INDEXER_NOEXCEPT;

/* Forgets a block that the indexer deleted, emitting "delete_recording_block".
 * TRUE when removed or unknown. */
REC_INDEXER_API gboolean recording_entry_remove_block(RecordingEntry *self, const gchar *block_id) REC_INDEXER_NOEXCEPT;

/* Drops the oldest blocks beyond the in-memory limit. */
REC_INDEXER_API void recording_entry_purge_cache(RecordingEntry *self) REC_INDEXER_NOEXCEPT;

G_GNUC_END_IGNORE_DEPRECATIONS

G_END_DECLS

#endif /* RECINDEXER_RECORDINGENTRY_H */
