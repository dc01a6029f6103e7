// Faults injected around the running library, through its exported
// functions on the private bus: every fault ends in a clear FALSE, NULL or
// GError with a message, never in a crash or a GLib critical; nothing
// recorded is lost and nothing is written outside the volume; and once the
// fault is mended the same calls work again.
#include <gtest/gtest.h>

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <glib/gstdio.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "api/frontend.h"
#include "dbus/gdbusmsg-private.h"
#include "dbus/recordingcontrol.h"
#include "events/eventproducer.h"
#include "recindexer-navigation.h"
#include "recindexer.h"
#include "support/event_bus_probe.h"
#include "support/library_fixture.h"
#include "support/log_capture.h"
#include "support/private_bus.h"
#include "support/scratch_dir.h"
#include "support/texts.h"
#include "support/wait.h"

namespace {

using rectest::LogCapture;
using rectest::remove_tree;

constexpr GTimeVal kStart = {1700000000, 0};
constexpr char kInfo[] = "GetRecordingInformation";
constexpr char kGroupInfo[] = "GetRecordingGroupInformation";
constexpr char kByRange[] = "GetRecordingBlocksInformationByRange";
constexpr char kGroupAfter[] = "GetRecordingGroupBlocksInformationAfterTime";
constexpr char kRemove[] = "RemoveRecording";
// A call that never gets its answer gives up after this long in these
// tests (the library's own bound is longer).
constexpr gint kShortCallTimeoutMsec = 300;

GTimeVal at(glong seconds) { return {kStart.tv_sec + seconds, 0}; }

using rectest::iso;
using rectest::take;

std::string read_file(const std::string &path) {
  g_autofree gchar *text = nullptr;
  gsize len = 0;
  if (!g_file_get_contents(path.c_str(), &text, &len, nullptr)) return "<missing>";
  return std::string(text, len);
}

// GetRecordingInformation / GetRecordingGroupInformation: a live recording
// on disk1.
GVariant *information_reply(const std::string &recording_id) {
  return rectest::strings_reply({"disk1", iso(kStart), "", "path-" + recording_id, recording_id, "", "t", "e", "", "y"});
}

std::vector<std::string> range_row(const std::string &id, GTimeVal start, GTimeVal stop) {
  return {"disk1", iso(start), iso(stop), "hour/" + id + ".mkv", id, "", ""};
}

std::vector<std::string> group_row(const std::string &id, const std::string &recording, GTimeVal start,
                                   GTimeVal stop) {
  return {"disk1", id, "hour/" + id + ".mkv", recording, "path-" + recording, iso(start), iso(stop), "", ""};
}

std::string block_of(RecordingEntry *entry, RecordingEntryBlockIter *iter) {
  return take(rec_indexer_recording_block_iter_block_id(entry, iter, nullptr));
}

// The message layer's connection is gone or has seen the bus go.
bool message_connection_closed() {
  GDBusConnection *connection = gdbus_msg_peek_connection_for_testing();
  return connection == nullptr || g_dbus_connection_is_closed(connection);
}

// The recording control listener has a connection to the bus.
bool listener_connected() {
  g_autofree gchar *name = dbus_recording_manager_dup_unique_name_for_testing(rec_indexer_state_for_testing().control);
  return name != nullptr;
}

class FaultInjection : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(f_.started());
    ASSERT_EQ(g_mkdir(volume().c_str(), 0755), 0);
    ASSERT_TRUE(f_.add_ready_storage("disk1", volume()));
  }
  void TearDown() override {
    gdbus_msg_set_call_timeout_for_testing(0);
    rec_indexer_set_startup_wait_for_testing(-1);
    for (RecordingEntry *entry : entries_) g_object_unref(entry);
  }
  RecordingEntry *keep(RecordingEntry *entry) {
    if (entry) entries_.push_back(entry);
    return entry;
  }
  std::string volume() const { return scratch_.file("vol"); }

  // Kills the bus daemon and waits until the message layer and the
  // recording control listener (in this thread's context) have seen it go.
  // What the clients log of the outage is captured until revive_bus().
  void kill_bus() {
    outage_ = std::make_unique<LogCapture>();
    ASSERT_TRUE(rectest::private_bus_kill());
    EXPECT_TRUE(rectest::run_until(nullptr, [] { return message_connection_closed() && !listener_connected(); }));
  }
  // Starts the bus daemon again and brings the scripted services back on it,
  // then waits until the storage client has asked the new storage service
  // for disk1's set-up again: it is connected then, so its synchronous
  // releases at clean-up reach the service.
  void revive_bus() {
    const size_t disk1_setups = setups_of("disk1");
    ASSERT_TRUE(rectest::private_bus_revive());
    // Not restart(): a new daemon may hand out the unique name of before.
    f_.indexer().stop();
    ASSERT_TRUE(f_.indexer().start());
    f_.storage().stop();
    ASSERT_TRUE(f_.storage().start());
    EXPECT_TRUE(rectest::wait_for([&] { return setups_of("disk1") > disk1_setups; }));
    // Once the event service client is connected again, no attempt of its
    // fails any more: the outage's warnings are all in.
    rectest::EventBusProbe probe;
    EXPECT_TRUE(rectest::wait_for([&] { return probe.connected(); }));
    expect_outage_warnings();
  }
  // The event service client warns once that it lost the bus; every other
  // warning of the outage is one that a client without a bus gives.
  void expect_outage_warnings() {
    ASSERT_NE(outage_, nullptr);
    const LogCapture &cap = *outage_;
    EXPECT_TRUE(rectest::wait_for(
        [&] { return cap.count_containing(G_LOG_LEVEL_WARNING, "Lost the connection to the event bus: ") == 1; }))
        << cap.dump();
    const char *const kWithoutABus[] = {
        "Lost the connection to the event bus: ",
        "The recording control listener lost the system bus: ",
        "Could not connect to the event bus: ",
        " events sent before the connection failed",
        "Dropping the events of producer ",
        "Recording event declarations are not complete; events are dropped until they are",
        "Failed to connect to DBus: ",
    };
    for (const rectest::LogRecord &r : cap.records()) {
      if (r.level != G_LOG_LEVEL_WARNING && r.level != G_LOG_LEVEL_CRITICAL) continue;
      auto in_message = [&](const char *fragment) { return r.message.find(fragment) != std::string::npos; };
      EXPECT_TRUE(r.level == G_LOG_LEVEL_WARNING &&
                  std::any_of(std::begin(kWithoutABus), std::end(kWithoutABus), in_message))
          << r.message;
    }
    outage_.reset();
  }
  size_t setups_of(const std::string &storage_id) {
    size_t n = 0;
    for (const auto &call : f_.storage().calls("Setup")) n += call.storage_id == storage_id;
    return n;
  }

  // A fault of the indexer or the bus, and how it is mended.
  struct PeerFault {
    const char *name;
    std::function<void()> inject;
    std::function<void()> mend;
  };
  std::vector<PeerFault> peer_faults() {
    auto &indexer = f_.indexer();
    const std::vector<std::string> methods = {kInfo, kGroupInfo, kByRange, kGroupAfter, kRemove};
    return {
        {"indexer absent", [&] { indexer.stop(); }, [&] { ASSERT_TRUE(indexer.start()); }},
        {"indexer never answers",
         [&, methods] {
           gdbus_msg_set_call_timeout_for_testing(kShortCallTimeoutMsec);
           for (const std::string &m : methods) indexer.set_hold(m);
         },
         [&, methods] {
           for (const std::string &m : methods) indexer.release_held(m);
           indexer.reset_scripts();
           gdbus_msg_set_call_timeout_for_testing(0);
         }},
        {"indexer fails every call",
         [&, methods] {
           for (const std::string &m : methods) indexer.set_error(m, "indexer broken");
         },
         [&] { indexer.reset_scripts(); }},
        {"indexer restarts", [&] { indexer.stop(); }, [&] { ASSERT_TRUE(indexer.restart()); }},
        {"bus daemon gone", [&] { kill_bus(); }, [&] { revive_bus(); }},
    };
  }

  std::unique_ptr<LogCapture> outage_;  // from kill_bus() to revive_bus()
  rectest::ScratchDir scratch_;
  rectest::LibraryFixture f_;
  std::vector<RecordingEntry *> entries_;
};

