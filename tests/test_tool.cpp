// The recindexer tool as its users run it: the demo from start to end, the
// verify command against a table of planted faults with both services on
// the private bus, and the stop command reaching a recorder.
#include <gio/gio.h>
#include <glib/gstdio.h>
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <string>
#include <vector>

#include "recindexer.h"
#include "support/child_process.h"
#include "support/scratch_dir.h"
#include "support/tool_run.h"
#include "support/wait.h"

namespace {

using rectest::ChildProcess;
using rectest::RunResult;
using rectest::ScratchDir;
using rectest::has;
using rectest::run_program;
using rectest::tool;

bool have_indexerd() { return RECTEST_INDEXERD[0] != '\0'; }

TEST(ToolTest, UsageErrorsExitWithTwoAndEveryCommandHasHelp) {
  const std::vector<std::vector<std::string>> bad = {
      {}, {"bogus"}, {"show"}, {"show", "a", "b"}, {"size", "rec", "yesterday", "now"},
      {"verify"}, {"stop"}, {"demo", "--blocks=1"}, {"ls", "--nonsense"},
  };
  for (const auto &args : bad) {
    const RunResult r = tool(args);
    EXPECT_EQ(r.status, 2) << (args.empty() ? "(none)" : args[0] + " " + (args.size() > 1 ? args[1] : ""));
  }
  for (const char *command : {"demo", "ls", "show", "size", "export", "verify", "stop", "status"}) {
    const RunResult r = tool({command, "--help"});
    EXPECT_EQ(r.status, 0) << command;
    EXPECT_TRUE(has(r.out, std::string("recindexer ") + command)) << command << ": " << r.out;
  }
  EXPECT_EQ(tool({"--help"}).status, 0);
}

TEST(ToolTest, DemoRunsToItsEndAndVerifyFindsNothing) {
  if (!have_indexerd()) GTEST_SKIP() << "recindexer-indexerd is not built";
  const RunResult r = tool({"demo", "--blocks=6"});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_TRUE(has(r.out, "demo done: every step worked")) << r.out;
  EXPECT_TRUE(has(r.out, "18/18")) << r.out;
  EXPECT_TRUE(has(r.out, "the recorder's stop callback ran (reason \"normal\")")) << r.out;
  EXPECT_TRUE(has(r.out, "the indexer trimmed")) << r.out;
  EXPECT_TRUE(has(r.out, "SD_DISK: 0 findings (files and index)")) << r.out;
  EXPECT_TRUE(has(r.out, "NAS: 0 findings (files and index)")) << r.out;
}

// A recording directory is named by the start it was made with; retention
// moves the start forward, possibly past the hour, never back.
TEST(ToolTest, VerifyAcceptsAStartMovedPastTheHourOfItsDirectory) {
  struct Case {
    const char *dir;
    // The metafile starts at 18:00 and the identifier says 17:59. Hour 18 agrees with the start
    // and hour 17 is earlier, as after a move forward, so both pass; hour 19 would mean that the
    // start had moved back, which is a finding.
    bool finding;
  } const cases[] = {{"20261223/18", false}, {"20261223/17", false}, {"20261223/19", true}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.dir);
    // A new directory for each case, so the recording of the previous one is not found again.
    ScratchDir scratch;
    const std::string id = "20261223_175900_ABCD";
    scratch.write(std::string(c.dir) + "/" + id + "/recording.xml",
                  "<Recording RecordingToken=\"" + id + "\" ><RecordingGroup> </RecordingGroup><SourceToken> "
                  "</SourceToken><StartTime>2026-12-23T18:00:00Z</StartTime><Content></Content></Recording>");
    // Local time is UTC for the tool.
    const RunResult r = run_program({"/usr/bin/env", "TZ=UTC", RECTEST_TOOL, "verify", "--offline", scratch.path()});
    // verify exits with 1 when it has findings and 0 when it has none; 2 is kept for usage errors.
    EXPECT_EQ(r.status, c.finding ? 1 : 0) << r.out;
    EXPECT_EQ(has(r.out, "layout-mismatch"), c.finding) << r.out;
  }
}

