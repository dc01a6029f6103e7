// The recindexer tool on storages laid out by hand, without the services:
// links and special files in the layout, repairs that must stay inside the
// storage, directories that are no storage, JSON read by a real parser,
// times read back and exit statuses.
#include <gio/gio.h>
#include <glib/gstdio.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include "support/child_process.h"
#include "support/json_leaves.h"
#include "support/scratch_dir.h"

namespace {

using rectest::RunResult;
using rectest::ScratchDir;
using rectest::run_program;

bool has(const std::string &text, const std::string &part) { return text.find(part) != std::string::npos; }

// The tool in UTC, or in a zone one hour east of it (no tz database needed).
RunResult tool(std::vector<std::string> args, const char *tz = "UTC") {
  args.insert(args.begin(), {"/usr/bin/env", std::string("TZ=") + tz, RECTEST_TOOL});
  return run_program(args);
}

constexpr const char kRecording[] = "20261223_180000_ABCD";
constexpr const char kBlock[] = "20261223_180000_B001";
constexpr const char kRecordingDir[] = "20261223/18/20261223_180000_ABCD";
constexpr const char kBlockDir[] = "20261223/18/20261223_180000_ABCD/20261223_18";

// One closed recording of one closed block, consistent in UTC.
void lay_out(const ScratchDir &s) {
  const std::string r = kRecordingDir, b = kBlockDir;
  s.write(r + "/recording.xml",
          std::string("<Recording RecordingToken=\"") + kRecording +
              "\"><RecordingGroup> </RecordingGroup><SourceToken>cam</SourceToken>"
              "<StartTime>2026-12-23T18:00:00Z</StartTime><StopTime>2026-12-23T18:01:00Z</StopTime>"
              "<Content></Content></Recording>");
  s.write(b + "/" + kBlock + ".xml",
          std::string("<RecordingBlock RecordingBlockToken=\"") + kBlock + "\"><RecordingToken>" + kRecording +
              "</RecordingToken><StartTime>2026-12-23T18:00:00Z</StartTime>"
              "<StopTime>2026-12-23T18:01:00Z</StopTime><Status>Complete</Status></RecordingBlock>");
  s.write(b + "/" + kBlock + ".mkv", std::string(4096, 'm'));
}

void replace_with_link(const ScratchDir &s, const std::string &relative, const std::string &target) {
  rectest::remove_tree(s.file(relative));
  ASSERT_EQ(symlink(target.c_str(), s.file(relative).c_str()), 0) << relative;
}

TEST(ToolLayoutTest, ACleanLayoutHasNoFinding) {
  ScratchDir s;
  lay_out(s);
  const RunResult r = tool({"verify", "--offline", s.path()});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_TRUE(has(r.out, ": 0 findings")) << r.out;
}

// Each link or special file is reported where it stands and never read or
// followed: a FIFO once made verify hang, a link to /dev/zero read without
// end, a media file linked outside the storage passed as clean.
TEST(ToolLayoutTest, LinksAndSpecialFilesInTheLayoutAreFindingsNeverFollowed) {
  struct Case {
    const char *name;
    const char *finding;
    std::function<void(const ScratchDir &storage, const ScratchDir &outside)> plant;
  } const cases[] = {
      {"a media file linked outside", "link",
       [](const ScratchDir &s, const ScratchDir &o) {
         o.write("media.mkv", std::string(4096, 'm'));
         replace_with_link(s, std::string(kBlockDir) + "/" + kBlock + ".mkv", o.file("media.mkv"));
       }},
      {"a block metafile linked outside", "link",
       [](const ScratchDir &s, const ScratchDir &o) {
         o.write("block.xml", s.read(std::string(kBlockDir) + "/" + kBlock + ".xml"));
         replace_with_link(s, std::string(kBlockDir) + "/" + kBlock + ".xml", o.file("block.xml"));
       }},
      {"a block metafile linked to /dev/zero", "link",
       [](const ScratchDir &s, const ScratchDir &) {
         replace_with_link(s, std::string(kBlockDir) + "/" + kBlock + ".xml", "/dev/zero");
       }},
      {"a block metafile that is a FIFO", "not-a-file",
       [](const ScratchDir &s, const ScratchDir &) {
         const std::string xml = s.file(std::string(kBlockDir) + "/" + kBlock + ".xml");
         g_unlink(xml.c_str());
         ASSERT_EQ(mkfifo(xml.c_str(), 0644), 0);
       }},
      {"a recording metafile that is a FIFO", "not-a-file",
       [](const ScratchDir &s, const ScratchDir &) {
         const std::string xml = s.file(std::string(kRecordingDir) + "/recording.xml");
         g_unlink(xml.c_str());
         ASSERT_EQ(mkfifo(xml.c_str(), 0644), 0);
       }},
      {"a recording metafile linked outside", "link",
       [](const ScratchDir &s, const ScratchDir &o) {
         o.write("recording.xml", s.read(std::string(kRecordingDir) + "/recording.xml"));
         replace_with_link(s, std::string(kRecordingDir) + "/recording.xml", o.file("recording.xml"));
       }},
      {"a day directory linked outside", "link",
       [](const ScratchDir &s, const ScratchDir &o) {
         lay_out(o);
         replace_with_link(s, "20261223", o.file("20261223"));
       }},
      {"an hour directory linked outside", "link",
       [](const ScratchDir &s, const ScratchDir &o) {
         lay_out(o);
         replace_with_link(s, "20261223/18", o.file("20261223/18"));
       }},
      {"a recording directory linked outside", "link",
       [](const ScratchDir &s, const ScratchDir &o) {
         lay_out(o);
         replace_with_link(s, kRecordingDir, o.file(kRecordingDir));
       }},
      {"a block hour directory linked outside", "link",
       [](const ScratchDir &s, const ScratchDir &o) {
         lay_out(o);
         replace_with_link(s, kBlockDir, o.file(kBlockDir));
       }},
      {"a metafile far larger than any", "unparsable-metafile",
       [](const ScratchDir &s, const ScratchDir &) {
         s.write(std::string(kBlockDir) + "/" + kBlock + ".xml", std::string(2 << 20, ' '));
       }},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    ScratchDir storage, outside;
    lay_out(storage);
    c.plant(storage, outside);
    const RunResult r = tool({"verify", "--offline", storage.path()});
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    EXPECT_TRUE(has(r.out, std::string(c.finding) + " ")) << r.out;
    EXPECT_FALSE(has(r.out, ": 0 findings")) << r.out;
  }
}

// --repair removes the temporary files of the storage and none that a link
// in the layout leads to.
TEST(ToolLayoutTest, RepairRemovesTemporaryFilesInsideAndNoneBehindALink) {
  struct Case {
    const char *link;  // the directory of the layout replaced by a link
  } const cases[] = {{"20261223/18"}, {kRecordingDir}, {kBlockDir}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.link);
    ScratchDir storage, outside;
    lay_out(storage);
    lay_out(outside);
    const std::string temp = std::string(kBlockDir) + "/" + kBlock + ".temp";
    outside.write(temp, "<RecordingBlock");
    replace_with_link(storage, c.link, outside.file(c.link));
    // A leftover inside, in another recording.
    const std::string inside = "20261224/00/20261224_000000_EF01/20261224_00/20261224_000000_B002.temp";
    storage.write(inside, "<RecordingBlock");
    const RunResult r = tool({"verify", "--repair", "--offline", storage.path()});
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    EXPECT_TRUE(has(r.out, "link ")) << r.out;
    EXPECT_TRUE(outside.exists(temp)) << r.out;
    EXPECT_FALSE(storage.exists(inside)) << r.out;
  }
}

