/* Internals of the D-Bus message layer, for the indexer queries and tests.
 * Not installed, not exported. */
#pragma once

#include <gio/gio.h>

#include "recindexer-dbus.h"

/* A prepared call. Every field but ref_count is set at creation and never
 * changes; ref_count is guarded by the layer's message mutex. A call goes
 * to the well-known bus name on the layer's current connection, so the bus
 * routes it to whichever process owns the name now. */
struct _GdbusMsg {
  gchar *key;        /* "bus:path:interface:method", the message table's key */
  gchar *method;
  gchar *signature;  /* GVariant format text of the argument tuple */
  guint32 ref_count;
  GError *error;     /* why the names can never be called, or NULL */
  gchar *bus_name;
  gchar *object_path;
  gchar *interface_name;
};

/* One call's outcome. */
struct _GdbusMsgResp {
  GdbusMsg *msg;      /* borrowed; NULL for a call refused before sending */
  GVariant *reply;    /* the reply tuple, or NULL */
  GError *error;      /* the failure, or NULL */
  GPtrArray *values;  /* GVariant leaves in depth-first order (g_variant_unref) */
};

/* A new connection of its own to the system bus, with exit-on-close off
 * (the caller owns it), or NULL with error set. */
GDBusConnection *gdbus_connect_to_system_bus(GError **error) noexcept;

/* A reference to the layer's connection (made now when it has none or its
 * bus went away), for the caller to drop; NULL with error set when the bus
 * cannot be reached. */
GDBusConnection *gdbus_msg_dup_connection(GError **error) noexcept;

/* A failed response for msg (may be NULL) that takes over error. */
GdbusMsgResp *gdbus_msg_resp_new_error(GdbusMsg *msg, GError *error) noexcept;

/* Time-out of every call in milliseconds, for tests of services that never
 * answer; 0 or less restores the layer's own bound (5 s). */
void gdbus_msg_set_call_timeout_for_testing(gint timeout_msec) noexcept;
gint gdbus_msg_get_call_timeout_for_testing() noexcept;

/* Uses of msg, read under the message mutex. */
guint gdbus_msg_get_ref_count_for_testing(GdbusMsg *msg) noexcept;

/* Number of messages in the message table (0 when there is none). */
guint gdbus_msg_table_size_for_testing() noexcept;

/* The layer's connection, borrowed, or NULL when there is none. */
GDBusConnection *gdbus_msg_peek_connection_for_testing() noexcept;

/* Number of messages that the holder keeps, and its initialisation count. */
guint gdbus_holder_size_for_testing() noexcept;
guint gdbus_holder_count_for_testing() noexcept;