// A call to the indexer that is never answered gives up within the
// library's own bound, far below GLib's default of 25 s, so a recorder's or
// player's thread (often holding an entry's lock) is never held that long.
TEST_F(FaultInjection, CallsToTheIndexerHaveABoundedWait) {
  const gint bound = gdbus_msg_get_call_timeout_for_testing();
  EXPECT_GT(bound, 0);
  EXPECT_LE(bound, 5000);
  // The hook changes the bound for tests, and 0 brings the library's back.
  gdbus_msg_set_call_timeout_for_testing(kShortCallTimeoutMsec);
  EXPECT_EQ(gdbus_msg_get_call_timeout_for_testing(), kShortCallTimeoutMsec);
  gdbus_msg_set_call_timeout_for_testing(0);
  EXPECT_EQ(gdbus_msg_get_call_timeout_for_testing(), bound);
}

// Look-ups and removals while the indexer or the bus is at fault fail
// clearly (NULL, or FALSE with a GError that says why), and succeed once
// the fault is mended.
TEST_F(FaultInjection, IndexerAndBusFaultsGiveClearFailuresAndRecover) {
  int n = 0;
  for (const PeerFault &c : peer_faults()) {
    SCOPED_TRACE(c.name);
    const std::string id = "rec-lookup" + std::to_string(n++);
    f_.indexer().set_reply(kInfo, information_reply(id));
    f_.indexer().set_reply(kGroupInfo, information_reply(id));
    c.inject();
    {
      LogCapture cap;
      g_autoptr(RecordingEntry) missing = rec_indexer_get_recording(id.c_str(), "disk1");
      EXPECT_EQ(missing, nullptr);
      g_autoptr(RecordingEntry) missing_group = rec_indexer_get_recording_group(("grp-" + id).c_str(), "disk1");
      EXPECT_EQ(missing_group, nullptr);
      g_autoptr(GError) error = nullptr;
      EXPECT_FALSE(rec_indexer_recording_remove(id.c_str(), &error));
      ASSERT_NE(error, nullptr);
      EXPECT_STRNE(error->message, "");
      EXPECT_EQ(cap.count_level(G_LOG_LEVEL_CRITICAL), 0u) << cap.dump();
    }
    c.mend();
    f_.indexer().set_reply(kInfo, information_reply(id));
    f_.indexer().set_reply(kGroupInfo, information_reply(id));
    g_autoptr(RecordingEntry) found = rec_indexer_get_recording(id.c_str(), "disk1");
    EXPECT_NE(found, nullptr);
    g_autoptr(RecordingEntry) group = rec_indexer_get_recording_group(("grp-" + id).c_str(), "disk1");
    EXPECT_NE(group, nullptr);
    g_autoptr(GError) error = nullptr;
    EXPECT_TRUE(rec_indexer_recording_remove(id.c_str(), &error)) << (error ? error->message : "");
  }
}

