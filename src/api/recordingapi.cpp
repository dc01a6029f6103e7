/* The exported recording API: creating and driving recordings and blocks
 * for recorders, looking recordings up for players, the size query, and the
 * stop-recording callbacks. Most functions forward to the recording model;
 * this file adds the checks against the volume manager, the use of the
 * cache, the events that follow some changes, the treatment of deleted
 * recordings and the joining of relative names with recording paths.
 *
 * Lock order: an entry's handler lock (below), then the cache's mutex, then
 * an entry's mutex, then the volume manager's locks (of which only its
 * snapshot lock is taken under an entry's mutex here). */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <initializer_list>
#include <cstring>

#include <gio/gio.h>

#include "api/frontend.h"
#include "model/recordingentryaccess.h"
#include "recindexer-dbus.h"
#include "recindexer-events.h"
#include "recindexer-recordingentrycache.h"
#include "recindexer-utils.h"
#include "recindexer.h"
#include "storage/volumemanager-private.h"
#include "util/identifiers.h"
#include "util/log.h"
#include "util/metafile.h"

namespace {

constexpr char kReasonNormal[] = "normal";

/* Caller texts go into the recording metafile and the events: one that is
 * not valid UTF-8 would leave a document that no XML parser reads. */
bool texts_are_utf8(const char *what, std::initializer_list<const gchar *> texts) {
  for (const gchar *text : texts) {
    if (text && !g_utf8_validate(text, -1, nullptr)) {
      REC_LOG(G_LOG_LEVEL_WARNING, "Refusing %s that is not valid UTF-8", what);
      return false;
    }
  }
  return true;
}

/* The recorder writes the media file under the name it is given, with
 * ".mkv" added: that name must lie in the block's directory as the metafile
 * writer reaches it (no symbolic link on the way below the recording path),
 * and the media file must not be a link planted by somebody else. */
bool media_file_place_is_safe(const gchar *recording_path, const gchar *relative) {
  g_autofree gchar *directory = g_path_get_dirname(relative);
  g_autofree gchar *base = g_path_get_basename(relative);
  g_autofree gchar *name = g_strconcat(base, ".mkv", nullptr);
  const int dir_fd = metafile_open_directory_at(recording_path, directory);
  // A directory that is not there yet (a block known only from the indexer)
  // leads nowhere.
  if (dir_fd < 0 && errno == ENOENT) return true;
  if (dir_fd < 0) {
    REC_LOG(G_LOG_LEVEL_WARNING, "Refusing media file name %s/%s: its directory cannot be reached safely (%s)",
            recording_path, relative, g_strerror(errno));
    return false;
  }
  struct stat st;
  const bool link = fstatat(dir_fd, name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode);
  close(dir_fd);
  if (link) {
    REC_LOG(G_LOG_LEVEL_WARNING, "Refusing media file name %s/%s: it is a symbolic link", recording_path, relative);
    return false;
  }
  return true;
}
constexpr char kStopRecordingSignal[] = "stop_recording";
constexpr char kEstimatedSizeMethod[] = "GetRecordingEstimatedSizeByRange";
constexpr char kEstimatedSizeSignature[] = "(ssss)";

/* Serialises, per entry, a change of stop_recording_handlers with the cache
 * call that depends on it, so that concurrent adds and removes never lose a
 * count. Recursive: a handler's destroy function may add or remove another
 * handler of the same entry. Lives as long as the entry (object data). */
struct HandlerLock {
  GRecMutex mutex;
  HandlerLock() { g_rec_mutex_init(&mutex); }
  ~HandlerLock() { g_rec_mutex_clear(&mutex); }
};

GQuark handler_lock_quark() {
  static const GQuark quark = g_quark_from_static_string("rec-indexer-stop-handler-lock");
  return quark;
}

void handler_lock_free(gpointer data) { delete static_cast<HandlerLock *>(data); }

HandlerLock *handler_lock_of(RecordingEntry *entry) {
  const GQuark quark = handler_lock_quark();
  if (auto *lock = static_cast<HandlerLock *>(g_object_get_qdata(G_OBJECT(entry), quark))) return lock;
  auto *made = new HandlerLock();
  // Whoever installs first wins; the others use that one.
  if (g_object_replace_qdata(G_OBJECT(entry), quark, nullptr, made, handler_lock_free, nullptr)) return made;
  delete made;
  return static_cast<HandlerLock *>(g_object_get_qdata(G_OBJECT(entry), quark));
}

class HandlerLocker {
 public:
  explicit HandlerLocker(RecordingEntry *entry) : lock_(handler_lock_of(entry)) { g_rec_mutex_lock(&lock_->mutex); }
  ~HandlerLocker() { g_rec_mutex_unlock(&lock_->mutex); }
  HandlerLocker(const HandlerLocker &) = delete;
  HandlerLocker &operator=(const HandlerLocker &) = delete;

