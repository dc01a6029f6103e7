/* Internal entry points of the metafile writer. Not installed, not exported. */
#pragma once

#include <glib.h>

/* metafile_write_file() with the storage path already known: writes to
 * <storage_path>/<relative_dir>/<base_name>.xml. storage_path NULL is handled
 * as a storage without a mount path (logged, reported when report is set).
 * storage_id is used only to report failures to the storage service. */
gboolean metafile_write_file_at(const gchar *storage_path, const gchar *storage_id, const gchar *relative_dir,
                                const gchar *base_name, const gchar *content, gsize length,
                                gboolean report) noexcept;

/* Failed lock attempts of lock_file() that were followed by a back-off
 * sleep, since the process started. */
guint64 metafile_lock_backoffs_for_testing() noexcept;

/* Times a writer found its volume's in-process turn taken and queued for it,
 * since the process started. */
guint64 metafile_turn_waits_for_testing() noexcept;

/* Replaces lock_file()'s number of lock attempts and its back-off between
 * them; attempts 0 restores the defaults (301 attempts, 100 ms). */
void metafile_set_lock_retry_for_testing(guint attempts, gulong backoff_us) noexcept;
