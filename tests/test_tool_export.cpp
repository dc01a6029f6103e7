// recindexer export against the real services: fragments of real H.264
// video from a GStreamer pipeline are recorded as blocks through the
// library in this process, and the tool (a child process) writes a range of
// them into one file, checked frame by frame with a pad probe. A range
// across three blocks, across a gap, across a group's two storages, and a
// block that retention deletes while the export runs.
#include <fcntl.h>
#include <signal.h>
#include <glib/gstdio.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "recindexer.h"
#include "support/child_process.h"
#include "support/gst_fragments.h"
#include "support/indexerd_recorder.h"
#include "support/json_leaves.h"
#include "support/scratch_dir.h"
#include "support/tool_run.h"
#include "support/wait.h"

namespace {

using rectest::Fragment;
using rectest::has;
using rectest::MediaInfo;
using rectest::RunResult;
using rectest::tool;

constexpr gint64 kSecond = 1000000;  // microseconds
constexpr int kFps = 10;
constexpr int kKeyEvery = 5;  // frames: a key frame every half second
constexpr gint64 kKeyIntervalNs = 500000000;

GTimeVal at_us(gint64 us) {
  GTimeVal t;
  t.tv_sec = static_cast<glong>(us / kSecond);
  t.tv_usec = static_cast<glong>(us % kSecond);
  return t;
}

std::string iso(gint64 us) {
  GTimeVal t = at_us(us);
  g_autofree gchar *s = g_time_val_to_iso8601(&t);
  return s;
}

class ToolExportTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (RECTEST_INDEXERD[0] == '\0') GTEST_SKIP() << "recindexer-indexerd is not built";
    std::string why;
    if (!rectest::gst_ready(&why)) GTEST_SKIP() << why;
    const std::string frags = scratch_.file("frags");
    ASSERT_EQ(g_mkdir_with_parents(frags.c_str(), 0755), 0);
    rectest::VideoPlan plan;
    plan.frames = 60;
    plan.fps = kFps;
    plan.key_every = kKeyEvery;
    ASSERT_TRUE(rectest::write_fragments(frags, plan, &fragments_, &why)) << why;
    ASSERT_EQ(fragments_.size(), 6u);
    // Ten minutes ago, on a whole second.
    t0_ = (g_get_real_time() / kSecond - 600) * kSecond;
  }
  void TearDown() override {
    if (library_) {
      rectest::wait_for([] { return !rec_indexer_is_busy(); });
      rec_indexer_cleanup();
    }
    indexerd_.stop();
    storaged_.stop();
  }

  // Both services and the library; extra arguments for the indexer.
  void start(const std::vector<std::string> &indexer_args = {}) {
    sd_ = scratch_.file("SD");
    nas_ = scratch_.file("NAS");
    for (const std::string &d : {sd_, nas_, scratch_.file("index"), scratch_.file("out")})
      ASSERT_EQ(g_mkdir_with_parents(d.c_str(), 0755), 0);
    ASSERT_TRUE(storaged_.start({RECTEST_STORAGED, "--volume=SD=" + sd_, "--volume=NAS=" + nas_, "--min-free=0"}));
    std::vector<std::string> args = {RECTEST_INDEXERD, "--state-dir=" + scratch_.file("index")};
    args.insert(args.end(), indexer_args.begin(), indexer_args.end());
    ASSERT_TRUE(indexerd_.start(args));
    g_autoptr(GError) e = nullptr;
    ASSERT_TRUE(rec_indexer_init("test_tool_export", &e)) << (e ? e->message : "");
    library_ = true;
    // The indexer takes events of a storage once it has indexed it.
    ASSERT_TRUE(rectest::wait_for(
        [] {
          return rec_indexer_is_writable("SD") && rec_indexer_is_writable("NAS") && rec_indexer_database_ready("SD") &&
                 rec_indexer_database_ready("NAS");
        },
        std::chrono::seconds(20)));
  }

  struct Piece {
    size_t fragment;
    gint64 shift_us;  // added to its running time
  };
  // A recording (of group, when given) on storage whose blocks are the
  // fragments given, each at t0 + its shift + its running time.
  void record(const std::string &id, const char *group, const char *storage, const std::vector<Piece> &pieces) {
    auto start_of = [&](const Piece &p) { return at_us(t0_ + p.shift_us + fragments_[p.fragment].start_ns / 1000); };
    const GTimeVal start = start_of(pieces.front());
    RecordingEntry *entry = group ? rec_indexer_new_recording_with_group(group, id.c_str(), storage, &start)
                                  : rec_indexer_new_recording(id.c_str(), storage, &start);
    ASSERT_NE(entry, nullptr);
    ASSERT_TRUE(rec_indexer_add_trigger_data(entry, "Test", "export", "Continuous"));
    ASSERT_TRUE(rec_indexer_add_video_stream_properties(entry, "H.264", 160, 120, kFps, 1));
    GTimeVal stop{};
    for (const Piece &p : pieces) {
      const GTimeVal b = start_of(p);
      stop = at_us(t0_ + p.shift_us + fragments_[p.fragment].stop_ns / 1000);
      g_autofree gchar *block = rec_indexer_get_new_recording_block(entry, &b);
      ASSERT_NE(block, nullptr);
      g_autofree gchar *name = rec_indexer_get_recording_block_filename(entry, block);
      ASSERT_NE(name, nullptr);
      ASSERT_EQ(g_rename(fragments_[p.fragment].path.c_str(), (std::string(name) + ".mkv").c_str()), 0);
      ASSERT_TRUE(rec_indexer_set_recording_block_stop_time(entry, block, &stop));
      names_.push_back(std::string(name) + ".mkv");
    }
    ASSERT_TRUE(rec_indexer_set_recording_stop_time(entry, &stop));
    g_object_unref(entry);
    // Once the bus has handed this out, the tool's Sync covers the recording.
    ASSERT_TRUE(finished_.wait(id));
  }
  // Fragments [first, last) as they were recorded.
  std::vector<Piece> span(size_t first, size_t last, gint64 shift_us = 0) {
    std::vector<Piece> pieces;
    for (size_t i = first; i < last; ++i) pieces.push_back({i, shift_us});
    return pieces;
  }

  std::string out(const char *name) { return scratch_.file(std::string("out/") + name); }

  // Nothing but the files named in the output directory: no temporary left.
  std::vector<std::string> out_files() {
    std::vector<std::string> files = rectest::list_files(scratch_.file("out"));
    std::sort(files.begin(), files.end());
    return files;
  }

  std::string json(const RunResult &r) {
    bool valid = false;
    const std::string leaves = rectest::json_leaves(r.out, &valid);
    EXPECT_TRUE(valid) << leaves;
    return leaves;
  }

  rectest::ScratchDir scratch_;
  std::vector<Fragment> fragments_;
  std::vector<std::string> names_;  // the blocks' media files, in order
  gint64 t0_ = 0;
  std::string sd_, nas_;
  rectest::ChildProcess storaged_, indexerd_;
  rectest::FinishedWatch finished_;
  bool library_ = false;
};

