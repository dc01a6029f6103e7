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

/* test's answer for the entry's own storage text, asked under the mutex
 * (test must not take a lock that nests above it). */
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

/* The relative name "<block dir>/<block id>" of a known block (a new text),
 * with new copies of its storage and of the entry's base path, all read in
 * one hold of mutex: for a group entry the look-up makes the block's member
 * recording the current one, whose base path must go with it. NULL, and
 * NULL outputs, for a block the entry does not know (it may just have been
 * deleted) or that has no directory yet. */
gchar *recording_entry_get_block_location(RecordingEntry *self, const gchar *block_id, gchar **storage_id,
                                          gchar **base_path) noexcept;
