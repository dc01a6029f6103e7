// The metafile writer against a live volume manager, the scripted storage
// service and real files; other processes holding the volume's lock are
// played by flock(1).
#include <gtest/gtest.h>

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <glib/gstdio.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <iterator>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "recindexer-metafile.h"
#include "recindexer.h"
#include "support/log_capture.h"
#include "support/scratch_dir.h"
#include "support/storage_fixture.h"
#include "util/metafile.h"

namespace {

using namespace std::chrono_literals;
using rectest::LogCapture;
using rectest::ScratchDir;
using rectest::StorageFixture;

using Paths = std::vector<std::string>;

// Walks depth first with root fixed and relative growing, so the entry "blk" found under relative
// "rec" is recorded as "rec/blk". A directory is recorded before its contents, and siblings come
// in whatever order the file system gives, which is why tree() sorts afterwards.
void collect(const std::string &root, const std::string &relative, Paths &out) {
  const std::string full = relative.empty() ? root : root + "/" + relative;
  GDir *dir = g_dir_open(full.c_str(), 0, nullptr);
  // A directory that cannot be opened adds nothing, so a missing root and an empty one both give
  // an empty list.
  if (!dir) return;
  while (const gchar *name = g_dir_read_name(dir)) {
    const std::string child = relative.empty() ? name : relative + "/" + name;
    out.push_back(child);
    if (g_file_test((root + "/" + child).c_str(), G_FILE_TEST_IS_DIR)) collect(root, child, out);
  }
  g_dir_close(dir);
}

// Every file and directory below root, relative to it, sorted.
Paths tree(const std::string &root) {
  Paths out;
  collect(root, "", out);
  std::sort(out.begin(), out.end());
  return out;
}

// The whole file, or false when it cannot be read.
bool read_whole(const std::string &path, std::string *contents) {
  gchar *data = nullptr;
  gsize size = 0;
  if (!g_file_get_contents(path.c_str(), &data, &size, nullptr)) return false;
  // Assigning with the size keeps NUL bytes inside the data, which the binary document test
  // depends on. It also replaces whatever the caller's string held before, even when the file is
  // empty.
  contents->assign(data, size);
  g_free(data);
  return true;
}

std::string text_of(int error) { return g_strerror(error); }

// Another process holding the flock of a path: flock(1) running a shell
// that reports "locked" and waits for its input to close.
class LockHolder {
 public:
  explicit LockHolder(const std::string &path) {
    // The shell started by flock blocks in "read line" until its input gets a line or end of file.
    // The lock therefore lasts as long as this process keeps its end of the input pipe open.
    const gchar *argv[] = {"flock", "-x", path.c_str(), "-c", "echo locked; read line", nullptr};
    GError *error = nullptr;
    // G_SPAWN_DO_NOT_REAP_CHILD leaves the child for the waitpid() in the destructor to collect.
    // G_SPAWN_SEARCH_PATH finds flock through PATH.
    const auto flags = static_cast<GSpawnFlags>(G_SPAWN_SEARCH_PATH | G_SPAWN_DO_NOT_REAP_CHILD);
    if (!g_spawn_async_with_pipes(nullptr, const_cast<gchar **>(argv), nullptr, flags, nullptr, nullptr, &pid_,
                                  &input_, &output_, nullptr, &error)) {
      // ADD_FAILURE records the failure without returning. The ASSERT_ macros return a value-like
      // expression, which a constructor does not allow.
      ADD_FAILURE() << "cannot start flock: " << error->message;
      g_error_free(error);
    }
  }

  // The input has to be closed before waitpid(), because the child ends only once its read sees
  // end of file. In the other order the destructor would wait for a child that is itself still
  // waiting.
  ~LockHolder() {
    release();
    if (output_ >= 0) close(output_);
    if (pid_ > 0) {
      int status = 0;
      waitpid(pid_, &status, 0);
      g_spawn_close_pid(pid_);
    }
  }

