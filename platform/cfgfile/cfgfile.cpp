// Settings file reader over GKeyFile.
#include "cfgfile.h"

#include <cstdarg>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace {

// Reads several string values from one group of a key file in a single all-or-nothing call.
// cfgfile_get_group_values collects its variadic triples into a list, read_values loads the file
// and fetches the values in that order, and the out pointers are written last, so a failure
// halfway gives the caller no strings. GLib's results sit in owning pointers, which free them on
// each early return. The override map, behind its mutex, is what lasts between calls; the settings
// file is read anew each time.
struct KeyFileFree {
  void operator()(GKeyFile *k) const noexcept { g_key_file_free(k); }
};
using KeyFilePtr = std::unique_ptr<GKeyFile, KeyFileFree>;

struct CharFree {
  void operator()(gchar *s) const noexcept { g_free(s); }
};
using CharPtr = std::unique_ptr<gchar, CharFree>;

struct ErrorFree {
  void operator()(GError *e) const noexcept { g_error_free(e); }
};
using ErrorPtr = std::unique_ptr<GError, ErrorFree>;

std::mutex g_override_mutex;                      // guards g_overrides
std::map<std::string, std::string> g_overrides;  // file as asked for -> file read instead

struct Wanted {
  const gchar *key;
  gint max_len;
  gchar **value_out;
};

// Returns a copy, so the lock is gone before the slow file access starts. The lookup is done once
// and on the exact text: with overrides a -> b and b -> c, a read of a opens b, not c.
std::string file_to_read(const gchar *file) {
  std::lock_guard<std::mutex> lock(g_override_mutex);
  auto it = g_overrides.find(file);
  return it != g_overrides.end() ? it->second : std::string(file);
}

int value_error_code(const GError *error) {
  if (error->domain == G_KEY_FILE_ERROR &&
      (error->code == G_KEY_FILE_ERROR_GROUP_NOT_FOUND || error->code == G_KEY_FILE_ERROR_KEY_NOT_FOUND))
    return CFGFILE_ERROR_NOT_FOUND;
  return CFGFILE_ERROR_MALFORMED;
}

bool read_values(const gchar *file, const gchar *group, const std::vector<Wanted> &wanted,
                 std::vector<CharPtr> &values, GError **error) {
  const std::string path = file_to_read(file);
  // Read first, so that a file that cannot be read (missing, a directory,
  // no permission) is told apart from one that does not parse.
  GError *local = nullptr;
  gchar *raw = nullptr;
  gsize length = 0;
  if (!g_file_get_contents(path.c_str(), &raw, &length, &local)) {
    ErrorPtr failure(local);
    g_set_error(error, CFGFILE_ERROR, CFGFILE_ERROR_FILE, "Could not read settings file “%s”: %s", path.c_str(),
                failure->message);
    return false;
  }
  CharPtr contents(raw);
  KeyFilePtr keys(g_key_file_new());
  if (!g_key_file_load_from_data(keys.get(), contents.get(), length, G_KEY_FILE_NONE, &local)) {
    ErrorPtr failure(local);
    g_set_error(error, CFGFILE_ERROR, CFGFILE_ERROR_MALFORMED, "Malformed settings file “%s”: %s", path.c_str(),
                failure->message);
    return false;
  }
  if (!g_key_file_has_group(keys.get(), group)) {
    g_set_error(error, CFGFILE_ERROR, CFGFILE_ERROR_NOT_FOUND, "Settings file “%s” has no group “%s”", path.c_str(),
                group);
    return false;
  }
  for (const Wanted &w : wanted) {
    CharPtr value(g_key_file_get_string(keys.get(), group, w.key, &local));
    if (!value) {
      ErrorPtr failure(local);
      g_set_error(error, CFGFILE_ERROR, value_error_code(failure.get()), "Could not read “%s” of group “%s” in “%s”: %s",
                  w.key, group, path.c_str(), failure->message);
      return false;
    }
    const size_t len = std::strlen(value.get());
    // The caller has already refused a negative max_len, which this cast would turn into a huge
    // limit. Bytes are counted after escapes are resolved: with max_len 4, four ASCII letters pass
    // and five fail, while “éé” already uses all four.
    if (len > static_cast<size_t>(w.max_len)) {
      g_set_error(error, CFGFILE_ERROR, CFGFILE_ERROR_TOO_LONG,
                  "Value of “%s” of group “%s” in “%s” is %zu bytes long, longer than %d", w.key, group, path.c_str(),
                  len, w.max_len);
      return false;
    }
    values.push_back(std::move(value));
  }
  return true;
}

}  // namespace

extern "C" {

GQuark cfgfile_error_quark(void) noexcept { return g_quark_from_static_string("cfgfile-error-quark"); }

gboolean cfgfile_get_group_values(GError **error, const gchar *file, const gchar *group, ...) noexcept {
  std::vector<Wanted> wanted;
  bool arguments_ok = file != nullptr && group != nullptr;
  va_list ap;
  va_start(ap, group);
  while (const gchar *key = va_arg(ap, const gchar *)) {
    // Braces evaluate their items from left to right, so max_len is taken from the list before
    // value_out; the arguments of a function call would have no such fixed order.
    Wanted w{key, va_arg(ap, gint), va_arg(ap, gchar **)};
    // A bad triple only marks the call as failed. The walk goes on, so that the out pointers after
    // it are known and can be set to NULL.
    if (w.max_len < 0 || w.value_out == nullptr) arguments_ok = false;
    wanted.push_back(w);
  }
  va_end(ap);

  std::vector<CharPtr> values;
  bool ok;
  if (!arguments_ok) {
    g_set_error_literal(error, CFGFILE_ERROR, CFGFILE_ERROR_INVALID_ARGUMENT,
                        "Invalid arguments: NULL file, group or out pointer, or negative max_len");
    ok = false;
  } else {
    ok = read_values(file, group, wanted, values, error);
  }
  for (size_t i = 0; i < wanted.size(); ++i) {
    // After a successful read values[i] belongs to wanted[i], and release() hands the string to
    // the caller. A failed read may have filled only part of values; those strings are freed with
    // the vector.
    if (wanted[i].value_out != nullptr) *wanted[i].value_out = ok ? values[i].release() : nullptr;
  }
  return ok ? TRUE : FALSE;
}

void cfgfile_set_file_override(const gchar *file, const gchar *replacement) noexcept {
  if (file == nullptr) return;
  std::lock_guard<std::mutex> lock(g_override_mutex);
  if (replacement != nullptr)
    g_overrides[file] = replacement;
  else
    g_overrides.erase(file);
}

}  // extern "C"
