// RecordingEntry: the in-memory record of one recording (or one recording
// group) on one storage. Every change that the recording metafile shows
// ends with a rewrite of it (recordingentrydocument.cpp); the blocks are in
// recordingentryblocks.cpp.
//
// Lock order: the entry's mutex, then a block's mutex, then the volume
// manager's (reached through the metafile writer).
#include "model/recordingentry-private.h"

#include <algorithm>
#include <cstring>

#include "model/blockindex.h"
#include "model/recordingblockentry-private.h"

#include "recindexer-utils.h"
#include "recindexer.h"
#include "util/lockassert.h"
#include "util/log.h"
#include "util/sharedtext.h"
#include "util/timeval.h"

namespace {

// Identifiers 3 to 5 are not used.
enum EntryProperty : guint {
  // GObject reserves property id 0, so real properties start at 1.
  PROP_0,
  PROP_RECORDING_ID = 1,
  PROP_STORAGE_ID = 2,
  PROP_EVENT_NAME = 6,
  PROP_TRIGGER_NAME = 7,
};

// One row of the table that class_init walks to install the string properties.
struct TextProperty {
  guint id;
  const char *name;
  const char *nick;
  const char *blurb;
};

// A new row also needs a case in the getter and the setter; without one, access ends in their
// default branch with a warning.
constexpr TextProperty kProperties[] = {
    {PROP_RECORDING_ID, "recording_id", "The recording id", "Unique identifier of the recording"},
    {PROP_STORAGE_ID, "storage_id", "The storage id of the recording media", "The storage id of the recording media"},
    {PROP_EVENT_NAME, "event_name", "The event name ", "The name of the event creating the recording"},
    {PROP_TRIGGER_NAME, "trigger_name", "The trigger name ", "The name of the trigger creating the recording"},
};

// With G_SIGNAL_NO_RECURSE, emitting the same signal on the same object from inside a handler
// restarts the running emission instead of nesting a second one.
constexpr GSignalFlags kSignalFlags =
    static_cast<GSignalFlags>(G_SIGNAL_RUN_LAST | G_SIGNAL_NO_RECURSE | G_SIGNAL_NO_HOOKS);

// Passing NULL for %s is undefined in standard C, so log and debug output goes through this.
const char *or_null(const gchar *text) { return text ? text : "(null)"; }

// The descriptive texts (storage, source, trigger data, encodings) are the
// same few values in many recordings: each distinct text is kept once,
// reference counted and immutable, instead of a copy per entry.
void replace_interned(SharedText *field, const gchar *value) { *field = shared_text_ref(value); }

// Blocks that a recorder made here stay on the storage they were made on:
// before the recording moves, those that name no storage of their own get
// a copy of the old one. The caller holds the mutex.
void pin_creation_storage_locked(RecordingEntry *self) {
  LOCK_ASSERT_HELD(&self->mutex);
  GHashTableIter iter;
  gpointer value;
  g_hash_table_iter_init(&iter, self->block_table);
  while (g_hash_table_iter_next(&iter, nullptr, &value)) {
    auto *block = static_cast<RecordingBlockEntry *>(value);
    g_autoptr(GMutexLocker) block_locker = g_mutex_locker_new(&block->mutex);
    if (block->creation_storage && !block->storage_id) block->storage_id.assign_copy(self->storage_id);
    block->creation_storage = FALSE;
  }
}

// Sets the storage identifier and publishes its text for the readers that
// take no lock; the text replaced stays referenced until finalize, since
// such a reader may still be using it. The caller holds the mutex.
void set_storage_locked(RecordingEntry *self, const gchar *storage_id) {
  LOCK_ASSERT_HELD(&self->mutex);
  SharedText next = shared_text_ref(storage_id);
  if (self->storage_id && self->storage_id.get() != next.get()) {
    // Once per distinct text: a recording that moves back and forth keeps
    // no more than the storages it was on.
    if (!self->storage_id_past) self->storage_id_past = new std::vector<SharedText>();
    std::vector<SharedText> &past = *self->storage_id_past;
    const gchar *old = self->storage_id.get();
    if (std::none_of(past.begin(), past.end(), [old](const SharedText &t) { return t.get() == old; }))
      past.push_back(self->storage_id);
  }
  self->storage_id = next;
  g_atomic_pointer_set(&self->storage_id_now, self->storage_id.get());
}

// The storage identifier's text, read without the mutex; valid while the
// caller holds the entry.
const gchar *storage_id_now(RecordingEntry *self) {
  return static_cast<const gchar *>(g_atomic_pointer_get(&self->storage_id_now));
}

// Moves the recording to another storage. The caller holds the mutex.
void add_storage_locked(RecordingEntry *self, const gchar *storage_id) {
  LOCK_ASSERT_HELD(&self->mutex);
  if (g_strcmp0(storage_id, self->storage_id) != 0) pin_creation_storage_locked(self);
  set_storage_locked(self, storage_id);
  self->base_path.reset();
  recording_entry_get_base_path_locked(self);
  // The move stands whatever the write gives; the writer logs failures.
  recording_entry_write_metafile_locked(self);
}

}  // namespace