  LockHolder(const LockHolder &) = delete;
  LockHolder &operator=(const LockHolder &) = delete;

  // Waits until the child reports that it holds the lock.
  bool wait_locked(std::chrono::milliseconds timeout = rectest::kDefaultTimeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    // A pipe may deliver "locked\n" in pieces, so the bytes are gathered and the whole text
    // searched after each read.
    std::string seen;
    while (output_ >= 0 && seen.find("locked\n") == std::string::npos) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      // Stopping here also keeps a negative value away from poll(), which would take it as a wait
      // without limit.
      if (left.count() <= 0) return false;
      struct pollfd pfd = {output_, POLLIN, 0};
      const int ready = poll(&pfd, 1, static_cast<int>(left.count()));
      // An interrupted poll() goes round again with the time left worked out afresh from the
      // deadline, so signals do not lengthen the wait.
      if (ready < 0 && errno == EINTR) continue;
      if (ready <= 0) return false;
      char buffer[64];
      const ssize_t n = read(output_, buffer, sizeof buffer);
      if (n <= 0) return false;  // the child ended without the lock
      seen.append(buffer, static_cast<size_t>(n));
    }
    // The loop is skipped when there is no output pipe, and that case must not count as holding
    // the lock.
    return output_ >= 0;
  }

  // Closing the child's input ends it, which releases the lock.
  void release() {
    if (input_ >= 0) close(input_);
    // Resetting the descriptor makes a second call harmless: a test may release early and the
    // destructor releases again, by which time the number could belong to another open file.
    input_ = -1;
  }

 private:
  GPid pid_ = 0;
  int input_ = -1;
  int output_ = -1;
};

// Shortens lock_file()'s retries while alive.
class QuickLockRetry {
 public:
  // The setting is changed through a free function, not per call, so it reaches every writer in
  // the process until the destructor resets it. Keep the object in a block that covers just the
  // calls meant to give up early.
  QuickLockRetry(guint attempts, gulong backoff_us) { metafile_set_lock_retry_for_testing(attempts, backoff_us); }
  ~QuickLockRetry() { metafile_set_lock_retry_for_testing(0, 0); }
};

// A ready storage "disk1" whose storage path is volume(), a directory
// inside the scratch directory, so that escapes from it would be seen.
class Metafile : public testing::Test {
 protected:
  // The directory is created before it is handed over as the storage path. The last check makes
  // sure the indexer gives back exactly this string, since the tests build their expected log
  // messages from it.
  void SetUp() override {
    ASSERT_EQ(g_mkdir(volume().c_str(), 0755), 0);
    ASSERT_TRUE(f_.add_ready_storage("disk1", volume()));
    g_autofree gchar *path = rec_indexer_get_mount_path("disk1");
    ASSERT_STREQ(path, volume().c_str());
  }

  std::string volume() const { return scratch_.file("vol"); }
  std::string in_volume(const std::string &relative) const { return volume() + "/" + relative; }

  // NotifyReadWriteError calls received for storage_id.
  size_t reports(const std::string &storage_id) {
    size_t n = 0;
    // Each comparison adds 0 or 1, so n ends as the number of calls made for this storage.
    for (const auto &c : f_.service().calls("NotifyReadWriteError")) n += c.storage_id == storage_id;
    return n;
  }

  // Reports arrive in the order they were sent, so once a later report of
  // a marker storage is in, every earlier one is in too.
  bool flush_reports() {
    // The number makes each marker unique within a test, so the wait for exactly one report cannot
    // be met by an earlier flush.
    const std::string marker = "report-marker-" + std::to_string(markers_++);
    // No storage has the marker's name, so this write is expected to fail and, with the last
    // argument TRUE, to send the report that is waited for. The failure is logged as well, so a
    // test that counts "Could not save metafile" lines must do so before flushing.
    if (metafile_write_file(marker.c_str(), "d", "m", "x", 1, TRUE)) return false;
    return rectest::wait_for([&] { return reports(marker) == 1; });
  }

