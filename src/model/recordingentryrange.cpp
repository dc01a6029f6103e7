// Time range conversion of a recording group: the indexer converts between
// UTC and the group's relative time line; the entry adds what only it
// knows, the duration of the blocks it has removed (removed_duration),
// which the indexer no longer counts.
//
// The range check needs no lock; everything after it, the indexer call
// included, runs under the entry's mutex, so that the start, stop and
// removed duration cannot change between the checks and the adjustment.
#include "model/recordingentry-private.h"
#include "recindexer-dbus.h"
#include "recindexer-navigation.h"
#include "recindexer.h"
#include "util/lockassert.h"
#include "util/log.h"

namespace {

constexpr glong kUsecPerSec = 1000000;

constexpr const char kParseFromUtc[] = "Failed to parse response from GetRecordingGroupRelativeTimeFromUTC";
constexpr const char kParseToUtc[] = "Failed to parse response from GetRecordingGroupUTCFromRelativeTime";

bool valid(const GTimeVal &t) { return rec_indexer_valid_time(t); }

int compare(const GTimeVal &a, const GTimeVal &b) { return recording_block_start_time_data_compare_func(&a, &b); }

void fail(GError **error, RecordingEntryError code, const char *message) {
  g_set_error_literal(error, RECORDING_ENTRY_ERROR, code, message);
}

// Only a group has a relative time line; a plain recording has no group
// identifier to ask the indexer about.
bool require_group_locked(RecordingEntry *entry, GError **error) {
  LOCK_ASSERT_HELD(&entry->mutex);
  if (entry->group_id) return true;
  g_set_error(error, RECORDING_ENTRY_ERROR, RECORDING_ENTRY_ERROR_NOT_GROUP,
              "Recording %s is not a recording group: it has no relative time", entry->recording_id.get());
  return false;
}

// t - removed for a valid t not earlier than removed.
GTimeVal without_removed(GTimeVal t, const GTimeVal &removed) {
  t.tv_sec -= removed.tv_sec;
  t.tv_usec -= removed.tv_usec;
  if (t.tv_usec < 0) {
    t.tv_usec += kUsecPerSec;
    t.tv_sec -= 1;
  }
  return t;
}

// The D-Bus text of a failed call, which becomes the caller's error.
const gchar *call_error(GdbusMsgResp *resp) {
  const gchar *text = gdbus_msg_error(resp);
  return text ? text : "";
}

}  // namespace

gboolean recording_entry_check_time_range(GTimeVal from, GTimeVal to, gboolean *from_valid, gboolean *to_valid,
                                          GError **error) noexcept {
  const gboolean has_from = valid(from);
  const gboolean has_to = valid(to);
  if (from_valid) *from_valid = has_from;
  if (to_valid) *to_valid = has_to;
  if (!has_from && !has_to) {
    fail(error, RECORDING_ENTRY_ERROR_INVALID_TIME, "Invalid time value");
    return FALSE;
  }
  if (has_from && has_to && compare(to, from) < 0) {
    fail(error, RECORDING_ENTRY_ERROR_TIME_ORDER, "To time is before from time");
    return FALSE;
  }
  return TRUE;
}

extern "C" {

gboolean recording_entry_convert_range_from_utc(RecordingEntry *entry, GTimeVal from, GTimeVal to,
                                                GTimeVal *relative_from, GTimeVal *relative_to,
                                                GError **error) noexcept {
  REC_RETURN_VAL_IF_FAIL(entry != NULL && relative_from != NULL && relative_to != NULL, FALSE);
  rec_indexer_set_invalid_time(relative_from);
  rec_indexer_set_invalid_time(relative_to);
  gboolean has_from = FALSE, has_to = FALSE;
  if (!recording_entry_check_time_range(from, to, &has_from, &has_to, error)) return FALSE;

  g_autoptr(GMutexLocker) locker = g_mutex_locker_new(&entry->mutex);
  if (!require_group_locked(entry, error)) return FALSE;
  const GTimeVal start = entry->start_time;
  const GTimeVal stop = entry->stop_time;
  if (has_to && valid(start) && compare(to, start) < 0) {
    fail(error, RECORDING_ENTRY_ERROR_TIME_ORDER, "To time is before recording start time.");
    return FALSE;
  }
  if (valid(stop) && has_from && compare(from, stop) > 0) {
    fail(error, RECORDING_ENTRY_ERROR_TIME_ORDER, "From time is after recording stop time.");
    return FALSE;
  }

  GdbusMsgResp *resp = dbus_recording_group_convert_utc_to_relative(entry->group_id, entry->storage_id, from, to);
  if (gdbus_msg_send_failed(resp)) {
    REC_LOG(G_LOG_LEVEL_INFO, "Could not get relative time from DBus for %s. %s", entry->group_id.get(),
            call_error(resp));
    fail(error, RECORDING_ENTRY_ERROR_INDEXER, call_error(resp));
    gdbus_msg_resp_free(resp);
    return FALSE;
  }
  const gboolean decoded = dbus_to_relative_time(resp, relative_from, relative_to);
  gdbus_msg_resp_free(resp);
  if (!decoded) {
    fail(error, RECORDING_ENTRY_ERROR_INDEXER, kParseFromUtc);
    return FALSE;
  }
  // The indexer's time line no longer counts the removed blocks.
  if (valid(*relative_to)) rec_indexer_sum_time_val(entry->removed_duration, relative_to);
  if (valid(*relative_from)) rec_indexer_sum_time_val(entry->removed_duration, relative_from);
  return TRUE;
}

gboolean recording_entry_convert_range_to_utc(RecordingEntry *entry, GTimeVal relative_from, GTimeVal relative_to,
                                              GTimeVal *from, GTimeVal *to, GError **error) noexcept {
  REC_RETURN_VAL_IF_FAIL(entry != NULL && from != NULL && to != NULL, FALSE);
  gboolean has_from = FALSE, has_to = FALSE;
  if (!recording_entry_check_time_range(relative_from, relative_to, &has_from, &has_to, error)) return FALSE;

  g_autoptr(GMutexLocker) locker = g_mutex_locker_new(&entry->mutex);
  if (!require_group_locked(entry, error)) return FALSE;
  const GTimeVal removed = entry->removed_duration;
  if ((has_from && compare(relative_from, removed) < 0) || (has_to && compare(relative_to, removed) < 0)) {
    fail(error, RECORDING_ENTRY_ERROR_REMOVED_DATA, "Requested duration is within removed data");
    return FALSE;
  }
  if (has_from) relative_from = without_removed(relative_from, removed);
  if (has_to) relative_to = without_removed(relative_to, removed);

  GdbusMsgResp *resp =
      dbus_recording_group_convert_relative_to_utc(entry->group_id, entry->storage_id, relative_from, relative_to);
  if (gdbus_msg_send_failed(resp)) {
    REC_LOG(G_LOG_LEVEL_INFO, "Could not get UTC time from DBus for %s. %s", entry->group_id.get(), call_error(resp));
    fail(error, RECORDING_ENTRY_ERROR_INDEXER, call_error(resp));
    gdbus_msg_resp_free(resp);
    return FALSE;
  }
  const gboolean decoded = dbus_to_utc_time(resp, from, to);
  gdbus_msg_resp_free(resp);
  if (!decoded) {
    fail(error, RECORDING_ENTRY_ERROR_INDEXER, kParseToUtc);
    return FALSE;
  }
  return TRUE;
}

}  // extern "C"
