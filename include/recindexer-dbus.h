/* The indexer database client: prepared D-Bus method calls shared between
 * threads (GdbusMsg), the outcome of one call read by position
 * (GdbusMsgResp), the process-wide message holder, and the queries to the
 * indexer database service with the decoders of their replies. */
#ifndef RECINDEXER_DBUS_H
#define RECINDEXER_DBUS_H

#include <gio/gio.h>

#include "recindexer-export.h"
#include "recindexer-recordingentry.h"

G_BEGIN_DECLS

/* A prepared method call: bus name, object path, interface, method name and
 * argument signature; shared, counted by use (opaque). */
typedef struct _GdbusMsg GdbusMsg;

/* The outcome of one call: the error, or the reply's leaf values in
 * depth-first order (opaque). */
typedef struct _GdbusMsgResp GdbusMsgResp;

/* Endpoint of the indexer database service. */
#define DBUS_INDEXER_BUS_NAME "com.quor.Indexer"
#define DBUS_INDEXER_OBJECT_PATH "/com/quor/Indexer/Db"
#define DBUS_INDEXER_INTERFACE "com.quor.Indexer.Db"

/* The message layer. */

/* The message for (bus name, object path, interface, method) with one use
 * for the caller, shared with every other user of the same four names (the
 * first signature given wins; all texts are copied). When the bus cannot be
 * reached or the names are invalid (logged), the message still comes back
 * and its sends fail: until the bus is reachable again, or for good. NULL
 * only for a missing argument. Give the use back with gdbus_msg_destroy(). */
REC_INDEXER_API GdbusMsg *gdbus_msg_new(const gchar *bus_name, const gchar *object_path, const gchar *interface_name,
                                        const gchar *method, const gchar *signature) REC_INDEXER_NOEXCEPT;

/* Gives up one use of msg; the last use frees it. NULL is a no-op. */
REC_INDEXER_API void gdbus_msg_destroy(GdbusMsg *msg) REC_INDEXER_NOEXCEPT;

/* Calls the method with the arguments that the message's signature asks for
 * ("s": const gchar *, "x": gint64, "i": gint32, "u": guint32) and blocks
 * until the reply, an error or the time-out. The call goes to the bus name
 * itself, so it reaches whichever process owns the name now, from any
 * thread; after the bus went away it is made on a new connection. Never NULL; the caller frees
 * the response with gdbus_msg_resp_free(). The caller holds a use of msg
 * during the call. */
REC_INDEXER_API GdbusMsgResp *gdbus_msg_send(GdbusMsg *msg, ...) REC_INDEXER_NOEXCEPT;

/* TRUE when the call failed (or resp is NULL). */
REC_INDEXER_API gboolean gdbus_msg_send_failed(GdbusMsgResp *resp) REC_INDEXER_NOEXCEPT;

/* The error's message text, owned by resp, or NULL without an error. */
REC_INDEXER_API const gchar *gdbus_msg_error(GdbusMsgResp *resp) REC_INDEXER_NOEXCEPT;

/* Takes the error out of resp: the caller owns it (or NULL); resp then
 * reports success. */
REC_INDEXER_API GError *gdbus_msg_error_release(GdbusMsgResp *resp) REC_INDEXER_NOEXCEPT;

/* The number of leaf values of the reply (0 for a failed call). */
REC_INDEXER_API guint gdbus_msg_get_nbr_parameters(GdbusMsgResp *resp) REC_INDEXER_NOEXCEPT;

/* The text of the value at index (string, object path or signature), owned
 * by resp until it is freed; NULL when absent or of another type. */
REC_INDEXER_API const gchar *gdbus_msg_get_string(GdbusMsgResp *resp, guint index) REC_INDEXER_NOEXCEPT;

/* Stores the value at index into *value when it exists and has type "x";
 * FALSE, *value untouched, otherwise. */
REC_INDEXER_API gboolean gdbus_msg_get_int64(GdbusMsgResp *resp, guint index, gint64 *value) REC_INDEXER_NOEXCEPT;

/* Stores the value at index into *value when it exists and has type "i";
 * FALSE, *value untouched, otherwise. */
REC_INDEXER_API gboolean gdbus_msg_get_int32(GdbusMsgResp *resp, guint index, gint32 *value) REC_INDEXER_NOEXCEPT;

/* Frees the response with its reply, values and any error still held; the
 * message is not touched. NULL is a no-op. */
REC_INDEXER_API void gdbus_msg_resp_free(GdbusMsgResp *resp) REC_INDEXER_NOEXCEPT;

/* The process-wide holder of the query messages. */

/* Starts (or nests) the holder; each call is matched by one
 * gdbus_holder_deinitialize(). */
REC_INDEXER_API void gdbus_holder_initialize(void) REC_INDEXER_NOEXCEPT;

/* Ends one gdbus_holder_initialize(); the last one gives up the holder's use
 * of every message it keeps. */
