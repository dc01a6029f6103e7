// The indexer service's Sync and Reindex methods, its bounds on numbers
// from flags, files and calls, and what it logs at start; with the service
// as a child process on the private bus and events sent by hand. Under the
// sanitizer build an overflow aborts the service, so the bounds cases fail
// there too.
#include <glib/gstdio.h>
#include <sys/wait.h>
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "support/indexerd_daemon.h"
#include "support/indexerd_recorder.h"
#include "support/scratch_dir.h"
#include "support/wait.h"

namespace {

using rectest::IndexerdDaemon;
using rectest::rows;
using rectest::texts;
using rectest::utc;
using rectest::VariantPtr;

class IndexerdCalls : public ::testing::Test {
 protected:
  void SetUp() override {
    mount_ = dir_.file("disk1");
    g_mkdir_with_parents(mount_.c_str(), 0755);
  }

  // The daemon with disk1 open.
  bool start(std::vector<std::string> extra = {}, const std::string &state = "state") {
    std::vector<std::string> args{"--state-dir", dir_.file(state), "--retention-interval", "0"};
    args.insert(args.end(), extra.begin(), extra.end());
    if (!daemon_.start(args)) return false;
    const size_t mark = daemon_.event_count();
    sender_.storage("disk1", mount_);
    return daemon_.wait_status("Active", "disk1", mark);
  }

  VariantPtr call(const char *method, GVariant *args, std::string *error_name = nullptr) {
    return daemon_.call(method, args, error_name);
  }