TEST(ToolLayoutTest, ADirectoryThatIsNoStorageIsSaidSo) {
  ScratchDir empty, other, identity;
  other.write("notes.txt", "not a storage");
  other.write("2026/readme", "a year is no day");
  identity.write(".recindexer-identity", "0f0e\n");
  for (const std::string &dir : {std::string("/etc"), empty.path(), other.path()}) {
    for (const char *mode : {"--offline", "--json"}) {
      SCOPED_TRACE(dir + " " + mode);
      const RunResult r = tool({"verify", mode, dir});
      EXPECT_EQ(r.status, 1) << r.out << r.err;
      EXPECT_TRUE(has(r.err, "is no storage")) << r.err;
      EXPECT_FALSE(has(r.out, "0 findings")) << r.out;
    }
  }
  // The indexer's identity file makes an empty storage one.
  const RunResult r = tool({"verify", "--offline", identity.path()});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_TRUE(has(r.out, ": 0 findings")) << r.out;
}

// ---- JSON and the command line ----

// The leaves of the JSON text; a failure when it is no JSON.
std::string json_leaves(const std::string &json) {
  bool valid = false;
  const std::string leaves = rectest::json_leaves(json, &valid);
  EXPECT_TRUE(valid) << leaves;
  return leaves;
}

TEST(ToolJsonTest, OutputIsValidJsonWithNumbersNullsAndUtcTimes) {
  ScratchDir s;
  lay_out(s);
  // A recording directory and a stray whose names are not UTF-8; the
  // backslash of a name is doubled so that the escape reads back.
  g_mkdir_with_parents(s.file("20261223/18/bad\xff").c_str(), 0755);
  s.write(std::string(kBlockDir) + "/odd\xfe\\name", "x");

  const RunResult ls = tool({"ls", "--json", "--path=SD=" + s.path()});
  EXPECT_EQ(ls.status, 0) << ls.err;
  const std::string leaves = json_leaves(ls.out);
  for (const char *want : {"[0].recording str 20261223_180000_ABCD\n", "[0].group NoneType None\n",
                           "[0].start str 2026-12-23T18:00:00Z\n", "[0].stop str 2026-12-23T18:01:00Z\n",
                           "[0].blocks int 1\n", "[0].bytes int ", "[1].recording str bad\\xFF\n",
                           "[1].start NoneType None\n", "[1].blocks int 0\n", "[1].bytes int 0\n"})
    EXPECT_TRUE(has(leaves, want)) << want << " in\n" << leaves;

  const RunResult verify = tool({"verify", "--json", "--offline", s.path()});
  EXPECT_EQ(verify.status, 1) << verify.err;
  const std::string found = json_leaves(verify.out);
  EXPECT_TRUE(has(found, "/20261223_18/odd\\xFE\\\\name\n")) << found;
  EXPECT_TRUE(has(found, ".count int ")) << found;
  EXPECT_TRUE(has(found, ".note NoneType None")) << found;

  const RunResult status = tool({"status", "--json"});
  EXPECT_EQ(status.status, 1);
  const std::string state = json_leaves(status.out);
  EXPECT_TRUE(has(state, ".storage_service bool False")) << state;
  EXPECT_TRUE(has(state, ".indexer str not running")) << state;
}

