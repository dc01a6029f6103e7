// The block set of a recording: the blocks its recorder creates and the
// blocks readers fetch from the indexer, in a list ordered by start time
// (iterators stand on its nodes) and a table by identifier.
//
// Lock order: the entry's mutex, then a block's mutex. Events are sent and
// the "delete_recording_block" handlers run with the entry's mutex held, on
// purpose: the iterators that handle the signal change the entry's state,
// and the events must leave in the order of the changes they announce.
#include "model/blockindex.h"
#include "model/recordingblockentry-private.h"
#include "model/recordingentry-private.h"
#include "recindexer-events.h"
#include "recindexer.h"
#include "util/lockassert.h"
#include "util/log.h"

namespace {

// The block's recording identifier and path, copied under its mutex.
struct BlockRecording {
  UniqueText recording_id;
  UniqueText recording_path;
};

BlockRecording block_recording(RecordingBlockEntry *block) {
  g_autoptr(GMutexLocker) locker = g_mutex_locker_new(&block->mutex);
  return {UniqueText(g_strdup(block->recording_id)), UniqueText(g_strdup(block->recording_path))};
}

GTimeVal block_start(RecordingBlockEntry *block) {
  g_autoptr(GMutexLocker) locker = g_mutex_locker_new(&block->mutex);
  return block->start_time;
}

// Adds stop - start of the block to removed_duration; nothing for a block
// without a valid stop time. Caller holds the entry's mutex.
void add_removed_duration_locked(RecordingEntry *self, RecordingBlockEntry *block) {
  LOCK_ASSERT_HELD(&self->mutex);
  GTimeVal start, stop;
  {
    g_autoptr(GMutexLocker) locker = g_mutex_locker_new(&block->mutex);
    start = block->start_time;
    stop = block->stop_time;
  }
  GTimeVal duration;
  if (rec_indexer_compute_duration(stop, start, &duration)) rec_indexer_sum_time_val(duration, &self->removed_duration);
}

bool iterator_stands_on_locked(RecordingEntry *self, GList *node) {
  LOCK_ASSERT_HELD(&self->mutex);
  for (GList *l = self->iterators; l; l = l->next) {
    if (static_cast<RecordingEntryBlockIter *>(l->data)->link == node) return true;
  }
  return false;
}

// Lists a block whose start time was just set, and announces it.
void list_and_announce_locked(RecordingEntry *self, RecordingBlockEntry *block) {
  LOCK_ASSERT_HELD(&self->mutex);
  recording_entry_insert_block_locked(self, block);
  recording_block_entry_send_event_new_recording_block(block);
}

// "<block dir>/<block id>" of a looked-up block, or NULL while it has no
// directory; *storage_id and *base_path (each if given) receive copies of
// its storage and of the entry's base path. The entry's base path is read
// here, after the look-up that may have switched a group entry to the
// block's member recording. Caller holds the entry's mutex.
gchar *block_location_locked(RecordingEntry *self, RecordingBlockEntry *block, gchar **storage_id,
                             gchar **base_path) {
  LOCK_ASSERT_HELD(&self->mutex);
  g_autofree gchar *block_storage = nullptr;
  g_autofree gchar *block_path = nullptr;
  g_autofree gchar *filename = nullptr;
  g_object_get(block, "storage_id", &block_storage, "base_path", &block_path, "filename", &filename, nullptr);
  if (!block_path) return nullptr;
  if (storage_id) *storage_id = static_cast<gchar *>(g_steal_pointer(&block_storage));
  if (base_path) *base_path = g_strdup(recording_entry_get_base_path_locked(self));
  return g_strdup_printf("%s/%s", block_path, filename);
}

}  // namespace

