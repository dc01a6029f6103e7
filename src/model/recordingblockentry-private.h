/* Internal layout of RecordingBlockEntry, shared by the recording model and
 * the event senders. Every field below parent_instance is guarded by
 * mutex; a caller that also needs the recording's mutex takes that first. */
#pragma once

#include <glib-object.h>

#include "recindexer-recordingblockentry.h"

struct _RecordingBlockEntry {
  GObject parent_instance;
  gchar *block_id;         /* owned; also the name of both files without extension */
  gchar *base_path;        /* owned or NULL; hour directory, made from the start time */
  gchar *storage_id;       /* owned or NULL: the recording's storage */
  guint64 filesize;        /* media plus metafile size once closed; 0 until then */
  RecordingEntry *recording; /* not referenced: the entry outlives its blocks */
  /* recording_id and recording_path are shared with the recording and its
   * other blocks (GRefString, see recording_entry_share_text_locked): one
   * reference each, released with g_ref_string_release, never changed in
   * place. */
  gchar *recording_id;     /* shared; the (member) recording of the block */
  gchar *recording_path;   /* shared or NULL; base path of that recording */
  GTimeVal start_time;     /* invalid until set */
  GTimeVal stop_time;      /* invalid until set */
  GMutex mutex;            /* guards every field above and below */
  gboolean creation_storage; /* made by a recorder with storage_id NULL: its
                                storage is the recording's at creation, so a
                                move of the recording gives it a copy of the
                                old one (recording_entry_add_storage) */
};

/* The block's base path, made from the start time and kept when absent;
 * NULL while the start time is not set. The block's own text. The caller
 * holds the block's mutex. */
const gchar *recording_block_entry_get_base_path_locked(RecordingBlockEntry *self) noexcept;
