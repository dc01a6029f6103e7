/* Internal layout of RecordingEntry, shared by the recording model and the
 * indexer reply decoders; the rest of the library reads entries through
 * model/recordingentryaccess.h. Every field below parent_instance except
 * stop_recording_handlers and storage_id_now is guarded by mutex; read and change them only
 * while holding it (lock order: the cache's mutex, then an entry's mutex,
 * then a block's mutex). */
#pragma once

#include <glib-object.h>

#include <vector>

#include "model/recordingentryaccess.h"
#include "recindexer-recordingblockentry.h"
#include "recindexer-recordingentry.h"
#include "util/sharedtext.h"
#include "util/texts.h"

/* Most blocks an entry keeps in memory, counted in block_table. */
inline constexpr guint MAX_CACHED_BLOCKS = 576;

struct RecordingBlockIndex;

struct _RecordingEntry {
  GObject parent_instance;
  /* The texts say their release in their type (util/texts.h); construct_text
   * in _init, destroy_text in finalize. The shared ones (SharedText, the
   * table of util/sharedtext.h) are never changed in place. */
  UniqueText recording_id;  /* for a group: the member recording used last */
  UniqueText group_id;      /* or NULL; present exactly for group entries */
  UniqueText base_path;     /* or NULL; below the mount path, made lazily */
  SharedText storage_id;
  const gchar *storage_id_now; /* storage_id's text, also read without mutex
                               (g_atomic_pointer_get); set with it. Every text
                               it held stays referenced (here or in
                               storage_id_past) until finalize, so a caller
                               holding the entry may read it without a lock. */
  std::vector<SharedText> *storage_id_past; /* or NULL: the storage texts
                               replaced by a move, kept until finalize */
  SharedText source;        /* or NULL */
  GTimeVal start_time;      /* invalid until set */
  GTimeVal stop_time;       /* invalid until set */
  GTimeVal removed_duration; /* sum of the durations of the blocks removed */
  SharedText video_encoding; /* NULL until a video stream is declared */
  gint32 width;
  gint32 height;
  gint32 framerate_num;
  gint32 framerate_den;
  SharedText audio_encoding; /* NULL until an audio stream is declared */
  gint32 audio_bitrate;     /* 0: not given */
  gint32 audio_samplerate;  /* 0: not given */
  SharedText event_name;    /* or NULL */
  SharedText trigger_name;  /* or NULL */
  SharedText trigger_type;  /* or NULL */
  GList *blocks;            /* RecordingBlockEntry references, by start time;
                               changed only by the block set functions below */
  GHashTable *block_table;  /* block id (the block's own text) -> RecordingBlockEntry reference */
  gboolean deleted;         /* set once by the indexer's deletion, never cleared */
  GMutex mutex;             /* guards every other field except stop_recording_handlers */
  guint32 stop_recording_handlers; /* changed atomically (g_atomic_int_*) by the recording API */
  GList *iterators;         /* RecordingEntryBlockIter pointers, not owned */
  gboolean write_metafile;  /* FALSE: metafile writes are skipped and succeed */
  gboolean report_write_errors; /* handed to the metafile writer */
  GList *blocks_last;       /* last node of blocks (NULL when empty): in-order
                               insertion in constant time; kept by the block set */
  RecordingBlockIndex *block_index; /* owned, NULL until a block is listed: the
                               nodes of blocks by start time (model/blockindex.h),
                               kept by the block set with the list */
  GRefStringText shared_recording_id; /* or NULL: the last recording identifier
                               handed to blocks, reused while equal */
  GRefStringText shared_base_path; /* or NULL: the same for recording paths */
  GHashTable *handed_out;   /* set of owned texts: every base path that
                               recording_entry_get_base_path() handed out, each
                               kept until finalize (a group's base_path changes) */
};

