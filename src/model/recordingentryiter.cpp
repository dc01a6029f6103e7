// Block iterators: a player's walk through a recording (or a recording
// group) block by block from a time. The entry knows only some of its
// blocks; at the edge of what it knows an iterator asks the indexer for the
// next page (a 2-hour range for a recording, the next blocks after a time
// for a group) and merges the reply into the entry's block set.
//
// Every field of an iterator is guarded by the mutex of the entry it was
// opened on; the indexer queries run while that mutex is held, so other
// calls on the entry wait for the reply. Lock order: the entry's mutex, then
// one block's mutex at a time. The deletion handler runs inside the block
// set's removal, under the entry's mutex, and takes only block mutexes.
#include <limits>

#include "model/recordingblockentry-private.h"
#include "model/recordingentry-private.h"
#include "recindexer-dbus.h"
#include "recindexer-navigation.h"
#include "recindexer.h"
#include "util/lockassert.h"
#include "util/log.h"

namespace {

// Length of the time range asked of the indexer for a plain recording.
constexpr gint64 BLOCK_FETCH_WINDOW = G_GINT64_CONSTANT(7200000000);
constexpr gint64 kUsecPerSec = 1000000;

bool valid(const GTimeVal &t) { return rec_indexer_valid_time(t); }

int compare(const GTimeVal &a, const GTimeVal &b) { return recording_block_start_time_data_compare_func(&a, &b); }

GTimeVal invalid_time() {
  GTimeVal t;
  rec_indexer_set_invalid_time(&t);
  return t;
}

RecordingBlockEntry *block_of(GList *node) { return static_cast<RecordingBlockEntry *>(node->data); }

struct Span {
  GTimeVal start;
  GTimeVal stop;
};

Span span_of(RecordingBlockEntry *block) {
  g_autoptr(GMutexLocker) locker = g_mutex_locker_new(&block->mutex);
  return {block->start_time, block->stop_time};
}

GTimeVal stop_of(GList *node) { return span_of(block_of(node)).stop; }

bool continues(GList *node, GList *next) { return recording_block_is_next_block(block_of(node), block_of(next)); }

// t - start in microseconds, clamped to the range of gint32 rather than
// wrapped: an opening time far into a long block reads as "very far", never
// as a time before the block.
gint32 distance_in_block(const GTimeVal &t, const GTimeVal &start) {
  constexpr gint64 kMax = std::numeric_limits<gint32>::max();
  constexpr gint64 kMin = std::numeric_limits<gint32>::min();
  gint64 seconds = 0;
  if (__builtin_sub_overflow(static_cast<gint64>(t.tv_sec), static_cast<gint64>(start.tv_sec), &seconds))
    return t.tv_sec > start.tv_sec ? static_cast<gint32>(kMax) : static_cast<gint32>(kMin);
  // Beyond this many seconds the microseconds can no longer bring it back.
  if (seconds > kMax / kUsecPerSec + 1) return static_cast<gint32>(kMax);
  if (seconds < kMin / kUsecPerSec - 1) return static_cast<gint32>(kMin);
  const gint64 usec = seconds * kUsecPerSec + (static_cast<gint64>(t.tv_usec) - start.tv_usec);
  if (usec > kMax) return static_cast<gint32>(kMax);
  if (usec < kMin) return static_cast<gint32>(kMin);
  return static_cast<gint32>(usec);
}

// Sends the page query for t and merges the reply. A failed query is
// logged, leaves the block set as it is and gives false: the indexer did
// not say whether more blocks follow.
bool fetch_page_locked(RecordingEntry *self, const GTimeVal &t) {
  LOCK_ASSERT_HELD(&self->mutex);
  g_autofree gchar *from = g_time_val_to_iso8601(const_cast<GTimeVal *>(&t));
  if (!from) return true;
  GdbusMsgResp *resp = nullptr;
  bool answered = true;
  if (self->group_id) {
    resp = dbus_get_recording_group_blocks_information_after_time(self->group_id, self->storage_id, from);
    if (gdbus_msg_send_failed(resp)) {
      REC_LOG(G_LOG_LEVEL_INFO, "Could not get the recording blocks range for recording group %s - %s",
              self->group_id.get(), gdbus_msg_error(resp));
      answered = false;
    } else {
      dbus_to_recording_group_block_list(self, resp);
    }
  } else {
    GTimeVal end = t;
    rec_indexer_time_val_add(&end, BLOCK_FETCH_WINDOW);
    g_autofree gchar *to = g_time_val_to_iso8601(&end);
    if (!to) return true;
    resp = dbus_get_recording_blocks_information_by_range(self->recording_id, self->storage_id, from, to);
    if (gdbus_msg_send_failed(resp)) {
      REC_LOG(G_LOG_LEVEL_INFO, "Could not get the recording blocks range for recording %s - %s",
              self->recording_id.get(), gdbus_msg_error(resp));
      answered = false;
    } else {
      dbus_to_recording_block_list(self, resp);
    }
  }
  gdbus_msg_resp_free(resp);
  return answered;
}

// Asks the indexer for more blocks at t unless t lies before the recording
// or after a plain recording's stop. An invalid t is never sent. False only
// when a query was needed and the indexer did not answer it.
bool fetch_blocks_locked(RecordingEntry *self, const GTimeVal &t) {
  LOCK_ASSERT_HELD(&self->mutex);
  if (!valid(t)) return true;
  const bool have_start = valid(self->start_time);
  if (have_start && compare(t, self->start_time) < 0) return true;
  if (!self->group_id && have_start && valid(self->stop_time) && compare(t, self->stop_time) > 0) return true;
  return fetch_page_locked(self, t);
}

GList *search_locked(RecordingEntry *self, const GTimeVal &t) {
  LOCK_ASSERT_HELD(&self->mutex);
  for (GList *l = self->blocks; l; l = l->next) {
    if (recording_block_time_match_func(block_of(l), &t)) return l;
  }
  return nullptr;
}

// The first node that serves t or begins at or after it: where an iterator
// whose block was deleted carries on, for recordings and groups alike.
GList *search_from_locked(RecordingEntry *self, const GTimeVal &t) {
  LOCK_ASSERT_HELD(&self->mutex);
  for (GList *l = self->blocks; l; l = l->next) {
    const Span s = span_of(block_of(l));
    if (compare(t, s.start) <= 0 || !valid(s.stop) || compare(t, s.stop) < 0) return l;
  }
  return nullptr;
}

// A group entry names the member recording of the block used last.
void follow_recording_locked(RecordingEntry *self, GList *node) {
  LOCK_ASSERT_HELD(&self->mutex);
  RecordingBlockEntry *block = block_of(node);
  g_autofree gchar *recording_id = nullptr;
  g_autofree gchar *recording_path = nullptr;
  {
    g_autoptr(GMutexLocker) locker = g_mutex_locker_new(&block->mutex);
    if (!block->recording_id || g_strcmp0(block->recording_id, self->recording_id) == 0) return;
    recording_id = g_strdup(block->recording_id);
    recording_path = g_strdup(block->recording_path);
  }
  self->recording_id.reset(static_cast<gchar *>(g_steal_pointer(&recording_id)));
  self->base_path.reset(static_cast<gchar *>(g_steal_pointer(&recording_path)));
}

bool is_open_on_locked(RecordingEntry *self, RecordingEntryBlockIter *iter) {
  LOCK_ASSERT_HELD(&self->mutex);
  return g_list_find(self->iterators, iter) != nullptr;
}

void warn_foreign(const char *function) {
  REC_LOG(G_LOG_LEVEL_WARNING, "%s: the iterator is not open on this recording entry", function);
}

// The time from which next() may have to fetch: the end of what is known
// around the iterator's block. Invalid when nothing needs fetching.
GTimeVal edge_time_locked(RecordingEntry *self, GList *cur) {
  LOCK_ASSERT_HELD(&self->mutex);
  GTimeVal t = invalid_time();
  if (self->group_id) {
    if (!cur->next) t = stop_of(cur);
    return t;
  }
  if (!cur->next || !continues(cur, cur->next)) t = stop_of(cur);
  // An open block with a known successor: fetch ahead from the successor.
  if (!valid(t) && cur->next) {
    GList *s = cur->next;
    if (!s->next || !continues(s, s->next)) t = stop_of(s);
  }
  return t;
}

void end_locked(RecordingEntryBlockIter *iter) {
  iter->link = nullptr;
  iter->advanced = FALSE;
  iter->time_in_block = 0;
}

// Puts the iterator on node; TRUE when that is the last known block.
gboolean land_locked(RecordingEntry *self, RecordingEntryBlockIter *iter, GList *node) {
  LOCK_ASSERT_HELD(&self->mutex);
  iter->link = node;
  iter->advanced = FALSE;
  iter->time_in_block = 0;
  follow_recording_locked(self, node);
  return node->next == nullptr;
}

RecordingEntryBlockIter *open_locked(RecordingEntry *entry, const GTimeVal &t) {
  LOCK_ASSERT_HELD(&entry->mutex);
  auto *iter = g_new0(RecordingEntryBlockIter, 1);
  rec_indexer_set_invalid_time(&iter->resume_time);
  iter->advanced = FALSE;
  iter->link = recording_entry_block_iter_position_locked(entry, &t, &iter->time_in_block);
  iter->handler_id = g_signal_connect(entry, "delete_recording_block",
                                      G_CALLBACK(recording_entry_block_iter_on_delete_block), iter);
  entry->iterators = g_list_append(entry->iterators, iter);
  return iter;
}

}  // namespace