  // Declared before f_ so that the directory exists first and is removed last, after the storage
  // fixture using it is gone.
  ScratchDir scratch_;
  StorageFixture f_;
  int markers_ = 0;
};

TEST_F(Metafile, ZeroLengthGivesAnEmptyTargetAndConsumesTheTemporary) {
  ASSERT_TRUE(metafile_write_file("disk1", "rec/blk", "meta", nullptr, 0, TRUE));
  // The filler shows that the empty string checked below really came from the file.
  std::string contents = "not read";
  ASSERT_TRUE(read_whole(in_volume("rec/blk/meta.xml"), &contents));
  EXPECT_EQ(contents, "");
  EXPECT_EQ(tree(volume()), (Paths{"rec", "rec/blk", "rec/blk/meta.xml"}));

  // A non-NULL content of length 0 empties an existing target.
  ASSERT_TRUE(metafile_write_file("disk1", "rec/blk", "other", "<full/>", 7, TRUE));
  // The length decides, not the pointer: the seven bytes of the first write are replaced by
  // nothing although content is given.
  ASSERT_TRUE(metafile_write_file("disk1", "rec/blk", "other", "<ignored/>", 0, TRUE));
  ASSERT_TRUE(read_whole(in_volume("rec/blk/other.xml"), &contents));
  EXPECT_EQ(contents, "");
  EXPECT_FALSE(g_file_test(in_volume("rec/blk/other.temp").c_str(), G_FILE_TEST_EXISTS));
}

TEST_F(Metafile, ContentIsWrittenUnchangedOverThePreviousDocument) {
  LogCapture cap;
  // The length is passed because the text holds NULs: 3 + 1 + 6 + 1 + 4 = 15 bytes. Built from the
  // literal alone, the string would end after "<a>".
  const std::string first("<a>\0binary\0</a>", 15);
  ASSERT_TRUE(metafile_write_file("disk1", "r", "b", first.data(), first.size(), TRUE));
  std::string contents;
  ASSERT_TRUE(read_whole(in_volume("r/b.xml"), &contents));
  EXPECT_EQ(contents, first);

  // A shorter document leaves nothing of the longer one behind, and only
  // length bytes are taken from the caller's buffer.
  const char second[] = "<b/>trailing bytes not written";
  ASSERT_TRUE(metafile_write_file("disk1", "r", "b", second, 4, TRUE));
  ASSERT_TRUE(read_whole(in_volume("r/b.xml"), &contents));
  EXPECT_EQ(contents, "<b/>");
  EXPECT_EQ(tree(volume()), (Paths{"r", "r/b.xml"}));
  // Counted before flush_reports(), whose own deliberate failure logs a line containing
  // "metafile".
  EXPECT_EQ(cap.count_containing(G_LOG_LEVEL_INFO, "metafile"), 0u) << cap.dump();
  ASSERT_TRUE(flush_reports());
  // The writes asked for failures to be reported, so zero here means that success sends nothing.
  EXPECT_EQ(reports("disk1"), 0u);
}

