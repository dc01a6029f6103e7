/* Internal helpers on the library's time value (GLib's GTimeVal). Not
 * installed, not exported. */
#pragma once

#include <glib.h>

/* -1, 0 or 1 as a lies before, at or after b. */
gint utils_compare_times(const GTimeVal &a, const GTimeVal &b) noexcept;

/* The ISO 8601 text of a valid time (new); NULL for an invalid time or one
 * that cannot be written. */
gchar *utils_time_to_iso8601(const GTimeVal &time) noexcept;