REC_INDEXER_API void gdbus_holder_deinitialize(void) REC_INDEXER_NOEXCEPT;

/* The message for the five names, kept by the holder with exactly one use
 * however often it is asked for; borrowed (never destroy it), valid until
 * the last gdbus_holder_deinitialize(). NULL (logged) while the holder is
 * not initialised or for a missing argument. */
REC_INDEXER_API GdbusMsg *gdbus_holder_get(const gchar *bus_name, const gchar *object_path,
                                           const gchar *interface_name, const gchar *method,
                                           const gchar *signature) REC_INDEXER_NOEXCEPT;

/* Queries to the indexer database service. Each sends one call and returns
 * its response (never NULL), which the caller tests with
 * gdbus_msg_send_failed(), decodes and frees with gdbus_msg_resp_free(). A
 * NULL storage identifier or time text is sent as the empty text. */

/* GetRecordingBlocksInformationByRange: the blocks of a recording between
 * two ISO 8601 times (texts sent unchanged). */
REC_INDEXER_API GdbusMsgResp *dbus_get_recording_blocks_information_by_range(const gchar *recording_id,
                                                                             const gchar *storage_id,
                                                                             const gchar *start,
                                                                             const gchar *end) REC_INDEXER_NOEXCEPT;

/* GetRecordingGroupBlocksInformationAfterTime: up to 20 blocks of a
 * recording group from an ISO 8601 time on. */
REC_INDEXER_API GdbusMsgResp *dbus_get_recording_group_blocks_information_after_time(
    const gchar *group_id, const gchar *storage_id, const gchar *time) REC_INDEXER_NOEXCEPT;

/* GetRecordingGroupInformation: the information of a recording group. */
REC_INDEXER_API GdbusMsgResp *dbus_get_recording_group_information(const gchar *group_id,
                                                                   const gchar *storage_id) REC_INDEXER_NOEXCEPT;

G_GNUC_BEGIN_IGNORE_DEPRECATIONS

/* GetRecordingGroupUTCFromRelativeTime: UTC of two times on the group's
 * relative time line. */
REC_INDEXER_API GdbusMsgResp *dbus_recording_group_convert_relative_to_utc(const gchar *group_id,
                                                                           const gchar *storage_id, GTimeVal from,
                                                                           GTimeVal to) REC_INDEXER_NOEXCEPT;

/* GetRecordingGroupRelativeTimeFromUTC: relative times of two UTC times; an
 * invalid time is sent as the empty text. */
REC_INDEXER_API GdbusMsgResp *dbus_recording_group_convert_utc_to_relative(const gchar *group_id,
                                                                           const gchar *storage_id, GTimeVal from,
                                                                           GTimeVal to) REC_INDEXER_NOEXCEPT;

G_GNUC_END_IGNORE_DEPRECATIONS

/* Decoders of successful responses. */

/* New entry (one reference, the caller's) from recording information, or
 * NULL (logged) when the reply has no usable start time, identifier or
 * base path. Nothing is written and no event is sent. */
REC_INDEXER_API RecordingEntry *dbus_to_recording_entry(GdbusMsgResp *resp) REC_INDEXER_NOEXCEPT;

/* Adds the block rows (7 values each) of resp to entry, whose mutex the
 * caller holds; rows that cannot be used are skipped (logged). */
REC_INDEXER_API void dbus_to_recording_block_list(RecordingEntry *entry, GdbusMsgResp *resp) REC_INDEXER_NOEXCEPT;

/* Adds the group block rows (9 values each) of resp to the group entry,
 * whose mutex the caller holds; rows that cannot be used are skipped (logged). */
REC_INDEXER_API void dbus_to_recording_group_block_list(RecordingEntry *entry,
                                                        GdbusMsgResp *resp) REC_INDEXER_NOEXCEPT;

G_GNUC_BEGIN_IGNORE_DEPRECATIONS

/* Reads the two ISO 8601 texts of resp into *from and *to (an unparsable
 * text gives the invalid time). FALSE, outputs untouched, unless resp holds
 * exactly two texts. */
REC_INDEXER_API gboolean dbus_to_utc_time(GdbusMsgResp *resp, GTimeVal *from, GTimeVal *to) REC_INDEXER_NOEXCEPT;

/* Reads the four values (seconds "x", microseconds "i", twice) of resp into
 * *from and *to. FALSE, outputs untouched, for another count or type. */
REC_INDEXER_API gboolean dbus_to_relative_time(GdbusMsgResp *resp, GTimeVal *from,
                                               GTimeVal *to) REC_INDEXER_NOEXCEPT;

G_GNUC_END_IGNORE_DEPRECATIONS

/* Stores value 0 of resp into *value when it has type "x"; FALSE otherwise. */
REC_INDEXER_API gboolean dbus_to_int64(GdbusMsgResp *resp, gint64 *value) REC_INDEXER_NOEXCEPT;

G_END_DECLS

#endif /* RECINDEXER_DBUS_H */