// Also defines recording_entry_parent_class, which finalize needs to chain up.
G_DEFINE_TYPE(RecordingEntry, recording_entry, G_TYPE_OBJECT)

static void recording_entry_get_property(GObject *object, guint property_id, GValue *value, GParamSpec *pspec) {
  RecordingEntry *self = RECORDING_ENTRY(object);
  // GMutex is not recursive. Code that already holds the entry's mutex, "delete_recording_block"
  // handlers included, must read the fields directly and not through g_object_get. The strings are
  // copied into the value while the mutex is held.
  g_autoptr(GMutexLocker) locker = g_mutex_locker_new(&self->mutex);
  switch (property_id) {
    case PROP_RECORDING_ID:
      g_value_set_string(value, self->recording_id);
      break;
    case PROP_STORAGE_ID:
      g_value_set_string(value, self->storage_id);
      break;
    case PROP_EVENT_NAME:
      g_value_set_string(value, self->event_name);
      break;
    case PROP_TRIGGER_NAME:
      g_value_set_string(value, self->trigger_name);
      break;
    default:
      G_OBJECT_WARN_INVALID_PROPERTY_ID(object, property_id, pspec);
      break;
  }
}

static void recording_entry_set_property(GObject *object, guint property_id, const GValue *value,
                                         GParamSpec *pspec) {
  RecordingEntry *self = RECORDING_ENTRY(object);
  g_autoptr(GMutexLocker) locker = g_mutex_locker_new(&self->mutex);
  switch (property_id) {
    // Same path as recording_entry_add_storage, metafile rewrite included. The event and trigger
    // names below change in memory only.
    case PROP_STORAGE_ID:
      add_storage_locked(self, g_value_get_string(value));
      break;
    case PROP_EVENT_NAME:
      replace_interned(&self->event_name, g_value_get_string(value));
      break;
    case PROP_TRIGGER_NAME:
      replace_interned(&self->trigger_name, g_value_get_string(value));
      break;
    default:
      // The identifier too: an entry never changes its identity this way.
      G_OBJECT_WARN_INVALID_PROPERTY_ID(object, property_id, pspec);
      break;
  }
}

static void recording_entry_finalize(GObject *object) {
  RecordingEntry *self = RECORDING_ENTRY(object);
  g_mutex_lock(&self->mutex);
  destroy_text(self->recording_id);
  destroy_text(self->group_id);
  destroy_text(self->base_path);
  destroy_text(self->storage_id);
  self->storage_id_now = nullptr;
  delete self->storage_id_past;
  self->storage_id_past = nullptr;
  destroy_text(self->source);
  destroy_text(self->video_encoding);
  destroy_text(self->audio_encoding);
  destroy_text(self->event_name);
  destroy_text(self->trigger_name);
  destroy_text(self->trigger_type);
  g_clear_pointer(&self->block_table, g_hash_table_destroy);
  g_list_free_full(self->blocks, g_object_unref);
  self->blocks = nullptr;
  self->blocks_last = nullptr;
  delete self->block_index;
  self->block_index = nullptr;
  // The iterators belong to their holders; only the nodes are ours.
  g_list_free(self->iterators);
  self->iterators = nullptr;
  g_clear_pointer(&self->handed_out, g_hash_table_destroy);
  destroy_text(self->shared_recording_id);
  destroy_text(self->shared_base_path);
  g_mutex_unlock(&self->mutex);
  g_mutex_clear(&self->mutex);
  G_OBJECT_CLASS(recording_entry_parent_class)->finalize(object);
}