// A kept demo with both services running on the test's bus.
class VerifyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Skipping here leaves out the test body as well, but GoogleTest still calls TearDown.
    if (!have_indexerd()) GTEST_SKIP() << "recindexer-indexerd is not built";
    // The demo must have ended before the services start below, as they then work on the storage
    // and index directories it leaves in the scratch directory.
    const RunResult demo = tool({"demo", "--blocks=4", "--keep=" + scratch_.path()});
    ASSERT_EQ(demo.status, 0) << demo.out << demo.err;
    sd_ = scratch_.file("storage/SD_DISK");
    ASSERT_TRUE(storaged_.start({RECTEST_STORAGED, "--volume=SD_DISK=" + sd_,
                                 "--volume=NAS=" + scratch_.file("storage/NAS"), "--min-free=0"}));
    // Uses the index kept by the demo, so the indexer starts from existing entries that match the
    // files.
    ASSERT_TRUE(indexerd_.start({RECTEST_INDEXERD, "--state-dir=" + scratch_.file("index")}));
  }
  void TearDown() override {
    // The reverse of the start order, so the storage service is still there while the indexer
    // shuts down.
    indexerd_.stop();
    storaged_.stop();
  }
  // The block files of the plain recording, oldest first (without extension).
  std::vector<std::string> blocks() {
    std::vector<std::string> out;
    // A std::function and not a plain lambda variable, because the lambda calls itself through the
    // captured name.
    std::function<void(const std::string &)> walk = [&](const std::string &dir) {
      GDir *d = g_dir_open(dir.c_str(), 0, nullptr);
      if (!d) return;
      std::vector<std::string> names;
      while (const gchar *n = g_dir_read_name(d)) names.push_back(n);
      g_dir_close(d);
      // g_dir_read_name promises no order. Sorting gives oldest first because directories and
      // files are named by their time, with the digits in an order that sorts.
      std::sort(names.begin(), names.end());
      for (const std::string &n : names) {
        const std::string p = dir + "/" + n;
        // Subdirectories are entered at their place in the sorted list, so the walk keeps the
        // order across levels. For a file, the four characters of ".mkv" are cut off: "d/x.mkv"
        // becomes "d/x".
        if (g_file_test(p.c_str(), G_FILE_TEST_IS_DIR))
          walk(p);
        else if (g_str_has_suffix(n.c_str(), ".mkv"))
          out.push_back(p.substr(0, p.size() - 4));
      }
    };
    walk(sd_);
    return out;
  }

  // Declared before the processes and so destroyed after them, as members go in reverse order: the
  // directory outlives the services that use it.
  ScratchDir scratch_;
  std::string sd_;
  ChildProcess storaged_, indexerd_;
};

// Returns an empty string when the file cannot be read, so a caller cannot tell that from an empty
// file. The length is passed on because media files can hold zero bytes.
std::string read_file(const std::string &p) {
  g_autofree gchar *text = nullptr;
  gsize len = 0;
  if (!g_file_get_contents(p.c_str(), &text, &len, nullptr)) return "";
  return std::string(text, len);
}

// Replaces the whole file. The explicit size keeps zero bytes in media data from ending the text
// early.
void write_file(const std::string &p, const std::string &text) {
  g_file_set_contents(p.c_str(), text.data(), static_cast<gssize>(text.size()), nullptr);
}

// One row of the fault table. finding is the kind that verify must print, in its plain and in its
// JSON output. The undo runs after plant has returned, so it must capture what it needs by value.
struct Fault {
  const char *name;
  const char *finding;
  // Plants the fault on a block (path without extension); returns the undo.
  std::function<std::function<void()>(const std::string &block)> plant;
};