void recording_entry_insert_block_locked(RecordingEntry *self, RecordingBlockEntry *block) noexcept {
  LOCK_ASSERT_HELD(&self->mutex);
  g_object_ref(block);
  if (!self->block_index) self->block_index = new RecordingBlockIndex;
  // The index names the node to go before: the first block that does not
  // start earlier, so a block goes before every block with an equal start.
  // None: after all (in-order arrival, the usual case).
  const GTimeVal start = block_start(block);
  GList *before = self->block_index->first_at_or_after(start);
  GList *node;
  if (!before) {
    node = g_list_alloc();
    node->data = block;
    node->prev = self->blocks_last;
    node->next = nullptr;
    if (self->blocks_last) {
      self->blocks_last->next = node;
    } else {
      self->blocks = node;
    }
    self->blocks_last = node;
  } else {
    self->blocks = g_list_insert_before(self->blocks, before, block);
    node = before->prev;
  }
  self->block_index->insert(start, node);
}

RecordingBlockEntry *recording_entry_lookup_block_locked(RecordingEntry *self, const gchar *block_id) noexcept {
  LOCK_ASSERT_HELD(&self->mutex);
  auto *block = static_cast<RecordingBlockEntry *>(g_hash_table_lookup(self->block_table, block_id));
  if (!block) return nullptr;
  g_object_ref(block);
  BlockRecording owner = block_recording(block);
  // A group entry names the member recording of the block used last.
  if (owner.recording_id.get() && g_strcmp0(owner.recording_id, self->recording_id) != 0) {
    self->recording_id = std::move(owner.recording_id);
    self->base_path = std::move(owner.recording_path);
  }
  return block;
}

gboolean recording_entry_remove_block_locked(RecordingEntry *self, const gchar *block_id, gboolean emit) noexcept {
  LOCK_ASSERT_HELD(&self->mutex);
  REC_RETURN_VAL_IF_FAIL(block_id != NULL, FALSE);
  auto *found = static_cast<RecordingBlockEntry *>(g_hash_table_lookup(self->block_table, block_id));
  if (!found) return TRUE;
  const GTimeVal start = block_start(found);
  GList *node = self->block_index ? self->block_index->find(start, found) : nullptr;
  // A listed block's start never changes; should it have, look at every node.
  const bool indexed = node != nullptr;
  if (!node) node = g_list_find(self->blocks, found);
  if (!node) return FALSE;
  // block_id may be the block's own text: keep the block alive to the end.
  g_autoptr(RecordingBlockEntry) block = RECORDING_BLOCK_ENTRY(g_object_ref(found));

  if (emit && !self->group_id && node == self->blocks && node->next) {
    auto *next = static_cast<RecordingBlockEntry *>(node->next->data);
    // The recording now starts where the continuing block starts; the
    // metafile keeps the original start.
    if (recording_block_is_next_block(block, next)) self->start_time = block_start(next);
  }
  if (emit) {
    RecordingEntryClass *klass = RECORDING_ENTRY_GET_CLASS(self);
    // Under the entry's mutex on purpose: iterators move off the node while
    // it is still in the list.
    g_signal_emit(self, klass->delete_recording_block, 0, static_cast<gpointer>(node));
  }
  add_removed_duration_locked(self, block);

  if (indexed) {
    self->block_index->remove(start, node);
  } else if (self->block_index) {
    self->block_index->remove_anywhere(node);
  }
  if (node == self->blocks_last) self->blocks_last = node->prev;
  self->blocks = g_list_delete_link(self->blocks, node);
  g_object_unref(block);  // the list's reference
  g_hash_table_remove(self->block_table, block->block_id);
  return TRUE;
}

void recording_entry_purge_blocks_locked(RecordingEntry *self, gboolean all_blocks) noexcept {
  LOCK_ASSERT_HELD(&self->mutex);
  const guint n = g_hash_table_size(self->block_table);
  if (n <= MAX_CACHED_BLOCKS && !all_blocks) return;
  guint to_drop = all_blocks ? n : n - MAX_CACHED_BLOCKS;
  while (to_drop > 0 && self->blocks) {
    GList *first = self->blocks;
    if (iterator_stands_on_locked(self, first)) return;
    auto *block = static_cast<RecordingBlockEntry *>(first->data);
    if (!recording_entry_remove_block_locked(self, block->block_id, FALSE)) return;
    --to_drop;
  }
}

