// Small text helpers shared by tests of the exported API.
#pragma once

#include <glib.h>

#include <string>

namespace rectest {

// The ISO 8601 text of t as the library writes it; "" for an invalid time.
inline std::string iso(GTimeVal t) {
  g_autofree gchar *text = g_time_val_to_iso8601(&t);
  return text ? text : "";
}

// Takes over a new text; "<none>" for none.
inline std::string take(gchar *text) {
  std::string out = text ? text : "<none>";
  g_free(text);
  return out;
}

}  // namespace rectest