// The frames of [from, to) from the key frame at or before from: at least
// the range, at most one key-frame interval more.
void expect_range(const MediaInfo &m, gint64 from_us, gint64 to_us) {
  ASSERT_TRUE(m.error.empty()) << m.error;
  const gint64 range_ns = (to_us - from_us) * 1000;
  EXPECT_GE(m.duration_ns(), range_ns - 1000000000 / kFps);
  EXPECT_LE(m.duration_ns(), range_ns + kKeyIntervalNs);
  const guint64 frames = static_cast<guint64>(range_ns * kFps / 1000000000);
  EXPECT_GE(m.frames, frames);
  EXPECT_LE(m.frames, frames + kKeyEvery);
}

// 1.3 s .. 3.7 s lies in the blocks of 1-2, 2-3 and 3-4 s: the file starts
// at the key frame of 1.0 s and holds every frame up to 3.7 s.
TEST_F(ToolExportTest, ARangeAcrossThreeBlocks) {
  start();
  record("export-plain", nullptr, "SD", span(0, 6));
  const gint64 from = t0_ + 13 * kSecond / 10, to = t0_ + 37 * kSecond / 10;
  const RunResult r = tool({"export", "export-plain", iso(from), iso(to), out("clip.mkv"), "--json"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  const std::string leaves = json(r);
  for (int i = 0; i < 3; ++i)
    EXPECT_TRUE(has(leaves, "[" + std::to_string(i) + "].file str " + names_[i + 1])) << leaves;
  EXPECT_FALSE(has(leaves, ".blocks[3]")) << leaves;
  EXPECT_TRUE(has(leaves, ".gaps ") || !has(leaves, ".gaps[0]")) << leaves;
  EXPECT_TRUE(has(leaves, ".duration float 2.7")) << leaves;
  EXPECT_TRUE(has(leaves, ".start str " + iso(t0_ + kSecond).substr(0, 19))) << leaves;
  expect_range(rectest::probe_media(out("clip.mkv")), from, to);
  EXPECT_EQ(out_files(), std::vector<std::string>{"clip.mkv"});
}

// Blocks at 0-2 s and 7-9 s: a range across the hole says so and writes
// what exists, the hole closed; --fail-on-gap writes nothing.
TEST_F(ToolExportTest, ARangeAcrossAGap) {
  start();
  std::vector<Piece> pieces = span(0, 2);
  for (const Piece &p : span(2, 4, 5 * kSecond)) pieces.push_back(p);
  record("export-gap", nullptr, "SD", pieces);
  const gint64 from = t0_ + kSecond / 2, to = t0_ + 85 * kSecond / 10;
  struct Case {
    const char *name;
    std::vector<std::string> options;
    int status;
    std::vector<std::string> says;  // in the output (or in the leaves with --json)
    bool written;
  } const cases[] = {
      {"plain", {}, 0, {"gap: ", "(5.000 s) has no recording", "from 4 blocks"}, true},
      {"json",
       {"--json"},
       0,
       {".gaps[0].duration float 5.0", ".gaps[0].from str " + iso(t0_ + 2 * kSecond).substr(0, 19)},
       true},
      {"fail", {"--fail-on-gap"}, 1, {"crosses 1 gap (--fail-on-gap); nothing was written", "gap: "}, false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    const std::string file = out((std::string(c.name) + ".mkv").c_str());
    std::vector<std::string> args = {"export", "export-gap", iso(from), iso(to), file};
    args.insert(args.end(), c.options.begin(), c.options.end());
    const RunResult r = tool(args);
    ASSERT_EQ(r.status, c.status) << r.out << r.err;
    const std::string text = c.options.empty() || c.options[0] != "--json" ? r.out + r.err : json(r);
    for (const std::string &s : c.says) EXPECT_TRUE(has(text, s)) << s << " in\n" << text;
    EXPECT_EQ(g_file_test(file.c_str(), G_FILE_TEST_EXISTS), c.written);
    // 0.5..2 s and 7..8.5 s: three seconds of video without the hole.
    if (c.written) expect_range(rectest::probe_media(file), from, from + 3 * kSecond);
  }
  EXPECT_EQ(out_files(), (std::vector<std::string>{"json.mkv", "plain.mkv"}));
}

// A group whose first member recorded 0-3 s on one storage and the second
// 3-6 s on the other: the range 1.5..4.5 s takes blocks of both.
TEST_F(ToolExportTest, ARangeAcrossTheTwoStoragesOfAGroup) {
  start();
  record("export-member-a", "ExportGroup", "SD", span(0, 3));
  record("export-member-b", "ExportGroup", "NAS", span(3, 6));
  const gint64 from = t0_ + 15 * kSecond / 10, to = t0_ + 45 * kSecond / 10;
  const RunResult r = tool({"export", "--group", "ExportGroup", iso(from), iso(to), out("group.mkv"), "--json"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  const std::string leaves = json(r);
  EXPECT_TRUE(has(leaves, ".group str ExportGroup")) << leaves;
  for (const std::string &want : {std::string("recording str export-member-a"),
                                  std::string("recording str export-member-b"), "file str " + sd_, "file str " + nas_})
    EXPECT_TRUE(has(leaves, want)) << want << " in\n" << leaves;
  EXPECT_FALSE(has(leaves, ".gaps[0]")) << leaves;
  expect_range(rectest::probe_media(out("group.mkv")), from, to);
}

// Waits until the process sits in a write to its standard output: the
// pipe there is full, so it cannot go on until the test reads.
bool blocked_writing_stdout(GPid pid) {
  const std::string path = "/proc/" + std::to_string(pid) + "/syscall";
  return rectest::wait_for([&] {
    g_autofree gchar *text = nullptr;
    if (!g_file_get_contents(path.c_str(), &text, nullptr, nullptr)) return false;
    return g_str_has_prefix(text, "1 0x1 ") != FALSE;  // write(1, ...)
  }, std::chrono::seconds(20));
}

// Once no signal waits for the process, its handler has taken it.
bool no_signal_pending(GPid pid) {
  const std::string path = "/proc/" + std::to_string(pid) + "/status";
  return rectest::wait_for([&] {
    g_autofree gchar *text = nullptr;
    if (!g_file_get_contents(path.c_str(), &text, nullptr, nullptr)) return false;
    return strstr(text, "SigPnd:\t0000000000000000") && strstr(text, "ShdPnd:\t0000000000000000");
  });
}

// An export whose first line goes into a full pipe: the tool stops there,
// its plan made, until finish() reads the pipe.
class HeldExport {
 public:
  bool start(const std::vector<std::string> &args, const std::string &err_path) {
    err_path_ = err_path;
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0 || fcntl(fds[1], F_SETPIPE_SZ, 4096) <= 0 ||
        fcntl(fds[1], F_SETFL, O_NONBLOCK) != 0)
      return false;
    const std::string filler(4096, 'x');
    while (write(fds[1], filler.data(), filler.size()) > 0) {
    }
    // The flag is the open file's, which the tool shares: its writes block.
    fcntl(fds[1], F_SETFL, 0);
    read_fd_ = fds[0];
    const int err_fd = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    std::vector<const gchar *> argv = {RECTEST_TOOL};
    for (const std::string &a : args) argv.push_back(a.c_str());
    argv.push_back(nullptr);
    g_autoptr(GError) e = nullptr;
    const bool spawned = err_fd >= 0 && g_spawn_async_with_pipes_and_fds(
                                            nullptr, argv.data(), nullptr, G_SPAWN_DO_NOT_REAP_CHILD, nullptr,
                                            nullptr, -1, fds[1], err_fd, nullptr, nullptr, 0, &pid_, nullptr,
                                            nullptr, nullptr, &e);
    close(fds[1]);
    if (err_fd >= 0) close(err_fd);
    return spawned && blocked_writing_stdout(pid_);
  }
  GPid pid() const { return pid_; }
  // Lets the tool go on and waits for its end: its exit status (-1 when
  // it did not exit by itself) and what it wrote on stderr.
  int finish(std::string *err) {
    char buf[4096];
    while (read(read_fd_, buf, sizeof buf) > 0) {
    }
    close(read_fd_);
    int status = 0;
    const bool reaped = waitpid(pid_, &status, 0) == pid_;
    g_spawn_close_pid(pid_);
    g_autofree gchar *text = nullptr;
    g_file_get_contents(err_path_.c_str(), &text, nullptr, nullptr);
    *err = text ? text : "";
    return reaped && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

 private:
  GPid pid_ = 0;
  int read_fd_ = -1;
  std::string err_path_;
};

// The indexer's retention (a byte limit that one more block exceeds)
// deletes the oldest blocks after the tool has planned its export and
// before it reads them: a clear error, and no file, not even a temporary.
TEST_F(ToolExportTest, ABlockThatRetentionDeletesWhileExportingFailsCleanly) {
  gint64 bytes = 0;
  for (size_t i = 0; i < 3; ++i) {
    GStatBuf st;
    ASSERT_EQ(g_stat(fragments_[i].path.c_str(), &st), 0);
    bytes += st.st_size;
  }
  // Room for the three blocks and their metafiles, not for one more of 512 KiB.
  start({"--max-bytes=" + std::to_string(bytes + 64 * 1024)});
  record("export-doomed", nullptr, "SD", span(0, 3));
  HeldExport held;
  ASSERT_TRUE(held.start({"export", "export-doomed", iso(t0_ + kSecond / 2), iso(t0_ + 25 * kSecond / 10),
                          out("doomed.mkv")}, scratch_.file("export.err")))
      << scratch_.read("export.err");

  // One more block over the limit: retention takes the oldest ones.
  {
    const GTimeVal start = at_us(t0_ + 60 * kSecond), stop = at_us(t0_ + 61 * kSecond);
    RecordingEntry *entry = rec_indexer_new_recording("export-trigger", "SD", &start);
    ASSERT_NE(entry, nullptr);
    ASSERT_TRUE(rec_indexer_add_trigger_data(entry, "Test", "export", "Continuous"));
    g_autofree gchar *block = rec_indexer_get_new_recording_block(entry, &start);
    g_autofree gchar *name = rec_indexer_get_recording_block_filename(entry, block);
    ASSERT_TRUE(g_file_set_contents((std::string(name) + ".mkv").c_str(), std::string(512 * 1024, 'v').data(),
                                    512 * 1024, nullptr));
    ASSERT_TRUE(rec_indexer_set_recording_block_stop_time(entry, block, &stop));
    g_object_unref(entry);
  }
  ASSERT_TRUE(rectest::wait_for([&] { return !g_file_test(names_[0].c_str(), G_FILE_TEST_EXISTS); },
                                std::chrono::seconds(20)));

  std::string err;
  EXPECT_EQ(held.finish(&err), 1) << err;
  EXPECT_TRUE(has(err, "was deleted while exporting")) << err;
  EXPECT_TRUE(out_files().empty());
}

// An interrupt (SIGINT, SIGTERM) during the export ends it with exit
// status 1 and removes the temporary file.
TEST_F(ToolExportTest, AnInterruptedExportLeavesNoFile) {
  start();
  record("export-interrupted", nullptr, "SD", span(0, 3));
  for (int sig : {SIGINT, SIGTERM}) {
    SCOPED_TRACE(sig);
    HeldExport held;
    ASSERT_TRUE(held.start({"export", "export-interrupted", iso(t0_ + kSecond / 2), iso(t0_ + 25 * kSecond / 10),
                            out("cut.mkv")}, scratch_.file("export.err")))
        << scratch_.read("export.err");
    ASSERT_EQ(kill(held.pid(), sig), 0);
    ASSERT_TRUE(no_signal_pending(held.pid()));
    std::string err;
    EXPECT_EQ(held.finish(&err), 1) << err;
    EXPECT_TRUE(has(err, "interrupted")) << err;
    EXPECT_TRUE(out_files().empty());
  }
}

}  // namespace
