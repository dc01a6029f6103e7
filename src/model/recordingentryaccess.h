/* What the rest of the library reads of a RecordingEntry, without its
 * layout (recordingentry-private.h belongs to the model). Each function
 * takes the entry's mutex itself unless it says otherwise. */
#pragma once

#include <glib.h>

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

/* The relative name "<block dir>/<block id>" of a known block (a new text),
 * with new copies of its storage and of the entry's base path, all read in
 * one hold of mutex: for a group entry the look-up makes the block's member
 * recording the current one, whose base path must go with it. NULL, and
 * NULL outputs, for a block the entry does not know (it may just have been
 * deleted) or that has no directory yet. */
gchar *recording_entry_get_block_location(RecordingEntry *self, const gchar *block_id, gchar **storage_id,
                                          gchar **base_path) noexcept;
