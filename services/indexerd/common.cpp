// Time texts and input checks.
#include "common.h"

#include <cstring>

namespace indexerd {

G_GNUC_BEGIN_IGNORE_DEPRECATIONS

bool parse_iso(const char *text, Micros *out) {
  if (text == nullptr || text[0] == '\0' || !text_ok(text, 64)) return false;
  GTimeVal tv;
  if (!g_time_val_from_iso8601(text, &tv)) return false;
  *out = static_cast<Micros>(tv.tv_sec) * G_USEC_PER_SEC + tv.tv_usec;
  return true;
}

std::string to_iso(Micros t) {
  GTimeVal tv;
  tv.tv_sec = static_cast<glong>(t / G_USEC_PER_SEC);
  tv.tv_usec = static_cast<glong>(t % G_USEC_PER_SEC);
  if (tv.tv_usec < 0) {
    tv.tv_usec += G_USEC_PER_SEC;
    tv.tv_sec -= 1;
  }
  g_autofree gchar *text = g_time_val_to_iso8601(&tv);
  return text ? text : "";
}

G_GNUC_END_IGNORE_DEPRECATIONS

Micros now_micros() { return g_get_real_time(); }

bool text_ok(const char *text, gsize max) {
  if (text == nullptr) return false;
  const gsize length = strlen(text);
  if (length > max || !g_utf8_validate(text, static_cast<gssize>(length), nullptr)) return false;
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