static void recording_entry_class_init(RecordingEntryClass *klass) {
  GObjectClass *object_class = G_OBJECT_CLASS(klass);
  object_class->set_property = recording_entry_set_property;
  object_class->get_property = recording_entry_get_property;
  object_class->finalize = recording_entry_finalize;

  for (const TextProperty &p : kProperties) {
    g_object_class_install_property(object_class, p.id,
                                    g_param_spec_string(p.name, p.nick, p.blurb, nullptr, G_PARAM_READWRITE));
  }

  // The signal ids are kept in the class structure, and emitters pass them to g_signal_emit. The
  // class offset of 0 means there is no default handler.
  klass->stop_recording = g_signal_new("stop_recording", G_TYPE_FROM_CLASS(klass), kSignalFlags, 0, nullptr,
                                       nullptr, g_cclosure_marshal_VOID__STRING, G_TYPE_NONE, 1, G_TYPE_STRING);
  // The argument is the block's GList node, not the block. It is valid only during the emission:
  // recording_entry_remove_block_locked deletes the node right after, so an iterator standing on
  // it has to move off in its handler.
  klass->delete_recording_block =
      g_signal_new("delete_recording_block", G_TYPE_FROM_CLASS(klass), kSignalFlags, 0, nullptr, nullptr,
                   g_cclosure_marshal_VOID__POINTER, G_TYPE_NONE, 1, G_TYPE_POINTER);
}

static void recording_entry_init(RecordingEntry *self) {
  g_mutex_init(&self->mutex);
  construct_text(self->recording_id);
  construct_text(self->group_id);
  construct_text(self->base_path);
  construct_text(self->storage_id);
  construct_text(self->source);
  construct_text(self->video_encoding);
  construct_text(self->audio_encoding);
  construct_text(self->event_name);
  construct_text(self->trigger_name);
  construct_text(self->trigger_type);
  construct_text(self->shared_recording_id);
  construct_text(self->shared_base_path);
  rec_indexer_set_invalid_time(&self->start_time);
  rec_indexer_set_invalid_time(&self->stop_time);
  rec_indexer_set_time_zero(&self->removed_duration);
  // Keys are the blocks' own identifier texts; values hold a reference.
  self->block_table = g_hash_table_new_full(g_str_hash, g_str_equal, nullptr, g_object_unref);
  self->deleted = FALSE;
  self->write_metafile = TRUE;
  self->report_write_errors = TRUE;
}

const gchar *recording_entry_get_base_path_locked(RecordingEntry *self) noexcept {
  LOCK_ASSERT_HELD(&self->mutex);
  if (!self->base_path && rec_indexer_valid_time(self->start_time))
    self->base_path.reset(create_recording_base_path(self->recording_id, self->start_time));
  return self->base_path;
}

GRefStringText recording_entry_share_text_locked(GRefStringText *cache, const gchar *text) noexcept {
  if (!text) return {};
  if (!cache->get() || strcmp(*cache, text) != 0) *cache = g_ref_string_text_new(text);
  return *cache;
}

gboolean recording_entry_is_deleted(RecordingEntry *self) noexcept {
  g_autoptr(GMutexLocker) locker = g_mutex_locker_new(&self->mutex);
  return self->deleted;
}

gchar *recording_entry_dup_recording_id(RecordingEntry *self) noexcept {
  g_autoptr(GMutexLocker) locker = g_mutex_locker_new(&self->mutex);
  return g_strdup(self->recording_id);
}

gchar *recording_entry_dup_group_id(RecordingEntry *self) noexcept {
  g_autoptr(GMutexLocker) locker = g_mutex_locker_new(&self->mutex);
  return g_strdup(self->group_id);
}