TEST_F(Metafile, ReaderOnlyEverSeesOneCompleteDocument) {
  const std::string small(300, 's');
  const std::string large(3000, 'L');
  const std::string target = in_volume("rec/blk/block.xml");
  // The target has to exist before the reader starts, because a read that finds no file counts as
  // bad.
  ASSERT_TRUE(metafile_write_file("disk1", "rec/blk", "block", small.data(), small.size(), TRUE));

  std::atomic<bool> done{false};
  std::atomic<size_t> reads{0}, bad{0}, seen_small{0}, seen_large{0};
  // The two documents differ in both length and letter, so a cut-off, mixed or empty file equals
  // neither and lands in bad.
  std::thread reader([&] {
    std::string contents;
    while (!done.load()) {
      if (!read_whole(target, &contents)) {
        ++bad;
      } else if (contents == small) {
        ++seen_small;
      } else if (contents == large) {
        ++seen_large;
      } else {
        ++bad;
      }
      ++reads;
    }
  });
  ASSERT_TRUE(rectest::wait_for([&] { return reads.load() > 0; }));
  size_t failures = 0;
  for (int i = 0; i < 10000; ++i) {
    // Even rounds write the large document and odd ones the small. The last round, 9999, is odd,
    // which is why the file must end up holding small.
    const std::string &doc = i % 2 ? small : large;
    failures += !metafile_write_file("disk1", "rec/blk", "block", doc.data(), doc.size(), TRUE);
  }
  done = true;
  reader.join();

  EXPECT_EQ(failures, 0u);
  EXPECT_EQ(bad.load(), 0u) << "of " << reads.load() << " reads";
  // The reader kept up with the rewrites: it saw both documents.
  EXPECT_GT(seen_small.load(), 0u);
  EXPECT_GT(seen_large.load(), 0u);
  std::string last;
  ASSERT_TRUE(read_whole(target, &last));
  EXPECT_EQ(last, small);
}

TEST_F(Metafile, WriterWaitsForAnotherProcessHoldingTheLock) {
  LockHolder holder(volume());
  ASSERT_TRUE(holder.wait_locked());
  // Taken once the child has the lock and before the writer starts, so the increase seen below
  // comes from this writer.
  const guint64 backoffs = metafile_lock_backoffs_for_testing();

  std::atomic<bool> returned{false};
  gboolean result = FALSE;
  std::thread writer([&] {
    result = metafile_write_file("disk1", "rec", "meta", "<doc/>", 6, TRUE);
    returned = true;
  });
  // The writer is backing off against the child, not done.
  const bool waiting = rectest::wait_for([&] { return metafile_lock_backoffs_for_testing() >= backoffs + 2; });
  EXPECT_TRUE(waiting);
  EXPECT_FALSE(returned.load());
  // Not even the directory is there yet: it is created only once the lock is held.
  EXPECT_FALSE(g_file_test(in_volume("rec").c_str(), G_FILE_TEST_EXISTS));

  holder.release();
  EXPECT_TRUE(rectest::wait_for([&] { return returned.load(); }));
  writer.join();
  EXPECT_TRUE(result);
  std::string contents;
  ASSERT_TRUE(read_whole(in_volume("rec/meta.xml"), &contents));
  EXPECT_EQ(contents, "<doc/>");
}

TEST_F(Metafile, LockTimeOutFailsTheWriteAndReportsIt) {
  LogCapture cap;
  const gint held = lock_file(volume().c_str());  // its own open file: excludes the writer like a process
  ASSERT_GE(held, 0);
  const guint64 backoffs = metafile_lock_backoffs_for_testing();
  {
    // Three attempts with 1000 microseconds between them give up after about 2 ms. The block ends
    // the short setting right after the one write that needs it.
    QuickLockRetry quick(3, 1000);
    EXPECT_FALSE(metafile_write_file("disk1", "rec", "meta", "<doc/>", 6, TRUE));
  }
  unlock_file(held);

  // Three attempts have two pauses between them, since no pause follows the last one.
  EXPECT_EQ(metafile_lock_backoffs_for_testing() - backoffs, 2u);
  EXPECT_EQ(cap.count(G_LOG_LEVEL_INFO, "Failed to lock '" + volume() + "': time out"), 1u) << cap.dump();
  EXPECT_EQ(cap.count(G_LOG_LEVEL_INFO, "Could not save metafile '" + in_volume("rec/meta.xml") +
                                            "' due to error: " + text_of(EAGAIN)),
            1u)
      << cap.dump();
  // A writer without the lock creates nothing, neither "rec" nor a temporary.
  EXPECT_EQ(tree(volume()), Paths{});
  ASSERT_TRUE(flush_reports());
  EXPECT_EQ(reports("disk1"), 1u);
}