/* A block iterator (owned by its caller; listed in the entry's iterators). */
struct _RecordingEntryBlockIter {
  GList *link;         /* node of the entry's blocks it stands on, or NULL */
  gint32 time_in_block; /* microseconds from the block's start to the opening time */
  gulong handler_id;   /* its "delete_recording_block" handler on the entry */
  gboolean advanced;   /* the deletion handler already moved it to the successor */
  GTimeVal resume_time; /* stop time of a block deleted under it without successor */
};

/* The base path, made from recording_id and start_time when absent and the
 * start time is valid; the entry's own text, or NULL. The caller holds mutex. */
const gchar *recording_entry_get_base_path_locked(RecordingEntry *self) noexcept;

/* A reference to a shared immutable copy of text, or NULL for NULL: *cache
 * when it holds the same text, else a new one that replaces *cache. Blocks
 * keep their recording's identifier and path this way instead of a copy
 * each. The caller holds mutex (cache is a field of the entry). */
GRefStringText recording_entry_share_text_locked(GRefStringText *cache, const gchar *text) noexcept;

/* Builds the recording metafile and writes it; the caller holds mutex.
 * TRUE also when write_metafile is FALSE; FALSE when deleted or without a
 * start time. */
gboolean recording_entry_write_metafile_locked(RecordingEntry *self) noexcept;

/* The block with this identifier, with a new reference (the caller drops
 * it), or NULL. A block of another recording switches the entry's
 * recording_id and base_path to it. The caller holds mutex. */
RecordingBlockEntry *recording_entry_lookup_block_locked(RecordingEntry *self, const gchar *block_id) noexcept;

/* Forgets a block; with emit set, moves the start time past a continued
 * first block and emits "delete_recording_block" with its node first. TRUE
 * when removed or unknown, FALSE when the block is not in blocks. The
 * caller holds mutex. */
gboolean recording_entry_remove_block_locked(RecordingEntry *self, const gchar *block_id, gboolean emit) noexcept;

/* Drops the oldest blocks beyond MAX_CACHED_BLOCKS, or all of them with
 * all_blocks set, stopping at the first one an iterator stands on. The
 * caller holds mutex. */
void recording_entry_purge_blocks_locked(RecordingEntry *self, gboolean all_blocks) noexcept;

/* Puts a block whose start time is set into blocks (one new reference),
 * in start-time order, before any block with an equal start. The caller
 * holds mutex. */
void recording_entry_insert_block_locked(RecordingEntry *self, RecordingBlockEntry *block) noexcept;

/* Block iteration (recordingentryiter.cpp). */

/* TRUE when block serves *time: a plain recording's block from its start
 * (included) to its stop (excluded, open while it has none); a group's
 * block also when it begins at or after *time. The caller holds the
 * entry's mutex. */
gboolean recording_block_time_match_func(RecordingBlockEntry *block, const GTimeVal *time) noexcept;

/* Asks the indexer for the blocks at *time (unless it lies outside the
 * recording) and merges them, then the first node of blocks that serves
 * *time, or NULL. The caller holds mutex; the query runs under it. */
GList *recording_entry_find_block_locked(RecordingEntry *self, const GTimeVal *time) noexcept;

/* The node an iterator opened at *time stands on, or NULL; *time_in_block
 * receives the distance into its block (saturated to gint32). The caller
 * holds mutex. */
GList *recording_entry_block_iter_position_locked(RecordingEntry *self, const GTimeVal *time,
                                                  gint32 *time_in_block) noexcept;

/* "delete_recording_block" handler of an iterator (user_data): moves it off
 * the node being removed. Runs inside the removal, under mutex. */
void recording_entry_block_iter_on_delete_block(RecordingEntry *self, gpointer node, gpointer user_data) noexcept;

/* Time range conversion (recordingentryrange.cpp). */

/* *from_valid and *to_valid receive whether each end is a valid time. FALSE
 * with *error set when neither is, or when to is before from. */
gboolean recording_entry_check_time_range(GTimeVal from, GTimeVal to, gboolean *from_valid, gboolean *to_valid,
                                          GError **error) noexcept;
