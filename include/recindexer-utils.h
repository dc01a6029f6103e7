/* Identifiers, storage paths and local time of librecindexer. */
#ifndef RECINDEXER_UTILS_H
#define RECINDEXER_UTILS_H

#include <time.h>

#include <glib.h>

#include "recindexer-export.h"

G_BEGIN_DECLS

G_GNUC_BEGIN_IGNORE_DEPRECATIONS

/* Local broken-down time of the seconds at *seconds (the time zone is
 * re-read on every call). Callers pass &timeval.tv_sec. */
REC_INDEXER_API struct tm get_time_based_on_zone(const glong *seconds) REC_INDEXER_NOEXCEPT;

/* New recording identifier "YYYYMMDD_hhmmss_RRRR[_HWADDR]" for *time
 * (local time); the caller frees it. */
REC_INDEXER_API gchar *utils_create_recording_id(const GTimeVal *time) REC_INDEXER_NOEXCEPT;

/* New block identifier "YYYYMMDD_hhmmss_RRRR" for *time; the caller frees it. */
REC_INDEXER_API gchar *utils_create_block_id(const GTimeVal *time) REC_INDEXER_NOEXCEPT;

/* New "YYYYMMDD/hh/<recording_id>" for the local time of start_time, or NULL
 * when recording_id is NULL or not a valid path component; the caller frees it. */
REC_INDEXER_API gchar *create_recording_base_path(const gchar *recording_id, GTimeVal start_time) REC_INDEXER_NOEXCEPT;

/* New "YYYYMMDD_hh" for the local time of start_time; reserved is unused
 * (pass NULL). The caller frees it. */
REC_INDEXER_API gchar *create_block_base_path(gpointer reserved, GTimeVal start_time) REC_INDEXER_NOEXCEPT;

G_GNUC_END_IGNORE_DEPRECATIONS

/* The system calls of the identifier maker, unchanged. */
REC_INDEXER_API int socket_wrapper(int domain, int type, int protocol) REC_INDEXER_NOEXCEPT;
REC_INDEXER_API int ioctl_wrapper(int fd, unsigned long request, void *argp) REC_INDEXER_NOEXCEPT;
REC_INDEXER_API int close_wrapper(int fd) REC_INDEXER_NOEXCEPT;

G_END_DECLS

#endif /* RECINDEXER_UTILS_H */
