// The D-Bus message layer: one shared message per (bus name, object path,
// interface, method), counted by use, and synchronous calls whose replies
// are flattened into one list of leaf values read by position.
//
// Calls go to the well-known bus name with g_dbus_connection_call_sync, so
// the bus routes each one to whichever process owns the name at that moment;
// nothing remembers an owner, and no main context has to run for that.
//
// The layer has one connection to the system bus of its own (not GLib's
// shared singleton, which stays closed once its bus has gone). When the bus
// goes away the connection closes: its "closed" drops it when that is
// delivered, and in any case the next message made or call sent finds it
// closed and makes a new one. Exit-on-close is off: a library must not end
// its client's process when the bus goes away.
//
// Sends take the message mutex only to take a reference to the connection
// (and to reconnect); the call itself runs with no lock held.
#include <gio/gio.h>

#include <atomic>
#include <cstring>

#include "dbus/gdbusmsg-private.h"
#include "recindexer-dbus.h"
#include "util/lockassert.h"
#include "util/log.h"

namespace {

// Guards msg_table, msg_connection, msg_closed_handler and the ref_count of
// every message.
GMutex msg_mutex;
// key -> GdbusMsg; the key text belongs to the message. Exists while at
// least one message exists.
GHashTable *msg_table = nullptr;
// One reference to the layer's connection to the system bus; NULL while the
// bus could not be reached, and after its "closed" was delivered.
GDBusConnection *msg_connection = nullptr;
// "closed" handler on msg_connection, 0 when there is none.
gulong msg_closed_handler = 0;

// How long a call waits for its reply. The callers are recorder and player
// threads, often holding an entry's mutex; GLib's default of 25 s per call
// would hold them far too long when the indexer hangs.
constexpr gint kCallTimeoutMsec = 5000;

// Time-out of every call; read without a lock on the send path.
std::atomic<gint> call_timeout_msec{kCallTimeoutMsec};

// Takes msg_connection out of the layer (its handler disconnected); the
// caller drops the returned reference after unlocking. Caller holds the
// message mutex.
GDBusConnection *take_connection_locked() {
  LOCK_ASSERT_HELD(&msg_mutex);
  GDBusConnection *connection = msg_connection;
  if (connection != nullptr && msg_closed_handler != 0) g_signal_handler_disconnect(connection, msg_closed_handler);
  msg_connection = nullptr;
  msg_closed_handler = 0;
  return connection;
}

// The connection has lost its bus: forget it, so that the next use makes a
// new one. Runs in the context that was the thread default where the
// connection was made.
void on_connection_closed(GDBusConnection *connection, gboolean, GError *, gpointer) noexcept {
  GDBusConnection *dropped = nullptr;
  {
    g_autoptr(GMutexLocker) locker = g_mutex_locker_new(&msg_mutex);
    if (msg_connection == connection) dropped = take_connection_locked();
  }
  if (dropped != nullptr) g_object_unref(dropped);
}

// Makes sure msg_connection is an open connection, replacing a closed one;
// FALSE (error set) when the bus cannot be reached. *old receives a closed
// connection that was replaced, for the caller to drop after unlocking.
// Caller holds the message mutex.
gboolean ensure_connection_locked(GDBusConnection **old, GError **error) {
  LOCK_ASSERT_HELD(&msg_mutex);
  if (msg_connection != nullptr && !g_dbus_connection_is_closed(msg_connection)) return TRUE;
  *old = take_connection_locked();
  GDBusConnection *connection = gdbus_connect_to_system_bus(error);
  if (connection == nullptr) return FALSE;
  msg_connection = connection;
  msg_closed_handler = g_signal_connect(connection, "closed", G_CALLBACK(on_connection_closed), nullptr);
  return TRUE;
}

// A reference to an open connection for a call, made now when the layer
// has none or its bus went away; NULL with error set when the bus cannot be
// reached.
GDBusConnection *connection_for_send(GError **error) {
  GDBusConnection *old = nullptr;
  GDBusConnection *connection = nullptr;
  {
    g_autoptr(GMutexLocker) locker = g_mutex_locker_new(&msg_mutex);
    if (ensure_connection_locked(&old, error)) connection = G_DBUS_CONNECTION(g_object_ref(msg_connection));
  }
  if (old != nullptr) g_object_unref(old);
  return connection;
}

// Why a message with these names can never be called, or NULL.
GError *check_names(const gchar *bus_name, const gchar *object_path, const gchar *interface_name,
                    const gchar *method, const gchar *signature) {
  if (!g_dbus_is_name(bus_name))
    return g_error_new(G_DBUS_ERROR, G_DBUS_ERROR_INVALID_ARGS, "Invalid bus name '%s'", bus_name);
  if (!g_variant_is_object_path(object_path))
    return g_error_new(G_DBUS_ERROR, G_DBUS_ERROR_INVALID_ARGS, "Invalid object path '%s'", object_path);
  if (!g_dbus_is_interface_name(interface_name))
    return g_error_new(G_DBUS_ERROR, G_DBUS_ERROR_INVALID_ARGS, "Invalid interface name '%s'", interface_name);
  if (!g_dbus_is_member_name(method))
    return g_error_new(G_DBUS_ERROR, G_DBUS_ERROR_INVALID_ARGS, "Invalid method name '%s'", method);
  // The arguments of a call are one definite tuple.
  if (signature[0] != '(' || !g_variant_type_string_is_valid(signature))
    return g_error_new(G_DBUS_ERROR, G_DBUS_ERROR_INVALID_ARGS, "Invalid argument signature '%s'", signature);
  return nullptr;
}

// A message whose names can never be called is logged as a proxy that
// cannot be made.
void log_proxy_failure(const GdbusMsg *msg, const GError *error) {
  REC_LOG(G_LOG_LEVEL_WARNING, "Failed to create proxy %s-%s-%s: %s", msg->bus_name, msg->object_path,
          msg->interface_name, error->message);
}

void free_msg(GdbusMsg *msg) {
  if (msg->error != nullptr) g_error_free(msg->error);
  g_free(msg->key);
  g_free(msg->method);
  g_free(msg->signature);
  g_free(msg->bus_name);
  g_free(msg->object_path);
  g_free(msg->interface_name);
  g_free(msg);
}

// Letters of basic types that build_flat_args takes from the arguments.
constexpr const char kFlatTypes[] = "sogxtiunqhybd";

// TRUE for a tuple of basic types only, such as "(ssxixi)".
bool is_flat_tuple(const gchar *signature) {
  const gsize len = strlen(signature);
  if (len < 2 || signature[0] != '(' || signature[len - 1] != ')') return false;
  for (gsize i = 1; i + 1 < len; ++i)
    if (strchr(kFlatTypes, signature[i]) == nullptr) return false;
  return true;
}

// The argument tuple of a flat signature, checking each text so that a
// missing or malformed one fails the call instead of the process.
GVariant *build_flat_args(const GdbusMsg *msg, va_list *ap, GError **error) {
  const gchar *signature = msg->signature;
  const gsize n = strlen(signature) - 2;
  g_autofree GVariant **children = g_new0(GVariant *, n + 1);
  gsize made = 0;
  for (; made < n; ++made) {
    const char type = signature[made + 1];
    GVariant *child = nullptr;
    switch (type) {
      case 's':
      case 'o':
      case 'g': {
        const gchar *text = va_arg(*ap, const gchar *);
        if (text == nullptr) {
          g_set_error(error, G_DBUS_ERROR, G_DBUS_ERROR_INVALID_ARGS, "Argument %u of %s is missing",
                      static_cast<guint>(made), msg->method);
          break;
        }
        const gboolean valid = type == 's'   ? g_utf8_validate(text, -1, nullptr)
                               : type == 'o' ? g_variant_is_object_path(text)
                                             : g_variant_is_signature(text);
        if (!valid) {
          g_set_error(error, G_DBUS_ERROR, G_DBUS_ERROR_INVALID_ARGS, "Argument %u of %s is not valid",
                      static_cast<guint>(made), msg->method);
          break;
        }
        child = type == 's'   ? g_variant_new_string(text)
                : type == 'o' ? g_variant_new_object_path(text)
                              : g_variant_new_signature(text);
        break;
      }
      case 'x':
        child = g_variant_new_int64(va_arg(*ap, gint64));
        break;
      case 't':
        child = g_variant_new_uint64(va_arg(*ap, guint64));
        break;
      case 'i':
        child = g_variant_new_int32(va_arg(*ap, gint32));
        break;
      case 'u':
        child = g_variant_new_uint32(va_arg(*ap, guint32));
        break;
      case 'h':
        child = g_variant_new_handle(va_arg(*ap, gint32));
        break;
      case 'n':  // the narrow types arrive promoted to int
        child = g_variant_new_int16(static_cast<gint16>(va_arg(*ap, int)));
        break;
      case 'q':
        child = g_variant_new_uint16(static_cast<guint16>(va_arg(*ap, int)));
        break;
      case 'y':
        child = g_variant_new_byte(static_cast<guchar>(va_arg(*ap, int)));
        break;
      case 'b':
        child = g_variant_new_boolean(va_arg(*ap, gboolean));
        break;
      case 'd':
        child = g_variant_new_double(va_arg(*ap, gdouble));
        break;
      default:
        break;
    }
    if (child == nullptr) break;
    children[made] = child;
  }
  if (made < n) {
    for (gsize i = 0; i < made; ++i) g_variant_unref(g_variant_ref_sink(children[i]));
    return nullptr;
  }
  return g_variant_new_tuple(children, n);
}

GVariant *build_args(const GdbusMsg *msg, va_list *ap, GError **error) {
  if (is_flat_tuple(msg->signature)) return build_flat_args(msg, ap, error);
  GVariant *args = g_variant_new_va(msg->signature, nullptr, ap);
  if (args == nullptr)
    g_set_error(error, G_DBUS_ERROR, G_DBUS_ERROR_INVALID_ARGS, "Arguments of %s do not match '%s'", msg->method,
                msg->signature);
  return args;
}

// Appends the leaves of value (whose reference it takes) to out, depth first.
void flatten(GVariant *value, GPtrArray *out) {
  if (!g_variant_is_container(value)) {
    g_ptr_array_add(out, value);
    return;
  }
  const gsize n = g_variant_n_children(value);
  for (gsize i = 0; i < n; ++i) flatten(g_variant_get_child_value(value, i), out);
  g_variant_unref(value);
}

GdbusMsgResp *resp_new(GdbusMsg *msg) {
  auto *resp = g_new0(GdbusMsgResp, 1);
  resp->msg = msg;
  resp->values = g_ptr_array_new_with_free_func(reinterpret_cast<GDestroyNotify>(g_variant_unref));
  return resp;
}

}  // namespace

