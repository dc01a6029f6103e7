// The indexer service when its own state directory fails: full, or
// read-only. What the recorders wrote meanwhile must be in the index once
// the directory is usable again, and after a restart; queries that cannot
// read say Failed, not NotFound. The state directory is a small tmpfs of
// the test's own (skipped where mounting is refused).
#include <fcntl.h>
#include <glib/gstdio.h>
#include <sys/mount.h>
#include <unistd.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <vector>

#include "support/indexerd_daemon.h"
#include "support/indexerd_recorder.h"
#include "support/scratch_dir.h"
#include "support/wait.h"

namespace {

using rectest::IndexerdDaemon;
using rectest::texts;
using rectest::utc;
using rectest::VariantPtr;

constexpr const char kFailed[] = "com.quor.Indexer.Error.Failed";
constexpr const char kNotFound[] = "com.quor.Indexer.Error.NotFound";

// A tmpfs at path, detached when it goes.
class Tmpfs {
 public:
  ~Tmpfs() {
    if (!path_.empty()) umount2(path_.c_str(), MNT_DETACH);
  }
  bool mount_at(const std::string &path, gsize size) {
    const std::string options = "size=" + std::to_string(size) + ",mode=0755";
    if (mount("tmpfs", path.c_str(), "tmpfs", 0, options.c_str()) != 0) return false;
    path_ = path;
    return true;
  }
  bool remount(bool read_only) {
    return mount(nullptr, path_.c_str(), nullptr, MS_REMOUNT | (read_only ? MS_RDONLY : 0), nullptr) == 0;
  }

 private:
  std::string path_;
};

// Fills the file system of path's directory to the last block.
bool fill(const std::string &path) {
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  const std::string chunk(64 * 1024, 'f');
  for (size_t size : {chunk.size(), size_t{4096}, size_t{512}, size_t{1}})
    while (write(fd, chunk.data(), size) == static_cast<ssize_t>(size)) {
    }
  const bool full = errno == ENOSPC;
  close(fd);
  return full;
}

class IndexerdStateFaults : public ::testing::Test {
 protected:
  void SetUp() override {
    mount_ = dir_.file("disk1");
    state_ = dir_.file("state");
    g_mkdir_with_parents(mount_.c_str(), 0755);
    g_mkdir_with_parents(state_.c_str(), 0755);
    if (!state_fs_.mount_at(state_, 4 << 20)) GTEST_SKIP() << "cannot mount a tmpfs: " << g_strerror(errno);
  }

  // The daemon with disk1 reported (not waiting for it to be open).
  bool start() {
    if (!daemon_.start({"--state-dir", state_, "--retention-interval", "0"})) return false;
    sender_.storage("disk1", mount_);
    return true;
  }

  // A stopped recording with one block, its metafiles written first, as
  // the library does; returns once the bus has handed its events over.
  bool record(const std::string &id, gint64 start) {
    rectest::write_metafiles(mount_, id, id + "-b0", "", start, start + 60);
    recorder_.create(id, "disk1", "", start);
    recorder_.block(id, "disk1", id + "-b0", start, start + 60);
    recorder_.finish(id, "disk1", start + 60);
    return watch_.wait(id);
  }

  // The error name of GetRecordingInformation (empty when it answers).
  std::string lookup(const std::string &id) {
    std::string error_name;
    daemon_.call("GetRecordingInformation", g_variant_new("(ss)", id.c_str(), ""), &error_name);
    return error_name;
  }

  std::string sync() {
    std::string error_name;
    daemon_.call("Sync", nullptr, &error_name);
    return error_name;
  }

  rectest::ScratchDir dir_;
  std::string mount_, state_;
  Tmpfs state_fs_;
  rectest::EventSender sender_;
  rectest::HandRecorder recorder_{sender_};
  rectest::FinishedWatch watch_;
  IndexerdDaemon daemon_;
};

TEST_F(IndexerdStateFaults, WhatCameWhileTheStateDirectoryWasFullIsReconciled) {
  struct Case {
    const char *name;
    bool restart_while_full;  // else the space comes back while it runs
  };
  for (const Case &c : {Case{"space back while running", false}, Case{"restarted while full", true}}) {
    SCOPED_TRACE(c.name);
    g_remove((state_ + "/filler").c_str());
    ASSERT_TRUE(start());
    const std::string before = std::string("before-") + (c.restart_while_full ? "r" : "w");
    const std::string during = std::string("during-") + (c.restart_while_full ? "r" : "w");
    ASSERT_TRUE(record(before, 0));
    ASSERT_EQ(sync(), "");
    ASSERT_EQ(lookup(before), "");

    ASSERT_TRUE(fill(state_ + "/filler"));
    ASSERT_TRUE(record(during, 100));
    // The barrier says that not everything could be applied.
    EXPECT_EQ(sync(), kFailed);
    EXPECT_EQ(lookup(during), kNotFound);
    EXPECT_EQ(lookup(before), "");

    if (c.restart_while_full) {
      EXPECT_EQ(daemon_.terminate(), 0);
      ASSERT_EQ(g_remove((state_ + "/filler").c_str()), 0);
      ASSERT_TRUE(start());
    } else {
      ASSERT_EQ(g_remove((state_ + "/filler").c_str()), 0);
    }
    EXPECT_TRUE(rectest::wait_for([&] { return lookup(during).empty(); }));
    EXPECT_EQ(sync(), "");
    // And still after a clean restart.
    EXPECT_EQ(daemon_.terminate(), 0);
    ASSERT_TRUE(start());
    EXPECT_TRUE(rectest::wait_for([&] { return lookup(during).empty(); }));
    EXPECT_EQ(lookup(before), "");
    EXPECT_EQ(daemon_.terminate(), 0);
  }
}

TEST_F(IndexerdStateFaults, ReadOnlyStateDirectoryAnswersFailedThenCatchesUp) {
  ASSERT_TRUE(start());
  ASSERT_TRUE(record("before", 0));
  ASSERT_EQ(sync(), "");
  ASSERT_EQ(daemon_.terminate(), 0);

  ASSERT_TRUE(state_fs_.remount(true)) << g_strerror(errno);
  ASSERT_TRUE(start());
  ASSERT_TRUE(record("during", 100));
  // The storage's database cannot be opened: every query says so.
  EXPECT_EQ(sync(), kFailed);
  std::string error_name, message;
  EXPECT_FALSE(daemon_.call("GetRecordingInformation", g_variant_new("(ss)", "before", ""), &error_name, &message));
  EXPECT_EQ(error_name, kFailed);
  EXPECT_NE(message.find("disk1"), std::string::npos) << message;
  EXPECT_FALSE(daemon_.call("GetRecordingGroupBlocksInformationAfterTime",
                            g_variant_new("(sssu)", "g", "", utc(0).c_str(), 20u), &error_name));
  EXPECT_EQ(error_name, kFailed);

  // Writable again: opened and reconciled without another storage report.
  ASSERT_TRUE(state_fs_.remount(false)) << g_strerror(errno);
  EXPECT_TRUE(rectest::wait_for([&] { return lookup("during").empty(); }));
  EXPECT_EQ(lookup("before"), "");
  EXPECT_EQ(sync(), "");
  EXPECT_EQ(daemon_.terminate(), 0);
  ASSERT_TRUE(start());
  EXPECT_TRUE(rectest::wait_for([&] { return lookup("during").empty() && lookup("before").empty(); }));
}

}  // namespace