// A writer that gave up leaves nothing holding the lock: once the holder
// lets go, the next writes get it, also after more give-ups than the
// process keeps waiting threads for.
TEST_F(Metafile, WritersThatGaveUpLeaveNoLockBehind) {
  for (int round = 0; round < 6; ++round) {
    SCOPED_TRACE(round);
    // A fresh capture per round lets the time-out be counted as exactly one each time.
    LogCapture cap;
    const gint held = lock_file(volume().c_str());
    ASSERT_GE(held, 0);
    {
      QuickLockRetry quick(3, 1000);
      EXPECT_FALSE(metafile_write_file("disk1", "rec", "meta", "<doc/>", 6, FALSE));
    }
    unlock_file(held);
    EXPECT_EQ(cap.count(G_LOG_LEVEL_INFO, "Failed to lock '" + volume() + "': time out"), 1u) << cap.dump();
    // By now the lock is free and the short retry setting is gone. A lock left behind by the
    // writer that gave up would make this write fail.
    EXPECT_TRUE(metafile_write_file("disk1", "rec", "meta", "<doc/>", 6, FALSE)) << cap.dump();
  }
}

TEST_F(Metafile, WritersOfOneProcessNeverBackOffAgainstEachOther) {
  constexpr int kThreads = 8;
  constexpr int kWrites = 50;
  const guint64 backoffs = metafile_lock_backoffs_for_testing();
  const guint64 waits = metafile_turn_waits_for_testing();

  std::atomic<int> ready{0};
  std::atomic<bool> go{false};
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      // Eight threads share three directories: dir0 gets writers 0, 3 and 6, dir1 gets 1, 4 and 7,
      // dir2 gets 2 and 5. Each thread has a file of its own, so its last document can be
      // predicted.
      const std::string dir = "dir" + std::to_string(t % 3);
      const std::string base = "writer" + std::to_string(t);
      // Threads report in and spin until go is set, so that their writes overlap instead of each
      // finishing before the next thread starts.
      ++ready;
      while (!go.load()) std::this_thread::yield();
      for (int i = 0; i < kWrites; ++i) {
        const std::string doc = "<w t='" + std::to_string(t) + "' i='" + std::to_string(i) + "'/>";
        if (!metafile_write_file("disk1", dir.c_str(), base.c_str(), doc.data(), doc.size(), TRUE)) ++failures;
      }
    });
  }
  ASSERT_TRUE(rectest::wait_for([&] { return ready.load() == kThreads; }));
  go = true;
  for (auto &th : threads) th.join();

  EXPECT_EQ(failures.load(), 0);
  // Inside one process writers queue for a turn before they try the file lock, so the back-off
  // counter must not move.
  EXPECT_EQ(metafile_lock_backoffs_for_testing(), backoffs);
  // They did contend: some waited for their turn inside the process.
  EXPECT_GT(metafile_turn_waits_for_testing(), waits);
  for (int t = 0; t < kThreads; ++t) {
    std::string contents;
    ASSERT_TRUE(read_whole(in_volume("dir" + std::to_string(t % 3) + "/writer" + std::to_string(t) + ".xml"),
                           &contents));
    // Each thread's final write is the one with i = 49.
    EXPECT_EQ(contents, "<w t='" + std::to_string(t) + "' i='" + std::to_string(kWrites - 1) + "'/>");
  }
}

