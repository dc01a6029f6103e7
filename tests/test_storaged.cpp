// recindexer-storaged as a child process on the private bus: the
// StorageStatus keys it publishes for directory states, and the library's
// volume manager (through the public API) reaching the matching state.
#include <gio/gio.h>
#include <glib/gstdio.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <vector>

#include "recindexer.h"
#include "stsvc.h"
#include "support/child_process.h"
#include "support/scratch_dir.h"
#include "support/storaged_calls.h"
#include "support/status_collector.h"
#include "support/wait.h"

namespace {

using rectest::ChildProcess;
using rectest::ScratchDir;
using rectest::StatusCollector;
using rectest::StatusKeys;

// Fixture for the tests that run the service as a child process. The library is initialised before
// any service exists, and each test calls start() with its own arguments, so the library has to
// discover the storages while it is already running. collector_ lives for the whole test and keeps
// messages from earlier steps, which is why the tests use fresh ids or remembered positions when
// they wait.
class StoragedTest : public ::testing::Test {
 protected:
  void SetUp() override {
    g_autoptr(GError) error = nullptr;
    ASSERT_TRUE(rec_indexer_init("test_storaged", &error)) << (error ? error->message : "");
  }
  // Stops the service while the library is still up, then cleans up the library. Tests that have
  // already stopped the service themselves come through here too, so stop() is called a second
  // time for them.
  void TearDown() override {
    service_.stop();
    rec_indexer_cleanup();
  }
  // The assertion is fatal only to this helper: when the launch fails, start() returns and the
  // test body goes on to its next wait, which then fails as well.
  void start(const std::vector<std::string> &args) {
    std::vector<std::string> argv = {RECTEST_STORAGED};
    argv.insert(argv.end(), args.begin(), args.end());
    ASSERT_TRUE(service_.start(argv));
  }
  // How many users the service counts on the storage.
  static guint32 users_of(const std::string &id) { return rectest::storaged_users_of(nullptr, id); }
  // Calls a method that takes just the storage id. True means that the service answered without an
  // error; the D-Bus error itself is dropped. The effects reach the library separately, so callers
  // still wait for them.
  static bool call(const char *method, const std::string &id) {
    g_autoptr(GDBusConnection) bus = g_bus_get_sync(G_BUS_TYPE_SYSTEM, nullptr, nullptr);
    g_autoptr(GVariant) reply =
        g_dbus_connection_call_sync(bus, "com.quor.Storage", "/com/quor/Storage", "com.quor.Storage1", method,
                                    g_variant_new("(s)", id.c_str()), nullptr, G_DBUS_CALL_FLAGS_NONE, -1,
                                    nullptr, nullptr);
    return reply != nullptr;
  }
  // Turns a null path into an empty string, so "not mounted" can be compared like any other value.
  static std::string mount_path(const std::string &id) {
    g_autofree gchar *p = rec_indexer_get_mount_path(id.c_str());
    return p ? p : "";
  }

