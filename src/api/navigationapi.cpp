/* The exported block iterator and time range functions of the front end:
 * forwarders to the recording model, arguments and results unchanged. */
#include "recindexer-navigation.h"

extern "C" {

// A NULL entry or start time is not caught at this layer; both go on to the model as given. As
// with the other functions here, noexcept keeps a C++ exception from unwinding into a C caller:
// the process terminates instead.
RecordingEntryBlockIter *rec_indexer_recording_block_iter_new_by_absolute_time(RecordingEntry *entry,
                                                                               const GTimeVal *start_time) noexcept {
  return recording_entry_block_iter_new_absolute(entry, start_time);
}

RecordingEntryBlockIter *rec_indexer_recording_block_iter_new_by_relative_time(RecordingEntry *entry,
                                                                               gint64 relative_time) noexcept {
  // The offset is handed on unscaled, so its unit is whatever the model expects.
  return recording_entry_block_iter_new_relative(entry, relative_time);
}

gchar *rec_indexer_recording_block_iter_block_id(RecordingEntry *entry, RecordingEntryBlockIter *iter,
                                                 gint32 *time_in_block) noexcept {
  return recording_entry_block_iter_get_block_id(entry, iter, time_in_block);
}

// No lock is taken here, and neither the cache nor the volume manager is asked, so this layer does
// not check whether the entry's storage is still usable.
gboolean rec_indexer_recording_block_iter_next(RecordingEntry *entry, RecordingEntryBlockIter *iter) noexcept {
  return recording_entry_block_iter_next(entry, iter);
}

gboolean rec_indexer_recording_block_iter_is_last(RecordingEntry *entry, RecordingEntryBlockIter *iter) noexcept {
  return recording_entry_block_iter_is_last(entry, iter);
}

// The entry is passed along too, so a caller should free the iterator before giving up its
// reference to the entry.
void rec_indexer_recording_block_iter_free(RecordingEntry *entry, RecordingEntryBlockIter *iter) noexcept {
  recording_entry_block_iter_free(entry, iter);
}

// Both ends go in by value, so the caller's copies stay untouched; the results come back through
// the pointers. Unlike the size query, nothing here checks the times first.
gboolean rec_indexer_recording_entry_convert_range_from_utc(RecordingEntry *entry, GTimeVal from, GTimeVal to,
                                                            GTimeVal *relative_from, GTimeVal *relative_to,
                                                            GError **error) noexcept {
  return recording_entry_convert_range_from_utc(entry, from, to, relative_from, relative_to, error);
}

// The roles are swapped against the function above: the relative times are the inputs and from and
// to receive the results.
gboolean rec_indexer_recording_entry_convert_range_to_utc(RecordingEntry *entry, GTimeVal relative_from,
                                                          GTimeVal relative_to, GTimeVal *from, GTimeVal *to,
                                                          GError **error) noexcept {
  return recording_entry_convert_range_to_utc(entry, relative_from, relative_to, from, to, error);
}

}  // extern "C"