GdbusMsgResp *gdbus_msg_resp_new_error(GdbusMsg *msg, GError *error) noexcept {
  GdbusMsgResp *resp = resp_new(msg);
  resp->error = error;
  return resp;
}

void gdbus_msg_set_call_timeout_for_testing(gint timeout_msec) noexcept {
  call_timeout_msec = timeout_msec > 0 ? timeout_msec : kCallTimeoutMsec;
}

gint gdbus_msg_get_call_timeout_for_testing() noexcept { return call_timeout_msec.load(); }

guint gdbus_msg_get_ref_count_for_testing(GdbusMsg *msg) noexcept {
  g_autoptr(GMutexLocker) locker = g_mutex_locker_new(&msg_mutex);
  return msg->ref_count;
}

guint gdbus_msg_table_size_for_testing() noexcept {
  g_autoptr(GMutexLocker) locker = g_mutex_locker_new(&msg_mutex);
  return msg_table != nullptr ? g_hash_table_size(msg_table) : 0;
}

GDBusConnection *gdbus_msg_dup_connection(GError **error) noexcept { return connection_for_send(error); }

GDBusConnection *gdbus_msg_peek_connection_for_testing() noexcept {
  g_autoptr(GMutexLocker) locker = g_mutex_locker_new(&msg_mutex);
  return msg_connection;
}

