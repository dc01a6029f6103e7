// The indexer service's own time texts and input checks: its time formatter
// writes exactly what g_time_val_to_iso8601 writes, the checks that keep
// outside texts out of paths, and the block metafiles read as an XML parser
// reads them, in the library's own form and in any other.
#include <gtest/gtest.h>

#include <string>

#include "common.h"
#include "metafiles.h"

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
    // Division truncates toward zero, so -1 gives 0 s and -1 us; the borrow makes it -1 s and
    // 999999 us, as GTimeVal needs microseconds from 0 to 999999.
    if (tv.tv_usec < 0) {
      tv.tv_usec += G_USEC_PER_SEC;
      tv.tv_sec -= 1;
    }
    g_autofree gchar *glib = g_time_val_to_iso8601(&tv);
    // Where GLib returns null, to_iso must give an empty text.
    EXPECT_EQ(indexerd::to_iso(t), glib ? glib : "") << t;
    indexerd::Micros back = 0;
    // Negative times are compared as text only, not parsed back.
    if (glib && t >= 0) {
      EXPECT_TRUE(indexerd::parse_iso(glib, &back));
      EXPECT_EQ(back, t);
    }
  }
}

TEST(IndexerdCommon, OutsideTextsThatCannotNameFilesAreRefused) {
  // An id is a single path component, while a path may have several: "20240301/10/rec" passes only
  // as a path.
  struct Case {
    const char *text;
    bool id, path;
  };
  // The table keeps only a pointer into this string, so it must outlive the loop.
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
  // A refused part shows only as an empty result, which callers must check for.
  EXPECT_EQ(indexerd::join("/mnt/d", "../x"), "");
  EXPECT_EQ(indexerd::join("/mnt/d", "a/b"), "/mnt/d/a/b");
}

// The library's form is read on a short road; every other form, escapes and
// comments included, as GMarkup reads it; broken documents by neither.
TEST(IndexerdCommon, BlockMetafilesReadAsXml) {
  struct Case {
    const char *name;
    std::string doc;
    bool ok;
    const char *stop;  // nullptr: open
  };
  const std::string head = "<RecordingBlock RecordingBlockToken=\"B1\" ><RecordingToken>R1</RecordingToken>";
  const std::string start = "<StartTime>2024-03-01T10:00:00Z</StartTime>";
  const std::string stop = "<StopTime>2024-03-01T10:01:00Z</StopTime>";
  const std::string tail = "</RecordingBlock>";
  const Case cases[] = {
      {"closed, as the library writes it", head + start + stop + "<Status>Complete</Status>" + tail, true,
       "2024-03-01T10:01:00Z"},
      {"open, as the library writes it", head + start + "<Status>Recording</Status>" + tail, true, nullptr},
      {"spaces and line breaks", "\n<RecordingBlock  RecordingBlockToken=\"B1\">\n <RecordingToken> R1 </RecordingToken>\n " +
                                     start + "\n" + stop + "\n" + tail + "\n",
       true, "2024-03-01T10:01:00Z"},
      {"a character reference", head + start + "<StopTime>2024-03-01T10:01:00&#x5A;</StopTime>" + tail, true,
       "2024-03-01T10:01:00Z"},
      {"a comment", head + "<!-- c -->" + start + stop + tail, true, "2024-03-01T10:01:00Z"},
      {"single-quoted attribute", "<RecordingBlock RecordingBlockToken='B1'><RecordingToken>R1</RecordingToken>" +
                                      start + tail,
       true, nullptr},
      {"a nested element", head + "<StartTime><x/>2024-03-01T10:00:00Z</StartTime>" + tail, true, nullptr},
      {"a mismatched end", head + "<StartTime>2024-03-01T10:00:00Z</StartTim>" + tail, false, nullptr},
      {"no end", head + start, false, nullptr},
      {"a broken reference", head + start + "<StopTime>&bogus;</StopTime>" + tail, false, nullptr},
      {"invalid UTF-8", head + start + "<Status>\xff</Status>" + tail, false, nullptr},
      {"another root", "<Recording RecordingToken=\"B1\" ><RecordingToken>R1</RecordingToken>" + start +
                           "</Recording>",
       false, nullptr},
  };
  for (const Case &c : cases) {
    std::string recording;
    indexerd::BlockRow b;
    const bool ok = indexerd::parse_block_metafile(c.doc, &recording, &b) && b.block_id == "B1" && recording == "R1";
    EXPECT_EQ(ok, c.ok) << c.name;
    if (!ok || !c.ok) continue;
    EXPECT_EQ(indexerd::to_iso(b.start), "2024-03-01T10:00:00Z") << c.name;
    EXPECT_EQ(b.has_stop, c.stop != nullptr) << c.name;
    if (c.stop) {
      EXPECT_EQ(indexerd::to_iso(b.stop), c.stop) << c.name;
    }
  }
}

}  // namespace
