/* Reader of the platform's settings files: GKeyFile-format files with
 * [group] sections of key=value lines. */
#ifndef CFGFILE_H
#define CFGFILE_H

#include <glib.h>

G_BEGIN_DECLS

/* The functions never let a C++ exception out. */
#ifdef __cplusplus
#define CFGFILE_NOEXCEPT noexcept
#else
#define CFGFILE_NOEXCEPT
#endif

#define CFGFILE_ERROR (cfgfile_error_quark())

typedef enum {
  CFGFILE_ERROR_FILE = 1,            /* the file is missing or unreadable */
  CFGFILE_ERROR_MALFORMED = 2,       /* the file, or a value in it, is malformed */
  CFGFILE_ERROR_NOT_FOUND = 3,       /* the group or a key is missing */
  CFGFILE_ERROR_TOO_LONG = 4,        /* a value is longer than its max_len */
  CFGFILE_ERROR_INVALID_ARGUMENT = 5 /* NULL file, group, key or out pointer, or max_len < 0 */
} CfgfileError;

/* Error domain of the reader ("cfgfile-error-quark"). */
GQuark cfgfile_error_quark(void) CFGFILE_NOEXCEPT;

/* Reads keys of one group of file. After group come triples
 * (const gchar *key, gint max_len, gchar **value_out) and a terminating NULL;
 * max_len is the longest value accepted, in bytes, without the terminating
 * NUL. On success every *value_out is a new string (g_free); on failure
 * every *value_out is set to NULL and error is set. */
gboolean cfgfile_get_group_values(GError **error, const gchar *file, const gchar *group, ...)
    CFGFILE_NOEXCEPT G_GNUC_NULL_TERMINATED;

/* Stand-in and test facility, not in the platform's reader: later reads of
 * file (compared as given) read replacement instead; replacement NULL removes
 * the override. Thread-safe; the strings are copied. */
void cfgfile_set_file_override(const gchar *file, const gchar *replacement) CFGFILE_NOEXCEPT;

G_END_DECLS

#endif /* CFGFILE_H */
