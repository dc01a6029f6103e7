/* The validators of names that become parts of storage paths, and the
 * builders of base paths, fed arbitrary bytes: each validator must agree
 * with a plain reading of its rule, and whatever they accept or build must
 * stay below the storage when joined to it.
 *
 * Input: a time (4 bytes, seconds), then the text (any bytes, NUL too). */
#include <cstring>
#include <string>

#include "recindexer-utils.h"
#include "recindexer.h"
#include "support/fuzz_support.h"
#include "util/identifiers.h"

namespace {

// Clean text: valid UTF-8 without a control character (Unicode Cc: C0, DEL
// and C1).
bool clean_text(const std::string &c) {
  if (!g_utf8_validate_len(c.data(), c.size(), nullptr)) return false;
  for (const gchar *p = c.data(); p < c.data() + c.size(); p = g_utf8_next_char(p)) {
    const gunichar u = g_utf8_get_char(p);
    if (u < 0x20 || (u >= 0x7f && u <= 0x9f)) return false;
  }
  return true;
}

bool component_rule(const std::string &c) {
  return !c.empty() && c.size() <= kUtilsMaxPathComponentLen && c.find('/') == std::string::npos &&
         c.find('\0') == std::string::npos && c != "." && c != ".." && clean_text(c);
}

bool relative_rule(const std::string &p) {
  if (p.empty() || p.size() > kUtilsMaxRelativePathLen) return false;
  size_t begin = 0;
  for (;;) {
    const size_t slash = p.find('/', begin);
    if (!component_rule(p.substr(begin, slash == std::string::npos ? std::string::npos : slash - begin)))
      return false;
    if (slash == std::string::npos) return true;
    begin = slash + 1;
  }
}

// Joined to the storage, the path names something strictly below it.
bool stays_below(const gchar *path) {
  g_autofree gchar *joined = g_canonicalize_filename(path, "/storage");
  return g_str_has_prefix(joined, "/storage/") && std::strlen(joined) > std::strlen("/storage/");
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  fuzz_init_environment();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  ByteReader in(data, size);
  GTimeVal time = {static_cast<glong>(static_cast<gint32>(in.u32())), 0};
  const std::string bytes = in.rest();
  const std::string text(bytes.c_str());  // up to the first NUL

  const bool component = utils_is_valid_path_component_len(bytes.data(), static_cast<gssize>(bytes.size()));
  FUZZ_CHECK(component == component_rule(bytes), "component rule of %zu bytes", bytes.size());
  FUZZ_CHECK(utils_is_valid_path_component(text.c_str()) == component_rule(text), "component '%s'", text.c_str());

  const bool relative = utils_is_valid_relative_path(text.c_str());
  FUZZ_CHECK(relative == relative_rule(text), "relative path '%s'", text.c_str());
  if (relative) FUZZ_CHECK(stays_below(text.c_str()), "'%s' leaves the storage", text.c_str());

  g_autofree gchar *base = create_recording_base_path(text.c_str(), time);
  FUZZ_CHECK((base != nullptr) == component_rule(text), "base path of '%s'", text.c_str());
  if (base) {
    FUZZ_CHECK(utils_is_valid_relative_path(base), "base path '%s'", base);
    FUZZ_CHECK(stays_below(base), "base path '%s' leaves the storage", base);
  }
  g_autofree gchar *block_dir = create_block_base_path(nullptr, time);
  FUZZ_CHECK(utils_is_valid_path_component(block_dir), "block directory '%s'", block_dir);
  g_autofree gchar *id = utils_create_block_id(&time);
  FUZZ_CHECK(utils_is_valid_path_component(id), "block id '%s'", id);
  return 0;
}