TEST_F(Metafile, UnknownStorageFailsAtOnce) {
  LogCapture cap;
  EXPECT_FALSE(metafile_write_file("nodisk", "rec/blk", "meta", "<x/>", 4, FALSE));
  EXPECT_EQ(cap.count(G_LOG_LEVEL_INFO, "Failed to get the mount path of nodisk"), 1u) << cap.dump();
  // With no mount path known, the message can name only the relative directory. The error text
  // after it is left open.
  EXPECT_EQ(cap.count_containing(G_LOG_LEVEL_INFO, "Could not save metafile 'rec/blk' due to error: "), 1u)
      << cap.dump();

  // A second unknown name keeps the two cases apart: the first write asked for no report, this one
  // does, and the counts below are taken per name.
  EXPECT_FALSE(metafile_write_file("nodisk2", "rec/blk", "meta", "<x/>", 4, TRUE));
  EXPECT_EQ(cap.count(G_LOG_LEVEL_INFO, "Failed to get the mount path of nodisk2"), 1u) << cap.dump();
  ASSERT_TRUE(flush_reports());
  EXPECT_EQ(reports("nodisk"), 0u);
  EXPECT_EQ(reports("nodisk2"), 1u);
  // Looks at the whole scratch directory, as a write without a mount path could have landed beside
  // the volume.
  EXPECT_EQ(tree(scratch_.path()), Paths{"vol"});
}

TEST_F(Metafile, DirectoryThatCannotBeCreated) {
  LogCapture cap;
  // A plain file named "rec" makes creating "rec/blk" fail with ENOTDIR, the error expected in the
  // log below.
  scratch_.write("vol/rec", "a plain file where the directory belongs");
  EXPECT_FALSE(metafile_write_file("disk1", "rec/blk", "meta", "<x/>", 4, TRUE));
  EXPECT_EQ(cap.count(G_LOG_LEVEL_INFO, "Failed to create path (" + in_volume("rec/blk") + ")"), 1u) << cap.dump();
  EXPECT_EQ(cap.count(G_LOG_LEVEL_INFO, "Could not save metafile '" + in_volume("rec/blk/meta.xml") +
                                            "' due to error: " + text_of(ENOTDIR)),
            1u)
      << cap.dump();
  EXPECT_EQ(tree(volume()), Paths{"rec"});
  ASSERT_TRUE(flush_reports());
  EXPECT_EQ(reports("disk1"), 1u);
}

TEST_F(Metafile, TemporaryThatCannotBeOpened) {
  LogCapture cap;
  // A directory occupies the temporary's name, so opening it for writing fails with EISDIR while
  // "rec" itself is fine.
  ASSERT_EQ(g_mkdir_with_parents(in_volume("rec/meta.temp").c_str(), 0755), 0);
  EXPECT_FALSE(metafile_write_file("disk1", "rec", "meta", "<x/>", 4, FALSE));
  EXPECT_EQ(cap.count(G_LOG_LEVEL_INFO, "Failed to open file (" + in_volume("rec/meta.temp") + ")"), 1u)
      << cap.dump();
  EXPECT_EQ(cap.count(G_LOG_LEVEL_INFO, "Could not save metafile '" + in_volume("rec/meta.xml") +
                                            "' due to error: " + text_of(EISDIR)),
            1u)
      << cap.dump();
  EXPECT_EQ(tree(volume()), (Paths{"rec", "rec/meta.temp"}));
  ASSERT_TRUE(flush_reports());
  // The same kind of failure as in the neighbouring tests, but the last argument was FALSE, so it
  // is logged and not reported.
  EXPECT_EQ(reports("disk1"), 0u);
}

TEST_F(Metafile, FailedRenameKeepsTheTemporaryAndTheTarget) {
  LogCapture cap;
  // A file cannot be renamed over a directory, so everything up to the final step succeeds and the
  // rename fails with EISDIR.
  scratch_.write("vol/rec/meta.xml/kept", "a directory in the target's place");
  EXPECT_FALSE(metafile_write_file("disk1", "rec", "meta", "<x/>", 4, TRUE));
  EXPECT_EQ(cap.count(G_LOG_LEVEL_INFO, "Failed to rename " + in_volume("rec/meta.temp") + " to " +
                                            in_volume("rec/meta.xml")),
            1u)
      << cap.dump();
  EXPECT_EQ(cap.count(G_LOG_LEVEL_INFO, "Could not save metafile '" + in_volume("rec/meta.xml") +
                                            "' due to error: " + text_of(EISDIR)),
            1u)
      << cap.dump();
  std::string contents;
  // The temporary holds the complete new document, since writing was finished before the rename
  // was tried.
  ASSERT_TRUE(read_whole(in_volume("rec/meta.temp"), &contents));
  EXPECT_EQ(contents, "<x/>");
  EXPECT_EQ(tree(volume()), (Paths{"rec", "rec/meta.temp", "rec/meta.xml", "rec/meta.xml/kept"}));
  ASSERT_TRUE(flush_reports());
  EXPECT_EQ(reports("disk1"), 1u);
}

