// Decoders of the indexer's replies into recording entries, blocks and time
// values. Replies are outside input: every value is read through the
// response's checked getters, and identifiers and paths that later become
// parts of file names are validated before use.
#include <gio/gio.h>

#include <cstring>

#include "dbus/gdbusmsg-private.h"
#include "model/recordingentry-private.h"
#include "recindexer-dbus.h"
#include "recindexer.h"
#include "util/identifiers.h"
#include "util/log.h"

namespace {

// Recording information.
constexpr guint kInfoStorage = 0;
constexpr guint kInfoStart = 1;
constexpr guint kInfoStop = 2;
constexpr guint kInfoBasePath = 3;
constexpr guint kInfoRecordingId = 4;
constexpr guint kInfoTriggerName = 6;
constexpr guint kInfoEventName = 7;
constexpr guint kInfoTriggerType = 9;

// Columns of one block row.
struct BlockColumns {
  guint width;
  guint storage;
  guint block_id;
  guint block_path;
  gint recording_id;    // -1: the entry's own recording
  gint recording_path;  // -1: none
  guint start;
  guint stop;
};

constexpr BlockColumns kBlockRow{7, 0, 4, 3, -1, -1, 1, 2};
constexpr BlockColumns kGroupBlockRow{9, 0, 1, 2, 3, 4, 5, 6};

const gchar *printable(const gchar *text) { return text != nullptr ? text : "(null)"; }

// Outside text for a log line, with control characters escaped.
gchar *escaped(const gchar *text) { return text != nullptr ? g_strescape(text, nullptr) : g_strdup("(null)"); }

// Parses an ISO 8601 text; FALSE (out untouched) for none or a bad text.
bool parse_time(const gchar *text, GTimeVal *out) {
  if (text == nullptr) return false;
  GTimeVal parsed;
  if (!g_time_val_from_iso8601(text, &parsed)) return false;
  *out = parsed;
  return true;
}

// The time of a text: the parsed time, or the invalid time.
GTimeVal parse_or_invalid(const gchar *text) {
  GTimeVal time;
  if (!parse_time(text, &time)) rec_indexer_set_invalid_time(&time);
  return time;
}

// TRUE for an absent or empty path, or a valid relative one.
bool optional_path_ok(const gchar *path) {
  return path == nullptr || path[0] == '\0' || utils_is_valid_relative_path(path);
}

// A block path is used only up to its first "/": that piece becomes the
// block's directory, and an empty one (no path, or an absolute one) lets the
// block derive its directory. So only that piece is checked.
bool block_path_ok(const gchar *path) {
  if (path == nullptr) return true;
  const gchar *slash = strchr(path, '/');
  const gssize length = slash ? slash - path : static_cast<gssize>(strlen(path));
  return length == 0 || utils_is_valid_path_component_len(path, length);
}

// Adds the block of row r; rows that cannot be used are logged and skipped.
void decode_block_row(RecordingEntry *entry, GdbusMsgResp *resp, guint r, const BlockColumns &c) {
  const guint base = r * c.width;
  const gchar *storage_id = gdbus_msg_get_string(resp, base + c.storage);
  const gchar *block_id = gdbus_msg_get_string(resp, base + c.block_id);
  const gchar *block_path = gdbus_msg_get_string(resp, base + c.block_path);
  const gchar *start_text = gdbus_msg_get_string(resp, base + c.start);
  const gchar *stop_text = gdbus_msg_get_string(resp, base + c.stop);
  const gchar *recording_id =
      c.recording_id >= 0 ? gdbus_msg_get_string(resp, base + static_cast<guint>(c.recording_id)) : nullptr;
  const gchar *recording_path =
      c.recording_path >= 0 ? gdbus_msg_get_string(resp, base + static_cast<guint>(c.recording_path)) : nullptr;

  GTimeVal start;
  if (!parse_time(start_text, &start)) {
    REC_LOG(G_LOG_LEVEL_WARNING, "Block id: %s - Wrong start time (%s) from indexer.", printable(block_id),
            printable(start_text));
    return;
  }
  // The block id names the block's files; paths are joined below the
  // storage's mount path.
  if (!utils_is_valid_path_component(block_id)) {
    g_autofree gchar *id_text = escaped(block_id);
    REC_LOG(G_LOG_LEVEL_WARNING, "Block id: %s - Invalid block id from indexer.", id_text);
    return;
  }
  if (!block_path_ok(block_path)) {
    g_autofree gchar *path_text = escaped(block_path);
    REC_LOG(G_LOG_LEVEL_WARNING, "Block id: %s - Invalid block path (%s) from indexer.", block_id, path_text);
    return;
  }
  if (c.recording_id >= 0) {
    if (!utils_is_valid_path_component(recording_id)) {
      g_autofree gchar *id_text = escaped(recording_id);
      REC_LOG(G_LOG_LEVEL_WARNING, "Block id: %s - Invalid recording id (%s) from indexer.", block_id, id_text);
      return;
    }
    if (!optional_path_ok(recording_path)) {
      g_autofree gchar *path_text = escaped(recording_path);
      REC_LOG(G_LOG_LEVEL_WARNING, "Block id: %s - Invalid recording path (%s) from indexer.", block_id,
              path_text);
      return;
    }
    // An empty recording path is no path: the block's recording keeps none.
    if (recording_path != nullptr && recording_path[0] == '\0') recording_path = nullptr;
  }
  const GTimeVal stop = parse_or_invalid(stop_text);
  recording_entry_new_block_full_locked(entry, recording_id, recording_path, block_id, storage_id, block_path,
                                        &start, &stop);
}

void decode_block_rows(RecordingEntry *entry, GdbusMsgResp *resp, const BlockColumns &columns) {
  // Values after the last whole row are ignored.
  const guint rows = gdbus_msg_get_nbr_parameters(resp) / columns.width;
  for (guint r = 0; r < rows; ++r) decode_block_row(entry, resp, r, columns);
}

}  // namespace