// A recorder needs neither the indexer nor the bus to keep its metadata:
// with either at fault, a whole recording (start, a block, both stops) is
// written to the volume and every call reports success. (Events that
// cannot be sent are dropped; the first one after start-up would wait for
// the event service, which is not what this test is about.)
TEST_F(FaultInjection, RecordersKeepWritingWhileTheIndexerOrTheBusIsAtFault) {
  rec_indexer_set_startup_wait_for_testing(0);
  int n = 0;
  for (const PeerFault &c : peer_faults()) {
    SCOPED_TRACE(c.name);
    const std::string id = "rec-during" + std::to_string(n++);
    c.inject();
    {
      LogCapture cap;
      g_autoptr(RecordingEntry) entry = rec_indexer_new_recording(id.c_str(), "disk1", &kStart);
      ASSERT_NE(entry, nullptr);
      g_autofree gchar *block = rec_indexer_get_new_recording_block(entry, &kStart);
      ASSERT_NE(block, nullptr);
      const GTimeVal stop = at(90);
      EXPECT_TRUE(rec_indexer_set_recording_block_stop_time(entry, block, &stop));
      EXPECT_TRUE(rec_indexer_set_recording_stop_time(entry, &stop));
      const std::string metafile = read_file(take(rec_indexer_get_recording_metafile_filename(entry)));
      EXPECT_NE(metafile.find("<StopTime>" + iso(stop) + "</StopTime>"), std::string::npos) << metafile;
      const std::string block_file = read_file(take(rec_indexer_get_recording_block_filename(entry, block)) + ".xml");
      EXPECT_NE(block_file.find("<Status>Complete</Status>"), std::string::npos) << block_file;
      EXPECT_EQ(cap.count_level(G_LOG_LEVEL_CRITICAL), 0u) << cap.dump();
    }
    c.mend();
  }
}