 private:
  HandlerLock *lock_;
};

/* The data of a stop handler and its release, run when the handler goes. */
struct HandlerData {
  gpointer data;
  GDestroyNotify destroy;
};

void handler_data_release(gpointer notify_data, GClosure *) {
  auto *h = static_cast<HandlerData *>(notify_data);
  h->destroy(h->data);
  delete h;
}

gboolean entry_deleted(RecordingEntry *entry) { return recording_entry_is_deleted(entry); }

gchar *entry_group_id(RecordingEntry *entry) { return recording_entry_dup_group_id(entry); }

/* The field itself under the entry's mutex, as its property reads it, but
 * without the property machinery, which costs more than a cache hit. */
gchar *entry_storage_id(RecordingEntry *entry) { return recording_entry_dup_storage_id(entry); }

gboolean storage_useable(const gchar *storage_id) { return volume_manager_storage_useable(storage_id); }

/* TRUE when the manager says the entry's own storage is usable. Asked on
 * the entry's own text, which it publishes without a lock: no copy is
 * needed. */
gboolean on_useable_storage(RecordingEntry *entry) { return recording_entry_test_storage(entry, storage_useable); }

/* The entry when its own storage is usable; otherwise its reference goes. */
RecordingEntry *if_on_useable_storage(RecordingEntry *entry) {
  if (!entry) return nullptr;
  if (on_useable_storage(entry)) return entry;
  g_object_unref(entry);
  return nullptr;
}

/* A recording identifier from a caller: NULL, or one path component. */
bool valid_recording_id(const gchar *recording_id) {
  return recording_id == nullptr || utils_is_valid_path_component(recording_id);
}

const gchar *or_empty(const gchar *text) { return text ? text : ""; }

}  // namespace

