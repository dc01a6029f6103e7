/* Internal entry points of the metafile writer. Not installed, not exported. */
#pragma once

#include <glib.h>
#include <poll.h>
#include <sys/types.h>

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

/* The system calls of the metafile writer and of lock_file()/unlock_file(),
 * all made through this table so that a test can fail any one of them. Each
 * entry behaves as the C library's call of the same name (open and openat
 * always take the mode). */
struct MetafileIo {
  int (*open)(const char *path, int flags, mode_t mode);
  int (*openat)(int dir_fd, const char *name, int flags, mode_t mode);
  int (*mkdirat)(int dir_fd, const char *name, mode_t mode);
  int (*unlinkat)(int dir_fd, const char *name, int flags);
  int (*renameat)(int old_dir_fd, const char *old_name, int new_dir_fd, const char *new_name);
  int (*flock)(int fd, int operation);
  int (*poll)(struct pollfd *fds, nfds_t count, int timeout_ms);
  ssize_t (*write)(int fd, const void *buffer, size_t count);
  int (*fdatasync)(int fd);
  int (*close)(int fd);
};

/* The C library's calls, the table in use unless a test has put another. */
const MetafileIo &metafile_io_system() noexcept;

/* Puts io in place of the writer's calls; NULL puts the C library's back.
 * io must stay valid until every write that may have picked it up is done.
 * For tests only. */
void metafile_set_io_for_testing(const MetafileIo *io) noexcept;
