/* Internal layout of RecordingBlockEntry, for the recording model (the
 * rest of the library reads blocks through model/recordingentryaccess.h).
 * Every field below parent_instance is guarded by mutex; a caller that also
 * needs the recording's mutex takes that first. */
#pragma once

#include <glib-object.h>

#include "model/recordingentryaccess.h"
#include "recindexer-recordingblockentry.h"
#include "util/texts.h"

struct _RecordingBlockEntry {
  GObject parent_instance;
  /* The texts say their release in their type (util/texts.h); construct_text
   * in _init, destroy_text in finalize. */
  UniqueText block_id;     /* also the name of both files without extension */
  UniqueText base_path;    /* or NULL; hour directory, made from the start time */
  UniqueText storage_id;   /* or NULL: the recording's storage */
  guint64 filesize;        /* media plus metafile size once closed; 0 until then */
  RecordingEntry *recording; /* not referenced: the entry outlives its blocks */
  /* recording_id and recording_path are shared with the recording and its
   * other blocks (see recording_entry_share_text_locked), never changed in
   * place. */
  GRefStringText recording_id;   /* the (member) recording of the block */
  GRefStringText recording_path; /* or NULL; base path of that recording */
  GTimeVal start_time;     /* invalid until set */
  GTimeVal stop_time;      /* invalid until set */
  GMutex mutex;            /* guards every field above and below */
  gboolean creation_storage; /* made by a recorder with storage_id NULL: its
                                storage is the recording's at creation, so a
                                move of the recording gives it a copy of the
                                old one (recording_entry_add_storage) */
};