gchar *recording_entry_get_block_location(RecordingEntry *self, const gchar *block_id, gchar **storage_id,
                                          gchar **base_path) noexcept {
  if (storage_id) *storage_id = nullptr;
  if (base_path) *base_path = nullptr;
  g_autoptr(GMutexLocker) locker = g_mutex_locker_new(&self->mutex);
  // An unknown block is no caller error here: the indexer may have deleted
  // it between the recorder's calls.
  g_autoptr(RecordingBlockEntry) block = recording_entry_lookup_block_locked(self, block_id);
  return block ? block_location_locked(self, block, storage_id, base_path) : nullptr;
}

namespace {

// Calls visit(block) for each block of the entry that belongs to
// recording_id, until visit returns false. The caller holds mutex.
template <typename Visit>
void for_blocks_of_recording_locked(RecordingEntry *self, const gchar *recording_id, Visit visit) {
  GHashTableIter blocks;
  gpointer block_value;
  g_hash_table_iter_init(&blocks, self->block_table);
  while (g_hash_table_iter_next(&blocks, nullptr, &block_value)) {
    auto *block = static_cast<RecordingBlockEntry *>(block_value);
    g_autoptr(GMutexLocker) block_locker = g_mutex_locker_new(&block->mutex);
    if (g_strcmp0(block->recording_id, recording_id) == 0 && !visit(block)) return;
  }
}

}  // namespace

gboolean recording_entry_holds_recording(RecordingEntry *self, const gchar *recording_id) noexcept {
  g_autoptr(GMutexLocker) locker = g_mutex_locker_new(&self->mutex);
  if (g_strcmp0(self->recording_id, recording_id) == 0) return TRUE;
  bool holds = false;
  for_blocks_of_recording_locked(self, recording_id, [&](RecordingBlockEntry *) { return !(holds = true); });
  return holds;
}

gboolean recording_entry_knows_block(RecordingEntry *self, const gchar *block_id) noexcept {
  g_autoptr(GMutexLocker) locker = g_mutex_locker_new(&self->mutex);
  return g_hash_table_contains(self->block_table, block_id);
}

std::vector<UniqueText> recording_entry_block_ids_of_recording(RecordingEntry *self,
                                                               const gchar *recording_id) noexcept {
  std::vector<UniqueText> ids;
  g_autoptr(GMutexLocker) locker = g_mutex_locker_new(&self->mutex);
  for_blocks_of_recording_locked(self, recording_id, [&](RecordingBlockEntry *block) {
    ids.emplace_back(g_strdup(block->block_id));
    return true;
  });
  return ids;
}

gboolean recording_entry_move_start_time(RecordingEntry *self, const gchar *text) noexcept {
  auto before = [](const GTimeVal &a, const GTimeVal &b) {
    return a.tv_sec != b.tv_sec ? a.tv_sec < b.tv_sec : a.tv_usec < b.tv_usec;
  };
  GTimeVal parsed;
  if (!g_time_val_from_iso8601(text, &parsed) || !rec_indexer_valid_time(parsed)) return FALSE;
  const GTimeVal *start = &parsed;
  g_autoptr(GMutexLocker) locker = g_mutex_locker_new(&self->mutex);
  bool fits = !rec_indexer_valid_time(self->start_time) || !before(*start, self->start_time);
  if (fits && rec_indexer_valid_time(self->stop_time)) fits = !before(self->stop_time, *start);
  if (fits && self->blocks) {
    auto *first = static_cast<RecordingBlockEntry *>(self->blocks->data);
    g_autoptr(GMutexLocker) block_locker = g_mutex_locker_new(&first->mutex);
    if (rec_indexer_valid_time(first->start_time)) fits = !before(first->start_time, *start);
  }
  if (fits) self->start_time = *start;
  return fits;
}

