// The recindexer tool against the real services on the test's bus: the
// index compared after the indexer's Sync, the repair's Reindex and its
// outcome, and an indexer that is gone or hung said so at once.
#include <gio/gio.h>
#include <glib/gstdio.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <string>
#include <vector>

#include "recindexer.h"
#include "support/child_process.h"
#include "support/json_leaves.h"
#include "support/scratch_dir.h"
#include "support/time_ago.h"
#include "support/tool_run.h"
#include "support/wait.h"

namespace {

using rectest::ChildProcess;
using rectest::RunResult;
using rectest::ScratchDir;
using rectest::has;
using rectest::tool;

// A kept demo with both services running on the test's bus, the index
// caught up with the storages.
class ToolServicesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (RECTEST_INDEXERD[0] == '\0') GTEST_SKIP() << "recindexer-indexerd is not built";
    const RunResult demo = tool({"demo", "--blocks=4", "--keep=" + scratch_.path()});
    ASSERT_EQ(demo.status, 0) << demo.out << demo.err;
    sd_ = scratch_.file("storage/SD_DISK");
    ASSERT_TRUE(storaged_.start({RECTEST_STORAGED, "--volume=SD_DISK=" + sd_,
                                 "--volume=NAS=" + scratch_.file("storage/NAS"), "--min-free=0"}));
    ASSERT_TRUE(indexerd_.start({RECTEST_INDEXERD, "--state-dir=" + scratch_.file("index")}));
    RunResult clean;
    ASSERT_TRUE(rectest::wait_for([&] {
      clean = tool({"verify", sd_});
      return clean.status == 0 && !has(clean.out, "note:");
    }, std::chrono::seconds(60))) << clean.out << clean.err;
  }
  void TearDown() override {
    if (indexerd_.running()) kill(indexerd_.pid(), SIGCONT);
    indexerd_.stop();
    storaged_.stop();
  }
  // The plain recording of the demo (the one outside the group).
  std::string plain() {
    for (const std::string &f : rectest::list_files(sd_)) {
      if (!g_str_has_suffix(f.c_str(), "/recording.xml")) continue;
      if (!has(scratch_.read("storage/SD_DISK/" + f), "<RecordingGroup> </RecordingGroup>")) continue;
      const std::string dir = f.substr(0, f.rfind('/'));
      return dir.substr(dir.rfind('/') + 1);
    }
    return "";
  }

  ScratchDir scratch_;
  std::string sd_;
  ChildProcess storaged_, indexerd_;
};

// A repair has the indexer rebuild the storage and tells how that went; an
// indexer that cannot (or a storage it does not know) fails the repair.
TEST_F(ToolServicesTest, RepairReindexesAndReportsTheOutcome) {
  struct Case {
    std::vector<std::string> args;
    int status;
    const char *says;
  } const cases[] = {
      {{"verify", "--repair", "--storage=SD_DISK", sd_}, 0, "reindexed SD_DISK"},
      // The storage at this path, as the storage service lists it.
      {{"verify", "--repair", sd_}, 0, "reindexed SD_DISK"},
      {{"verify", "--repair", "--storage=NOPE", sd_}, 1, "reindex of NOPE failed"},
      // A storage listed elsewhere is not this one.
      {{"verify", "--repair", "--storage=NAS", sd_}, 2, "storage NAS is at"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.args[c.args.size() - 2]);
    const RunResult r = tool(c.args);
    EXPECT_EQ(r.status, c.status) << r.out << r.err;
    EXPECT_TRUE(has(r.out + r.err, c.says)) << r.out << r.err;
  }
}

// The commands that ask the services print JSON with numbers, nulls and
// UTC times too.
TEST_F(ToolServicesTest, TheServiceCommandsPrintTypedJson) {
  const std::string rec = plain();
  ASSERT_FALSE(rec.empty());
  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> leaves;
  } const cases[] = {
      {{"show", rec, "--json"}, {"[0].block str ", "[0].size int ", "[0].start str 20"}},
      {{"show", "--group", "DemoGroup", "--json"}, {"[0].recording str ", "[0].size int "}},
      {{"size", rec, "2000-01-01T00:00:00Z", "now", "--json"},
       {".bytes int ", ".from str 2000-01-01T00:00:00Z\n", ".recording str " + rec}},
      {{"status", "--json"},
       {".storage_service bool True", ".storage_service_error NoneType None", ".indexer str running",
        ".storages[0].free int ", ".storages[0].users int "}},
      {{"verify", "--json", sd_}, {".count int 0", ".note NoneType None"}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.args[0] + " " + c.args[1]);  // every case has two
    const RunResult r = tool(c.args);
    EXPECT_EQ(r.status, 0) << r.err;
    bool valid = false;
    const std::string leaves = rectest::json_leaves(r.out, &valid);
    EXPECT_TRUE(valid) << leaves;
    for (const std::string &want : c.leaves) EXPECT_TRUE(has(leaves, want)) << want << " in\n" << leaves;
  }
}