gboolean recording_block_time_match_func(RecordingBlockEntry *block, const GTimeVal *time) noexcept {
  Span s;
  bool group = false;
  {
    g_autoptr(GMutexLocker) locker = g_mutex_locker_new(&block->mutex);
    s = {block->start_time, block->stop_time};
    // The entry's mutex is held by the caller, so its group is stable.
    group = block->recording && block->recording->group_id;
  }
  const int to_start = compare(*time, s.start);
  if (group && to_start <= 0) return TRUE;
  if (!group) {
    if (to_start < 0) return FALSE;
    if (to_start == 0) return TRUE;
  }
  return !valid(s.stop) || compare(*time, s.stop) < 0;
}

GList *recording_entry_find_block_locked(RecordingEntry *self, const GTimeVal *time) noexcept {
  LOCK_ASSERT_HELD(&self->mutex);
  if (!valid(*time)) return nullptr;
  fetch_blocks_locked(self, *time);
  return search_locked(self, *time);
}

GList *recording_entry_block_iter_position_locked(RecordingEntry *self, const GTimeVal *time,
                                                  gint32 *time_in_block) noexcept {
  LOCK_ASSERT_HELD(&self->mutex);
  GTimeVal t = *time;
  if (valid(self->start_time) && compare(t, self->start_time) < 0) t = self->start_time;
  // No start to count from, or no usable time: nothing to stand on, and no
  // query with a time the indexer cannot read.
  if (!valid(t)) return nullptr;
  GList *node = nullptr;
  if (self->group_id) {
    node = recording_entry_find_block_locked(self, &t);
  } else {
    node = search_locked(self, t);
    if (!node) node = recording_entry_find_block_locked(self, &t);
  }
  if (node) *time_in_block = distance_in_block(t, span_of(block_of(node)).start);
  return node;
}