extern "C" {

gchar *recording_entry_get_new_block(RecordingEntry *self, const GTimeVal *start_time) noexcept {
  REC_RETURN_VAL_IF_FAIL(self != NULL, nullptr);
  REC_RETURN_VAL_IF_FAIL(start_time != NULL, nullptr);
  g_autoptr(GMutexLocker) locker = g_mutex_locker_new(&self->mutex);
  // The block keeps the recording's path: make it now if it is still unset.
  recording_entry_get_base_path_locked(self);
  g_autoptr(RecordingBlockEntry) block = recording_block_entry_new(self, start_time);
  if (!block) return nullptr;
  // A group entry keeps only the blocks of the recording being recorded.
  if (self->group_id) recording_entry_purge_blocks_locked(self, TRUE);
  if (g_hash_table_contains(self->block_table, block->block_id)) {
    REC_LOG(G_LOG_LEVEL_WARNING, "Recording %s already has a block %s", self->recording_id.get(),
            block->block_id.get());
    return nullptr;
  }
  g_hash_table_insert(self->block_table, const_cast<gchar *>(block->block_id.get()), g_object_ref(block));
  if (!recording_block_entry_set_start_time(block, start_time)) {
    // A new block's start is unset, so with a valid time only its metafile
    // write failed (the writer has told the storage service): the block is
    // forgotten, not handed out nor announced, and a retry may make it
    // again. A refused time leaves it in the table only.
    if (rec_indexer_valid_time(*start_time)) g_hash_table_remove(self->block_table, block->block_id);
    return nullptr;
  }
  list_and_announce_locked(self, block);
  return g_strdup(block->block_id);
}

gboolean recording_entry_set_block_start_time(RecordingEntry *self, const gchar *block_id,
                                              const GTimeVal *start_time) noexcept {
  REC_RETURN_VAL_IF_FAIL(self != NULL && block_id != NULL, FALSE);
  REC_RETURN_VAL_IF_FAIL(start_time != NULL, FALSE);
  g_autoptr(GMutexLocker) locker = g_mutex_locker_new(&self->mutex);
  g_autoptr(RecordingBlockEntry) block = recording_entry_lookup_block_locked(self, block_id);
  if (!block) return FALSE;
  // Refused for a block whose start is set, so a block is listed once.
  if (!recording_block_entry_set_start_time(block, start_time)) return FALSE;
  list_and_announce_locked(self, block);
  return TRUE;
}

gboolean recording_entry_set_block_stop_time(RecordingEntry *self, const gchar *block_id, const GTimeVal *stop_time,
                                             gboolean memory_only) noexcept {
  REC_RETURN_VAL_IF_FAIL(self != NULL && block_id != NULL, FALSE);
  g_autoptr(GMutexLocker) locker = g_mutex_locker_new(&self->mutex);
  g_autoptr(RecordingBlockEntry) block = recording_entry_lookup_block_locked(self, block_id);
  if (!block) return FALSE;
  if (!recording_block_entry_set_stop_time(block, stop_time, memory_only, self->report_write_errors)) return FALSE;
  if (!memory_only) recording_block_entry_send_event_finished_recording_block(block);
  return TRUE;
}

gboolean recording_entry_get_recording_block_times(RecordingEntry *self, const gchar *block_id,
                                                   GTimeVal *start_time, GTimeVal *stop_time) noexcept {
  REC_RETURN_VAL_IF_FAIL(self != NULL && block_id != NULL, FALSE);
  REC_RETURN_VAL_IF_FAIL(start_time != NULL && stop_time != NULL, FALSE);
  g_autoptr(GMutexLocker) locker = g_mutex_locker_new(&self->mutex);
  g_autoptr(RecordingBlockEntry) block = recording_entry_lookup_block_locked(self, block_id);
  if (!block) return FALSE;
  g_autoptr(GMutexLocker) block_locker = g_mutex_locker_new(&block->mutex);
  *start_time = block->start_time;
  *stop_time = block->stop_time;
  return TRUE;
}

gchar *recording_entry_get_block_filename(RecordingEntry *entry, const gchar *block_id, gchar **storage_id) noexcept {
  if (storage_id) *storage_id = nullptr;
  REC_RETURN_VAL_IF_FAIL(entry != NULL && block_id != NULL, nullptr);
  g_autoptr(GMutexLocker) locker = g_mutex_locker_new(&entry->mutex);
  g_autoptr(RecordingBlockEntry) block_entry = recording_entry_lookup_block_locked(entry, block_id);
  if (!block_entry) {
    g_clear_pointer(&locker, g_mutex_locker_free);
    REC_RETURN_VAL_IF_FAIL(block_entry, nullptr);
  }
  return block_location_locked(entry, block_entry, storage_id, nullptr);
}

void recording_entry_new_block_full_locked(RecordingEntry *self, const gchar *recording_id,
                                           const gchar *recording_path, const gchar *block_id,
                                           const gchar *storage_id, const gchar *block_path,
                                           const GTimeVal *start_time, const GTimeVal *stop_time) noexcept {
  REC_RETURN_IF_FAIL(self != NULL && block_id != NULL);
  LOCK_ASSERT_HELD(&self->mutex);
  REC_RETURN_IF_FAIL(start_time != NULL);
  // A block the set already knows stays as it is.
  if (g_hash_table_contains(self->block_table, block_id)) return;

  g_autoptr(RecordingBlockEntry) block =
      static_cast<RecordingBlockEntry *>(g_object_new(RECORDING_BLOCK_ENTRY_TYPE, nullptr));
  bool derive_base_path = true;
  {
    g_autoptr(GMutexLocker) block_locker = g_mutex_locker_new(&block->mutex);
    block->block_id.assign_copy(block_id);
    // A block on the recording's own storage uses the recording's.
    if (g_strcmp0(storage_id, self->storage_id) != 0) block->storage_id.assign_copy(storage_id);
    block->start_time = *start_time;
    if (stop_time) {
      block->stop_time = *stop_time;
    } else {
      rec_indexer_set_invalid_time(&block->stop_time);
    }
    block->recording = self;
    // Shared with the entry: a page's blocks all name the same recording.
    if (recording_id) {
      block->recording_id = recording_entry_share_text_locked(&self->shared_recording_id, recording_id);
      block->recording_path = recording_entry_share_text_locked(&self->shared_base_path, recording_path);
    } else {
      block->recording_id = recording_entry_share_text_locked(&self->shared_recording_id, self->recording_id);
    }
    // The indexer's block path is "<hour directory>/<file name>".
    if (block_path) {
      g_auto(GStrv) pieces = g_strsplit_set(block_path, "/", 2);
      if (pieces[0] && pieces[0][0] != '\0') {
        block->base_path.assign_copy(pieces[0]);
        derive_base_path = false;
      }
    }
  }
  if (derive_base_path) {
    g_autofree gchar *derived = nullptr;
    g_object_get(block, "base_path", &derived, nullptr);
  }
  g_hash_table_insert(self->block_table, const_cast<gchar *>(block->block_id.get()), g_object_ref(block));
  recording_entry_insert_block_locked(self, block);
}

gboolean recording_entry_remove_block(RecordingEntry *self, const gchar *block_id) noexcept {
  REC_RETURN_VAL_IF_FAIL(self != NULL, FALSE);
  g_autoptr(GMutexLocker) locker = g_mutex_locker_new(&self->mutex);
  return recording_entry_remove_block_locked(self, block_id, TRUE);
}

void recording_entry_purge_cache(RecordingEntry *self) noexcept {
  REC_RETURN_IF_FAIL(self != NULL);
  g_autoptr(GMutexLocker) locker = g_mutex_locker_new(&self->mutex);
  recording_entry_purge_blocks_locked(self, FALSE);
}

}  // extern "C"