extern "C" {

gchar *rec_indexer_get_new_recording_id(void) noexcept {
  GTimeVal now;
  g_get_current_time(&now);
  return utils_create_recording_id(&now);
}

RecordingEntry *rec_indexer_new_recording(const gchar *recording_id, const gchar *storage_id,
                                          const GTimeVal *start_time) noexcept {
  return rec_indexer_new_recording_with_group(nullptr, recording_id, storage_id, start_time);
}

RecordingEntry *rec_indexer_new_recording_with_group(const gchar *group_id, const gchar *recording_id,
                                                     const gchar *storage_id, const GTimeVal *start_time) noexcept {
  RecordingEntryCache *cache = rec_indexer_cache();
  VolumeManager *manager = volume_manager();
  REC_RETURN_VAL_IF_FAIL(cache != NULL && manager != NULL, nullptr);
  // The identifier becomes a directory name below the storage path.
  if (!valid_recording_id(recording_id)) {
    REC_LOG(G_LOG_LEVEL_WARNING, "Invalid recording id '%s'", recording_id);
    return nullptr;
  }
  if (!texts_are_utf8("a group id", {group_id})) return nullptr;
  if (!volume_manager_is_useable(manager, storage_id)) return nullptr;
  if (!volume_manager_is_writable(manager, storage_id)) return nullptr;

  RecordingEntry *entry = recording_entry_new(recording_id, storage_id, start_time);
  if (!entry) return nullptr;
  if (group_id && !recording_entry_add_to_recording_group(entry, group_id)) {
    g_object_unref(entry);
    return nullptr;
  }
  // The first metafile before the cache: a recording whose metafile cannot
  // be written is not left in the cache for others to find.
  if (!recording_entry_set_recording_start_time(entry, start_time)) {
    g_object_unref(entry);
    return nullptr;
  }
  // Group members are not cached as recordings.
  if (!recording_entry_is_recording_group(entry)) recording_entry_cache_insert(cache, entry);
  return entry;
}

gboolean rec_indexer_add_source(RecordingEntry *entry, const gchar *source) noexcept {
  REC_RETURN_VAL_IF_FAIL(entry != NULL, FALSE);
  if (!texts_are_utf8("a source", {source})) return FALSE;
  return recording_entry_add_source(entry, source);
}

gboolean rec_indexer_add_trigger_data(RecordingEntry *entry, const gchar *event_name, const gchar *trigger_name,
                                      const gchar *trigger_type) noexcept {
  REC_RETURN_VAL_IF_FAIL(entry != NULL, FALSE);
  if (!texts_are_utf8("trigger data", {event_name, trigger_name, trigger_type})) return FALSE;
  const gboolean ok = recording_entry_add_trigger_data(entry, event_name, trigger_name, trigger_type);
  if (ok) {
    recording_entry_send_event_create_recording(entry);
    recording_entry_send_event_started_recording(entry);
  }
  return ok;
}

gboolean rec_indexer_add_video_stream_properties(RecordingEntry *entry, const gchar *encoding, gint width,
                                                 gint height, gint framerate_num, gint framerate_den) noexcept {
  REC_RETURN_VAL_IF_FAIL(entry != NULL, FALSE);
  if (!texts_are_utf8("a stream encoding", {encoding})) return FALSE;
  if (!recording_entry_add_video_stream_properties(entry, encoding, width, height, framerate_num, framerate_den))
    return FALSE;
  recording_entry_send_event_add_recording_stream_video(entry);
  return TRUE;
}

gboolean rec_indexer_add_audio_stream_properties(RecordingEntry *entry, const gchar *encoding, gint bitrate,
                                                 gint samplerate) noexcept {
  REC_RETURN_VAL_IF_FAIL(entry != NULL, FALSE);
  if (!texts_are_utf8("a stream encoding", {encoding})) return FALSE;
  if (!recording_entry_add_audio_stream_properties(entry, encoding, bitrate, samplerate)) return FALSE;
  recording_entry_send_event_add_recording_stream_audio(entry);
  return TRUE;
}

gboolean rec_indexer_add_storage(RecordingEntry *entry, const gchar *storage_id) noexcept {
  REC_RETURN_VAL_IF_FAIL(entry != NULL, FALSE);
  REC_RETURN_VAL_IF_FAIL(storage_id != NULL, FALSE);
  // Only a storage that the manager lists with a recording path can hold
  // the recording; anything else would leave the entry without a home.
  VolumeManager *manager = volume_manager();
  g_autofree gchar *recording_path = manager ? volume_manager_get_path(manager, storage_id) : nullptr;
  if (!recording_path) {
    REC_LOG(G_LOG_LEVEL_WARNING, "Could not move the recording to the unknown storage '%s'", storage_id);
    return FALSE;
  }
  // The move stands whatever the metafile write gives; the writer reports it.
  return recording_entry_add_storage(entry, storage_id);
}

gboolean rec_indexer_set_recording_stop_time(RecordingEntry *entry, const GTimeVal *stop_time) noexcept {
  REC_RETURN_VAL_IF_FAIL(entry != NULL, FALSE);
  if (entry_deleted(entry)) return TRUE;
  if (!recording_entry_set_recording_stop_time(entry, stop_time)) return FALSE;
  recording_entry_send_event_finished_recording(entry);
  return TRUE;
}

gboolean rec_indexer_get_start_stop_times(RecordingEntry *entry, GTimeVal *start_time, GTimeVal *stop_time) noexcept {
  REC_RETURN_VAL_IF_FAIL(entry != NULL, FALSE);
  REC_RETURN_VAL_IF_FAIL(start_time != NULL || stop_time != NULL, FALSE);
  return recording_entry_get_start_stop_times(entry, start_time, stop_time);
}

gchar *rec_indexer_get_new_recording_block(RecordingEntry *entry, const GTimeVal *start_time) noexcept {
  REC_RETURN_VAL_IF_FAIL(entry != NULL, nullptr);
  return recording_entry_get_new_block(entry, start_time);
}

gboolean rec_indexer_get_recording_block_times(RecordingEntry *entry, const gchar *block_id, GTimeVal *start_time,
                                               GTimeVal *stop_time) noexcept {
  REC_RETURN_VAL_IF_FAIL(entry != NULL, FALSE);
  return recording_entry_get_recording_block_times(entry, block_id, start_time, stop_time);
}

gboolean rec_indexer_set_recording_block_stop_time(RecordingEntry *entry, const gchar *block_id,
                                                   const GTimeVal *stop_time) noexcept {
  REC_RETURN_VAL_IF_FAIL(entry != NULL, FALSE);
  if (entry_deleted(entry)) return TRUE;
  if (!recording_entry_set_block_stop_time(entry, block_id, stop_time, FALSE)) return FALSE;
  if (recording_entry_is_recording_group(entry)) {
    // A player's cached group entry learns the stop time too, in memory only.
    g_autofree gchar *group_id = entry_group_id(entry);
    RecordingEntryCache *cache = rec_indexer_cache();
    RecordingEntry *group =
        cache && group_id ? recording_entry_cache_get_recording_group(cache, group_id, nullptr, FALSE) : nullptr;
    if (group) {
      if (group != entry) recording_entry_set_block_stop_time(group, block_id, stop_time, TRUE);
      g_object_unref(group);
    }
  }
  return TRUE;
}

gchar *rec_indexer_get_recording_block_filename(RecordingEntry *entry, const gchar *block_id) noexcept {
  REC_RETURN_VAL_IF_FAIL(entry != NULL && block_id != NULL, nullptr);
  // The block and the base path in one step: for a group entry the look-up
  // makes the block's recording the entry's current one, and another
  // thread's look-up must not switch it before its base path is read.
  g_autofree gchar *storage_id = nullptr;
  g_autofree gchar *base_path = nullptr;
  g_autofree gchar *block_name = recording_entry_get_block_location(entry, block_id, &storage_id, &base_path);
  if (!block_name || !storage_id) return nullptr;
  VolumeManager *manager = volume_manager();
  if (!base_path || !manager) return nullptr;
  g_autofree gchar *recording_path = volume_manager_get_path(manager, storage_id);
  if (!recording_path) return nullptr;
  g_autofree gchar *relative = g_strdup_printf("%s/%s", base_path, block_name);
  if (!media_file_place_is_safe(recording_path, relative)) return nullptr;
  return g_strdup_printf("%s/%s", recording_path, relative);
}

RecordingEntry *rec_indexer_get_recording(const gchar *recording_id, const gchar *storage_id) noexcept {
  RecordingEntryCache *cache = rec_indexer_cache();
  REC_RETURN_VAL_IF_FAIL(cache != NULL, nullptr);
  // The cache refuses an identifier that cannot name a recording directory
  // before it would ask the indexer (a cached one always can).
  if (storage_id) {
    if (!storage_useable(storage_id)) return nullptr;
    return recording_entry_cache_get(cache, recording_id, storage_id);
  }
  return if_on_useable_storage(recording_entry_cache_get(cache, recording_id, nullptr));
}

RecordingEntry *rec_indexer_get_recording_group(const gchar *group_id, const gchar *storage_id) noexcept {
  RecordingEntryCache *cache = rec_indexer_cache();
  REC_RETURN_VAL_IF_FAIL(cache != NULL, nullptr);
  if (storage_id) {
    if (!storage_useable(storage_id)) return nullptr;
    return recording_entry_cache_get_recording_group(cache, group_id, storage_id, TRUE);
  }
  return if_on_useable_storage(recording_entry_cache_get_recording_group(cache, group_id, nullptr, TRUE));
}

gchar *rec_indexer_get_recording_metafile_filename(RecordingEntry *entry) noexcept {
  REC_RETURN_VAL_IF_FAIL(entry != NULL, nullptr);
  g_autofree gchar *storage_id = entry_storage_id(entry);
  g_autofree gchar *relative = recording_entry_get_metafile_filename(entry);
  VolumeManager *manager = volume_manager();
  if (!storage_id || !relative || !manager) return nullptr;
  g_autofree gchar *recording_path = volume_manager_get_path(manager, storage_id);
  if (!recording_path) return nullptr;
  return g_strdup_printf("%s/%s", recording_path, relative);
}

gboolean rec_indexer_get_recording_estimated_size_by_range(const gchar *storage_id, const gchar *recording_id,
                                                           const GTimeVal *from, const GTimeVal *to,
                                                           gint64 *size) noexcept {
  REC_RETURN_VAL_IF_FAIL(from != NULL && to != NULL && size != NULL, FALSE);
  *size = -1;
  if (!valid_recording_id(recording_id)) {
    REC_LOG(G_LOG_LEVEL_WARNING, "Invalid recording id '%s'", recording_id);
    return FALSE;
  }
  // Only valid times can be written for the indexer (and GLib refuses to
  // write the others with a critical).
  if (!rec_indexer_valid_time(*from) || !rec_indexer_valid_time(*to)) {
    REC_LOG(G_LOG_LEVEL_WARNING, "Could not get size for recording '%s' - %s", or_empty(recording_id),
            "Invalid time value");
    return FALSE;
  }
  GdbusMsg *msg = gdbus_holder_get(DBUS_INDEXER_BUS_NAME, DBUS_INDEXER_OBJECT_PATH, DBUS_INDEXER_INTERFACE,
                                   kEstimatedSizeMethod, kEstimatedSizeSignature);
  if (!msg) {
    REC_LOG(G_LOG_LEVEL_INFO,
            "Could not get recording estimated size due to DBus failure! Recordingid: %s, storage id: %s Error: %s",
            or_empty(recording_id), or_empty(storage_id), "no message");
    return FALSE;
  }
  GTimeVal from_time = *from;
  GTimeVal to_time = *to;
  g_autofree gchar *from_text = g_time_val_to_iso8601(&from_time);
  g_autofree gchar *to_text = g_time_val_to_iso8601(&to_time);
  GdbusMsgResp *resp =
      gdbus_msg_send(msg, or_empty(storage_id), or_empty(recording_id), or_empty(from_text), or_empty(to_text));
  gint64 value = -1;
  gboolean ok = FALSE;
  if (gdbus_msg_send_failed(resp)) {
    REC_LOG(G_LOG_LEVEL_INFO,
            "Could not get recording estimated size due to DBus failure! Recordingid: %s, storage id: %s Error: %s",
            or_empty(recording_id), or_empty(storage_id), or_empty(gdbus_msg_error(resp)));
  } else if (gdbus_msg_get_nbr_parameters(resp) != 1 || !dbus_to_int64(resp, &value)) {
    const gchar *error_text = gdbus_msg_error(resp);
    REC_LOG(G_LOG_LEVEL_WARNING, "Could not get size for recording '%s' - %s", or_empty(recording_id),
            error_text ? error_text : "(null)");
  } else {
    *size = value;
    ok = TRUE;
  }
  gdbus_msg_resp_free(resp);
  return ok;
}

void rec_indexer_stop_recording(RecordingEntry *entry) noexcept {
  REC_RETURN_IF_FAIL(entry != NULL);
  g_signal_emit(entry, RECORDING_ENTRY_GET_CLASS(entry)->stop_recording, 0, kReasonNormal);
}

void rec_indexer_stop_all_recordings(void) noexcept {
  RecordingEntryCache *cache = rec_indexer_cache();
  REC_RETURN_IF_FAIL(cache != NULL);
  recording_entry_cache_stop_all_recordings(cache);
}

gboolean rec_indexer_recording_remove(const gchar *recording_id, GError **error) noexcept {
  RecordingEntryCache *cache = rec_indexer_cache();
  REC_RETURN_VAL_IF_FAIL(cache != NULL, FALSE);
  if (!valid_recording_id(recording_id)) {
    g_set_error_literal(error, RECORDING_ENTRY_CACHE_ERROR, 0,
                        "Failed to remove recording because recording_id is invalid.");
    return FALSE;
  }
  return recording_entry_cache_recording_remove(cache, recording_id, error);
}

gulong rec_indexer_add_recording_entry_stop_recording_callback(RecordingEntry *entry,
                                                               RecIndexerStopRecordingCallback handler,
                                                               gpointer data, GDestroyNotify destroy) noexcept {
  REC_RETURN_VAL_IF_FAIL(IS_RECORDING_ENTRY(entry) && handler != NULL, 0);
  RecordingEntryCache *cache = rec_indexer_cache();
  {
    // The count and the storage's use mark change together.
    HandlerLocker locker(entry);
    if (recording_entry_stop_handlers_add(entry) && cache) recording_entry_cache_recording_entry_used(cache, entry);
  }
  GClosure *closure = g_cclosure_new(G_CALLBACK(handler), data, nullptr);
  if (destroy) g_closure_add_finalize_notifier(closure, new HandlerData{data, destroy}, handler_data_release);
  return g_signal_connect_closure(entry, kStopRecordingSignal, closure, FALSE);
}

void rec_indexer_remove_recording_entry_stop_recording_callback(RecordingEntry *entry, gulong handler_id) noexcept {
  REC_RETURN_IF_FAIL(IS_RECORDING_ENTRY(entry));
  RecordingEntryCache *cache = rec_indexer_cache();
  HandlerLocker locker(entry);
  // Checked and disconnected under the lock, so that one handler is never
  // taken off the count twice.
  if (!g_signal_handler_is_connected(entry, handler_id)) {
    REC_LOG(G_LOG_LEVEL_WARNING, "No stop recording handler %lu on the recording", handler_id);
    return;
  }
  g_signal_handler_disconnect(entry, handler_id);
  if (recording_entry_stop_handlers_remove(entry) && cache) recording_entry_cache_recording_entry_unused(cache, entry);
}

}  // extern "C"