// The storage identifier is read without the entry's mutex: a player's
// look-up asks for it on every call.
gchar *recording_entry_dup_storage_id(RecordingEntry *self) noexcept { return g_strdup(storage_id_now(self)); }

gboolean recording_entry_is_on_storage(RecordingEntry *self, const gchar *storage_id) noexcept {
  return g_strcmp0(storage_id_now(self), storage_id) == 0;
}

gboolean recording_entry_test_storage(RecordingEntry *self, gboolean (*test)(const gchar *storage_id)) noexcept {
  return test(storage_id_now(self));
}

guint recording_entry_stop_handlers(RecordingEntry *self) noexcept {
  return static_cast<guint>(g_atomic_int_get(reinterpret_cast<gint *>(&self->stop_recording_handlers)));
}

gboolean recording_entry_stop_handlers_add(RecordingEntry *self) noexcept {
  return g_atomic_int_add(reinterpret_cast<gint *>(&self->stop_recording_handlers), 1) == 0;
}

gboolean recording_entry_stop_handlers_remove(RecordingEntry *self) noexcept {
  auto *count = reinterpret_cast<gint *>(&self->stop_recording_handlers);
  if (g_atomic_int_get(count) == 0) return FALSE;
  return g_atomic_int_dec_and_test(count);
}

void recording_entry_lock(RecordingEntry *self) noexcept { g_mutex_lock(&self->mutex); }

void recording_entry_unlock(RecordingEntry *self) noexcept { g_mutex_unlock(&self->mutex); }

RecordingEntryView recording_entry_view_locked(RecordingEntry *self) noexcept {
  auto iso = [](const GTimeVal &time) { return UniqueText(utils_time_to_iso8601(time)); };
  return {self->recording_id,   self->group_id,       self->storage_id,    self->source,
          self->event_name,     self->trigger_name,   self->trigger_type,  self->base_path,
          self->video_encoding, self->audio_encoding, self->width,         self->height,
          self->framerate_num,  self->framerate_den,  self->audio_bitrate, self->audio_samplerate,
          iso(self->start_time), iso(self->stop_time)};
}