  rectest::ScratchDir dir_;
  std::string mount_;
  rectest::EventSender sender_;
  rectest::HandRecorder recorder_{sender_};
  IndexerdDaemon daemon_;
};

TEST_F(IndexerdCalls, SyncReturnsOnceEveryEventSentBeforeIsApplied) {
  ASSERT_TRUE(start());
  rectest::FinishedWatch watch;
  // A burst far larger than one transaction of the writer.
  constexpr int kBlocks = 3000;
  recorder_.create("burst", "disk1", "", 0);
  for (int i = 0; i < kBlocks; ++i) recorder_.block("burst", "disk1", "b" + std::to_string(i), i, i + 1);
  recorder_.finish("burst", "disk1", kBlocks);
  // The bus has handed the whole burst to the service (not yet applied).
  ASSERT_TRUE(watch.wait("burst"));
  std::string error_name;
  ASSERT_TRUE(call("Sync", nullptr, &error_name)) << error_name;
  // No waiting: the index has it all.
  VariantPtr info = call("GetRecordingInformation", g_variant_new("(ss)", "burst", "disk1"));
  ASSERT_TRUE(info);
  EXPECT_EQ(texts(info.get())[2], utc(kBlocks));
  EXPECT_EQ(rows(call("GetRecordingBlocksInformationByRange",
                      g_variant_new("(ssss)", "burst", "disk1", utc(0).c_str(), utc(kBlocks).c_str())))
                .size(),
            static_cast<size_t>(kBlocks));
  // With nothing pending it returns at once, however often.
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(call("Sync", nullptr));
}

TEST_F(IndexerdCalls, ReindexRebuildsOneStorageOnline) {
  ASSERT_TRUE(start());
  recorder_.create("known", "disk1", "", 0);
  ASSERT_TRUE(call("Sync", nullptr));
  ASSERT_TRUE(call("GetRecordingInformation", g_variant_new("(ss)", "known", "")));

  // A recording that only its metafiles tell of.
  rectest::write_metafiles(mount_, "planted", "pb0", "", 100, 160);
  std::string error_name;
  EXPECT_FALSE(call("GetRecordingInformation", g_variant_new("(ss)", "planted", ""), &error_name));
  EXPECT_EQ(error_name, "com.quor.Indexer.Error.NotFound");
  const size_t mark = daemon_.event_count();
  ASSERT_TRUE(call("Reindex", g_variant_new("(s)", "disk1"), &error_name)) << error_name;
  // Found as soon as the call returns, as the metafiles say; what they do
  // not tell of is gone.
  VariantPtr info = call("GetRecordingInformation", g_variant_new("(ss)", "planted", ""));
  ASSERT_TRUE(info);
  EXPECT_EQ(texts(info.get()), (std::vector<std::string>{"disk1", utc(100), utc(160), "20240301/10/planted",
                                                         "planted", "", "t", "e", "src", "y"}));
  EXPECT_EQ(rows(call("GetRecordingBlocksInformationByRange",
                      g_variant_new("(ssss)", "planted", "disk1", utc(100).c_str(), utc(160).c_str())))
                .size(),
            1u);
  EXPECT_FALSE(call("GetRecordingInformation", g_variant_new("(ss)", "known", ""), &error_name));
  // Paused while rebuilding, then Active again.
  EXPECT_TRUE(daemon_.wait_status("Paused", "", mark));
  EXPECT_TRUE(daemon_.wait_status("Active", "disk1", mark));

  struct Bad {
    const char *storage;
    const char *error;
  };
  for (const Bad &b : {Bad{"disk9", "com.quor.Indexer.Error.NotFound"}, Bad{"", "com.quor.Indexer.Error.InvalidArgs"},
                       Bad{"../disk1", "com.quor.Indexer.Error.InvalidArgs"}}) {
    error_name.clear();
    EXPECT_FALSE(call("Reindex", g_variant_new("(s)", b.storage), &error_name)) << b.storage;
    EXPECT_EQ(error_name, b.error) << b.storage;
  }
}

// The daemon run to its exit with args; its exit status and stderr.
int run_daemon(const std::vector<std::string> &args, std::string *err) {
  std::vector<const char *> argv{RECTEST_INDEXERD};
  for (const auto &a : args) argv.push_back(a.c_str());
  argv.push_back(nullptr);
  gchar *text = nullptr;
  gint status = 0;
  GError *error = nullptr;
  if (!g_spawn_sync(nullptr, const_cast<gchar **>(argv.data()), nullptr, G_SPAWN_DEFAULT, nullptr, nullptr, nullptr,
                    &text, &status, &error)) {
    *err = error->message;
    g_error_free(error);
    return -1;
  }
  *err = text ? text : "";
  g_free(text);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST_F(IndexerdCalls, NumbersOutOfRangeAreRefusedAtStart) {
  dir_.write("big-age.conf", "[retention]\nmax_age=9223372036854775808\n");
  dir_.write("big-interval.conf", "[indexer]\nretention_interval=4294967296\n");
  dir_.write("negative.conf", "[retention:disk1]\nmax_bytes=-1\n");
  struct Case {
    std::vector<std::string> args;
    const char *message;  // a piece of what stderr says
  };
  const Case cases[] = {
      {{"--max-age", "9223372036854775808"}, "--max-age"},
      {{"--max-age", "-1"}, "--max-age"},
      {{"--max-age", "1e3"}, "--max-age"},
      {{"--max-bytes", "18446744073709551616"}, "--max-bytes"},
      {{"--min-free", " 5"}, "--min-free"},
      {{"--retention-interval", "-5"}, "--retention-interval"},
      {{"--retention-interval", "4294967296"}, "--retention-interval"},
      {{"--config", dir_.file("big-age.conf")}, "bad retention.max_age"},
      {{"--config", dir_.file("big-interval.conf")}, "bad indexer.retention_interval"},
      {{"--config", dir_.file("negative.conf")}, "bad retention:disk1.max_bytes"},
  };
  for (const Case &c : cases) {
    std::vector<std::string> args{"--state-dir", dir_.file("refused")};
    args.insert(args.end(), c.args.begin(), c.args.end());
    std::string err;
    EXPECT_EQ(run_daemon(args, &err), 2) << c.args[1];
    EXPECT_NE(err.find(c.message), std::string::npos) << c.args[1] << ": " << err;
  }
}

TEST_F(IndexerdCalls, AMaxAgeTooLargeForMicrosecondsKeepsEveryBlock) {
  struct Case {
    const char *max_age;
    bool deletes;
  };
  int n = 0;
  for (const Case &c : {Case{"9223372036854775807", false}, Case{"10000000000000", false},
                        Case{"9223372036853", false}, Case{"3600", true}}) {
    SCOPED_TRACE(c.max_age);
    // A recording of 2024 that only its metafiles tell of: the start indexes it.
    const std::string id = "old" + std::to_string(++n);
    rectest::write_metafiles(mount_, id, id + "-b0", "", 0, 60);
    const size_t mark = daemon_.event_count();
    ASSERT_TRUE(start({"--max-age", c.max_age}, "state" + std::to_string(n)));
    ASSERT_TRUE(call("Sync", nullptr));
    if (c.deletes) {
      EXPECT_TRUE(daemon_.wait_event("DeletedRecording", id, mark));
    } else {
      EXPECT_TRUE(call("GetRecordingInformation", g_variant_new("(ss)", id.c_str(), "")));
      EXPECT_FALSE(daemon_.wait_event("DeletedRecordingBlock", "", mark, std::chrono::milliseconds(0)));
    }
    EXPECT_EQ(daemon_.terminate(), 0);
  }
}

TEST_F(IndexerdCalls, LargeRelativeTimesSaturateOrAreRefused) {
  ASSERT_TRUE(start());
  // Recorded time: [0, 60) and [120, 180).
  recorder_.create("r", "disk1", "g", 0);
  recorder_.block("r", "disk1", "b0", 0, 60);
  recorder_.block("r", "disk1", "b1", 120, 180);
  recorder_.finish("r", "disk1", 180);
  ASSERT_TRUE(call("Sync", nullptr));
  constexpr gint64 kLimit = G_MAXINT64 / G_USEC_PER_SEC - 1;  // the largest whose microseconds fit
  struct Case {
    gint64 seconds;
    gint32 micros;
    const char *error;  // nullptr: answered
    std::string utc;
  };
  const Case cases[] = {
      {30, 0, nullptr, utc(30)},
      {90, 0, nullptr, utc(150)},
      {G_GINT64_CONSTANT(1000000000000), 0, nullptr, utc(180)},
      {G_GINT64_CONSTANT(10000000000000), 0, "com.quor.Indexer.Error.InvalidArgs", ""},
      {kLimit, 999999, nullptr, utc(180)},
      {G_GINT64_CONSTANT(1) << 40, 0, nullptr, utc(180)},
      {-1, -1, nullptr, ""},         // the invalid time
      {5, 1000000, nullptr, ""},     // microseconds out of range
      {kLimit + 1, 0, "com.quor.Indexer.Error.InvalidArgs", ""},
      {G_MAXINT64, 0, "com.quor.Indexer.Error.InvalidArgs", ""},
  };
  for (const Case &c : cases) {
    std::string error_name;
    VariantPtr reply = call("GetRecordingGroupUTCFromRelativeTime",
                            g_variant_new("(ssxixi)", "g", "", c.seconds, c.micros, c.seconds, c.micros),
                            &error_name);
    if (c.error) {
      EXPECT_FALSE(reply) << c.seconds;
      EXPECT_EQ(error_name, c.error) << c.seconds;
      continue;
    }
    ASSERT_TRUE(reply) << c.seconds << ": " << error_name;
    EXPECT_EQ(texts(reply.get()), (std::vector<std::string>{c.utc, c.utc})) << c.seconds;
  }
  // The service is still there.
  EXPECT_TRUE(call("Sync", nullptr));
}

// How often text occurs in the file at path.
size_t occurrences(const std::string &path, const std::string &text) {
  gchar *contents = nullptr;
  if (!g_file_get_contents(path.c_str(), &contents, nullptr, nullptr)) return 0;
  size_t n = 0;
  for (const char *p = strstr(contents, text.c_str()); p; p = strstr(p + 1, text.c_str())) ++n;
  g_free(contents);
  return n;
}

TEST_F(IndexerdCalls, StartUpFactsAreMessagesAndRepeatedWarningsAreCoalesced) {
  const std::string log = dir_.file("daemon.log");
  daemon_.log_to(log);
  rectest::write_metafiles(mount_, "planted", "pb0", "", 0, 60);
  // A new database: the start rebuilds it from the metafiles, and says so
  // without debug output.
  ASSERT_TRUE(start());
  ASSERT_TRUE(call("Sync", nullptr));
  EXPECT_EQ(occurrences(log, "Message: "), 2u);
  EXPECT_EQ(occurrences(log, "Storage disk1: index rebuilt from 1 recordings and 1 blocks in "), 1u);
  EXPECT_EQ(occurrences(log, "Storage disk1 indexed at " + mount_ + ": 1 recordings, 1 blocks (rebuilt from its "
                                                                      "metafiles)"),
            1u);
  // A flood of malformed events: one warning (the count comes with a later
  // one, a few seconds on).
  for (int i = 0; i < 50; ++i)
    sender_.send({{"Category", "Recording"}, {"EventName", "FinishedRecordingBlock"}, {"DiskID", "disk1"},
                  {"RecordingId", "planted"}, {"RecordingBlockId", "pb0"}, {"StopTime", "2024-03-01T10:01:00Z"},
                  {"FileSize", "lots"}});
  rectest::FinishedWatch watch;
  recorder_.finish("planted", "disk1", 60);
  ASSERT_TRUE(watch.wait("planted"));
  ASSERT_TRUE(call("Sync", nullptr));
  EXPECT_EQ(occurrences(log, "Dropped a malformed FinishedRecordingBlock event"), 1u);
  // A clean restart keeps the index: said so too.
  EXPECT_EQ(daemon_.terminate(), 0);
  ASSERT_TRUE(start());
  ASSERT_TRUE(call("Sync", nullptr));
  EXPECT_EQ(occurrences(log, "Storage disk1 indexed at " + mount_ + ": 1 recordings, 1 blocks (as the last run "
                                                                      "left it)"),
            1u);
}

}  // namespace
