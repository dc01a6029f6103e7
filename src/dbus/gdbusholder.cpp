// The process-wide holder of the query messages: it keeps one use of every
// message asked for through it, from library start to library stop, so that
// each proxy is made once.
//
// Lock order: the holder mutex, then the message mutex (taken inside
// gdbus_msg_new and gdbus_msg_destroy); never the reverse.
#include "dbus/gdbusmsg-private.h"
#include "recindexer-dbus.h"
#include "util/log.h"

namespace {

// Guards holder_table and holder_count.
GMutex holder_mutex;
// gdbus_holder_initialize calls not yet matched by gdbus_holder_deinitialize.
guint holder_count = 0;
// GdbusMsg -> the same GdbusMsg; each value holds one use. Exists while
// holder_count is above 0.
GHashTable *holder_table = nullptr;

void release_use(gpointer msg) { gdbus_msg_destroy(static_cast<GdbusMsg *>(msg)); }

void log_not_initialized() { REC_LOG(G_LOG_LEVEL_WARNING, "The D-Bus message holder is not initialized"); }

}  // namespace

guint gdbus_holder_size_for_testing() noexcept {
  g_autoptr(GMutexLocker) locker = g_mutex_locker_new(&holder_mutex);
  return holder_table != nullptr ? g_hash_table_size(holder_table) : 0;
}

guint gdbus_holder_count_for_testing() noexcept {
  g_autoptr(GMutexLocker) locker = g_mutex_locker_new(&holder_mutex);
  return holder_count;
}

extern "C" {

void gdbus_holder_initialize(void) noexcept {
  g_autoptr(GMutexLocker) locker = g_mutex_locker_new(&holder_mutex);
  if (holder_table == nullptr) holder_table = g_hash_table_new_full(g_direct_hash, g_direct_equal, nullptr, release_use);
  ++holder_count;
}

void gdbus_holder_deinitialize(void) noexcept {
  g_autoptr(GMutexLocker) locker = g_mutex_locker_new(&holder_mutex);
  if (holder_count == 0) {
    g_return_if_fail_warning(nullptr, __func__, "holder_count > 0");
    return;
  }
  if (--holder_count > 0) return;
  // Gives up the holder's use of every message (message mutex inside).
  g_hash_table_destroy(holder_table);
  holder_table = nullptr;
}

GdbusMsg *gdbus_holder_get(const gchar *bus_name, const gchar *object_path, const gchar *interface_name,
                           const gchar *method, const gchar *signature) noexcept {
  REC_RETURN_VAL_IF_FAIL(bus_name != NULL && object_path != NULL && interface_name != NULL && method != NULL &&
                             signature != NULL,
                         NULL);
  {
    g_autoptr(GMutexLocker) locker = g_mutex_locker_new(&holder_mutex);
    if (holder_table == nullptr) {
      log_not_initialized();
      return nullptr;
    }
  }
  // Made without the holder mutex: gdbus_msg_new may wait for the bus.
  GdbusMsg *msg = gdbus_msg_new(bus_name, object_path, interface_name, method, signature);
  if (msg == nullptr) return nullptr;
  {
    g_autoptr(GMutexLocker) locker = g_mutex_locker_new(&holder_mutex);
    if (holder_table != nullptr) {
      // When msg is already held, the table's destroy function gives the
      // use just added back: the holder keeps exactly one.
      g_hash_table_replace(holder_table, msg, msg);
      return msg;
    }
  }
  // The holder stopped meanwhile.
  gdbus_msg_destroy(msg);
  log_not_initialized();
  return nullptr;
}

}  // extern "C"
