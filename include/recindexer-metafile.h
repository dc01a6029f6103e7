/* Metafiles of librecindexer: small documents on a storage volume that other
 * programs read while recording goes on. A reader only ever sees the old
 * complete file or the new complete file. */
#ifndef RECINDEXER_METAFILE_H
#define RECINDEXER_METAFILE_H

#include <glib.h>

#include "recindexer-export.h"

G_BEGIN_DECLS

/* Writes length bytes of content, unchanged and without a terminating zero,
 * to <mount path of storage_id>/<relative_dir>/<base_name>.xml, creating the
 * directory and its missing parents. The content goes to <base_name>.temp
 * first, which is then renamed over the target, all under an exclusive lock
 * on the storage path shared with the other writers of the volume (in this
 * process and in others); the content is flushed to the disk before the
 * rename. relative_dir must be a relative path inside the storage path and
 * base_name a single path component; anything else is refused (logged)
 * without touching the disk, and so is a symbolic link met below the storage
 * path where a directory or either file belongs. content may be NULL only
 * when length is 0.
 *
 * TRUE only when the target now holds the content. On failure the target is
 * unchanged and, when report is set, the storage service is told of a read or
 * write error on the storage. The caller keeps ownership of every argument.
 * Any thread may call; writes to different volumes run side by side. */
REC_INDEXER_API gboolean metafile_write_file(const gchar *storage_id, const gchar *relative_dir,
                                             const gchar *base_name, const gchar *content, gsize length,
                                             gboolean report) REC_INDEXER_NOEXCEPT;

/* Opens file (usually a directory) read-only and takes an exclusive advisory
 * lock (flock) on it, retrying for about 30 s while another holder has it.
 * Returns the open descriptor holding the lock, or -1 (logged). Release it
 * with unlock_file(). */
REC_INDEXER_API gint lock_file(const gchar *file) REC_INDEXER_NOEXCEPT;

/* Closes fd when it is >= 0, which releases the lock that lock_file() took. */
REC_INDEXER_API void unlock_file(gint fd) REC_INDEXER_NOEXCEPT;

G_END_DECLS

#endif /* RECINDEXER_METAFILE_H */
