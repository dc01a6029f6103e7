// Time texts and input checks.
#include "common.h"

#include <cstring>
#include <ctime>
#include <map>
#include <mutex>

namespace indexerd {

bool parse_iso(const char *text, Micros *out) {
  if (text == nullptr || text[0] == '\0' || !text_ok(text, 64)) return false;
  GTimeVal tv;
  if (!g_time_val_from_iso8601(text, &tv)) return false;
  // Only times whose microseconds fit.
  constexpr gint64 kLimit = G_MAXINT64 / G_USEC_PER_SEC - 1;
  if (tv.tv_sec > kLimit || tv.tv_sec < -kLimit) return false;
  *out = static_cast<Micros>(tv.tv_sec) * G_USEC_PER_SEC + tv.tv_usec;
  return true;
}

std::string to_iso(Micros t) {
  // The common case formatted here (GLib's takes a GDateTime per call, which
  // dominates a page of rows); the same text as g_time_val_to_iso8601.
  constexpr Micros kYear10000 = G_GINT64_CONSTANT(253402300800) * G_USEC_PER_SEC;
  if (t >= 0 && t < kYear10000) {
    const time_t seconds = static_cast<time_t>(t / G_USEC_PER_SEC);
    const int usec = static_cast<int>(t % G_USEC_PER_SEC);
    struct tm tm;
    if (gmtime_r(&seconds, &tm)) {
      char text[40];
      const int n = usec != 0 ? g_snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%06dZ", tm.tm_year + 1900,
                                           tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, usec)
                              : g_snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02dZ", tm.tm_year + 1900,
                                           tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
      return std::string(text, static_cast<size_t>(n));
    }
  }
  GTimeVal tv;
  tv.tv_sec = static_cast<glong>(t / G_USEC_PER_SEC);
  tv.tv_usec = static_cast<glong>(t % G_USEC_PER_SEC);
  // Division rounds toward zero, so a time before the epoch leaves a negative remainder: -1 gives
  // 0 s and -1 us, which becomes -1 s and 999999 us.
  if (tv.tv_usec < 0) {
    tv.tv_usec += G_USEC_PER_SEC;
    tv.tv_sec -= 1;
  }
  g_autofree gchar *text = g_time_val_to_iso8601(&tv);
  return text ? text : "";
}

Micros now_micros() { return g_get_real_time(); }

Micros add_saturated(Micros a, Micros b) {
  Micros r = 0;
  if (!__builtin_add_overflow(a, b, &r)) return r;
  return b > 0 ? G_MAXINT64 : G_MININT64;
}

Micros sub_saturated(Micros a, Micros b) {
  Micros r = 0;
  if (!__builtin_sub_overflow(a, b, &r)) return r;
  return b < 0 ? G_MAXINT64 : G_MININT64;
}

Micros seconds_to_micros(gint64 seconds) {
  Micros r = 0;
  if (!__builtin_mul_overflow(seconds, G_USEC_PER_SEC, &r)) return r;
  return seconds > 0 ? G_MAXINT64 : G_MININT64;
}

gint64 round_saturated(double v) {
  if (!(v == v)) return 0;
  if (v >= 9223372036854775807.0) return G_MAXINT64;
  if (v <= -9223372036854775808.0) return G_MININT64;
  return static_cast<gint64>(v < 0 ? v - 0.5 : v + 0.5);
}

namespace {

constexpr gint64 kLogEvery = 5 * G_USEC_PER_SEC;

struct Limited {
  gint64 last = 0;        // monotonic time of the last line written
  guint64 left_out = 0;   // messages since then
};

std::mutex limited_mutex;  // guards limited
std::map<const char *, Limited> limited;  // by format (a literal)

}  // namespace

void log_limited(GLogLevelFlags level, const char *format, ...) {
  const gint64 now = g_get_monotonic_time();
  guint64 left_out = 0;
  {
    std::lock_guard<std::mutex> lock(limited_mutex);
    Limited &l = limited[format];
    if (l.last != 0 && now - l.last < kLogEvery) {
      ++l.left_out;
      return;
    }
    left_out = l.left_out;
    l.last = now;
    l.left_out = 0;
  }
  va_list args;
  va_start(args, format);
  g_autofree gchar *text = g_strdup_vprintf(format, args);
  va_end(args);
  if (left_out > 0)
    IDX_LOG(level, "%s (%" G_GUINT64_FORMAT " more like it in the last seconds)", text, left_out);
  else
    IDX_LOG(level, "%s", text);
}

bool text_ok(const char *text, gsize max) {
  if (text == nullptr) return false;
  const gsize length = strlen(text);
  if (length > max || !g_utf8_validate(text, static_cast<gssize>(length), nullptr)) return false;
  // The cast matters where char is signed: without it the bytes of a multi-byte character would be
  // negative and count as control characters.
  for (const char *p = text; *p; ++p)
    if (static_cast<unsigned char>(*p) < 0x20 && *p != '\n' && *p != '\t') return false;
  return true;
}

bool id_ok(const char *text) {
  if (text == nullptr || text[0] == '\0' || !text_ok(text, kMaxId)) return false;
  if (strcmp(text, ".") == 0 || strcmp(text, "..") == 0) return false;
  for (const char *p = text; *p; ++p)
    if (*p == '/' || *p == '\\' || *p == '\n' || *p == '\t') return false;
  return true;
}

bool relative_path_ok(const char *text) {
  if (text == nullptr || text[0] == '\0' || text[0] == '/' || !text_ok(text, kMaxText)) return false;
  // Doubled or trailing slashes yield an empty piece, which id_ok() refuses: "a//b" splits into
  // "a", "" and "b".
  g_auto(GStrv) pieces = g_strsplit(text, "/", -1);
  for (gchar **p = pieces; *p; ++p)
    if (!id_ok(*p)) return false;
  return true;
}

std::string join(const std::string &path, const std::string &relative) {
  if (!relative_path_ok(relative.c_str())) return std::string();
  return path + "/" + relative;
}

}  // namespace indexerd
