// The indexer service's own time texts and input checks: its time formatter
// writes exactly what g_time_val_to_iso8601 writes, and the checks that keep
// outside texts out of paths.
#include <gtest/gtest.h>

#include <string>

#include "common.h"

namespace {

TEST(IndexerdCommon, TimeTextsAreGLibs) {
  const indexerd::Micros cases[] = {
      0, 1, 999999, G_USEC_PER_SEC, G_GINT64_CONSTANT(1709287200) * G_USEC_PER_SEC,
      G_GINT64_CONSTANT(1709287200) * G_USEC_PER_SEC + 250000, G_GINT64_CONSTANT(951782400) * G_USEC_PER_SEC + 7,
      G_GINT64_CONSTANT(4102444799) * G_USEC_PER_SEC + 999999, G_GINT64_CONSTANT(253402300799) * G_USEC_PER_SEC,
      -G_USEC_PER_SEC, -1,
  };
  for (indexerd::Micros t : cases) {
    GTimeVal tv;
    tv.tv_sec = static_cast<glong>(t / G_USEC_PER_SEC);
    tv.tv_usec = static_cast<glong>(t % G_USEC_PER_SEC);
    if (tv.tv_usec < 0) {
      tv.tv_usec += G_USEC_PER_SEC;
      tv.tv_sec -= 1;
    }
    g_autofree gchar *glib = g_time_val_to_iso8601(&tv);
    EXPECT_EQ(indexerd::to_iso(t), glib ? glib : "") << t;
    indexerd::Micros back = 0;
    if (glib && t >= 0) {
      EXPECT_TRUE(indexerd::parse_iso(glib, &back));
      EXPECT_EQ(back, t);
    }
  }
}

TEST(IndexerdCommon, OutsideTextsThatCannotNameFilesAreRefused) {
  struct Case {
    const char *text;
    bool id, path;
  };
  const std::string huge(300, 'x');
  const Case cases[] = {
      {"20240301_100000_1234", true, true},
      {"20240301/10/rec", false, true},
      {"", false, false},
      {".", false, false},
      {"..", false, false},
      {"a/../b", false, false},
      {"/abs", false, false},
      {"a//b", false, false},
      {"a/", false, false},
      {"tab\there", false, false},
      {"new\nline", false, false},
      {"back\\slash", false, false},
      {"\x01", false, false},
      {"\xff\xfe", false, false},
      {huge.c_str(), false, false},
  };
  for (const Case &c : cases) {
    EXPECT_EQ(indexerd::id_ok(c.text), c.id) << c.text;
    EXPECT_EQ(indexerd::relative_path_ok(c.text), c.path) << c.text;
  }
  EXPECT_EQ(indexerd::join("/mnt/d", "../x"), "");
  EXPECT_EQ(indexerd::join("/mnt/d", "a/b"), "/mnt/d/a/b");
}

}  // namespace