TEST_F(VerifyTest, EachPlantedFaultIsFound) {
  const RunResult ls = tool({"ls", "--json", "--path=SD_DISK=" + sd_});
  EXPECT_EQ(ls.status, 0) << ls.err;
  EXPECT_TRUE(has(ls.out, "\"group\": \"DemoGroup\"")) << ls.out;
  EXPECT_TRUE(has(ls.out, "\"storage\": \"SD_DISK\"")) << ls.out;
  const std::vector<std::string> all = blocks();
  ASSERT_GE(all.size(), 3u);
  // A block from the middle, so that it has neighbours on both sides; with four blocks this is
  // index 2, the third.
  const std::string block = all[all.size() / 2];
  // Clean once the indexer has opened the storage's index (it learns the
  // storage from the storage service's events).
  RunResult clean;
  // Exit status 0 is not enough: the output must also be free of "note:" lines. clean is
  // overwritten on each try, so a failure prints the last answer.
  ASSERT_TRUE(rectest::wait_for([&] {
    clean = tool({"verify", sd_});
    return clean.status == 0 && !has(clean.out, "note:");
  }, std::chrono::seconds(60))) << clean.out << clean.err;
  const Fault faults[] = {
      {"a missing media file", "missing-media",
       [](const std::string &b) {
         // The media is read into memory before the file is removed, as the undo has no other copy
         // to restore from.
         const std::string media = read_file(b + ".mkv");
         g_unlink((b + ".mkv").c_str());
         return std::function<void()>([b, media] { write_file(b + ".mkv", media); });
       }},
      {"an unindexed metafile", "unindexed-metafile",
       [](const std::string &b) {
         // A copy of the block under an identifier the index never heard of.
         const std::string id = b.substr(b.rfind('/') + 1);
         // Swaps the last four characters, so a path ending in "ABCD" ends in "FFFE" and the copy
         // lies in the same directory.
         const std::string other = b.substr(0, b.size() - 4) + "FFFE";
         const std::string other_id = other.substr(other.rfind('/') + 1);
         std::string xml = read_file(b + ".xml");
         // The identifier inside the metafile is changed to match the new file name, so that the
         // copy agrees with itself and only the index lacks it.
         xml.replace(xml.find(id), id.size(), other_id);
         write_file(other + ".xml", xml);
         // The media is copied as well, or the copy would also count as missing its media.
         write_file(other + ".mkv", read_file(b + ".mkv"));
         return std::function<void()>([other] {
           g_unlink((other + ".xml").c_str());
           g_unlink((other + ".mkv").c_str());
         });
       }},
      {"a truncated metafile", "unparsable-metafile",
       [](const std::string &b) {
         const std::string xml = read_file(b + ".xml");
         // Cutting the text in half loses the closing tags, so it is no longer well-formed XML.
         write_file(b + ".xml", xml.substr(0, xml.size() / 2));
         return std::function<void()>([b, xml] { write_file(b + ".xml", xml); });
       }},
      {"a leftover temporary file", "temporary-file",
       [](const std::string &b) {
         write_file(b + ".temp", "<RecordingBlock");
         return std::function<void()>([b] { g_unlink((b + ".temp").c_str()); });
       }},
      {"a stop before a start", "stop-before-start",
       [](const std::string &b) {
         const std::string xml = read_file(b + ".xml");
         std::string bad = xml;
         // s is the first character after the opening tag, and the length runs up to the closing
         // tag, so only the time between them is replaced. A stop in 2000 lies before the start of
         // a block the demo has just made.
         const size_t s = bad.find("<StopTime>") + strlen("<StopTime>");
         bad.replace(s, bad.find("</StopTime>") - s, "2000-01-01T00:00:00Z");
         write_file(b + ".xml", bad);
         return std::function<void()>([b, xml] { write_file(b + ".xml", xml); });
       }},
  };
  // One fault at a time: plant, look for it in both output forms, undo, and verify again.
  for (const Fault &f : faults) {
    SCOPED_TRACE(f.name);
    const std::function<void()> undo = f.plant(block);
    const RunResult r = tool({"verify", sd_});
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    EXPECT_TRUE(has(r.out, f.finding)) << r.out;
    const RunResult j = tool({"verify", "--json", sd_});
    EXPECT_TRUE(has(j.out, std::string("\"kind\": \"") + f.finding + "\"")) << j.out;
    undo();
    // Shows that the undo really restored the storage; without this check a leftover could be
    // mistaken for the next fault.
    clean = tool({"verify", sd_});
    EXPECT_EQ(clean.status, 0) << clean.out << "planted in " << block << "\n"
                               << tool({"ls", "--path=SD_DISK=" + sd_}).out;
  }
}

TEST_F(VerifyTest, ShowSizeAndStatusAnswerFromTheServices) {
  // The plain recording: the one outside the group (its metafile has an empty group).
  std::string plain;
  for (const std::string &b : blocks()) {
    // Goes up two levels from the block to the recording's directory: for "R/D/B" the last slash
    // is at 3, the one before it at 1, and "R" remains.
    const std::string dir = b.substr(0, b.rfind('/', b.rfind('/') - 1));
    if (!has(read_file(dir + "/recording.xml"), "<RecordingGroup> </RecordingGroup>")) continue;
    plain = dir.substr(dir.rfind('/') + 1);
    break;
  }
  ASSERT_FALSE(plain.empty());
  RunResult show;
  // The indexer needs time to open the storage's index, so show is repeated until it succeeds and
  // also prints a size.
  ASSERT_TRUE(rectest::wait_for([&] {
    show = tool({"show", plain});
    return show.status == 0 && has(show.out, "KiB");
  }, std::chrono::seconds(60))) << plain << "\n" << show.out << show.err << tool({"ls", "--path=SD_DISK=" + sd_}).out;
  EXPECT_TRUE(has(show.out, plain)) << show.out;
  const RunResult group = tool({"show", "--group", "DemoGroup", "--json"});
  EXPECT_EQ(group.status, 0) << group.err;
  EXPECT_TRUE(has(group.out, "\"block\": ")) << group.out;
  // A range from 2000 up to now covers the whole recording, so the size must not be zero.
  const RunResult size = tool({"size", plain, "2000-01-01T00:00:00Z", "now", "--json"});
  EXPECT_EQ(size.status, 0) << size.err;
  EXPECT_TRUE(has(size.out, "\"bytes\": ")) << size.out;
  EXPECT_FALSE(has(size.out, "\"bytes\": 0}")) << size.out;
  const RunResult status = tool({"status"});
  EXPECT_EQ(status.status, 0) << status.err;
  EXPECT_TRUE(has(status.out, "SD_DISK  available")) << status.out;
  EXPECT_TRUE(has(status.out, "indexer: running")) << status.out;
  // An unknown recording is a failed lookup with status 1, not a usage error with status 2.
  EXPECT_EQ(tool({"show", "no-such-recording"}).status, 1);
}