extern "C" {

GdbusMsg *gdbus_msg_new(const gchar *bus_name, const gchar *object_path, const gchar *interface_name,
                        const gchar *method, const gchar *signature) noexcept {
  REC_RETURN_VAL_IF_FAIL(bus_name != NULL && object_path != NULL && interface_name != NULL && method != NULL &&
                             signature != NULL,
                         NULL);
  gchar *key = g_strjoin(":", bus_name, object_path, interface_name, method, nullptr);

  // The connection is made under the mutex: one connection for all
  // messages, and the making waits for the bus while other threads wait
  // for the mutex. A connection whose bus went away is replaced.
  GDBusConnection *old = nullptr;
  GdbusMsg *msg = nullptr;
  g_autoptr(GError) connect_error = nullptr;
  bool made = false;
  {
    g_autoptr(GMutexLocker) locker = g_mutex_locker_new(&msg_mutex);
    ensure_connection_locked(&old, &connect_error);
    if (msg_table == nullptr) msg_table = g_hash_table_new(g_str_hash, g_str_equal);

    msg = static_cast<GdbusMsg *>(g_hash_table_lookup(msg_table, key));
    if (msg != nullptr) {
      ++msg->ref_count;
      g_free(key);
    } else {
      msg = g_new0(GdbusMsg, 1);
      msg->key = key;
      msg->method = g_strdup(method);
      msg->signature = g_strdup(signature);
      msg->bus_name = g_strdup(bus_name);
      msg->object_path = g_strdup(object_path);
      msg->interface_name = g_strdup(interface_name);
      msg->ref_count = 1;
      // A message made while the bus is away still works once it is back;
      // one whose names are invalid never does.
      msg->error = check_names(bus_name, object_path, interface_name, method, signature);
      g_hash_table_insert(msg_table, msg->key, msg);
      made = true;
    }
  }
  if (old != nullptr) g_object_unref(old);
  // The caller's use keeps msg alive; its names never change.
  if (connect_error != nullptr) REC_LOG(G_LOG_LEVEL_WARNING, "Failed to connect to DBus: %s", connect_error->message);
  if (made && msg->error != nullptr) log_proxy_failure(msg, msg->error);
  return msg;
}

void gdbus_msg_destroy(GdbusMsg *msg) noexcept {
  if (msg == nullptr) return;
  GHashTable *table = nullptr;
  GDBusConnection *connection = nullptr;
  {
    g_autoptr(GMutexLocker) locker = g_mutex_locker_new(&msg_mutex);
    if (msg->ref_count == 0) {
      g_return_if_fail_warning(nullptr, __func__, "msg->ref_count > 0");
      return;
    }
    if (--msg->ref_count > 0) return;
    if (msg_table != nullptr && g_hash_table_lookup(msg_table, msg->key) == msg)
      g_hash_table_remove(msg_table, msg->key);
    if (msg_table != nullptr && g_hash_table_size(msg_table) == 0) {
      table = msg_table;
      msg_table = nullptr;
      connection = take_connection_locked();
    }
  }
  // Released after unlocking: finalising the connection talks to GDBus,
  // which needs none of the layer's state.
  free_msg(msg);
  if (table != nullptr) g_hash_table_unref(table);
  if (connection != nullptr) g_object_unref(connection);
}

GdbusMsgResp *gdbus_msg_send(GdbusMsg *msg, ...) noexcept {
  if (msg == nullptr) {
    g_return_if_fail_warning(nullptr, __func__, "msg != NULL");
    return gdbus_msg_resp_new_error(nullptr, g_error_new_literal(G_DBUS_ERROR, G_DBUS_ERROR_INVALID_ARGS,
                                                                 "No message to send"));
  }
  if (msg->error != nullptr) return gdbus_msg_resp_new_error(msg, g_error_copy(msg->error));
  GError *error = nullptr;
  va_list ap;
  va_start(ap, msg);
  GVariant *args = build_args(msg, &ap, &error);
  va_end(ap);
  if (args == nullptr) return gdbus_msg_resp_new_error(msg, error);
  g_variant_ref_sink(args);

  GDBusConnection *connection = connection_for_send(&error);
  if (connection == nullptr) {
    g_variant_unref(args);
    return gdbus_msg_resp_new_error(msg, error);
  }
  // To the well-known name: the bus hands the call to its owner of now.
  GVariant *reply = g_dbus_connection_call_sync(connection, msg->bus_name, msg->object_path, msg->interface_name,
                                                msg->method, args, nullptr, G_DBUS_CALL_FLAGS_NONE,
                                                call_timeout_msec.load(std::memory_order_relaxed), nullptr, &error);
  g_object_unref(connection);
  g_variant_unref(args);
  if (reply == nullptr && error == nullptr)
    error = g_error_new(G_DBUS_ERROR, G_DBUS_ERROR_FAILED, "The call of %s gave no reply", msg->method);

  GdbusMsgResp *resp = resp_new(msg);
  resp->reply = reply;
  resp->error = error;
  if (reply != nullptr) {
    const gsize n = g_variant_n_children(reply);
    for (gsize i = 0; i < n; ++i) flatten(g_variant_get_child_value(reply, i), resp->values);
  }
  return resp;
}

gboolean gdbus_msg_send_failed(GdbusMsgResp *resp) noexcept {
  REC_RETURN_VAL_IF_FAIL(resp != NULL, TRUE);
  return resp->error != nullptr;
}

const gchar *gdbus_msg_error(GdbusMsgResp *resp) noexcept {
  REC_RETURN_VAL_IF_FAIL(resp != NULL, NULL);
  return resp->error != nullptr ? resp->error->message : nullptr;
}

GError *gdbus_msg_error_release(GdbusMsgResp *resp) noexcept {
  REC_RETURN_VAL_IF_FAIL(resp != NULL, NULL);
  GError *error = resp->error;
  resp->error = nullptr;
  return error;
}

guint gdbus_msg_get_nbr_parameters(GdbusMsgResp *resp) noexcept {
  REC_RETURN_VAL_IF_FAIL(resp != NULL, 0);
  return resp->values->len;
}

const gchar *gdbus_msg_get_string(GdbusMsgResp *resp, guint index) noexcept {
  REC_RETURN_VAL_IF_FAIL(resp != NULL, NULL);
  if (index >= resp->values->len) return nullptr;
  auto *value = static_cast<GVariant *>(g_ptr_array_index(resp->values, index));
  if (!g_variant_is_of_type(value, G_VARIANT_TYPE_STRING) && !g_variant_is_of_type(value, G_VARIANT_TYPE_OBJECT_PATH) &&
      !g_variant_is_of_type(value, G_VARIANT_TYPE_SIGNATURE))
    return nullptr;
  return g_variant_get_string(value, nullptr);
}

gboolean gdbus_msg_get_int64(GdbusMsgResp *resp, guint index, gint64 *value) noexcept {
  REC_RETURN_VAL_IF_FAIL(resp != NULL && value != NULL, FALSE);
  if (index >= resp->values->len) return FALSE;
  auto *v = static_cast<GVariant *>(g_ptr_array_index(resp->values, index));
  if (!g_variant_is_of_type(v, G_VARIANT_TYPE_INT64)) return FALSE;
  *value = g_variant_get_int64(v);
  return TRUE;
}

gboolean gdbus_msg_get_int32(GdbusMsgResp *resp, guint index, gint32 *value) noexcept {
  REC_RETURN_VAL_IF_FAIL(resp != NULL && value != NULL, FALSE);
  if (index >= resp->values->len) return FALSE;
  auto *v = static_cast<GVariant *>(g_ptr_array_index(resp->values, index));
  if (!g_variant_is_of_type(v, G_VARIANT_TYPE_INT32)) return FALSE;
  *value = g_variant_get_int32(v);
  return TRUE;
}

void gdbus_msg_resp_free(GdbusMsgResp *resp) noexcept {
  if (resp == nullptr) return;
  if (resp->reply != nullptr) g_variant_unref(resp->reply);
  if (resp->error != nullptr) g_error_free(resp->error);
  g_ptr_array_unref(resp->values);
  g_free(resp);
}

}  // extern "C"

GDBusConnection *gdbus_connect_to_system_bus(GError **error) noexcept {
  g_autofree gchar *address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SYSTEM, nullptr, error);
  if (address == nullptr) return nullptr;
  GDBusConnection *connection = g_dbus_connection_new_for_address_sync(
      address,
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, error);
  if (connection != nullptr) g_dbus_connection_set_exit_on_close(connection, FALSE);
  return connection;
}
