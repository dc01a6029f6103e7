// The settings file reader: values read, the error code of each failure,
// nothing left allocated on failure, and file overrides.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "cfgfile.h"
#include "support/scratch_dir.h"

namespace {

// The deleter runs only for a non-null pointer, so a call that set no error can be wrapped as it
// is and g_error_free is never given NULL.
struct ErrorFree {
  void operator()(GError *e) const noexcept { g_error_free(e); }
};
using ErrorPtr = std::unique_ptr<GError, ErrorFree>;

struct CharFree {
  void operator()(gchar *s) const noexcept { g_free(s); }
};
using CharPtr = std::unique_ptr<gchar, CharFree>;

// Removes an override when the test ends, whatever happens.
class OverrideGuard {
 public:
  // The body reads file_, not file: the parameter has already been moved from by the time the body
  // runs.
  OverrideGuard(std::string file, const std::string &replacement) : file_(std::move(file)) {
    cfgfile_set_file_override(file_.c_str(), replacement.c_str());
  }
  // A null replacement takes the override away, and the key must be the same path the constructor
  // registered.
  ~OverrideGuard() { cfgfile_set_file_override(file_.c_str(), nullptr); }
  // A copy would remove the override when it died, while the first guard still counted on it.
  OverrideGuard(const OverrideGuard &) = delete;
  OverrideGuard &operator=(const OverrideGuard &) = delete;

 private:
  std::string file_;
};

// Each odd line here feeds a row of kCases: the spaces around "=", the value of length zero and
// the second group.
constexpr const char kGlobal[] =
    "# Recording settings\n"
    "[global]\n"
    "recordings_subdir=recordings\n"
    "max_age = 30\n"
    "empty=\n"
    "[other]\n"
    "name=second group\n";

struct Case {
  const char *name;
  const char *file;  // below the scratch directory
  const char *group;
  const char *key;
  // The limit leaves out the terminating NUL: "recordings" has 10 characters, so it is read with
  // 10 and refused with 9. Zero still admits the empty value.
  gint max_len;
  int code;  // 0: read, else the CFGFILE_ERROR code
  // Null in the failure rows, where the loop expects a null output instead of comparing text.
  const char *value;
};

const Case kCases[] = {
    {"value read", "global.conf", "global", "recordings_subdir", 64, 0, "recordings"},
    {"spaces around =", "global.conf", "global", "max_age", 64, 0, "30"},
    {"empty value", "global.conf", "global", "empty", 0, 0, ""},
    {"exactly max_len", "global.conf", "global", "recordings_subdir", 10, 0, "recordings"},
    {"other group", "global.conf", "other", "name", 64, 0, "second group"},
    {"missing file", "absent.conf", "global", "recordings_subdir", 64, CFGFILE_ERROR_FILE, nullptr},
    {"directory", "subdir", "global", "recordings_subdir", 64, CFGFILE_ERROR_FILE, nullptr},
    {"missing group", "global.conf", "absent", "recordings_subdir", 64, CFGFILE_ERROR_NOT_FOUND, nullptr},
    {"missing key", "global.conf", "global", "absent", 64, CFGFILE_ERROR_NOT_FOUND, nullptr},
    {"malformed file", "broken.conf", "global", "recordings_subdir", 64, CFGFILE_ERROR_MALFORMED, nullptr},
    {"value not UTF-8", "latin1.conf", "global", "latin1", 64, CFGFILE_ERROR_MALFORMED, nullptr},
    {"too long", "global.conf", "global", "recordings_subdir", 9, CFGFILE_ERROR_TOO_LONG, nullptr},
    {"negative max_len", "global.conf", "global", "recordings_subdir", -1, CFGFILE_ERROR_INVALID_ARGUMENT, nullptr},
};

class CfgfileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_.write("global.conf", kGlobal);
    // The group header lacks its closing bracket, so the key file syntax is broken on the first
    // line.
    dir_.write("broken.conf", "[global\nrecordings_subdir=recordings\n");
    // The hex escape ends at the backslash of the newline. A lone 0xE9 byte followed by a newline
    // is not valid UTF-8, though the syntax of the file is fine.
    dir_.write("latin1.conf", "[global]\nlatin1=caf\xe9\n");
    // Written only so that subdir exists as a directory, which the "directory" row then tries to
    // read as a file.
    dir_.write("subdir/placeholder", "");
  }
  rectest::ScratchDir dir_;
};

