/* What the rest of the library reads of a RecordingEntry, without its
 * layout (recordingentry-private.h belongs to the model). Each function
 * takes the entry's mutex itself unless it says otherwise. */
#pragma once

#include <glib.h>

#include <vector>

#include "util/texts.h"

#include "recindexer-recordingblockentry.h"
#include "recindexer-recordingentry.h"

/* TRUE once the indexer's deletion has marked the entry. */
gboolean recording_entry_is_deleted(RecordingEntry *self) noexcept;

/* New copies of the entry's texts (the caller frees them), or NULL. */
gchar *recording_entry_dup_recording_id(RecordingEntry *self) noexcept;
gchar *recording_entry_dup_group_id(RecordingEntry *self) noexcept;
gchar *recording_entry_dup_storage_id(RecordingEntry *self) noexcept;

/* TRUE when the entry lies on storage_id. */
gboolean recording_entry_is_on_storage(RecordingEntry *self, const gchar *storage_id) noexcept;

/* test's answer for the entry's own storage text, asked without the
 * entry's mutex (the text stays valid while the caller holds the entry). */
gboolean recording_entry_test_storage(RecordingEntry *self, gboolean (*test)(const gchar *storage_id)) noexcept;

/* The count of connected stop recording handlers; atomic, no lock. */
guint recording_entry_stop_handlers(RecordingEntry *self) noexcept;

/* Counts one more handler; TRUE when it is the first. */
gboolean recording_entry_stop_handlers_add(RecordingEntry *self) noexcept;

/* Counts one handler less (never below 0); TRUE when it was the last. */
gboolean recording_entry_stop_handlers_remove(RecordingEntry *self) noexcept;

/* TRUE when recording_id is the entry's recording or that of one of its
 * blocks (a group's member). */
gboolean recording_entry_holds_recording(RecordingEntry *self, const gchar *recording_id) noexcept;

/* TRUE when the entry's block table holds block_id. */
gboolean recording_entry_knows_block(RecordingEntry *self, const gchar *block_id) noexcept;

/* Copies of the identifiers of the entry's blocks of recording_id. */
std::vector<UniqueText> recording_entry_block_ids_of_recording(RecordingEntry *self,
                                                               const gchar *recording_id) noexcept;

/* Moves the start time to the ISO 8601 time text when that keeps the
 * recording whole: valid, not before the current start, not after the stop
 * time (when set) or the start of the first block; no metafile is written.
 * FALSE, and no change, otherwise. */
gboolean recording_entry_move_start_time(RecordingEntry *self, const gchar *text) noexcept;

/* Holding an entry's or a block's mutex (lock order: the entry's, then a
 * block's), for reading a view of it. */
void recording_entry_lock(RecordingEntry *self) noexcept;
void recording_entry_unlock(RecordingEntry *self) noexcept;
void recording_block_entry_lock(RecordingBlockEntry *self) noexcept;
void recording_block_entry_unlock(RecordingBlockEntry *self) noexcept;

template <typename Object, void (*lock)(Object *) noexcept, void (*unlock)(Object *) noexcept>
class ModelLocker {
 public:
  explicit ModelLocker(Object *object) noexcept : object_(object) { lock(object_); }
  ~ModelLocker() { unlock(object_); }
  ModelLocker(const ModelLocker &) = delete;
  ModelLocker &operator=(const ModelLocker &) = delete;

 private:
  Object *object_;
};

using RecordingEntryLocker = ModelLocker<RecordingEntry, recording_entry_lock, recording_entry_unlock>;
using RecordingBlockEntryLocker =
    ModelLocker<RecordingBlockEntry, recording_block_entry_lock, recording_block_entry_unlock>;

/* What the event senders read of an entry. The texts are the entry's own,
 * valid while its mutex stays held; the times are new texts (ISO 8601, or
 * NULL while unset). */
struct RecordingEntryView {
  const gchar *recording_id;
  const gchar *group_id;  /* NULL unless a group */
  const gchar *storage_id;
  const gchar *source;
  const gchar *event_name;
  const gchar *trigger_name;
  const gchar *trigger_type;
  const gchar *base_path;
  const gchar *video_encoding;
  const gchar *audio_encoding;
  gint32 width;
  gint32 height;
  gint32 framerate_num;
  gint32 framerate_den;
  gint32 audio_bitrate;
  gint32 audio_samplerate;
  UniqueText start_time;
  UniqueText stop_time;
};

/* The view of the entry; the caller holds its mutex. */
RecordingEntryView recording_entry_view_locked(RecordingEntry *self) noexcept;

/* What the event senders read of a block, on the same terms. */
struct RecordingBlockEntryView {
  const gchar *block_id;
  const gchar *recording_id;  /* the recording's, "NA" without one */
  const gchar *storage_id;    /* its own, else the recording's; NULL without both */
  guint64 filesize;
  UniqueText start_time;
  UniqueText stop_time;
};

/* The view of the block; the caller holds the block's mutex and its
 * recording's. */
RecordingBlockEntryView recording_block_entry_view_locked(RecordingBlockEntry *self) noexcept;

/* The block's base path, made from the start time and kept when absent;
 * NULL while the start time is not set. The block's own text. The caller
 * holds the block's mutex. */
const gchar *recording_block_entry_get_base_path_locked(RecordingBlockEntry *self) noexcept;

/* The relative name "<block dir>/<block id>" of a known block (a new text),
 * with new copies of its storage and of the entry's base path, all read in
 * one hold of mutex: for a group entry the look-up makes the block's member
 * recording the current one, whose base path must go with it. NULL, and
 * NULL outputs, for a block the entry does not know (it may just have been
 * deleted) or that has no directory yet. */
gchar *recording_entry_get_block_location(RecordingEntry *self, const gchar *block_id, gchar **storage_id,
                                          gchar **base_path) noexcept;