// ---- stop ----

class StopTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(g_mkdir_with_parents(scratch_.file("sd").c_str(), 0755) == 0);
    ASSERT_TRUE(storaged_.start({RECTEST_STORAGED, "--volume=SD_DISK=" + scratch_.file("sd"), "--min-free=0"}));
    g_autoptr(GError) error = nullptr;
    ASSERT_TRUE(rec_indexer_init("test_tool", &error));
    // The storage is not necessarily writable as soon as init returns, and the test can make its
    // recording only once it is.
    ASSERT_TRUE(rectest::run_until(nullptr, [] { return rec_indexer_is_writable("SD_DISK") != FALSE; }));
  }
  void TearDown() override {
    // Lets outstanding work finish before the library is cleaned up; the storage service stops
    // last, so that work still has its peer.
    rectest::run_until(nullptr, [] { return rec_indexer_is_busy() == FALSE; });
    rec_indexer_cleanup();
    storaged_.stop();
  }
  ScratchDir scratch_;
  ChildProcess storaged_;
};

struct Stops {
  // The atomic increment publishes reason: a reader that has seen count reach 1 may read the
  // string without a lock.
  std::atomic<int> count{0};
  std::string reason;  // written before count
};

// Called through a C interface, which an exception must not cross, hence noexcept. The reason is
// copied into the Stops object, so the test does not depend on how long the passed string lives.
void on_stop(RecordingEntry *, const gchar *reason, gpointer data) noexcept {
  auto *s = static_cast<Stops *>(data);
  s->reason = reason;
  s->count++;
}

TEST_F(StopTest, StopReachesTheRecorderAndAnImpostorDoesNot) {
  GTimeVal start;
  g_get_current_time(&start);
  g_autoptr(RecordingEntry) entry = rec_indexer_new_recording(nullptr, "SD_DISK", &start);
  ASSERT_NE(entry, nullptr);
  g_autofree gchar *id = nullptr;
  // g_object_get hands out a copy of the string, which g_autofree releases.
  g_object_get(entry, "recording_id", &id, nullptr);
  Stops stops;
  const gulong handler = rec_indexer_add_recording_entry_stop_recording_callback(entry, on_stop, &stops, nullptr);

  // The same signal from a peer that does not own the control name.
  g_autoptr(GDBusConnection) bus = g_bus_get_sync(G_BUS_TYPE_SYSTEM, nullptr, nullptr);
  // Sent with no destination, so it is a broadcast with the same path, interface, member and
  // identifier as a real stop. Only the sender differs.
  ASSERT_TRUE(g_dbus_connection_emit_signal(bus, nullptr, "/com/quor/recording/RecordingControl",
                                            "com.quor.recording.RecordingControl", "StopRecording",
                                            g_variant_new("(s)", id), nullptr));
  // Pushes the signal out before the tool is started, so it is ahead of the real one.
  g_dbus_connection_flush_sync(bus, nullptr, nullptr);

  const RunResult r = tool({"stop", id});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(rectest::run_until(nullptr, [&] { return stops.count >= 1; }));
  // Waiting until the library is idle gives a second callback time to show up before the exact
  // count is checked; had the first signal been accepted too, the count could reach 2.
  EXPECT_TRUE(rectest::run_until(nullptr, [] { return rec_indexer_is_busy() == FALSE; }));
  EXPECT_EQ(stops.count, 1);
  EXPECT_EQ(stops.reason, "normal");
  // stops lives on the stack, so the handler is removed before the test returns.
  rec_indexer_remove_recording_entry_stop_recording_callback(entry, handler);
}

}  // namespace