// The indexer (or the bus) goes away in the middle of a player's block
// walk: the next step fails (FALSE, the iterator stays on its block, which
// is not the end of the walk: that is TRUE with no block), and once the
// indexer is back the same walk goes on to the next block and ends.
TEST_F(FaultInjection, BlockWalkFailsDistinguishablyThenGoesOnAfterTheRestart) {
  int n = 0;
  for (const PeerFault &fault : peer_faults()) {
    for (const bool group : {false, true}) {
      SCOPED_TRACE(std::string(fault.name) + (group ? ", group" : ", recording"));
      const std::string id = "rec-walk" + std::to_string(n++);
      const char *method = group ? kGroupAfter : kByRange;
      auto rows = [&](const std::string &block, GTimeVal start, GTimeVal stop) {
        return rectest::rows_reply({group ? group_row(block, id, start, stop) : range_row(block, start, stop)});
      };
      RecordingEntry *entry = nullptr;
      if (group) {
        f_.indexer().set_reply(kGroupInfo, information_reply(id));
        entry = keep(rec_indexer_get_recording_group(("grp-" + id).c_str(), nullptr));
      } else {
        f_.indexer().set_reply(kInfo, information_reply(id));
        entry = keep(rec_indexer_get_recording(id.c_str(), nullptr));
      }
      ASSERT_NE(entry, nullptr);
      f_.indexer().set_reply(method, rows("A", at(0), at(60)));
      RecordingEntryBlockIter *iter = rec_indexer_recording_block_iter_new_by_absolute_time(entry, &kStart);
      ASSERT_NE(iter, nullptr);
      ASSERT_EQ(block_of(entry, iter), "A");

      fault.inject();
      {
        LogCapture cap;
        EXPECT_FALSE(rec_indexer_recording_block_iter_next(entry, iter));
        EXPECT_EQ(block_of(entry, iter), "A");
        EXPECT_GE(cap.count_containing(G_LOG_LEVEL_INFO, "Could not get the recording blocks range for recording"),
                  1u)
            << cap.dump();
        EXPECT_EQ(cap.count_level(G_LOG_LEVEL_CRITICAL), 0u) << cap.dump();
      }
      fault.mend();

      f_.indexer().set_reply(method, rows("B", at(60), at(120)));
      rec_indexer_recording_block_iter_next(entry, iter);
      EXPECT_EQ(block_of(entry, iter), "B");
      f_.indexer().set_reply(method, rectest::rows_reply({}, group ? 9 : 7));
      EXPECT_TRUE(rec_indexer_recording_block_iter_next(entry, iter));
      EXPECT_EQ(block_of(entry, iter), "<none>");
      rec_indexer_recording_block_iter_free(entry, iter);
    }
  }
}

// A tmpfs below the scratch directory, detached when it goes.
class Tmpfs {
 public:
  ~Tmpfs() {
    if (mounted_) umount2(path_.c_str(), MNT_DETACH);
  }
  // errno tells why not.
  bool mount_at(const std::string &path, gsize size) {
    const std::string options = "size=" + std::to_string(size) + ",mode=0755";
    if (mount("tmpfs", path.c_str(), "tmpfs", 0, options.c_str()) != 0) return false;
    path_ = path;
    mounted_ = true;
    return true;
  }
  bool remount(bool read_only) {
    return mount(nullptr, path_.c_str(), nullptr, MS_REMOUNT | (read_only ? MS_RDONLY : 0), nullptr) == 0;
  }

 private:
  std::string path_;
  bool mounted_ = false;
};

