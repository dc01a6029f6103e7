/* Public API of librecindexer: the rec_indexer_* functions. */
#ifndef RECINDEXER_H
#define RECINDEXER_H

#include <glib.h>

#include "recindexer-export.h"
#include "recindexer-types.h"

G_BEGIN_DECLS

/* GTimeVal is deprecated in GLib, but it is the library's time value. */
G_GNUC_BEGIN_IGNORE_DEPRECATIONS

/* TRUE when tv_sec >= 0 and tv_usec, taken unsigned, is below 1000000. */
REC_INDEXER_API gboolean rec_indexer_valid_time(GTimeVal timeval) REC_INDEXER_NOEXCEPT;

/* Sets both fields of *timeval to -1, the "not set" time. */
REC_INDEXER_API void rec_indexer_set_invalid_time(GTimeVal *timeval) REC_INDEXER_NOEXCEPT;

/* Sets both fields of *timeval to 0. */
REC_INDEXER_API void rec_indexer_set_time_zero(GTimeVal *timeval) REC_INDEXER_NOEXCEPT;

/* *duration = a - b. FALSE (and *duration invalid) when a or b is invalid;
 * a negative difference is returned as is, with TRUE. */
REC_INDEXER_API gboolean rec_indexer_compute_duration(GTimeVal a, GTimeVal b, GTimeVal *duration) REC_INDEXER_NOEXCEPT;

/* *acc += a. FALSE, with *acc unchanged, when a or *acc is invalid. */
REC_INDEXER_API gboolean rec_indexer_sum_time_val(GTimeVal a, GTimeVal *acc) REC_INDEXER_NOEXCEPT;

/* Adds a signed number of microseconds to a valid *timeval. */
REC_INDEXER_API void rec_indexer_time_val_add(GTimeVal *timeval, gint64 microseconds) REC_INDEXER_NOEXCEPT;

G_GNUC_END_IGNORE_DEPRECATIONS

/* Storage questions, answered by the process's volume manager. */

/* TRUE when the storage may be written to. */
REC_INDEXER_API gboolean rec_indexer_is_writable(const gchar *storage_id) REC_INDEXER_NOEXCEPT;

/* TRUE when the indexer database is ready for the storage. */
REC_INDEXER_API gboolean rec_indexer_database_ready(const gchar *storage_id) REC_INDEXER_NOEXCEPT;

/* New text: the storage's recording path, or NULL; the caller frees it. */
REC_INDEXER_API gchar *rec_indexer_get_mount_path(const gchar *storage_id) REC_INDEXER_NOEXCEPT;

/* Storage and database callbacks: called as callback (manager, storage
 * identifier, new value, data) from a job of the library's job queue. Each
 * add function returns the handler identifier. */
typedef void (*RecIndexerStorageCallback)(gpointer manager, const gchar *storage_id, gboolean value,
                                          gpointer data);

/* The storage became available and not leaving (TRUE), or not (FALSE). */
REC_INDEXER_API gulong rec_indexer_add_storage_change_callback(RecIndexerStorageCallback callback,
                                                               gpointer data) REC_INDEXER_NOEXCEPT;
/* The storage is leaving. */
REC_INDEXER_API gulong rec_indexer_add_storage_exiting_callback(RecIndexerStorageCallback callback,
                                                                gpointer data) REC_INDEXER_NOEXCEPT;
/* The storage's read-only state changed. */
REC_INDEXER_API gulong rec_indexer_add_storage_readonly_callback(RecIndexerStorageCallback callback,
                                                                 gpointer data) REC_INDEXER_NOEXCEPT;
/* The storage was reported removed. */
REC_INDEXER_API gulong rec_indexer_add_storage_remove_callback(RecIndexerStorageCallback callback,
                                                               gpointer data) REC_INDEXER_NOEXCEPT;
/* The storage's lock state changed. */
REC_INDEXER_API gulong rec_indexer_add_storage_lock_callback(RecIndexerStorageCallback callback,
                                                             gpointer data) REC_INDEXER_NOEXCEPT;
/* The storage's full state changed. */
REC_INDEXER_API gulong rec_indexer_add_storage_full_callback(RecIndexerStorageCallback callback,
                                                             gpointer data) REC_INDEXER_NOEXCEPT;
/* The storage's writability changed. */
REC_INDEXER_API gulong rec_indexer_add_storage_writable_callback(RecIndexerStorageCallback callback,
                                                                 gpointer data) REC_INDEXER_NOEXCEPT;
/* The indexer database became ready for the storage, or stopped being. */
REC_INDEXER_API gulong rec_indexer_database_availability_change_callback(RecIndexerStorageCallback callback,
                                                                         gpointer data) REC_INDEXER_NOEXCEPT;

/* Disconnects a storage or database handler (either function takes any). */
REC_INDEXER_API void rec_indexer_remove_storage_callback(gulong handler_id) REC_INDEXER_NOEXCEPT;
REC_INDEXER_API void rec_indexer_remove_database_callback(gulong handler_id) REC_INDEXER_NOEXCEPT;

G_END_DECLS

#endif /* RECINDEXER_H */
