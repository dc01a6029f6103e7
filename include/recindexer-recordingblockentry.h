/* RecordingBlockEntry: the in-memory record of one recording block (one
 * media file and its metafile). */
#ifndef RECINDEXER_RECORDINGBLOCKENTRY_H
#define RECINDEXER_RECORDINGBLOCKENTRY_H

#include <glib-object.h>

#include "recindexer-export.h"
#include "recindexer-recordingentry.h"

G_BEGIN_DECLS

#define RECORDING_BLOCK_ENTRY_TYPE (recording_block_entry_get_type())
#define RECORDING_BLOCK_ENTRY(obj) \
  (G_TYPE_CHECK_INSTANCE_CAST((obj), RECORDING_BLOCK_ENTRY_TYPE, RecordingBlockEntry))
#define IS_RECORDING_BLOCK_ENTRY(obj) (G_TYPE_CHECK_INSTANCE_TYPE((obj), RECORDING_BLOCK_ENTRY_TYPE))
#define RECORDING_BLOCK_ENTRY_CLASS(klass) \
  (G_TYPE_CHECK_CLASS_CAST((klass), RECORDING_BLOCK_ENTRY_TYPE, RecordingBlockEntryClass))
#define RECORDING_BLOCK_ENTRY_GET_CLASS(obj) \
  (G_TYPE_INSTANCE_GET_CLASS((obj), RECORDING_BLOCK_ENTRY_TYPE, RecordingBlockEntryClass))

typedef struct _RecordingBlockEntry RecordingBlockEntry;
typedef struct _RecordingBlockEntryClass RecordingBlockEntryClass;

/* The class adds the identifier of its signal. */
struct _RecordingBlockEntryClass {
  GObjectClass parent_class;
  guint delete_recording_block;  /* "delete_recording_block" (never emitted on a block) */
};

/* g_autoptr(RecordingBlockEntry) drops the reference. */
G_DEFINE_AUTOPTR_CLEANUP_FUNC(RecordingBlockEntry, g_object_unref)

G_GNUC_BEGIN_IGNORE_DEPRECATIONS

/* The GType "RecordingBlockEntry". */
REC_INDEXER_API GType recording_block_entry_get_type(void);

/* New block (one reference, the caller's) of recording, with an identifier
 * made from *start_time; its start time stays unset. The caller holds the
 * recording's mutex. NULL without recording or start time. */
REC_INDEXER_API RecordingBlockEntry *recording_block_entry_new(RecordingEntry *recording,
                                                               const GTimeVal *start_time) REC_INDEXER_NOEXCEPT;

/* The block's file name without extension (its identifier); the block's own
 * text, do not free it. */
REC_INDEXER_API const gchar *recording_block_entry_get_filename(RecordingBlockEntry *self) REC_INDEXER_NOEXCEPT;

/* Sets the start time once (a valid time) and writes the block metafile
 * (a failed write is reported to the storage service). TRUE on success;
 * FALSE, with the start time left unset, when the metafile cannot be
 * written. */
REC_INDEXER_API gboolean recording_block_entry_set_start_time(RecordingBlockEntry *self,
                                                              const GTimeVal *start_time) REC_INDEXER_NOEXCEPT;

/* Sets the stop time (valid, not before the start). Unless memory_only,
 * writes the block metafile (report: tell the storage service of a failed
 * write) and measures the block's files. TRUE on success. */
REC_INDEXER_API gboolean recording_block_entry_set_stop_time(RecordingBlockEntry *self, const GTimeVal *stop_time,
                                                             gboolean memory_only,
                                                             gboolean report) REC_INDEXER_NOEXCEPT;

/* Compares two times (const GTimeVal *): -1, 0 or 1, seconds then microseconds. */
REC_INDEXER_API gint recording_block_start_time_data_compare_func(gconstpointer a,
                                                                  gconstpointer b) REC_INDEXER_NOEXCEPT;

/* Compares the start times of two blocks (RecordingBlockEntry *); the order of a recording's blocks. */
REC_INDEXER_API gint recording_block_start_time_compare_func(gconstpointer a, gconstpointer b) REC_INDEXER_NOEXCEPT;

/* TRUE when b starts exactly where a stops. */
REC_INDEXER_API gboolean recording_block_is_next_block(RecordingBlockEntry *a,
                                                       RecordingBlockEntry *b) REC_INDEXER_NOEXCEPT;

/* Prints the block's state with g_print. */
REC_INDEXER_API void recording_block_debug(RecordingBlockEntry *self) REC_INDEXER_NOEXCEPT;

G_GNUC_END_IGNORE_DEPRECATIONS

G_END_DECLS

#endif /* RECINDEXER_RECORDINGBLOCKENTRY_H */
