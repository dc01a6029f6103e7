// Helpers shared by the indexer service's modules: logging, time texts and
// the checks applied to every text that comes from an event or a call.
#pragma once

#include <glib.h>

#include <string>

// g_log with no log domain and the service's (empty) prefix.
#define IDX_LOG(level, fmt, ...) \
  g_log(nullptr, static_cast<GLogLevelFlags>(level), "%s" fmt, "", ##__VA_ARGS__)

namespace indexerd {

// Logs the first message of a kind (its format) at once, then at most one
// every few seconds with the count of those left out since: for what may
// repeat once per event or per call.
void log_limited(GLogLevelFlags level, const char *format, ...) G_GNUC_PRINTF(2, 3);

// Microseconds since the epoch, UTC.
using Micros = gint64;

// Longest text accepted from an event or a call.
constexpr gsize kMaxText = 4096;
// Longest identifier (a file name on the storage).
constexpr gsize kMaxId = 255;

// Arithmetic on microseconds that saturates at the ends of gint64 instead
// of overflowing.
Micros add_saturated(Micros a, Micros b);
Micros sub_saturated(Micros a, Micros b);
// seconds * 10^6, saturated.
Micros seconds_to_micros(gint64 seconds);
// A double rounded to gint64, saturated (NaN gives 0).
gint64 round_saturated(double v);

// Parses an ISO 8601 text as g_time_val_from_iso8601 reads it.
bool parse_iso(const char *text, Micros *out);
// The text g_time_val_to_iso8601 writes for t.
std::string to_iso(Micros t);
Micros now_micros();

// Valid UTF-8 of at most max bytes without control characters.
bool text_ok(const char *text, gsize max = kMaxText);
// An identifier that may name a file: a text_ok() piece without "/", not
// "." or "..", not empty.
bool id_ok(const char *text);
// A relative path of id_ok() pieces joined with single "/".
bool relative_path_ok(const char *text);

// path + "/" + relative, only when relative passes relative_path_ok().
std::string join(const std::string &path, const std::string &relative);

}  // namespace indexerd