TEST_F(CfgfileTest, TableOfCases) {
  for (const Case &c : kCases) {
    SCOPED_TRACE(c.name);
    const std::string file = dir_.file(c.file);
    GError *error = nullptr;
    // Any non-null address would do: a failure that left the output alone would show up as a value
    // that is not null.
    gchar *value = reinterpret_cast<gchar *>(&error);  // must be overwritten
    const gboolean ok = cfgfile_get_group_values(&error, file.c_str(), c.group, c.key, c.max_len, &value, nullptr);
    // Both results get owners before the first ASSERT, because a failing ASSERT returns from the
    // test at once.
    ErrorPtr failure(error);
    CharPtr owned(value);
    if (c.code == 0) {
      ASSERT_TRUE(ok) << (failure ? failure->message : "");
      EXPECT_EQ(failure, nullptr);
      ASSERT_NE(value, nullptr);
      EXPECT_STREQ(value, c.value);
    } else {
      EXPECT_FALSE(ok);
      EXPECT_EQ(value, nullptr);
      ASSERT_NE(failure, nullptr);
      EXPECT_EQ(failure->domain, CFGFILE_ERROR);
      EXPECT_EQ(failure->code, c.code) << failure->message;
    }
  }
}

TEST_F(CfgfileTest, SeveralKeysAllOrNothing) {
  const std::string file = dir_.file("global.conf");
  gchar *subdir = nullptr;
  gchar *age = nullptr;
  GError *error = nullptr;
  // Key, length limit and output repeat as a triple, and the nullptr after the last one ends the
  // list.
  ASSERT_TRUE(cfgfile_get_group_values(&error, file.c_str(), "global", "recordings_subdir", 64, &subdir, "max_age",
                                       8, &age, nullptr));
  CharPtr owned_subdir(subdir);
  CharPtr owned_age(age);
  EXPECT_STREQ(subdir, "recordings");
  EXPECT_STREQ(age, "30");

  // The second key is missing: the first value is not left allocated.
  gchar *first = nullptr;
  gchar *second = nullptr;
  // error can be reused because the call above succeeded and left it null. The key
  // "recordings_subdir" exists and fits, so only the absent second key can make this call fail.
  EXPECT_FALSE(cfgfile_get_group_values(&error, file.c_str(), "global", "recordings_subdir", 64, &first, "absent",
                                        64, &second, nullptr));
  ErrorPtr failure(error);
  // g_error_matches returns false for a null error, so no separate null check is needed.
  EXPECT_TRUE(g_error_matches(failure.get(), CFGFILE_ERROR, CFGFILE_ERROR_NOT_FOUND));
  EXPECT_EQ(first, nullptr);
  EXPECT_EQ(second, nullptr);
  EXPECT_EQ(cfgfile_error_quark(), g_quark_from_string("cfgfile-error-quark"));
}

TEST_F(CfgfileTest, OverrideRedirectsReadsUntilRemoved) {
  const std::string asked = dir_.file("etc/global.conf");
  dir_.write("etc/global.conf", "[global]\nrecordings_subdir=from-etc\n");
  dir_.write("fixture.conf", "[global]\nrecordings_subdir=from-fixture\n");
  const std::string absent = dir_.file("nowhere/global.conf");

  // Gives the value, or an empty string on failure, with the error code in *code and 0 for no
  // error. The returned string is built before the owners free the memory it is copied from.
  auto read = [](const std::string &file, int *code) {
    GError *error = nullptr;
    gchar *value = nullptr;
    cfgfile_get_group_values(&error, file.c_str(), "global", "recordings_subdir", 64, &value, nullptr);
    ErrorPtr failure(error);
    CharPtr owned(value);
    *code = failure ? failure->code : 0;
    return std::string(value != nullptr ? value : "");
  };

  int code = -1;
  EXPECT_EQ(read(asked, &code), "from-etc");
  {
    OverrideGuard guard(asked, dir_.file("fixture.conf"));
    // The asked path does not exist on disk, so this shows that the override is applied before the
    // file is looked for.
    OverrideGuard missing(absent, dir_.file("fixture.conf"));
    EXPECT_EQ(read(asked, &code), "from-fixture");
    EXPECT_EQ(code, 0);
    EXPECT_EQ(read(absent, &code), "from-fixture");
    EXPECT_EQ(code, 0);
  }
  // Both guards ended with the block above, so each path is again read as itself.
  EXPECT_EQ(read(asked, &code), "from-etc");
  EXPECT_EQ(read(absent, &code), "");
  EXPECT_EQ(code, CFGFILE_ERROR_FILE);

  // An override to a missing file fails like that file.
  OverrideGuard to_absent(asked, dir_.file("missing.conf"));
  // The file at asked still holds "from-etc", so falling back to it would give that value and code
  // 0.
  EXPECT_EQ(read(asked, &code), "");
  EXPECT_EQ(code, CFGFILE_ERROR_FILE);
}

}  // namespace
