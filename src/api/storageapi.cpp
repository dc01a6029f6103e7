/* The exported storage questions and storage/database callbacks: thin
 * forwarders to the process's volume manager. */
#include "recindexer.h"
#include "recindexer-volumemanager.h"
#include "util/log.h"

namespace {

// Each registration below ends here: the signal name picks the event, and the volume manager is
// the emitting instance. The result is the handler id needed for removal, or 0 when there is no
// manager, in which case nothing is connected and the callback will not run.
gulong connect(const char *signal, GCallback callback, gpointer data) {
  VolumeManager *manager = volume_manager();
  REC_RETURN_VAL_IF_FAIL(manager != NULL, 0);
  // No destroy notify is passed, so data stays the caller's and must outlive the connection. Flags
  // of 0 mean the callback runs before the signal's default handler and gets data as its last
  // argument.
  return g_signal_connect_data(manager, signal, callback, data, nullptr, static_cast<GConnectFlags>(0));
}

// The id must come from connect() on this same manager, as GObject looks it up on the instance.
// Callers should skip an id of 0, which names no handler.
void disconnect(gulong handler) {
  VolumeManager *manager = volume_manager();
  REC_RETURN_IF_FAIL(manager != NULL);
  g_signal_handler_disconnect(manager, handler);
}

}  // namespace

extern "C" {

// FALSE also covers having no volume manager, so it doesn't prove the storage is read-only.
gboolean rec_indexer_is_writable(const gchar *storage_id) noexcept {
  VolumeManager *manager = volume_manager();
  return manager ? volume_manager_is_writable(manager, storage_id) : FALSE;
}

gboolean rec_indexer_database_ready(const gchar *storage_id) noexcept {
  VolumeManager *manager = volume_manager();
  return manager ? volume_manager_database_ready(manager, storage_id) : FALSE;
}

// NULL when there is no volume manager, so check before using the path.
gchar *rec_indexer_get_mount_path(const gchar *storage_id) noexcept {
  VolumeManager *manager = volume_manager();
  return manager ? volume_manager_get_path(manager, storage_id) : nullptr;
}

// G_CALLBACK erases the function's type, so the compiler can't check that
// RecIndexerStorageCallback matches the signal's arguments.
gulong rec_indexer_add_storage_change_callback(RecIndexerStorageCallback callback, gpointer data) noexcept {
  return connect("availability_changed", G_CALLBACK(callback), data);
}

gulong rec_indexer_add_storage_exiting_callback(RecIndexerStorageCallback callback, gpointer data) noexcept {
  return connect("exiting_changed", G_CALLBACK(callback), data);
}

gulong rec_indexer_add_storage_readonly_callback(RecIndexerStorageCallback callback, gpointer data) noexcept {
  return connect("readonly_changed", G_CALLBACK(callback), data);
}

gulong rec_indexer_add_storage_remove_callback(RecIndexerStorageCallback callback, gpointer data) noexcept {
  return connect("remove_changed", G_CALLBACK(callback), data);
}

gulong rec_indexer_add_storage_lock_callback(RecIndexerStorageCallback callback, gpointer data) noexcept {
  return connect("lock_changed", G_CALLBACK(callback), data);
}

gulong rec_indexer_add_storage_full_callback(RecIndexerStorageCallback callback, gpointer data) noexcept {
  return connect("full_changed", G_CALLBACK(callback), data);
}

gulong rec_indexer_add_storage_writable_callback(RecIndexerStorageCallback callback, gpointer data) noexcept {
  return connect("writable_changed", G_CALLBACK(callback), data);
}

gulong rec_indexer_database_availability_change_callback(RecIndexerStorageCallback callback,
                                                         gpointer data) noexcept {
  return connect("database_change", G_CALLBACK(callback), data);
}

void rec_indexer_remove_storage_callback(gulong handler_id) noexcept { disconnect(handler_id); }

// Storage and database handlers sit on the same manager, so both removals share one path.
void rec_indexer_remove_database_callback(gulong handler_id) noexcept { disconnect(handler_id); }

}  // extern "C"
