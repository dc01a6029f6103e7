#include "support/storaged_calls.h"

namespace rectest {

guint32 storaged_users_of(GDBusConnection *bus, const std::string &storage_id) {
  // Only a connection obtained here is released on return; the caller's own is merely borrowed.
  g_autoptr(GDBusConnection) shared = bus ? nullptr : g_bus_get_sync(G_BUS_TYPE_SYSTEM, nullptr, nullptr);
  GDBusConnection *connection = bus ? bus : shared;
  if (!connection) return G_MAXUINT32;
  g_autoptr(GVariant) reply = g_dbus_connection_call_sync(
      connection, "com.quor.Storage", "/com/quor/Storage", "com.quor.Storage1", "ListStorages", nullptr,
      G_VARIANT_TYPE("(a(ssa{ss}ttu))"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
  if (!reply) return G_MAXUINT32;
  g_autoptr(GVariantIter) it = nullptr;
  g_variant_get(reply, "(a(ssa{ss}ttu))", &it);
  const gchar *sid, *path;
  GVariantIter *keys;
  guint64 free_b, total;
  guint32 users, found = G_MAXUINT32;
  while (g_variant_iter_next(it, "(&s&sa{ss}ttu)", &sid, &path, &keys, &free_b, &total, &users)) {
    if (storage_id == sid) found = users;
    // Each row yields a newly allocated iterator for its a{ss} part, unlike the borrowed strings,
    // so it is freed on every pass, matching row or not.
    g_variant_iter_free(keys);
  }
  return found;
}

std::string storaged_key_of(GDBusConnection *bus, const std::string &storage_id, const std::string &key) {
  g_autoptr(GDBusConnection) shared = bus ? nullptr : g_bus_get_sync(G_BUS_TYPE_SYSTEM, nullptr, nullptr);
  GDBusConnection *connection = bus ? bus : shared;
  if (!connection) return "";
  g_autoptr(GVariant) reply = g_dbus_connection_call_sync(
      connection, "com.quor.Storage", "/com/quor/Storage", "com.quor.Storage1", "ListStorages", nullptr,
      G_VARIANT_TYPE("(a(ssa{ss}ttu))"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
  if (!reply) return "";
  g_autoptr(GVariantIter) it = nullptr;
  g_variant_get(reply, "(a(ssa{ss}ttu))", &it);
  const gchar *sid, *path;
  GVariantIter *keys;
  guint64 free_b, total;
  guint32 users;
  std::string found;
  while (g_variant_iter_next(it, "(&s&sa{ss}ttu)", &sid, &path, &keys, &free_b, &total, &users)) {
    const gchar *k, *v;
    while (g_variant_iter_next(keys, "{&s&s}", &k, &v))
      if (storage_id == sid && key == k) found = v;
    g_variant_iter_free(keys);
  }
  return found;
}

}  // namespace rectest