TEST_F(Metafile, NamesLeadingOutsideTheStoragePathAreRefused) {
  LogCapture cap;
  // "a/../../b" goes down one level and up two, ending above the storage path. "a/b" as a base
  // name would stay inside, yet is refused too, as are an empty directory and an empty base name.
  const std::pair<const char *, const char *> names[] = {
      {"../x", "meta"}, {"/abs", "meta"}, {"a/../../b", "meta"}, {"", "meta"},
      {"rec", ".."},    {"rec", "a/b"},   {"rec", ""},
  };
  for (const auto &[dir, base] : names) {
    EXPECT_FALSE(metafile_write_file("disk1", dir, base, "<x/>", 4, TRUE)) << dir << " " << base;
    // The message names the base first and the directory second. Every pair gives a different
    // text, so a count of one holds although one capture spans the whole loop.
    const std::string message = std::string("Refusing to write metafile '") + base + "' of '" + dir +
                                "': the name leads outside the storage path";
    EXPECT_EQ(cap.count(G_LOG_LEVEL_WARNING, message), 1u) << cap.dump();
  }
  EXPECT_EQ(cap.count_level(G_LOG_LEVEL_WARNING), std::size(names)) << cap.dump();
  // A refusal is a warning of its own and does not go through the usual failure message. This must
  // be checked before flush_reports(), which logs that message itself.
  EXPECT_EQ(cap.count_containing(G_LOG_LEVEL_INFO, "Could not save metafile"), 0u) << cap.dump();
  EXPECT_EQ(tree(scratch_.path()), Paths{"vol"});
  ASSERT_TRUE(flush_reports());
  // Reporting was asked for in every call, so refused names are not passed on as storage errors.
  EXPECT_EQ(reports("disk1"), 0u);
}

TEST_F(Metafile, MissingArgumentsArePreconditionFailures) {
  LogCapture cap;
  EXPECT_FALSE(metafile_write_file(nullptr, "rec", "meta", "<x/>", 4, TRUE));
  EXPECT_FALSE(metafile_write_file("disk1", nullptr, "meta", "<x/>", 4, TRUE));
  EXPECT_FALSE(metafile_write_file("disk1", "rec", nullptr, "<x/>", 4, TRUE));
  // The three calls fail the same combined check, so they log one identical message three times.
  EXPECT_EQ(cap.count(G_LOG_LEVEL_CRITICAL,
                      "metafile_write_file: assertion 'storage_id != NULL && relative_dir != NULL && "
                      "base_name != NULL' failed"),
            3u)
      << cap.dump();
  // A null content is accepted only with length 0, as the zero length test does. Here four bytes
  // are promised and the call stops before touching the volume.
  EXPECT_FALSE(metafile_write_file("disk1", "rec", "meta", nullptr, 4, TRUE));
  EXPECT_EQ(cap.count(G_LOG_LEVEL_CRITICAL, "metafile_write_file: assertion 'content != NULL || length == 0' failed"),
            1u)
      << cap.dump();
  EXPECT_EQ(tree(volume()), Paths{});
}

