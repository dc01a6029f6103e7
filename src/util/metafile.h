/* Internal entry points of the metafile writer. Not installed, not exported. */
#pragma once

#include <glib.h>

/* metafile_write_file() with the storage path already known: writes to
 * <storage_path>/<relative_dir>/<base_name>.xml. A symbolic link below
 * storage_path where a directory or either file belongs is refused with a
 * warning (FALSE, nothing written, nothing reported). storage_path NULL is
 * handled as a storage without a mount path (logged, reported when report
 * is set). storage_id is used only to report failures to the storage
 * service. */
gboolean metafile_write_file_at(const gchar *storage_path, const gchar *storage_id, const gchar *relative_dir,
                                const gchar *base_name, const gchar *content, gsize length,
                                gboolean report) noexcept;

/* Opens <storage_path>/<relative_dir> without following a symbolic link
 * anywhere below storage_path and without creating anything, the way the
 * writer reaches a metafile's directory: an O_PATH descriptor of the
 * directory that the caller closes, or -1 with errno set (ELOOP when a
 * component is a link, EINVAL when relative_dir is not a valid relative
 * path). Files opened relative to it lie where the metafiles are. */
gint metafile_open_directory_at(const gchar *storage_path, const gchar *relative_dir) noexcept;

/* Failed lock attempts of lock_file() that were followed by a back-off
 * sleep, since the process started. */
guint64 metafile_lock_backoffs_for_testing() noexcept;

/* Times a writer found its volume's in-process turn taken and queued for it,
 * since the process started. */
guint64 metafile_turn_waits_for_testing() noexcept;

/* Replaces lock_file()'s number of lock attempts and its back-off between
 * them; attempts 0 restores the defaults (301 attempts, 100 ms). */
void metafile_set_lock_retry_for_testing(guint attempts, gulong backoff_us) noexcept;