// Fills the file system of path up with the file filler.
bool fill_up(const std::string &filler) {
  const int fd = g_open(filler.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (fd < 0) return false;
  const std::string chunk(4096, 'f');
  bool full = false;
  while (!full) {
    const ssize_t n = write(fd, chunk.data(), chunk.size());
    if (n < 0) full = errno == ENOSPC;
    if (n < 0 && errno != ENOSPC) break;
  }
  close(fd);
  return full;
}

// A storage that turns read-only, vanishes or fills up under a running
// recording: its metafile write gives FALSE, the storage service is told,
// the metafile written before stays whole and nothing is made where the
// volume was; once mended, the next write succeeds.
TEST_F(FaultInjection, StorageFaultsFailTheWriteAndTellTheStorageService) {
  struct Case {
    const char *name;
    bool mounted;  // a tmpfs of its own; skipped where mounting is refused
    std::function<bool(const std::string &path, Tmpfs &fs)> inject;
    std::function<bool(const std::string &path, Tmpfs &fs)> mend;
    bool metafile_kept;  // the earlier metafile is still there after the fault
  };
  const Case kCases[] = {
      {"removed", false,
       [](const std::string &path, Tmpfs &) {
         remove_tree(path);
         return !g_file_test(path.c_str(), G_FILE_TEST_EXISTS);
       },
       [](const std::string &path, Tmpfs &) { return g_mkdir(path.c_str(), 0755) == 0; }, false},
      {"read-only", true, [](const std::string &, Tmpfs &fs) { return fs.remount(true); },
       [](const std::string &, Tmpfs &fs) { return fs.remount(false); }, true},
      {"full", true, [](const std::string &path, Tmpfs &) { return fill_up(path + "/filler"); },
       [](const std::string &path, Tmpfs &) { return g_unlink((path + "/filler").c_str()) == 0; }, true},
  };
  for (const Case &c : kCases) {
    SCOPED_TRACE(c.name);
    const std::string disk = std::string("disk-") + c.name;
    const std::string path = scratch_.file(disk);
    ASSERT_EQ(g_mkdir(path.c_str(), 0755), 0);
    Tmpfs fs;
    if (c.mounted && !fs.mount_at(path, 64 << 10)) GTEST_SKIP() << "cannot mount a tmpfs: " << g_strerror(errno);
    ASSERT_TRUE(f_.add_ready_storage(disk, path));

    g_autoptr(RecordingEntry) entry = rec_indexer_new_recording(("rec-" + disk).c_str(), disk.c_str(), &kStart);
    ASSERT_NE(entry, nullptr);
    const std::string metafile = take(rec_indexer_get_recording_metafile_filename(entry));
    const std::string before = read_file(metafile);
    ASSERT_NE(before, "<missing>");
    g_autofree gchar *block = rec_indexer_get_new_recording_block(entry, &kStart);
    ASSERT_NE(block, nullptr);
    const std::string block_metafile = take(rec_indexer_get_recording_block_filename(entry, block)) + ".xml";
    const std::string block_before = read_file(block_metafile);
    ASSERT_NE(block_before, "<missing>");
    f_.storage().clear_calls();

    ASSERT_TRUE(c.inject(path, fs)) << g_strerror(errno);
    {
      LogCapture cap;
      const GTimeVal stop = at(60);
      EXPECT_FALSE(rec_indexer_set_recording_block_stop_time(entry, block, &stop));
      EXPECT_FALSE(rec_indexer_set_recording_stop_time(entry, &stop));
      EXPECT_EQ(cap.count_containing(G_LOG_LEVEL_INFO, "Could not save metafile '" + block_metafile + "'"), 1u)
          << cap.dump();
      EXPECT_EQ(cap.count_containing(G_LOG_LEVEL_INFO, "Could not save metafile '" + metafile + "'"), 1u)
          << cap.dump();
      EXPECT_EQ(cap.count_level(G_LOG_LEVEL_CRITICAL), 0u) << cap.dump();
    }
    // Each failed write tells the storage service.
    ASSERT_TRUE(f_.storage().wait_for_calls("NotifyReadWriteError", 2));
    for (const auto &call : f_.storage().calls("NotifyReadWriteError")) EXPECT_EQ(call.storage_id, disk);
    if (c.metafile_kept) {
      EXPECT_EQ(read_file(metafile), before);
      EXPECT_EQ(read_file(block_metafile), block_before);
    } else {
      EXPECT_FALSE(g_file_test(path.c_str(), G_FILE_TEST_EXISTS)) << "the vanished volume was made again";
    }

    ASSERT_TRUE(c.mend(path, fs)) << g_strerror(errno);
    const GTimeVal stop = at(120);
    EXPECT_TRUE(rec_indexer_set_recording_block_stop_time(entry, block, &stop));
    EXPECT_TRUE(rec_indexer_set_recording_stop_time(entry, &stop));
    EXPECT_NE(read_file(metafile).find("<StopTime>" + iso(stop) + "</StopTime>"), std::string::npos);
    EXPECT_NE(read_file(block_metafile).find("<Status>Complete</Status>"), std::string::npos);
  }
}

// Another process that holds the volume lock (flock on the storage path).
// The child does only async-signal-safe work between fork and exit.
class LockHolder {
 public:
  ~LockHolder() { kill_now(); }
  // Forks a child that locks path and waits; true once it holds the lock.
  bool start(const std::string &path) {
    int ready[2], release[2];
    if (pipe(ready) != 0) return false;
    if (pipe(release) != 0) return false;
    pid_ = fork();
    if (pid_ == 0) {
      close(ready[0]);
      close(release[1]);
      const int fd = open(path.c_str(), O_RDONLY);
      char ok = fd >= 0 && flock(fd, LOCK_EX) == 0 ? 'y' : 'n';
      if (write(ready[1], &ok, 1) != 1) _exit(1);
      char byte;
      while (read(release[0], &byte, 1) < 0 && errno == EINTR) {
      }
      _exit(0);
    }
    close(ready[1]);
    close(release[0]);
    release_fd_ = release[1];
    if (pid_ < 0) {
      close(ready[0]);
      return false;
    }
    pollfd p = {ready[0], POLLIN, 0};
    char ok = 'n';
    const bool got = poll(&p, 1, static_cast<int>(rectest::kDefaultTimeout.count())) == 1 && read(ready[0], &ok, 1) == 1;
    close(ready[0]);
    return got && ok == 'y';
  }
  // The holder lets go and exits.
  void release() {
    if (release_fd_ >= 0) close(release_fd_);
    release_fd_ = -1;
    reap();
  }
  // The holder dies without letting go itself.
  void kill_now() {
    if (pid_ > 0) kill(pid_, SIGKILL);
    release();
  }

 private:
  void reap() {
    if (pid_ > 0) waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }
  pid_t pid_ = -1;
  int release_fd_ = -1;
};

// While another process holds the volume lock, a recorder's metafile write
// waits (the file keeps its old document); once the holder lets go, or
// dies, the write goes on and succeeds.
TEST_F(FaultInjection, WritesWaitForALockHeldByAnotherProcess) {
  struct Case {
    const char *name;
    bool killed;  // the holder dies instead of letting go
    bool block;   // the write is a block's metafile, not the recording's
  };
  constexpr Case kCases[] = {
      {"recording metafile, holder lets go", false, false},
      {"block metafile, holder lets go", false, true},
      {"recording metafile, holder killed", true, false},
  };
  int n = 0;
  for (const Case &c : kCases) {
    SCOPED_TRACE(c.name);
    const std::string id = "rec-locked" + std::to_string(n++);
    g_autoptr(RecordingEntry) entry = rec_indexer_new_recording(id.c_str(), "disk1", &kStart);
    ASSERT_NE(entry, nullptr);
    std::string target = take(rec_indexer_get_recording_metafile_filename(entry));
    g_autofree gchar *block = nullptr;
    if (c.block) {
      block = rec_indexer_get_new_recording_block(entry, &kStart);
      ASSERT_NE(block, nullptr);
      g_autofree gchar *base = rec_indexer_get_recording_block_filename(entry, block);
      ASSERT_NE(base, nullptr);
      target = std::string(base) + ".xml";
    }
    const std::string before = read_file(target);
    ASSERT_NE(before, "<missing>") << target;

    LockHolder holder;
    ASSERT_TRUE(holder.start(volume()));
    rectest::Notifier notifier;
    bool done = false;  // guarded by notifier
    gboolean ok = FALSE;
    const GTimeVal stop = at(30);
    std::thread writer([&] {
      const gboolean result = c.block ? rec_indexer_set_recording_block_stop_time(entry, block, &stop)
                                      : rec_indexer_set_recording_stop_time(entry, &stop);
      notifier.update([&] {
        ok = result;
        done = true;
      });
    });
    // The writer cannot pass the lock: the target keeps its old document.
    EXPECT_FALSE(notifier.wait_until([&] { return done; }, std::chrono::milliseconds(300)));
    EXPECT_EQ(read_file(target), before);
    if (c.killed)
      holder.kill_now();
    else
      holder.release();
    EXPECT_TRUE(notifier.wait_until([&] { return done; }));
    writer.join();
    EXPECT_TRUE(ok);
    EXPECT_NE(read_file(target).find("<StopTime>" + iso(stop) + "</StopTime>"), std::string::npos)
        << read_file(target);
  }
}

}  // namespace