TEST(MetafileLock, NullFileIsAPreconditionFailure) {
  LogCapture cap;
  EXPECT_EQ(lock_file(nullptr), -1);
  EXPECT_EQ(cap.count(G_LOG_LEVEL_CRITICAL, "lock_file: assertion 'file != NULL' failed"), 1u) << cap.dump();
  // The failed check is the only thing logged, so the call went no further.
  EXPECT_EQ(cap.records().size(), 1u) << cap.dump();
}

TEST(MetafileLock, MissingPathCannotBeLocked) {
  LogCapture cap;
  ScratchDir scratch;
  const std::string missing = scratch.file("missing");
  EXPECT_EQ(lock_file(missing.c_str()), -1);
  EXPECT_EQ(cap.count(G_LOG_LEVEL_INFO, "Failed to open '" + missing + "', No such file or directory"), 1u)
      << cap.dump();
}

TEST(MetafileLock, LockIsExclusiveUntilUnlocked) {
  LogCapture cap;
  ScratchDir scratch;
  const gint fd = lock_file(scratch.path().c_str());
  ASSERT_GE(fd, 0);
  // Another open file of the same directory cannot take the lock meanwhile.
  const int other = open(scratch.path().c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(other, 0);
  // flock() locks belong to the open file, not the process, so a second open() in this process
  // conflicts just as another process would. LOCK_NB makes the call fail at once instead of
  // blocking the test.
  EXPECT_EQ(flock(other, LOCK_EX | LOCK_NB), -1);
  EXPECT_EQ(errno, EWOULDBLOCK);
  {
    // Two attempts mean a single pause of about 1 ms before lock_file() gives up.
    QuickLockRetry quick(2, 1000);
    EXPECT_EQ(lock_file(scratch.path().c_str()), -1);
  }
  EXPECT_EQ(cap.count(G_LOG_LEVEL_INFO, "Failed to lock '" + scratch.path() + "': time out"), 1u) << cap.dump();

  unlock_file(fd);
  // The descriptor refused above now gets the lock, which shows that unlock_file() really let go
  // of it.
  EXPECT_EQ(flock(other, LOCK_EX | LOCK_NB), 0);
  close(other);
  // The value lock_file() returns on failure may be handed to unlock_file(), which then logs
  // nothing.
  const size_t logged = cap.records().size();
  unlock_file(-1);
  EXPECT_EQ(cap.records().size(), logged);
}

// The real time-out, about 30 s: registered as a test of its own so that it
// runs beside the others.
TEST(MetafileLockTimeout, WriterGivesUpAfterThreeHundredBackOffs) {
  ScratchDir scratch;
  StorageFixture f;
  ASSERT_TRUE(f.add_ready_storage("disk1", scratch.path()));
  // The lock is held by another process for the whole test, because the holder is released only by
  // its destructor.
  LockHolder holder(scratch.path());
  ASSERT_TRUE(holder.wait_locked());
  LogCapture cap;
  const guint64 backoffs = metafile_lock_backoffs_for_testing();

  // No QuickLockRetry here, so the normal limits apply: 300 pauses in about 30 s is roughly 0.1 s
  // each.
  EXPECT_FALSE(metafile_write_file("disk1", "rec", "meta", "<x/>", 4, TRUE));
  EXPECT_EQ(metafile_lock_backoffs_for_testing() - backoffs, 300u);
  EXPECT_EQ(cap.count(G_LOG_LEVEL_INFO, "Failed to lock '" + scratch.path() + "': time out"), 1u) << cap.dump();
  EXPECT_EQ(cap.count(G_LOG_LEVEL_INFO, "Could not save metafile '" + scratch.file("rec/meta.xml") +
                                            "' due to error: " + text_of(EAGAIN)),
            1u)
      << cap.dump();
  // Reports arrive on their own time, so the test waits for this one instead of counting at once.
  EXPECT_TRUE(f.service().wait_for_calls("NotifyReadWriteError", 1));
  EXPECT_EQ(tree(scratch.path()), Paths{});
}

}  // namespace