// The tables print local time with its offset, JSON prints UTC; both read
// back as input, as does ISO 8601 without an offset (UTC).
TEST(ToolJsonTest, EveryTimeThatTheToolPrintsReadsBack) {
  ScratchDir s;
  lay_out(s);
  const RunResult table = tool({"ls", "--path=SD=" + s.path()}, "XYZ-01:00");
  ASSERT_TRUE(has(table.out, "2026-12-23 19:00:00+01:00")) << table.out;
  struct Case {
    const char *time;
    bool accepted;
  } const cases[] = {
      {"2026-12-23 19:00:00+01:00", true}, {"2026-12-23T18:00:00Z", true}, {"2026-12-23T18:00:00", true},
      {"2026-12-23T18:00:00.250000Z", true}, {"now", true}, {"2026-12-23", false}, {"yesterday", false},
      {"", false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.time);
    // No indexer on this bus: an accepted time gets as far as asking it.
    const RunResult r = tool({"size", kRecording, c.time, "now"});
    EXPECT_EQ(r.status, c.accepted ? 1 : 2) << r.err;
    if (c.accepted) {
      EXPECT_TRUE(has(r.err, "no indexer on the bus")) << r.err;
    }
  }
}

TEST(ToolJsonTest, ExitStatusesTellUsageFromFailure) {
  ScratchDir s;
  lay_out(s);
  struct Case {
    std::vector<std::string> args;
    int status;
  } const cases[] = {
      {{"ls", "--path=SD=/nonexistent/storage"}, 1},
      {{"ls", "--json", "--path=SD=/nonexistent/storage"}, 1},
      {{"ls", "--path=" + s.path()}, 2},
      {{"ls", "--path=a/b=" + s.path()}, 2},
      {{"ls", "--path=SD=" + s.path()}, 0},
      {{"stop", ""}, 2},
      {{"stop", "../../x"}, 2},
      {{"stop", ".."}, 2},
      {{"show", ""}, 2},
      {{"show", "--group", "a/b"}, 2},
      {{"size", "../x", "now", "now"}, 2},
      {{"verify", "--repair", "--storage=../x", s.path()}, 2},
      {{"verify", "--offline", "/nonexistent/storage"}, 1},
  };
  for (const Case &c : cases) {
    std::string name;
    for (const std::string &a : c.args) name += "“" + a + "” ";
    SCOPED_TRACE(name);
    const RunResult r = tool(c.args);
    EXPECT_EQ(r.status, c.status) << r.out << r.err;
  }
}

}  // namespace