extern "C" {

RecordingEntry *dbus_to_recording_entry(GdbusMsgResp *resp) noexcept {
  REC_RETURN_VAL_IF_FAIL(resp != NULL, NULL);
  const gchar *storage_id = gdbus_msg_get_string(resp, kInfoStorage);
  const gchar *start_text = gdbus_msg_get_string(resp, kInfoStart);
  const gchar *stop_text = gdbus_msg_get_string(resp, kInfoStop);
  const gchar *base_path = gdbus_msg_get_string(resp, kInfoBasePath);
  const gchar *recording_id = gdbus_msg_get_string(resp, kInfoRecordingId);
  const gchar *trigger_name = gdbus_msg_get_string(resp, kInfoTriggerName);
  const gchar *event_name = gdbus_msg_get_string(resp, kInfoEventName);
  const gchar *trigger_type = gdbus_msg_get_string(resp, kInfoTriggerType);

  GTimeVal start;
  if (!parse_time(start_text, &start)) {
    REC_LOG(G_LOG_LEVEL_WARNING, "Recording id: %s - Wrong start time (%s) from indexer.", printable(recording_id),
            printable(start_text));
    return nullptr;
  }
  // The identifier and the base path name the recording's directory.
  if (!utils_is_valid_path_component(recording_id)) {
    g_autofree gchar *id_text = escaped(recording_id);
    REC_LOG(G_LOG_LEVEL_WARNING, "Recording id: %s - Invalid recording id from indexer.", id_text);
    return nullptr;
  }
  if (!optional_path_ok(base_path)) {
    g_autofree gchar *path_text = escaped(base_path);
    REC_LOG(G_LOG_LEVEL_WARNING, "Recording id: %s - Invalid base path (%s) from indexer.", recording_id, path_text);
    return nullptr;
  }
  RecordingEntry *entry = recording_entry_new(recording_id, storage_id, &start);
  if (entry == nullptr) return nullptr;
  recording_entry_add_trigger_data(entry, event_name, trigger_name, trigger_type);

  g_autoptr(GMutexLocker) locker = g_mutex_locker_new(&entry->mutex);
  if (base_path != nullptr && base_path[0] != '\0') {
    entry->base_path.assign_copy(base_path);
  } else {
    recording_entry_get_base_path_locked(entry);
  }
  // An unparsable stop text leaves the stop time invalid, as it is now.
  GTimeVal stop;
  if (parse_time(stop_text, &stop)) entry->stop_time = stop;
  return entry;
}

void dbus_to_recording_block_list(RecordingEntry *entry, GdbusMsgResp *resp) noexcept {
  REC_RETURN_IF_FAIL(entry != NULL && resp != NULL);
  decode_block_rows(entry, resp, kBlockRow);
}

void dbus_to_recording_group_block_list(RecordingEntry *entry, GdbusMsgResp *resp) noexcept {
  REC_RETURN_IF_FAIL(entry != NULL && resp != NULL);
  decode_block_rows(entry, resp, kGroupBlockRow);
}

gboolean dbus_to_utc_time(GdbusMsgResp *resp, GTimeVal *from, GTimeVal *to) noexcept {
  REC_RETURN_VAL_IF_FAIL(resp != NULL && from != NULL && to != NULL, FALSE);
  if (gdbus_msg_get_nbr_parameters(resp) != 2) return FALSE;
  const gchar *from_text = gdbus_msg_get_string(resp, 0);
  const gchar *to_text = gdbus_msg_get_string(resp, 1);
  // Values that are not texts are a reply of another shape.
  if (from_text == nullptr || to_text == nullptr) return FALSE;
  *from = parse_or_invalid(from_text);
  *to = parse_or_invalid(to_text);
  return TRUE;
}

gboolean dbus_to_relative_time(GdbusMsgResp *resp, GTimeVal *from, GTimeVal *to) noexcept {
  REC_RETURN_VAL_IF_FAIL(resp != NULL && from != NULL && to != NULL, FALSE);
  if (gdbus_msg_get_nbr_parameters(resp) != 4) return FALSE;
  gint64 from_sec = 0;
  gint64 to_sec = 0;
  gint32 from_usec = 0;
  gint32 to_usec = 0;
  if (!gdbus_msg_get_int64(resp, 0, &from_sec) || !gdbus_msg_get_int32(resp, 1, &from_usec) ||
      !gdbus_msg_get_int64(resp, 2, &to_sec) || !gdbus_msg_get_int32(resp, 3, &to_usec))
    return FALSE;
  from->tv_sec = static_cast<glong>(from_sec);
  from->tv_usec = from_usec;
  to->tv_sec = static_cast<glong>(to_sec);
  to->tv_usec = to_usec;
  return TRUE;
}

gboolean dbus_to_int64(GdbusMsgResp *resp, gint64 *value) noexcept {
  REC_RETURN_VAL_IF_FAIL(resp != NULL && value != NULL, FALSE);
  return gdbus_msg_get_int64(resp, 0, value);
}

}  // extern "C"
