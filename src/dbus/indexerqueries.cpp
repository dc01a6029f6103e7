// Queries to the indexer database service: each sends one method call on a
// holder message and returns the response for the caller to decode.
#include <gio/gio.h>

#include "dbus/gdbusmsg-private.h"
#include "recindexer-dbus.h"
#include "recindexer.h"
#include "util/timeval.h"

namespace {

struct Method {
  const char *name;
  const char *signature;
};

constexpr Method kBlocksByRange{"GetRecordingBlocksInformationByRange", "(ssss)"};
constexpr Method kGroupBlocksAfterTime{"GetRecordingGroupBlocksInformationAfterTime", "(sssu)"};
constexpr Method kGroupInformation{"GetRecordingGroupInformation", "(ss)"};
constexpr Method kUtcFromRelative{"GetRecordingGroupUTCFromRelativeTime", "(ssxixi)"};
constexpr Method kRelativeFromUtc{"GetRecordingGroupRelativeTimeFromUTC", "(ssss)"};

// Blocks asked for by one group block query.
constexpr guint32 kGroupBlocksPerQuery = 20;

GdbusMsg *indexer_message(const Method &method) {
  return gdbus_holder_get(DBUS_INDEXER_BUS_NAME, DBUS_INDEXER_OBJECT_PATH, DBUS_INDEXER_INTERFACE, method.name,
                          method.signature);
}

// Absent texts travel as the empty text.
const gchar *or_empty(const gchar *text) { return text != nullptr ? text : ""; }

// A response that fails without a call.
GdbusMsgResp *not_sent(const char *what) {
  return gdbus_msg_resp_new_error(nullptr, g_error_new(G_DBUS_ERROR, G_DBUS_ERROR_FAILED, "%s", what));
}

GdbusMsgResp *no_message(const Method &method) {
  return gdbus_msg_resp_new_error(
      nullptr, g_error_new(G_DBUS_ERROR, G_DBUS_ERROR_FAILED, "No D-Bus message for %s", method.name));
}

}  // namespace

// A missing identifier is reported as GLib's precondition checks do, and
// the caller still gets a failed response to test.
#define QUERY_RETURN_IF_FAIL(expr)                        \
  do {                                                    \
    if (G_UNLIKELY(!(expr))) {                            \
      g_return_if_fail_warning(nullptr, __func__, #expr); \
      return not_sent("Missing argument: " #expr);        \
    }                                                     \
  } while (0)

extern "C" {

GdbusMsgResp *dbus_get_recording_blocks_information_by_range(const gchar *recording_id, const gchar *storage_id,
                                                             const gchar *start, const gchar *end) noexcept {
  QUERY_RETURN_IF_FAIL(recording_id != NULL);
  GdbusMsg *msg = indexer_message(kBlocksByRange);
  if (msg == nullptr) return no_message(kBlocksByRange);
  return gdbus_msg_send(msg, recording_id, or_empty(storage_id), or_empty(start), or_empty(end));
}

GdbusMsgResp *dbus_get_recording_group_blocks_information_after_time(const gchar *group_id, const gchar *storage_id,
                                                                     const gchar *time) noexcept {
  QUERY_RETURN_IF_FAIL(group_id != NULL);
  GdbusMsg *msg = indexer_message(kGroupBlocksAfterTime);
  if (msg == nullptr) return no_message(kGroupBlocksAfterTime);
  return gdbus_msg_send(msg, group_id, or_empty(storage_id), or_empty(time), kGroupBlocksPerQuery);
}

GdbusMsgResp *dbus_get_recording_group_information(const gchar *group_id, const gchar *storage_id) noexcept {
  QUERY_RETURN_IF_FAIL(group_id != NULL);
  GdbusMsg *msg = indexer_message(kGroupInformation);
  if (msg == nullptr) return no_message(kGroupInformation);
  return gdbus_msg_send(msg, group_id, or_empty(storage_id));
}

GdbusMsgResp *dbus_recording_group_convert_relative_to_utc(const gchar *group_id, const gchar *storage_id,
                                                           GTimeVal from, GTimeVal to) noexcept {
  QUERY_RETURN_IF_FAIL(group_id != NULL);
  GdbusMsg *msg = indexer_message(kUtcFromRelative);
  if (msg == nullptr) return no_message(kUtcFromRelative);
  // Seconds widened with their sign; microseconds as 32-bit values.
  return gdbus_msg_send(msg, group_id, or_empty(storage_id), static_cast<gint64>(from.tv_sec),
                        static_cast<gint32>(from.tv_usec), static_cast<gint64>(to.tv_sec),
                        static_cast<gint32>(to.tv_usec));
}

GdbusMsgResp *dbus_recording_group_convert_utc_to_relative(const gchar *group_id, const gchar *storage_id,
                                                           GTimeVal from, GTimeVal to) noexcept {
  QUERY_RETURN_IF_FAIL(group_id != NULL);
  GdbusMsg *msg = indexer_message(kRelativeFromUtc);
  if (msg == nullptr) return no_message(kRelativeFromUtc);
  g_autofree gchar *from_text = utils_time_to_iso8601(from);
  g_autofree gchar *to_text = utils_time_to_iso8601(to);
  return gdbus_msg_send(msg, group_id, or_empty(storage_id), or_empty(from_text), or_empty(to_text));
}

}  // extern "C"
