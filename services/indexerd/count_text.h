// Counts (seconds, bytes, entries) given as text in the service's flags
// and configuration file.
#pragma once

#include <glib.h>

#include <string>

namespace indexerd {

// Decimal digits, min to max, into *out; *why tells what is wrong otherwise.
inline bool parse_count_text(const char *text, guint64 min, guint64 max, guint64 *out, std::string *why) {
  GError *error = nullptr;
  if (g_ascii_string_to_unsigned(text, 10, min, max, out, &error)) return true;
  *why = error->message;
  g_error_free(error);
  return false;
}

}  // namespace indexerd