  StatusCollector collector_;
  ChildProcess service_;
};

enum class DirState { kWritable, kReadOnly, kFullByThreshold, kRemoved };

// One directory state with the texts expected under the status keys. DiskLocked and
// DiskStorageDisk are the same for every state and stand in the test body instead.
struct Row {
  const char *name;
  DirState state;
  const char *available, *removed, *full, *read_only;
  bool listed, writable;  // what the library's volume manager reaches
};

// A read-only and a full storage both stay listed with a mount path and only lose writability; a
// missing directory is not listed at all.
const Row kRows[] = {
    {"writable", DirState::kWritable, "Yes", "No", "No", "No", true, true},
    {"read-only", DirState::kReadOnly, "Yes", "No", "No", "Yes", true, false},
    {"full by threshold", DirState::kFullByThreshold, "Yes", "No", "Yes", "No", true, false},
    {"removed", DirState::kRemoved, "No", "Yes", "No", "No", false, false},
};

TEST_F(StoragedTest, DirectoryStatesGiveTheirKeysAndTheVolumeManagerFollows) {
  int n = 0;
  for (const Row &row : kRows) {
    SCOPED_TRACE(row.name);
    ScratchDir scratch;
    // A new id for each row (row0, row1, ...) keeps the collector's counts apart: waiting for the
    // first message of row1 cannot be satisfied by one left over from row0.
    const std::string id = "row" + std::to_string(n++);
    std::string dir = scratch.file("disk");
    std::vector<std::string> args = {"--volume=" + id + "=" + dir, "--announce=1", "--min-free=0"};
    switch (row.state) {
      case DirState::kWritable: g_mkdir(dir.c_str(), 0755); break;
      case DirState::kReadOnly: g_mkdir(dir.c_str(), 0555); break;
      case DirState::kFullByThreshold: {
        // From a configuration file: the threshold of this storage alone.
        g_mkdir(dir.c_str(), 0755);
        const std::string conf = scratch.file("storaged.conf");
        const std::string text = "[disk]\nid=" + id + "\npath=" + dir + "\nmin-free-percent=100\n";
        // Replaces the arguments completely, so the volume comes from the file alone. Demanding
        // 100 percent free makes the storage count as full however much space the test machine
        // has: with 40 percent free, 40 is still below 100.
        g_file_set_contents(conf.c_str(), text.c_str(), -1, nullptr);
        args = {"--config=" + conf, "--announce=1", "--min-free=0"};
        break;
      }
      // The directory is deliberately not created, so the service is given a path that does not
      // exist.
      case DirState::kRemoved: break;
    }
    start(args);
    StatusKeys keys;
    ASSERT_TRUE(collector_.wait_count(id, 1, &keys));
    const StatusKeys want = {
        {"DiskMountPoint", dir},        {"DiskID", id},         {"DiskAvailable", row.available},
        {"DiskRemoved", row.removed},   {"DiskFull", row.full}, {"DiskLocked", "No"},
        {"DiskReadOnly", row.read_only}, {"DiskStorageDisk", "Yes"},
    };
    EXPECT_EQ(keys, want);

    if (row.listed) {
      EXPECT_TRUE(rectest::wait_for([&] { return mount_path(id) == dir; }));
      // The order matters for the rows that expect FALSE: an unknown storage could also be
      // reported as not writable, so the mount path is awaited first. Comparing with FALSE turns
      // the gboolean into a real bool before it is matched with the row.
      EXPECT_TRUE(rectest::wait_for([&] { return (rec_indexer_is_writable(id.c_str()) != FALSE) == row.writable; }));
      // The library set the storage up with the service.
      EXPECT_TRUE(rectest::wait_for([&] { return users_of(id) == 1; }));
    } else {
      // Two announcements later the library has seen the storage twice.
      ASSERT_TRUE(collector_.wait_count(id, 3));
      // An absence cannot be waited for, so the test lets the library finish its work on the
      // announcements and then checks once that nothing was set up.
      EXPECT_TRUE(rectest::wait_for([] { return rec_indexer_is_busy() == FALSE; }));
      EXPECT_EQ(mount_path(id), "");
      EXPECT_EQ(users_of(id), 0u);
    }
    EXPECT_EQ(service_.stop(), 0);
    // Gives the read-only row its write permission back before the scratch directory goes. In the
    // removed row there is nothing to change and the failure is ignored.
    g_chmod(dir.c_str(), 0755);
  }
}

// Counters raised by the library's callbacks and polled by the test; they are atomic so that the
// callbacks may arrive on another thread.
struct Seen {
  std::atomic<int> readonly_true{0}, readonly_false{0}, removed{0}, available{0};
};

// Counts only TRUE, so a storage that becomes unavailable leaves the counter alone.
void on_change(gpointer, const gchar *, gboolean value, gpointer data) noexcept {
  if (value) static_cast<Seen *>(data)->available++;
}

void on_readonly(gpointer, const gchar *, gboolean value, gpointer data) noexcept {
  auto *seen = static_cast<Seen *>(data);
  (value ? seen->readonly_true : seen->readonly_false)++;
}

void on_removed(gpointer, const gchar *, gboolean value, gpointer data) noexcept {
  if (value) static_cast<Seen *>(data)->removed++;
}

// Without timers, only a read or write error report makes the service look
// again; ejecting and stopping report Exiting.
TEST_F(StoragedTest, ChangesAfterAReadWriteErrorEjectAndStop) {
  ScratchDir scratch;
  const std::string id = "SD_DISK";
  const std::string dir = scratch.file("sd");
  g_mkdir(dir.c_str(), 0755);
  Seen seen;
  const gulong h1 = rec_indexer_add_storage_readonly_callback(on_readonly, &seen);
  const gulong h2 = rec_indexer_add_storage_remove_callback(on_removed, &seen);
  const gulong h3 = rec_indexer_add_storage_change_callback(on_change, &seen);
  start({"--volume=" + id + "=" + dir, "--interval=3600", "--announce=0", "--min-free=0"});
  ASSERT_TRUE(collector_.wait_match(id, {{"DiskAvailable", "Yes"}, {"DiskReadOnly", "No"}}));
  ASSERT_TRUE(rectest::wait_for([&] { return rec_indexer_is_writable(id.c_str()) != FALSE; }));
  ASSERT_TRUE(rectest::wait_for([&] { return users_of(id) == 1; }));

  // Another client's set-up ends when its connection goes.
  {
    // g_bus_get_sync would return the connection this process already shares. A private one gets
    // its own unique name on the bus, so the service sees a different client.
    g_autofree gchar *address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SYSTEM, nullptr, nullptr);
    g_autoptr(GDBusConnection) other = g_dbus_connection_new_for_address_sync(
        address, static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                                   G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, nullptr);
    ASSERT_NE(other, nullptr);
    g_autoptr(GVariant) reply = g_dbus_connection_call_sync(
        other, "com.quor.Storage", "/com/quor/Storage", "com.quor.Storage1", "Setup",
        g_variant_new("(sss)", id.c_str(), "other-app", "."), nullptr, G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
    ASSERT_NE(reply, nullptr);
    EXPECT_EQ(users_of(id), 2u);
    // It cannot release what the library's client set up.
    g_autofree gchar *pid = g_strdup_printf("%d", static_cast<int>(getpid()));
    g_autoptr(GError) refused = nullptr;
    // Passes this process's pid but sends the call over the other connection. The refusal shows
    // that naming another user's pid is not enough to release its set-up.
    g_autoptr(GVariant) release = g_dbus_connection_call_sync(
        other, "com.quor.Storage", "/com/quor/Storage", "com.quor.Storage1", "Release",
        g_variant_new("(sss)", id.c_str(), pid, "."), nullptr, G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &refused);
    EXPECT_EQ(release, nullptr);
    EXPECT_EQ(users_of(id), 2u);
    // Closes without calling Release, so the count can fall from 2 to 1 only if the service
    // notices the client leaving the bus. That happens asynchronously, hence the wait below.
    g_dbus_connection_close_sync(other, nullptr, nullptr);
  }
  EXPECT_TRUE(rectest::wait_for([&] { return users_of(id) == 1; }));

  g_chmod(dir.c_str(), 0555);
  size_t before = collector_.of(id).size();
  EXPECT_TRUE(stsvc_notify_read_write_error(id.c_str()));
  EXPECT_TRUE(collector_.wait_match(id, {{"DiskAvailable", "Yes"}, {"DiskReadOnly", "Yes"}}, before));
  EXPECT_TRUE(rectest::wait_for([&] { return seen.readonly_true == 1; }));
  // Checked without waiting: once the callback has been seen, the library's own answer must
  // already agree with it.
  EXPECT_FALSE(rec_indexer_is_writable(id.c_str()));

  g_chmod(dir.c_str(), 0755);
  // The position is taken before the report is sent. Without it, the wait for "DiskReadOnly" "No"
  // would match the message from start-up and prove nothing.
  before = collector_.of(id).size();
  EXPECT_TRUE(stsvc_notify_read_write_error(id.c_str()));
  EXPECT_TRUE(collector_.wait_match(id, {{"DiskReadOnly", "No"}}, before));
  EXPECT_TRUE(rectest::wait_for([&] { return seen.readonly_false == 1; }));

  // Eject: Exiting, the library gives the storage back, then it is gone.
  before = collector_.of(id).size();
  // Both waits below search from the same position, because the final "No" may already have
  // arrived when the wait for "Exiting" returns. DiskRemoved stays "No" here, which tells an eject
  // from a vanished directory.
  EXPECT_TRUE(call("Eject", id));
  EXPECT_TRUE(collector_.wait_match(id, {{"DiskAvailable", "Exiting"}}, before));
  EXPECT_TRUE(collector_.wait_match(id, {{"DiskAvailable", "No"}, {"DiskRemoved", "No"}}, before));
  EXPECT_TRUE(rectest::wait_for([&] { return mount_path(id).empty(); }));
  EXPECT_EQ(users_of(id), 0u);

  // Back in; then the directory vanishes. The library is told of the
  // removal of a storage it has set up again, so wait until the service has
  // seen its set-up (one that the vanished directory refuses tells nobody).
  before = collector_.of(id).size();
  // Start-up may already have raised this counter, so only a value above the one noted before
  // Insert shows a new callback.
  const int available = seen.available;
  EXPECT_TRUE(call("Insert", id));
  EXPECT_TRUE(collector_.wait_match(id, {{"DiskAvailable", "Yes"}}, before));
  EXPECT_TRUE(rectest::wait_for(
      [&] { return mount_path(id) == dir && seen.available > available && users_of(id) == 1; }));
  // g_rmdir removes only an empty directory, so this step relies on nothing having been written
  // into the storage.
  g_rmdir(dir.c_str());
  before = collector_.of(id).size();
  EXPECT_TRUE(stsvc_notify_read_write_error(id.c_str()));
  EXPECT_TRUE(collector_.wait_match(id, {{"DiskAvailable", "No"}, {"DiskRemoved", "Yes"}}, before));
  // A removed storage is signalled at every report of it, and the service
  // may announce it again (a client joining the bus makes it republish).
  EXPECT_TRUE(rectest::wait_for([&] { return seen.removed >= 1; }));

  // Stopping: every storage reports Exiting.
  g_mkdir(dir.c_str(), 0755);
  EXPECT_TRUE(call("Insert", id));
  EXPECT_TRUE(rectest::wait_for([&] { return mount_path(id) == dir; }));
  // The earlier eject also published "Exiting", so the wait after the stop must look only at
  // messages from here on.
  before = collector_.of(id).size();
  EXPECT_EQ(service_.stop(), 0);
  EXPECT_TRUE(collector_.wait_match(id, {{"DiskAvailable", "Exiting"}}, before));
  // The callbacks hold a pointer to seen, a local of this test, while the library is cleaned up
  // only in TearDown; they have to be removed before seen goes out of scope.
  rec_indexer_remove_storage_callback(h1);
  rec_indexer_remove_storage_callback(h2);
  rec_indexer_remove_storage_callback(h3);
}

TEST_F(StoragedTest, BadArgumentsExitWithTwo) {
  // Each entry is a separate run: no volume, no equals sign, a relative path, a bad size suffix, a
  // slash in the id and a missing configuration file. The bad size comes with a well-formed
  // volume, so that the missing volume of the first case cannot be what fails it.
  for (const std::vector<std::string> &args : std::vector<std::vector<std::string>>{
           {}, {"--volume=noequals"}, {"--volume=a=relative/path"}, {"--min-free=12Q", "--volume=a=/tmp"},
           {"--volume=a/b=/tmp"}, {"--config=/nonexistent/file"}}) {
    std::vector<std::string> argv = {RECTEST_STORAGED};
    argv.insert(argv.end(), args.begin(), args.end());
    const rectest::RunResult r = rectest::run_program(argv);
    EXPECT_EQ(r.status, 2) << (args.empty() ? "" : args[0]) << ": " << r.err;
  }
  const rectest::RunResult help = rectest::run_program({RECTEST_STORAGED, "--help"});
  EXPECT_EQ(help.status, 0);
  for (const char *flag : {"--config", "--volume", "--min-free", "--min-free-percent", "--interval", "--announce"})
    EXPECT_NE(help.out.find(flag), std::string::npos) << flag;
}

}  // namespace
