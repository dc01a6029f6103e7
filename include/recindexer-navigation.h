/* Players' time navigation: block iterators that walk a recording or
 * recording group block by block from a time, fetching block pages from the
 * indexer database as they go, and the conversion of time ranges between UTC
 * and a recording group's relative time line. */
#ifndef RECINDEXER_NAVIGATION_H
#define RECINDEXER_NAVIGATION_H

#include <glib.h>

#include "recindexer-export.h"
#include "recindexer-recordingentry.h"

G_BEGIN_DECLS

/* GTimeVal is deprecated in GLib, but it is the library's time value. */
G_GNUC_BEGIN_IGNORE_DEPRECATIONS

/* Block iterators. An iterator is used only with the entry it was opened
 * on and is freed with recording_entry_block_iter_free() on that entry. It
 * stands on a block, waits to resume after the block it stood on was
 * deleted, or is at its end. Calls on an entry may ask the indexer database
 * for more blocks and then wait for its answer. */

/* New iterator (the caller's) on the block that serves *start_time (an
 * earlier time counts as the recording's start; a group also takes the first
 * block after the time); at its end when no block is found. NULL without a
 * time. */
REC_INDEXER_API RecordingEntryBlockIter *recording_entry_block_iter_new_absolute(
    RecordingEntry *entry, const GTimeVal *start_time) REC_INDEXER_NOEXCEPT;

/* As recording_entry_block_iter_new_absolute() at the recording's start plus
 * relative_time microseconds; at its end when the entry has no start time. */
REC_INDEXER_API RecordingEntryBlockIter *recording_entry_block_iter_new_relative(
    RecordingEntry *entry, gint64 relative_time) REC_INDEXER_NOEXCEPT;

/* New text with the identifier of the block the iterator stands on (the
 * caller frees it), or NULL. On success *time_in_block (if given) receives
 * the microseconds from the block's start to the opening time (negative
 * when a group's block begins after it, 0 after any move); a distance
 * beyond the range of gint32 is reported as G_MAXINT32 (or G_MININT32). */
REC_INDEXER_API gchar *recording_entry_block_iter_get_block_id(RecordingEntry *entry, RecordingEntryBlockIter *iter,
                                                               gint32 *time_in_block) REC_INDEXER_NOEXCEPT;

/* Moves to the next block, fetching more from the indexer when needed. TRUE
 * when afterwards the iterator is at its end or on the last known block.
 * When the indexer does not answer a query that the move needs, the failure
 * is logged and the result is FALSE with the iterator where it was (still
 * on its block, or still waiting to resume): calling again retries. */
REC_INDEXER_API gboolean recording_entry_block_iter_next(RecordingEntry *entry,
                                                         RecordingEntryBlockIter *iter) REC_INDEXER_NOEXCEPT;

/* TRUE when no block follows the iterator's (it may ask the indexer); FALSE
 * for an iterator waiting to resume, and FALSE when the indexer did not
 * answer the question. TRUE without an iterator. */
REC_INDEXER_API gboolean recording_entry_block_iter_is_last(RecordingEntry *entry,
                                                            RecordingEntryBlockIter *iter) REC_INDEXER_NOEXCEPT;

/* Frees an iterator opened on entry; NULL is a no-op. */
REC_INDEXER_API void recording_entry_block_iter_free(RecordingEntry *entry,
                                                     RecordingEntryBlockIter *iter) REC_INDEXER_NOEXCEPT;

/* Time range conversion for recording group entries. An absent end of a
 * range is the invalid time; the other end may be absent. Errors are in the
 * RECORDING_ENTRY_ERROR domain (the caller owns *error). */

/* Asks the indexer for the relative times of the UTC range from..to and
 * adds the duration of the blocks the entry has removed; *relative_from
 * and *relative_to receive them (invalid where absent or on failure). */
REC_INDEXER_API gboolean recording_entry_convert_range_from_utc(RecordingEntry *entry, GTimeVal from, GTimeVal to,
                                                                GTimeVal *relative_from, GTimeVal *relative_to,
                                                                GError **error) REC_INDEXER_NOEXCEPT;

/* Takes the duration of the removed blocks from the relative range (refused
 * within it) and asks the indexer for its UTC times, stored in *from and
 * *to. */
REC_INDEXER_API gboolean recording_entry_convert_range_to_utc(RecordingEntry *entry, GTimeVal relative_from,
                                                              GTimeVal relative_to, GTimeVal *from, GTimeVal *to,
                                                              GError **error) REC_INDEXER_NOEXCEPT;

/* The library front end's names for the functions above; same arguments,
 * same results, same ownership. */

/* recording_entry_block_iter_new_absolute(). */
REC_INDEXER_API RecordingEntryBlockIter *rec_indexer_recording_block_iter_new_by_absolute_time(
    RecordingEntry *entry, const GTimeVal *start_time) REC_INDEXER_NOEXCEPT;

/* recording_entry_block_iter_new_relative(). */
REC_INDEXER_API RecordingEntryBlockIter *rec_indexer_recording_block_iter_new_by_relative_time(
    RecordingEntry *entry, gint64 relative_time) REC_INDEXER_NOEXCEPT;

/* recording_entry_block_iter_get_block_id(): new text, the caller frees it. */
REC_INDEXER_API gchar *rec_indexer_recording_block_iter_block_id(RecordingEntry *entry,
                                                                 RecordingEntryBlockIter *iter,
                                                                 gint32 *time_in_block) REC_INDEXER_NOEXCEPT;

/* recording_entry_block_iter_next(). */
REC_INDEXER_API gboolean rec_indexer_recording_block_iter_next(RecordingEntry *entry,
                                                               RecordingEntryBlockIter *iter) REC_INDEXER_NOEXCEPT;

/* recording_entry_block_iter_is_last(). */
REC_INDEXER_API gboolean rec_indexer_recording_block_iter_is_last(RecordingEntry *entry,
                                                                  RecordingEntryBlockIter *iter) REC_INDEXER_NOEXCEPT;

/* recording_entry_block_iter_free(). */
REC_INDEXER_API void rec_indexer_recording_block_iter_free(RecordingEntry *entry,
                                                           RecordingEntryBlockIter *iter) REC_INDEXER_NOEXCEPT;

/* recording_entry_convert_range_from_utc(); the caller owns *error. */
REC_INDEXER_API gboolean rec_indexer_recording_entry_convert_range_from_utc(RecordingEntry *entry, GTimeVal from,
                                                                            GTimeVal to, GTimeVal *relative_from,
                                                                            GTimeVal *relative_to,
                                                                            GError **error) REC_INDEXER_NOEXCEPT;

/* recording_entry_convert_range_to_utc(); the caller owns *error. */
REC_INDEXER_API gboolean rec_indexer_recording_entry_convert_range_to_utc(RecordingEntry *entry,
                                                                          GTimeVal relative_from,
                                                                          GTimeVal relative_to, GTimeVal *from,
                                                                          GTimeVal *to,
                                                                          GError **error) REC_INDEXER_NOEXCEPT;

G_GNUC_END_IGNORE_DEPRECATIONS

G_END_DECLS

#endif /* RECINDEXER_NAVIGATION_H */