void recording_entry_block_iter_on_delete_block(RecordingEntry *, gpointer node_ptr, gpointer user_data) noexcept {
  auto *iter = static_cast<RecordingEntryBlockIter *>(user_data);
  auto *node = static_cast<GList *>(node_ptr);
  if (!iter->link || iter->link != node) return;
  // Moving off the block is a move: the opening time no longer lies in it.
  iter->time_in_block = 0;
  if (node->next && continues(node, node->next)) {
    iter->link = node->next;
    iter->advanced = TRUE;
    return;
  }
  iter->resume_time = stop_of(node);
  iter->link = nullptr;
  iter->advanced = FALSE;
}

extern "C" {

RecordingEntryBlockIter *recording_entry_block_iter_new_absolute(RecordingEntry *entry,
                                                                 const GTimeVal *start_time) noexcept {
  REC_RETURN_VAL_IF_FAIL(start_time, NULL);
  REC_RETURN_VAL_IF_FAIL(entry != NULL, NULL);
  g_autoptr(GMutexLocker) locker = g_mutex_locker_new(&entry->mutex);
  return open_locked(entry, *start_time);
}

RecordingEntryBlockIter *recording_entry_block_iter_new_relative(RecordingEntry *entry,
                                                                 gint64 relative_time) noexcept {
  REC_RETURN_VAL_IF_FAIL(entry != NULL, NULL);
  g_autoptr(GMutexLocker) locker = g_mutex_locker_new(&entry->mutex);
  GTimeVal t = entry->start_time;
  if (valid(t)) {
    rec_indexer_time_val_add(&t, relative_time);
  } else {
    t = invalid_time();
  }
  return open_locked(entry, t);
}

gchar *recording_entry_block_iter_get_block_id(RecordingEntry *entry, RecordingEntryBlockIter *iter,
                                               gint32 *time_in_block) noexcept {
  REC_RETURN_VAL_IF_FAIL(iter, NULL);
  REC_RETURN_VAL_IF_FAIL(entry != NULL, NULL);
  g_autoptr(GMutexLocker) locker = g_mutex_locker_new(&entry->mutex);
  if (!is_open_on_locked(entry, iter)) {
    warn_foreign(__func__);
    return nullptr;
  }
  if (!iter->link) return nullptr;
  RecordingBlockEntry *block = block_of(iter->link);
  gchar *id = nullptr;
  {
    g_autoptr(GMutexLocker) block_locker = g_mutex_locker_new(&block->mutex);
    id = g_strdup(block->block_id);
  }
  if (time_in_block) *time_in_block = iter->time_in_block;
  return id;
}

gboolean recording_entry_block_iter_next(RecordingEntry *entry, RecordingEntryBlockIter *iter) noexcept {
  REC_RETURN_VAL_IF_FAIL(iter, FALSE);
  REC_RETURN_VAL_IF_FAIL(entry != NULL, FALSE);
  g_autoptr(GMutexLocker) locker = g_mutex_locker_new(&entry->mutex);
  if (!is_open_on_locked(entry, iter)) {
    warn_foreign(__func__);
    return FALSE;
  }

  // Waiting after a deletion: carry on from the deleted block's stop (or
  // the recording's start if later) on the first block there or after it.
  if (valid(iter->resume_time)) {
    GTimeVal t = iter->resume_time;
    if (valid(entry->start_time) && compare(entry->start_time, t) > 0) t = entry->start_time;
    // Without the indexer's answer the iterator keeps waiting, so that the
    // next call resumes from the same time.
    if (!(valid(entry->stop_time) && compare(t, entry->stop_time) >= 0) && !fetch_blocks_locked(entry, t))
      return FALSE;
    rec_indexer_set_invalid_time(&iter->resume_time);
    GList *node = search_from_locked(entry, t);
    if (!node) {
      end_locked(iter);
      return TRUE;
    }
    return land_locked(entry, iter, node);
  }
  if (!iter->link) {
    end_locked(iter);
    return TRUE;
  }

  // At the edge of the known blocks, fetch the next page first, so that the
  // move below sees it. Without the indexer's answer the iterator stays
  // where it is and the call answers FALSE (not the end): a retry carries on.
  const GTimeVal t = edge_time_locked(entry, iter->link);
  if (valid(t) && !(valid(entry->stop_time) && compare(t, entry->stop_time) >= 0) &&
      !fetch_blocks_locked(entry, t))
    return FALSE;

  if (iter->advanced) {
    // The deletion handler already moved onto the successor.
    iter->advanced = FALSE;
    return land_locked(entry, iter, iter->link);
  }
  GList *next = iter->link->next;
  if (!next) {
    end_locked(iter);
    return TRUE;
  }
  return land_locked(entry, iter, next);
}

gboolean recording_entry_block_iter_is_last(RecordingEntry *entry, RecordingEntryBlockIter *iter) noexcept {
  REC_RETURN_VAL_IF_FAIL(iter, TRUE);
  REC_RETURN_VAL_IF_FAIL(entry != NULL, TRUE);
  g_autoptr(GMutexLocker) locker = g_mutex_locker_new(&entry->mutex);
  if (!is_open_on_locked(entry, iter)) {
    warn_foreign(__func__);
    return TRUE;
  }
  // Waiting to resume after a deletion is not the end.
  if (!iter->link) return !valid(iter->resume_time);
  if (iter->link->next) return FALSE;
  const GTimeVal stop = stop_of(iter->link);
  // Still being recorded.
  if (!valid(stop)) return TRUE;
  if (!entry->group_id && valid(entry->stop_time)) return compare(stop, entry->stop_time) >= 0;
  // Not the last when the indexer did not say so.
  if (!fetch_blocks_locked(entry, stop)) return FALSE;
  return iter->link->next == nullptr;
}

void recording_entry_block_iter_free(RecordingEntry *entry, RecordingEntryBlockIter *iter) noexcept {
  REC_RETURN_IF_FAIL(entry != NULL);
  if (!iter) return;
  g_autoptr(GMutexLocker) locker = g_mutex_locker_new(&entry->mutex);
  GList *listed = g_list_find(entry->iterators, iter);
  if (!listed) {
    // Freeing it here would leave it listed, and connected, on its own entry.
    warn_foreign(__func__);
    return;
  }
  entry->iterators = g_list_delete_link(entry->iterators, listed);
  g_signal_handler_disconnect(entry, iter->handler_id);
  g_free(iter);
}

}  // extern "C"