extern "C" {

GQuark recording_entry_error_quark(void) noexcept { return g_quark_from_static_string("RecordingEntry error"); }

RecordingEntry *recording_entry_new(const gchar *recording_id, const gchar *storage_id,
                                    const GTimeVal *start_time) noexcept {
  if (!storage_id || (!recording_id && !start_time)) {
    REC_LOG(recindexer::kLogLevelUser, "Recording entry for %s on %s can't be created", or_null(recording_id),
            or_null(storage_id));
    return nullptr;
  }
  auto *self = static_cast<RecordingEntry *>(g_object_new(RECORDING_ENTRY_TYPE, nullptr));
  // Not shared yet; the mutex still orders the writes.
  g_autoptr(GMutexLocker) locker = g_mutex_locker_new(&self->mutex);
  self->recording_id.reset(recording_id ? g_strdup(recording_id) : utils_create_recording_id(start_time));
  set_storage_locked(self, storage_id);
  if (start_time) self->start_time = *start_time;
  return self;
}

void recording_entry_set_deleted(RecordingEntry *self) noexcept {
  REC_RETURN_IF_FAIL(self != NULL);
  g_autoptr(GMutexLocker) locker = g_mutex_locker_new(&self->mutex);
  // While this is set, recording_entry_get_metafile_filename returns NULL.
  self->deleted = TRUE;
}

gboolean recording_entry_add_to_recording_group(RecordingEntry *self, const gchar *group_id) noexcept {
  REC_RETURN_VAL_IF_FAIL(self != NULL, FALSE);
  g_autoptr(GMutexLocker) locker = g_mutex_locker_new(&self->mutex);
  self->group_id.assign_copy(group_id);
  return TRUE;
}

gboolean recording_entry_is_recording_group(RecordingEntry *self) noexcept {
  REC_RETURN_VAL_IF_FAIL(self != NULL, FALSE);
  // Called with and without the mutex held; the group is joined before the
  // entry is shared.
  return self->group_id.get() != nullptr;
}

gboolean recording_entry_add_source(RecordingEntry *self, const gchar *source) noexcept {
  REC_RETURN_VAL_IF_FAIL(self != NULL, FALSE);
  g_autoptr(GMutexLocker) locker = g_mutex_locker_new(&self->mutex);
  replace_interned(&self->source, source);
  return TRUE;
}

gboolean recording_entry_add_trigger_data(RecordingEntry *self, const gchar *event_name, const gchar *trigger_name,
                                          const gchar *trigger_type) noexcept {
  REC_RETURN_VAL_IF_FAIL(self != NULL, FALSE);
  g_autoptr(GMutexLocker) locker = g_mutex_locker_new(&self->mutex);
  // All three are replaced together, so a NULL argument clears the earlier text instead of keeping
  // it.
  replace_interned(&self->event_name, event_name);
  replace_interned(&self->trigger_name, trigger_name);
  replace_interned(&self->trigger_type, trigger_type);
  return TRUE;
}

gboolean recording_entry_get_start_stop_times(RecordingEntry *self, GTimeVal *start_time,
                                              GTimeVal *stop_time) noexcept {
  REC_RETURN_VAL_IF_FAIL(self != NULL, FALSE);
  g_autoptr(GMutexLocker) locker = g_mutex_locker_new(&self->mutex);
  // Without a start time neither output is written.
  if (!rec_indexer_valid_time(self->start_time)) return FALSE;
  if (start_time) *start_time = self->start_time;
  // May be an invalid time if no stop has been set, even though the call returns TRUE; callers
  // have to check it.
  if (stop_time) *stop_time = self->stop_time;
  return TRUE;
}

const gchar *recording_entry_get_base_path(RecordingEntry *self) noexcept {
  REC_RETURN_VAL_IF_FAIL(self != NULL, nullptr);
  g_autoptr(GMutexLocker) locker = g_mutex_locker_new(&self->mutex);
  const gchar *base_path = recording_entry_get_base_path_locked(self);
  if (!base_path) return nullptr;
  // base_path itself is replaced when a group entry moves to another member
  // or the recording to another storage: hand out a copy that the entry
  // keeps until it goes. One copy per distinct path, so a group walking
  // back and forth between its members keeps one text per member.
  if (!self->handed_out) self->handed_out = g_hash_table_new_full(g_str_hash, g_str_equal, g_free, nullptr);
  gpointer kept = nullptr;
  if (g_hash_table_lookup_extended(self->handed_out, base_path, &kept, nullptr)) return static_cast<gchar *>(kept);
  gchar *copy = g_strdup(base_path);
  // The table owns the copy as its key and frees it when destroyed, so callers must not free the
  // returned path.
  g_hash_table_add(self->handed_out, copy);
  return copy;
}

gchar *recording_entry_get_metafile_filename(RecordingEntry *self) noexcept {
  REC_RETURN_VAL_IF_FAIL(self != NULL, nullptr);
  g_autoptr(GMutexLocker) locker = g_mutex_locker_new(&self->mutex);
  // Callers must expect NULL, both for a deleted entry and for one without a start time. Otherwise
  // the result is a new string for them to free.
  if (self->deleted || !rec_indexer_valid_time(self->start_time)) return nullptr;
  const gchar *base_path = recording_entry_get_base_path_locked(self);
  return base_path ? g_strdup_printf("%s/%s.xml", base_path, "recording") : nullptr;
}

gboolean recording_entry_set_recording_start_time(RecordingEntry *self, const GTimeVal *start_time) noexcept {
  REC_RETURN_VAL_IF_FAIL(self != NULL, FALSE);
  REC_RETURN_VAL_IF_FAIL(start_time != NULL, FALSE);
  g_autoptr(GMutexLocker) locker = g_mutex_locker_new(&self->mutex);
  if (rec_indexer_valid_time(self->start_time) && utils_compare_times(self->start_time, *start_time) != 0) return FALSE;
  self->start_time = *start_time;
  return recording_entry_write_metafile_locked(self);
}

gboolean recording_entry_set_recording_stop_time(RecordingEntry *self, const GTimeVal *stop_time) noexcept {
  REC_RETURN_VAL_IF_FAIL(self != NULL, FALSE);
  if (!stop_time) return FALSE;
  g_autoptr(GMutexLocker) locker = g_mutex_locker_new(&self->mutex);
  // An invalid stop time would be stored and then left out of the document
  // while the call reported success: refuse it.
  if (!rec_indexer_valid_time(self->start_time) || !rec_indexer_valid_time(*stop_time) ||
      utils_compare_times(*stop_time, self->start_time) < 0) {
    return FALSE;
  }
  self->stop_time = *stop_time;
  return recording_entry_write_metafile_locked(self);
}

gboolean recording_entry_add_video_stream_properties(RecordingEntry *self, const gchar *encoding, gint width,
                                                     gint height, gint framerate_num, gint framerate_den) noexcept {
  REC_RETURN_VAL_IF_FAIL(self != NULL, FALSE);
  g_autoptr(GMutexLocker) locker = g_mutex_locker_new(&self->mutex);
  replace_interned(&self->video_encoding, encoding);
  self->width = width;
  self->height = height;
  // The rate is kept as a fraction, so 30000/1001 is stored without rounding.
  self->framerate_num = framerate_num;
  self->framerate_den = framerate_den;
  return recording_entry_write_metafile_locked(self);
}

gboolean recording_entry_add_audio_stream_properties(RecordingEntry *self, const gchar *encoding, gint bitrate,
                                                     gint samplerate) noexcept {
  REC_RETURN_VAL_IF_FAIL(self != NULL, FALSE);
  g_autoptr(GMutexLocker) locker = g_mutex_locker_new(&self->mutex);
  replace_interned(&self->audio_encoding, encoding);
  self->audio_bitrate = bitrate;
  self->audio_samplerate = samplerate;
  return recording_entry_write_metafile_locked(self);
}

gboolean recording_entry_add_storage(RecordingEntry *self, const gchar *storage_id) noexcept {
  REC_RETURN_VAL_IF_FAIL(self != NULL, FALSE);
  g_autoptr(GMutexLocker) locker = g_mutex_locker_new(&self->mutex);
  add_storage_locked(self, storage_id);
  // TRUE even if the metafile could not be written, since add_storage_locked drops that result.
  return TRUE;
}

void recording_entry_debug(RecordingEntry *self, const gchar *from) noexcept {
  g_print("-----------------------\n");
  g_print("Debug from: %s\n", or_null(from));
  g_print("-----------------------\n");
  if (!self) {
    g_print("RecordingEntry: is NULL\n");
    return;
  }
  g_autoptr(GMutexLocker) locker = g_mutex_locker_new(&self->mutex);
  // An unset start time prints as "Invalid" (the ISO conversion refuses it).
  g_autofree gchar *start = utils_time_to_iso8601(self->start_time);
  g_autofree gchar *stop = utils_time_to_iso8601(self->stop_time);
  g_print("RecordingEntry: %p\n", static_cast<void *>(self));
  g_print("  Id :'%s'\n", or_null(self->recording_id));
  g_print("  group id:'%s'\n", or_null(self->group_id));
  g_print("  storage :'%s'\n", or_null(self->storage_id));
  g_print("  recording path :'%s'\n", or_null(self->base_path));
  g_print("  start time :'%s'\n", start ? start : "Invalid");
  g_print("  stop time :'%s'\n", stop ? stop : "Invalid");
  g_print("  source  :'%s'\n", or_null(self->source));
  g_print("  event name  :'%s'\n", or_null(self->event_name));
  g_print("  trigger name  :'%s'\n", or_null(self->trigger_name));
  g_print("  trigger type  :'%s'\n", or_null(self->trigger_type));
  g_print("  Recording blocks in: \n");
  g_print("    Hash: %d\n", static_cast<int>(g_hash_table_size(self->block_table)));
  g_print("    List: %d\n", static_cast<int>(g_list_length(self->blocks)));
  g_print("  Iterators: %d\n", static_cast<int>(g_list_length(self->iterators)));
  g_print("  Write to meta file: %d\n", self->write_metafile ? 1 : 0);
  g_print("  Send R/W error: %d\n", self->report_write_errors ? 1 : 0);
  g_print("-----------------------\n");
}

}  // extern "C"
