// RecordingBlockEntry: one block of a recording (a Matroska file that the
// recorder writes and the metafile beside it that this library writes).
//
// Lock order: the recording's mutex, then the block's mutex. Callers from
// the block set hold the recording's mutex, so the block reads the
// recording's fields (storage, identifier, base path, deleted) directly.
#include "model/recordingblockentry-private.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "model/recordingentry-private.h"
#include "recindexer-metafile.h"
#include "recindexer-utils.h"
#include "recindexer.h"
#include "util/identifiers.h"
#include "util/lockassert.h"
#include "util/log.h"
#include "util/metafile.h"
#include "util/timeval.h"

namespace {

enum BlockProperty : guint {
  PROP_0,
  PROP_BLOCK_ID,
  PROP_STORAGE_ID,
  PROP_START_TIME,
  PROP_STOP_TIME,
  PROP_BASE_PATH,
  PROP_FILENAME,
  PROP_FILESIZE,
};

// The text properties: id, name, nick, blurb.
struct TextProperty {
  guint id;
  const char *name;
  const char *nick;
  const char *blurb;
};

constexpr TextProperty kTextProperties[] = {
    {PROP_BLOCK_ID, "block_id", "The block id", "Unique identifier of the recording block"},
    {PROP_STORAGE_ID, "storage_id", "The storage id of the recording media", "The storage id of the recording media"},
    {PROP_START_TIME, "start_time", "The start time of the recording block", "The start time of the recording block"},
    {PROP_STOP_TIME, "stop_time", "The stop time of the recording block", "The stop time of the recording block"},
    {PROP_BASE_PATH, "base_path", "The base path of the recording block", "The base path of the recording block"},
    {PROP_FILENAME, "filename", "The filename of the recording block",
     "The filename of the recording block with no file extension"},
};

constexpr gsize kMetafileCapacity = 500;

GTimeVal start_time_of(RecordingBlockEntry *block) {
  g_autoptr(GMutexLocker) locker = g_mutex_locker_new(&block->mutex);
  return block->start_time;
}

// The storage the block's files are on. Caller holds the recording's and
// the block's mutexes.
const gchar *storage_locked(RecordingBlockEntry *self) {
  LOCK_ASSERT_HELD(&self->mutex);
  if (self->storage_id) return self->storage_id;
  return self->recording ? self->recording->storage_id.get() : nullptr;
}

// New "<recording base path>/<block base path>", the directory of the
// block's files relative to the storage path, or NULL (logged) when the
// paths are missing or would lead outside the storage path. Caller holds
// the recording's and the block's mutexes. quiet: log nothing.
gchar *relative_dir_locked(RecordingBlockEntry *self, bool quiet) {
  LOCK_ASSERT_HELD(&self->mutex);
  if (!self->recording) return nullptr;
  const gchar *recording_path = recording_entry_get_base_path_locked(self->recording);
  const gchar *block_path = recording_block_entry_get_base_path_locked(self);
  if (!recording_path || !block_path) {
    if (!quiet) {
      REC_LOG(G_LOG_LEVEL_WARNING, "Could not write the metafile of block %s: its directory is not known",
              self->block_id.get());
    }
    return nullptr;
  }
  g_autofree gchar *dir = g_strdup_printf("%s/%s", recording_path, block_path);
  if (utils_is_valid_relative_path(dir) && utils_is_valid_path_component(self->block_id))
    return static_cast<gchar *>(g_steal_pointer(&dir));
  if (!quiet) {
    g_autofree gchar *escaped_dir = g_strescape(dir, nullptr);
    g_autofree gchar *escaped_id = g_strescape(self->block_id, nullptr);
    REC_LOG(G_LOG_LEVEL_WARNING, "Refusing to write the metafile of block '%s' to the invalid path '%s'",
            escaped_id, escaped_dir);
  }
  return nullptr;
}

// Writes the block metafile; the caller holds the recording's and the
// block's mutexes. Nothing is written for a deleted recording (success).
gboolean write_metafile_locked(RecordingBlockEntry *self, gboolean report) {
  LOCK_ASSERT_HELD(&self->mutex);
  RecordingEntry *recording = self->recording;
  if (!recording) return FALSE;
  if (recording->deleted) return TRUE;
  g_autofree gchar *dir = relative_dir_locked(self, false);
  if (!dir) return FALSE;

  GString *text = g_string_sized_new(kMetafileCapacity);
  // Values are escaped: the recording identifier may come from a caller.
  g_autofree gchar *head = g_markup_printf_escaped(
      "<RecordingBlock RecordingBlockToken=\"%s\" ><RecordingToken>%s</RecordingToken>", self->block_id.get(),
      recording->recording_id.get());
  g_string_append(text, head);
  if (rec_indexer_valid_time(self->start_time)) {
    g_autofree gchar *iso = utils_time_to_iso8601(self->start_time);
    g_autofree gchar *piece = g_markup_printf_escaped("<StartTime>%s</StartTime>", iso ? iso : "");
    g_string_append(text, piece);
  }
  const gboolean stopped = rec_indexer_valid_time(self->stop_time);
  if (stopped) {
    g_autofree gchar *iso = utils_time_to_iso8601(self->stop_time);
    g_autofree gchar *piece = g_markup_printf_escaped("<StopTime>%s</StopTime>", iso ? iso : "");
    g_string_append(text, piece);
  }
  g_string_append(text, stopped ? "<Status>Complete</Status>" : "<Status>Recording</Status>");
  g_string_append(text, "</RecordingBlock>");

  const gboolean ok = metafile_write_file(storage_locked(self), dir, self->block_id, text->str, text->len, report);
  g_string_free(text, TRUE);
  return ok;
}

// The size of the regular file name in the directory dir_fd; FALSE when it
// is missing, or a link or anything else but a regular file.
gboolean file_size_at(int dir_fd, const gchar *name, guint64 *size) {
  struct stat st;
  if (fstatat(dir_fd, name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) return FALSE;
  *size = static_cast<guint64>(st.st_size);
  return TRUE;
}

// filesize = media + metafile size, both above 0, else 0. Both files are
// looked up in the block's directory as the metafile writer reaches it,
// without following links, so that nothing outside the volume is measured.
// Caller holds the recording's and the block's mutexes.
void measure_locked(RecordingBlockEntry *self) {
  LOCK_ASSERT_HELD(&self->mutex);
  self->filesize = 0;
  g_autofree gchar *dir = relative_dir_locked(self, true);
  if (!dir) return;
  g_autofree gchar *storage_path = rec_indexer_get_mount_path(storage_locked(self));
  if (!storage_path) return;
  const int dir_fd = metafile_open_directory_at(storage_path, dir);
  if (dir_fd < 0) return;
  g_autofree gchar *media = g_strdup_printf("%s.%s", self->block_id.get(), "mkv");
  g_autofree gchar *meta = g_strdup_printf("%s.%s", self->block_id.get(), "xml");
  guint64 media_size = 0;
  guint64 meta_size = 0;
  if (file_size_at(dir_fd, media, &media_size) && file_size_at(dir_fd, meta, &meta_size) && media_size > 0 &&
      meta_size > 0) {
    self->filesize = media_size + meta_size;
  }
  close(dir_fd);
}

const char *or_null(const gchar *text) { return text ? text : "(null)"; }

}  // namespace

G_DEFINE_TYPE(RecordingBlockEntry, recording_block_entry, G_TYPE_OBJECT)

static void recording_block_entry_get_property(GObject *object, guint property_id, GValue *value,
                                               GParamSpec *pspec) {
  RecordingBlockEntry *self = RECORDING_BLOCK_ENTRY(object);
  g_autoptr(GMutexLocker) locker = g_mutex_locker_new(&self->mutex);
  switch (property_id) {
    case PROP_BLOCK_ID:
    case PROP_FILENAME:
      g_value_set_string(value, self->block_id);
      break;
    case PROP_STORAGE_ID:
      g_value_set_string(value, storage_locked(self));
      break;
    case PROP_START_TIME:
      g_value_take_string(value, utils_time_to_iso8601(self->start_time));
      break;
    case PROP_STOP_TIME:
      g_value_take_string(value, utils_time_to_iso8601(self->stop_time));
      break;
    case PROP_BASE_PATH:
      g_value_set_string(value, recording_block_entry_get_base_path_locked(self));
      break;
    case PROP_FILESIZE:
      g_value_set_uint64(value, self->filesize);
      break;
    default:
      G_OBJECT_WARN_INVALID_PROPERTY_ID(object, property_id, pspec);
      break;
  }
}

// Blocks change only through their functions: every write is refused.
static void recording_block_entry_set_property(GObject *object, guint property_id, const GValue *,
                                               GParamSpec *pspec) {
  G_OBJECT_WARN_INVALID_PROPERTY_ID(object, property_id, pspec);
}

static void recording_block_entry_finalize(GObject *object) {
  RecordingBlockEntry *self = RECORDING_BLOCK_ENTRY(object);
  g_mutex_lock(&self->mutex);
  destroy_text(self->block_id);
  destroy_text(self->base_path);
  destroy_text(self->storage_id);
  destroy_text(self->recording_id);
  destroy_text(self->recording_path);
  g_mutex_unlock(&self->mutex);
  g_mutex_clear(&self->mutex);
  G_OBJECT_CLASS(recording_block_entry_parent_class)->finalize(object);
}

static void recording_block_entry_class_init(RecordingBlockEntryClass *klass) {
  GObjectClass *object_class = G_OBJECT_CLASS(klass);
  object_class->set_property = recording_block_entry_set_property;
  object_class->get_property = recording_block_entry_get_property;
  object_class->finalize = recording_block_entry_finalize;

  for (const TextProperty &p : kTextProperties) {
    g_object_class_install_property(object_class, p.id,
                                    g_param_spec_string(p.name, p.nick, p.blurb, nullptr, G_PARAM_READWRITE));
  }
  g_object_class_install_property(
      object_class, PROP_FILESIZE,
      g_param_spec_uint64("filesize", "The filesize of the recording block",
                          "The filesize is the sum of the Matroska and XML file sizes.", 0, G_MAXUINT64, 0,
                          G_PARAM_READABLE));

  klass->delete_recording_block =
      g_signal_new("delete_recording_block", G_TYPE_FROM_CLASS(klass),
                   static_cast<GSignalFlags>(G_SIGNAL_RUN_LAST | G_SIGNAL_NO_RECURSE | G_SIGNAL_NO_HOOKS), 0,
                   nullptr, nullptr, g_cclosure_marshal_VOID__VOID, G_TYPE_NONE, 0);
}

static void recording_block_entry_init(RecordingBlockEntry *self) {
  g_mutex_init(&self->mutex);
  construct_text(self->block_id);
  construct_text(self->base_path);
  construct_text(self->storage_id);
  construct_text(self->recording_id);
  construct_text(self->recording_path);
  rec_indexer_set_invalid_time(&self->start_time);
  rec_indexer_set_invalid_time(&self->stop_time);
  self->filesize = 0;
}

const gchar *recording_block_entry_get_base_path_locked(RecordingBlockEntry *self) noexcept {
  LOCK_ASSERT_HELD(&self->mutex);
  if (!rec_indexer_valid_time(self->start_time)) return nullptr;
  if (!self->base_path) self->base_path.reset(create_block_base_path(nullptr, self->start_time));
  return self->base_path;
}

void recording_block_entry_lock(RecordingBlockEntry *self) noexcept { g_mutex_lock(&self->mutex); }

void recording_block_entry_unlock(RecordingBlockEntry *self) noexcept { g_mutex_unlock(&self->mutex); }

RecordingBlockEntryView recording_block_entry_view_locked(RecordingBlockEntry *self) noexcept {
  RecordingEntry *recording = self->recording;
  return {self->block_id,
          recording ? recording->recording_id.get() : "NA",
          storage_locked(self),
          self->filesize,
          UniqueText(utils_time_to_iso8601(self->start_time)),
          UniqueText(utils_time_to_iso8601(self->stop_time))};
}

extern "C" {

RecordingBlockEntry *recording_block_entry_new(RecordingEntry *recording, const GTimeVal *start_time) noexcept {
  REC_RETURN_VAL_IF_FAIL(recording != NULL, nullptr);
  REC_RETURN_VAL_IF_FAIL(start_time != NULL, nullptr);
  auto *self = static_cast<RecordingBlockEntry *>(g_object_new(RECORDING_BLOCK_ENTRY_TYPE, nullptr));
  // A new block is not shared yet; its mutex still orders the writes.
  g_autoptr(GMutexLocker) locker = g_mutex_locker_new(&self->mutex);
  self->recording = recording;
  // On its recording's storage, without a copy of its own (see
  // creation_storage); identifier and path shared with the recording.
  self->storage_id.reset();
  self->creation_storage = TRUE;
  self->recording_id = recording_entry_share_text_locked(&recording->shared_recording_id, recording->recording_id);
  self->recording_path = recording_entry_share_text_locked(&recording->shared_base_path, recording->base_path);
  self->block_id.reset(utils_create_block_id(start_time));
  return self;
}

const gchar *recording_block_entry_get_filename(RecordingBlockEntry *self) noexcept {
  REC_RETURN_VAL_IF_FAIL(self != NULL, nullptr);
  g_autoptr(GMutexLocker) locker = g_mutex_locker_new(&self->mutex);
  return self->block_id;
}

gboolean recording_block_entry_set_start_time(RecordingBlockEntry *self, const GTimeVal *start_time) noexcept {
  REC_RETURN_VAL_IF_FAIL(self != NULL, FALSE);
  REC_RETURN_VAL_IF_FAIL(start_time != NULL, FALSE);
  g_autoptr(GMutexLocker) locker = g_mutex_locker_new(&self->mutex);
  if (rec_indexer_valid_time(self->start_time) || !rec_indexer_valid_time(*start_time)) return FALSE;
  const bool had_base_path = self->base_path.get() != nullptr;
  self->start_time = *start_time;
  recording_block_entry_get_base_path_locked(self);
  if (write_metafile_locked(self, TRUE)) return TRUE;
  // No metafile, no block: the start stays unset (the writer has logged
  // and reported the failure), so the block is not opened on the quiet.
  rec_indexer_set_invalid_time(&self->start_time);
  if (!had_base_path) self->base_path.reset();
  return FALSE;
}

gboolean recording_block_entry_set_stop_time(RecordingBlockEntry *self, const GTimeVal *stop_time,
                                             gboolean memory_only, gboolean report) noexcept {
  REC_RETURN_VAL_IF_FAIL(self != NULL, FALSE);
  REC_RETURN_VAL_IF_FAIL(stop_time != NULL, FALSE);
  g_autoptr(GMutexLocker) locker = g_mutex_locker_new(&self->mutex);
  if (!rec_indexer_valid_time(self->start_time) || !rec_indexer_valid_time(*stop_time) ||
      utils_compare_times(*stop_time, self->start_time) < 0) {
    return FALSE;
  }
  self->stop_time = *stop_time;
  if (memory_only) return TRUE;
  if (!write_metafile_locked(self, report)) return FALSE;
  measure_locked(self);
  return TRUE;
}

gint recording_block_start_time_data_compare_func(gconstpointer a, gconstpointer b) noexcept {
  REC_RETURN_VAL_IF_FAIL(a != NULL && b != NULL, 0);
  return utils_compare_times(*static_cast<const GTimeVal *>(a), *static_cast<const GTimeVal *>(b));
}

gint recording_block_start_time_compare_func(gconstpointer a, gconstpointer b) noexcept {
  REC_RETURN_VAL_IF_FAIL(a != NULL && b != NULL, 0);
  // One block's mutex at a time: blocks have no order among themselves.
  const GTimeVal start_a = start_time_of(RECORDING_BLOCK_ENTRY(const_cast<gpointer>(a)));
  const GTimeVal start_b = start_time_of(RECORDING_BLOCK_ENTRY(const_cast<gpointer>(b)));
  return utils_compare_times(start_a, start_b);
}

gboolean recording_block_is_next_block(RecordingBlockEntry *a, RecordingBlockEntry *b) noexcept {
  REC_RETURN_VAL_IF_FAIL(a != NULL && b != NULL, FALSE);
  GTimeVal stop_a;
  {
    g_autoptr(GMutexLocker) locker = g_mutex_locker_new(&a->mutex);
    stop_a = a->stop_time;
  }
  const GTimeVal start_b = start_time_of(b);
  return stop_a.tv_sec == start_b.tv_sec && stop_a.tv_usec == start_b.tv_usec;
}

void recording_block_debug(RecordingBlockEntry *self) noexcept {
  REC_RETURN_IF_FAIL(self != NULL);
  g_autoptr(GMutexLocker) locker = g_mutex_locker_new(&self->mutex);
  g_autofree gchar *start = utils_time_to_iso8601(self->start_time);
  g_autofree gchar *stop = utils_time_to_iso8601(self->stop_time);
  g_print("-----------------------\n");
  g_print("RecordingBlockEntry: %p\n", static_cast<void *>(self));
  g_print("-----------------------\n");
  g_print("  block id %s\n", or_null(self->block_id));
  g_print("  recording id %s\n", or_null(self->recording_id));
  g_print("  recording path %s\n", or_null(self->recording_path));
  g_print("  start time %s\n", start ? start : "Invalid");
  g_print("  stop time %s\n", stop ? stop : "Invalid");
  g_print("-----------------------\n");
}

}  // extern "C"