// Neither a hung indexer nor a missing one gives findings, an unknown
// recording or "running": each command says which it is, and fails.
TEST_F(ToolServicesTest, AHungOrMissingIndexerIsSaidSo) {
  const std::string rec = plain();
  ASSERT_FALSE(rec.empty());
  const std::vector<std::vector<std::string>> commands = {
      {"verify", sd_}, {"show", rec}, {"show", "--group", "DemoGroup"}, {"size", rec, "2000-01-01T00:00:00Z", "now"},
      {"status"}, {"verify", "--repair", "--storage=SD_DISK", sd_},
  };
  struct State {
    const char *name;
    const char *says;
  } const states[] = {{"hung", "the indexer does not answer"}, {"gone", "no indexer on the bus"}};
  for (const State &state : states) {
    const bool hung = std::string(state.name) == "hung";
    if (hung) {
      ASSERT_EQ(kill(indexerd_.pid(), SIGSTOP), 0);
    } else {
      indexerd_.stop();
    }
    for (const auto &args : commands) {
      std::string line = state.name;
      for (const std::string &a : args) line += " " + a;
      SCOPED_TRACE(line);
      const RunResult r = tool(args);
      EXPECT_EQ(r.status, 1) << r.out << r.err;
      EXPECT_TRUE(has(r.out + r.err, state.says)) << r.out << r.err;
      EXPECT_FALSE(has(r.out, "finding")) << r.out;
      EXPECT_FALSE(has(r.err, "not known")) << r.err;
      EXPECT_FALSE(has(r.out, "indexer: running")) << r.out;
    }
    if (hung) {
      ASSERT_EQ(kill(indexerd_.pid(), SIGCONT), 0);
    }
  }
}

// Blocks written just before verify runs are compared once the indexer has
// applied their events, so none shows as unindexed.
TEST_F(ToolServicesTest, VerifyComparesOnceTheIndexHasCaughtUp) {
  g_autoptr(GError) error = nullptr;
  ASSERT_TRUE(rec_indexer_init("test_tool_services", &error));
  ASSERT_TRUE(rectest::run_until(nullptr, [] { return rec_indexer_is_writable("SD_DISK") != FALSE; }));
  GTimeVal start = rectest::whole_seconds_ago(3600);
  RecordingEntry *entry = rec_indexer_new_recording(nullptr, "SD_DISK", &start);
  ASSERT_NE(entry, nullptr);
  // The recorder's calls: the trigger data announce the recording.
  rec_indexer_add_source(entry, "camera-1");
  rec_indexer_add_trigger_data(entry, "Test", "continuous", "Continuous");
  for (int i = 0; i < 120; ++i) {
    GTimeVal from = start, to = start;
    from.tv_sec += i * 10;
    to.tv_sec += i * 10 + 10;
    g_autofree gchar *block = rec_indexer_get_new_recording_block(entry, &from);
    ASSERT_NE(block, nullptr);
    g_autofree gchar *name = rec_indexer_get_recording_block_filename(entry, block);
    ASSERT_TRUE(g_file_set_contents((std::string(name) + ".mkv").c_str(), "media", -1, nullptr));
    ASSERT_TRUE(rec_indexer_set_recording_block_stop_time(entry, block, &to));
  }
  GTimeVal stop = start;
  stop.tv_sec += 1200;
  ASSERT_TRUE(rec_indexer_set_recording_stop_time(entry, &stop));
  g_object_unref(entry);
  // Every event has left this process.
  ASSERT_TRUE(rectest::run_until(nullptr, [] { return rec_indexer_is_busy() == FALSE; }));
  const RunResult r = tool({"verify", sd_});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_TRUE(has(r.out, ": 0 findings")) << r.out;
  rec_indexer_cleanup();
}

}  // namespace
