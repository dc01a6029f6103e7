// The volume manager and its storage event listener, driven by real status
// events on the private bus and the scripted storage service.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "cfgfile.h"
#include "recindexer.h"
#include "storage/volumemanager-private.h"
#include "stsvc.h"
#include "support/log_capture.h"
#include "support/scratch_dir.h"
#include "support/storage_fixture.h"
#include "support/wait.h"

namespace {

using rectest::Emitted;
using rectest::LogCapture;
using rectest::StorageFixture;
using rectest::StorageReport;
using Mode = rectest::ScriptedStorageService::Mode;

using E = Emitted;
using Signals = std::vector<Emitted>;

// Setup/Release calls of the test's own storages (sync markers left out).
std::vector<std::string> calls_of(StorageFixture &f, const std::string &method) {
  std::vector<std::string> ids;
  // rfind() with position 0 can match only at the very start, so this is a prefix test. Ids stay
  // in call order and repeats are kept, so a comparison with a one-element list also proves there
  // was no second call.
  for (const auto &c : f.service().calls(method))
    if (c.storage_id.rfind("sync-marker-", 0) != 0) ids.push_back(c.storage_id);
  return ids;
}

// The same, once at least n of them have arrived.
std::vector<std::string> wait_calls_of(StorageFixture &f, const std::string &method, size_t n) {
  // The result of the wait is dropped on purpose: on a timeout the short list goes back to the
  // caller, whose comparison then prints what did arrive. The calls are read again afterwards, so
  // there may be more than n.
  rectest::wait_for([&] { return calls_of(f, method).size() >= n; });
  return calls_of(f, method);
}

// The untouched defaults have to describe the state that add_ready_storage("disk1", "/mnt/disk1")
// leaves behind, because the "same report again" sequence expects no signal from this report.
StorageReport available(const char *id = "disk1") {
  StorageReport r;
  r.disk_id = id;
  return r;
}

TEST(VolumeManager, FirstAvailableReportAddsTheStorageAndStartsItsSetup) {
  StorageFixture f;
  ASSERT_TRUE(f.add_ready_storage("disk1", "/mnt/disk1"));
  EXPECT_EQ(f.take_emitted(), (Signals{E{"availability_changed", "disk1", true}}));
  std::vector<rectest::ScriptedStorageService::Call> setups;
  // Filtered by hand rather than through calls_of(), which keeps just the ids, while the checks
  // below need the app id and path of the call.
  for (const auto &c : f.service().calls("Setup"))
    if (c.storage_id == "disk1") setups.push_back(c);
  ASSERT_EQ(setups.size(), 1u);
  EXPECT_EQ(setups[0].app_id, StorageFixture::kAppId);
  EXPECT_EQ(setups[0].path, ".");

  // The path is a newly allocated string that the caller frees, hence g_autofree.
  g_autofree gchar *path = volume_manager_get_path(f.manager(), "disk1");
  EXPECT_STREQ(path, "/mnt/disk1");
  EXPECT_TRUE(volume_manager_is_writable(f.manager(), "disk1"));
  EXPECT_TRUE(volume_manager_is_useable(f.manager(), "disk1"));
  EXPECT_FALSE(volume_manager_database_ready(f.manager(), "disk1"));
}

// Sequences of reports for one set-up storage, and what each one emits.
struct Step {
  StorageReport report;
  // The exact signals in the order they go out; an empty list means that the report must emit
  // nothing.
  Signals expected;
};
struct Sequence {
  const char *name;
  std::vector<Step> steps;
  // Asked once, after the last step. The two answers are independent: a removed storage is not
  // useable yet still counts as writable, and a read-only one is useable but not writable.
  bool useable_after;
  bool writable_after;
};

// Starts from a fresh available report, so steps do not add up: a key that a later step leaves
// alone is back at its default. The parameter is a plain function pointer, so the lambdas passed
// in cannot capture anything.
StorageReport with(void (*change)(StorageReport &)) {
  StorageReport r = available();
  change(r);
  return r;
}

// The mixed spellings ("yes", "YES", "EXITING", "no") are deliberate, as these texts are matched
// without regard to case. Where a change also alters whether the storage can be written,
// writable_changed follows the flag's own signal: full gives full_changed true, then
// writable_changed false.
const Sequence kSequences[] = {
    {"same report again emits nothing", {{available(), {}}}, true, true},
    {"full, then no longer full",
     {{with([](StorageReport &r) { r.full = "Yes"; }),
       {E{"full_changed", "disk1", true}, E{"writable_changed", "disk1", false}}},
      {available(), {E{"full_changed", "disk1", false}, E{"writable_changed", "disk1", true}}}},
     true, true},
    {"removed is reported every time",
     {{with([](StorageReport &r) { r.removed = "Yes"; }), {E{"remove_changed", "disk1", true}}},
      {with([](StorageReport &r) { r.removed = "yes"; }), {E{"remove_changed", "disk1", true}}}},
     false, true},
    {"locked and read-only together",
     {{with([](StorageReport &r) {
         // Two flags change in one report, yet writable_changed is expected once, after both flag
         // signals, and not once per flag.
         r.locked = "YES";
         r.read_only = "Yes";
       }),
       {E{"lock_changed", "disk1", true}, E{"readonly_changed", "disk1", true},
        E{"writable_changed", "disk1", false}}}},
     true, false},
    {"a new mount point counts as an availability change",
     {{with([](StorageReport &r) { r.mount_point = "/mnt/other"; }), {E{"availability_changed", "disk1", true}}}},
     true, true},
    {"leaving, in any case of the text",
     {{with([](StorageReport &r) { r.available = "EXITING"; }), {E{"exiting_changed", "disk1", true}}}},
     false, false},
    {"no longer available",
     {{with([](StorageReport &r) { r.available = "no"; }), {E{"availability_changed", "disk1", false}}}},
     false, false},
    {"not a storage disk is ignored",
     {{with([](StorageReport &r) {
         // The full flag is what makes this case tell something: if the report were applied,
         // full_changed and writable_changed would appear and the storage would stop being
         // writable.
         r.storage_disk = "No";
         r.full = "Yes";
       }),
       {}}},
     true, true},
    {"a missing key is ignored",
     {{with([](StorageReport &r) {
         // One missing key drops the whole report, not just that key, so the full flag set beside
         // it must have no effect either.
         r.locked = nullptr;
         r.full = "Yes";
       }),
       {}}},
     true, true},
};

TEST(VolumeManager, ReportsForASetUpStorageEmitTheirChanges) {
  for (const Sequence &seq : kSequences) {
    SCOPED_TRACE(seq.name);
    StorageFixture f;
    ASSERT_TRUE(f.add_ready_storage("disk1", "/mnt/disk1"));
    // Discards the availability signal from adding the storage, which would otherwise be counted
    // against the first step.
    f.take_emitted();
    for (const Step &step : seq.steps) {
      // The signals are taken without a wait, so this relies on report() returning after the
      // report has been handled.
      f.report(step.report);
      EXPECT_EQ(f.take_emitted(), step.expected);
    }
    // A gboolean is compared with a bool here, so the manager has to return exactly TRUE or FALSE;
    // another non-zero value would fail.
    EXPECT_EQ(volume_manager_is_useable(f.manager(), "disk1"), seq.useable_after);
    EXPECT_EQ(volume_manager_is_writable(f.manager(), "disk1"), seq.writable_after);
  }
}

TEST(VolumeManager, KeysAndStorageDiskAreCheckedBeforeAnything) {
  StorageFixture f;
  LogCapture logs;
  StorageReport missing = available();
  missing.storage_disk = nullptr;
  f.report(missing);
  EXPECT_EQ(logs.count(G_LOG_LEVEL_INFO, "Event key unreadable"), 1u);
  StorageReport other = available();
  other.storage_disk = "No";
  f.report(other);
  StorageReport lower = available("disk2");
  lower.storage_disk = "yes";
  f.report(lower);
  // Still one after three reports: a missing key is logged, while a disk that is no storage disk
  // is dropped silently.
  EXPECT_EQ(logs.count(G_LOG_LEVEL_INFO, "Event key unreadable"), 1u) << logs.dump();
  EXPECT_EQ(f.take_emitted(), (Signals{E{"availability_changed", "disk2", true}}));
  EXPECT_EQ(wait_calls_of(f, "Setup", 1), (std::vector<std::string>{"disk2"}));
}

// "Exiting" belongs here as well as "No": a storage that was not listed before has nothing to
// leave, so neither text may create a volume or start a set-up.
TEST(VolumeManager, FirstReportOfAnUnavailableStorageCreatesNothing) {
  for (const char *text : {"No", "Exiting"}) {
    SCOPED_TRACE(text);
    StorageFixture f;
    StorageReport r = available();
    r.available = text;
    f.report(r);
    EXPECT_TRUE(f.take_emitted().empty());
    EXPECT_TRUE(calls_of(f, "Setup").empty());
    EXPECT_EQ(volume_manager_get_path(f.manager(), "disk1"), nullptr);
  }
}

TEST(VolumeManager, LeavingWhileInUseReleasesOnlyWhenUnused) {
  StorageFixture f;
  ASSERT_TRUE(f.add_ready_storage("disk1", "/mnt/disk1"));
  // Takes a use of the storage, which volume_manager_unused_storage() gives back below. While it
  // is held, leaving makes the storage unuseable at once but keeps its path, so that the user can
  // still finish with it.
  volume_manager_used_storage(f.manager(), "disk1");
  StorageReport leaving = available();
  leaving.available = "Exiting";
  f.report(leaving);
  EXPECT_TRUE(calls_of(f, "Release").empty());
  g_autofree gchar *still = volume_manager_get_path(f.manager(), "disk1");
  EXPECT_STREQ(still, "/mnt/disk1");
  EXPECT_FALSE(volume_manager_is_useable(f.manager(), "disk1"));

  // Giving back the last use starts the postponed release. TRUE says that the storage is no longer
  // kept, in contrast to the FALSE for a storage that came back in the next test.
  EXPECT_TRUE(volume_manager_unused_storage(f.manager(), "disk1"));
  ASSERT_TRUE(f.service().wait_for_calls("Release", 1));
  EXPECT_EQ(calls_of(f, "Release"), (std::vector<std::string>{"disk1"}));
  EXPECT_EQ(volume_manager_get_path(f.manager(), "disk1"), nullptr);
  // Not listed any more: TRUE, and nothing changes.
  EXPECT_TRUE(volume_manager_unused_storage(f.manager(), "disk1"));
  EXPECT_TRUE(volume_manager_unused_storage(f.manager(), "never-seen"));
}

TEST(VolumeManager, LeavingWhenUnusedReleasesAtOnceAndAReturnCancelsAPendingRelease) {
  StorageFixture f;
  ASSERT_TRUE(f.add_ready_storage("disk1", "/mnt/disk1"));
  ASSERT_TRUE(f.add_ready_storage("disk2", "/mnt/disk2"));
  // Only disk2 gets a user. That difference alone decides that disk1 is released by its report
  // while disk2 merely has a release pending.
  volume_manager_used_storage(f.manager(), "disk2");
  StorageReport gone = available("disk1");
  gone.available = "No";
  f.report(gone);
  ASSERT_TRUE(f.service().wait_for_calls("Release", 1));
  EXPECT_EQ(volume_manager_get_path(f.manager(), "disk1"), nullptr);

  StorageReport leaving = available("disk2");
  leaving.available = "Exiting";
  f.report(leaving);
  f.report(available("disk2"));  // back before anyone let go of it
  // FALSE because the second report made the storage available again: dropping the last use must
  // then leave it listed, and the Release calls must still name disk1 alone.
  EXPECT_FALSE(volume_manager_unused_storage(f.manager(), "disk2"));
  EXPECT_EQ(calls_of(f, "Release"), (std::vector<std::string>{"disk1"}));
}

TEST(VolumeManager, ChangesDuringSetupAreEmittedOnceAfterItWithTheFlagsAsTheyStandThen) {
  StorageFixture f;
  // Must be set before the report, since the report starts the Setup call. Holding the reply keeps
  // the set-up under way until complete_setup(), so the events in between surely fall within it.
  f.service().set_setup_mode("disk1", Mode::kHold);
  f.report(available());
  ASSERT_TRUE(f.service().wait_for_held("Setup", "disk1", 1));
  // Availability does not wait for the set-up; it is the later changes that are held back.
  EXPECT_EQ(f.take_emitted(), (Signals{E{"availability_changed", "disk1", true}}));

  StorageReport full = available();
  full.full = "Yes";
  f.report(full);
  StorageReport full_and_locked = full;
  full_and_locked.locked = "Yes";
  f.report(full_and_locked);
  f.indexer("Active", "disk1");
  // The indexer's own state belongs to no storage, hence the empty id, and is emitted at once. The
  // database change for disk1 has to wait for the set-up, and so does the answer to
  // volume_manager_database_ready().
  EXPECT_EQ(f.take_emitted(), (Signals{E{"indexer_change", "", true}}));
  EXPECT_FALSE(volume_manager_database_ready(f.manager(), "disk1"));

  ASSERT_TRUE(f.service().complete_setup("disk1", true));
  // Two reports and one indexer event come down to four signals: full was set in both reports but
  // is emitted once, and writable_changed is sent once for full and locked together. The
  // completion arrives on its own time, so the test waits for the count.
  ASSERT_TRUE(f.wait_for_emitted(4));
  EXPECT_EQ(f.take_emitted(), (Signals{E{"full_changed", "disk1", true}, E{"lock_changed", "disk1", true},
                                       E{"writable_changed", "disk1", false}, E{"database_change", "disk1", true}}));
  EXPECT_TRUE(volume_manager_database_ready(f.manager(), "disk1"));
}

TEST(VolumeManager, LeavingDuringSetupReleasesAtItsCompletion) {
  StorageFixture f;
  f.service().set_setup_mode("disk1", Mode::kHold);
  f.report(available());
  ASSERT_TRUE(f.service().wait_for_held("Setup", "disk1", 1));
  StorageReport leaving = available();
  leaving.available = "Exiting";
  f.report(leaving);
  // Nobody uses the storage, so without the running set-up this report would release it at once.
  // Setup and Release must not overlap for one storage.
  EXPECT_TRUE(calls_of(f, "Release").empty());
  ASSERT_TRUE(f.service().complete_setup("disk1", true));
  ASSERT_TRUE(f.service().wait_for_calls("Release", 1));
  EXPECT_EQ(volume_manager_get_path(f.manager(), "disk1"), nullptr);
}

TEST(VolumeManager, AFailedSetupIsLoggedAndReportedAndLeavesTheStorageUsable) {
  StorageFixture f;
  LogCapture logs;
  f.service().set_setup_mode("disk1", Mode::kFail, "disk is on fire");
  ASSERT_TRUE(f.add_ready_storage("disk1", "/mnt/disk1"));
  ASSERT_TRUE(f.service().wait_for_calls("NotifyReadWriteError", 1));
  EXPECT_EQ(calls_of(f, "NotifyReadWriteError"), (std::vector<std::string>{"disk1"}));
  // The message is checked in two parts, its fixed start and the service's text, so that whatever
  // the error puts between them is not pinned down.
  EXPECT_EQ(logs.count_containing(G_LOG_LEVEL_INFO, "Could not setup storage 'disk1', error: "), 1u) << logs.dump();
  EXPECT_EQ(logs.count_containing(G_LOG_LEVEL_INFO, "disk is on fire"), 1u);
  // Whether a storage is useable follows from its reports, not from the outcome of the set-up.
  EXPECT_TRUE(volume_manager_is_useable(f.manager(), "disk1"));
}

TEST(VolumeManager, ASetupThatCannotStartIsLoggedAndReported) {
  StorageFixture f;
  LogCapture logs;
  stsvc_uninit();  // the client refuses to start anything
  f.report(available());
  EXPECT_EQ(logs.count_containing(G_LOG_LEVEL_INFO, "Could not start setup storage 'disk1', error: "), 1u)
      << logs.dump();
  // A set-up that did not start gets no completion, so a pending mark left behind would hold back
  // the storage's later signals for good.
  EXPECT_FALSE(volume_manager_is_setup_pending(f.manager(), "disk1"));
  EXPECT_TRUE(volume_manager_is_useable(f.manager(), "disk1"));
  // The client is shared by the process, so it is started again for the fixture's teardown and for
  // later tests.
  stsvc_init("recindexer-tests", nullptr);
}

TEST(VolumeManager, IndexerStatusSetsAndClearsDatabaseReadiness) {
  StorageFixture f;
  ASSERT_TRUE(f.add_ready_storage("disk1", "/mnt/disk1"));
  ASSERT_TRUE(f.add_ready_storage("disk2", "/mnt/disk2"));
  f.take_emitted();

  f.indexer("Active", "disk1,disk2");
  // The expected order is part of the check: disk2 comes before disk1 although the list names
  // disk1 first, and the indexer's own change comes last.
  EXPECT_EQ(f.take_emitted(), (Signals{E{"database_change", "disk2", true}, E{"database_change", "disk1", true},
                                       E{"indexer_change", "", true}}));
  EXPECT_TRUE(volume_manager_indexer_ready(f.manager()));
  f.indexer("Active", "disk1,disk2");
  EXPECT_TRUE(f.take_emitted().empty());
  // Dropping disk1 from the list clears its readiness alone. The status is still "Active", so
  // there is no indexer_change.
  f.indexer("Active", "disk2");
  EXPECT_EQ(f.take_emitted(), (Signals{E{"database_change", "disk1", false}}));
  // disk1 was cleared by the step before, so just disk2 and the indexer itself change here.
  f.indexer("active", "disk2");  // the status is compared exactly
  EXPECT_EQ(f.take_emitted(), (Signals{E{"database_change", "disk2", false}, E{"indexer_change", "", false}}));
  EXPECT_FALSE(volume_manager_indexer_ready(f.manager()));
  f.indexer("Active", "disk1,disk2");
  f.take_emitted();
  f.indexer("Paused", "disk1,disk2");  // a list without "Active" counts for nothing
  EXPECT_EQ(f.take_emitted(), (Signals{E{"database_change", "disk2", false}, E{"database_change", "disk1", false},
                                       E{"indexer_change", "", false}}));
}

TEST(VolumeManager, AStorageNamedOnlyByTheIndexerGetsAVolumeWithoutMountPoint) {
  StorageFixture f;
  // Held so that the state before completion can be examined: the volume exists and its set-up has
  // begun, but with no report yet there is no mount point, and it is neither writable nor useable.
  f.service().set_setup_mode("disk9", Mode::kHold);
  f.indexer("Active", "disk9");
  ASSERT_TRUE(f.service().wait_for_held("Setup", "disk9", 1));
  EXPECT_EQ(volume_manager_get_path(f.manager(), "disk9"), nullptr);
  EXPECT_FALSE(volume_manager_is_writable(f.manager(), "disk9"));
  EXPECT_FALSE(volume_manager_is_useable(f.manager(), "disk9"));
  EXPECT_EQ(f.take_emitted(), (Signals{E{"indexer_change", "", true}}));

  ASSERT_TRUE(f.service().complete_setup("disk9", true));
  ASSERT_TRUE(f.wait_for_emitted(1));
  EXPECT_EQ(f.take_emitted(), (Signals{E{"database_change", "disk9", true}}));
}

TEST(VolumeManager, AReportWithAnEmptyStorageIdNamesNoStorage) {
  StorageFixture f;
  f.report(available(""));
  // Sent after the empty report, so once this storage is ready the empty one has had its turn, and
  // a set-up for it would show up in the list below.
  ASSERT_TRUE(f.add_ready_storage("disk1", "/mnt/disk1"));
  EXPECT_EQ(calls_of(f, "Setup"), (std::vector<std::string>{"disk1"}));
  EXPECT_FALSE(volume_manager_is_useable(f.manager(), ""));
  g_autofree gchar *path = volume_manager_get_path(f.manager(), "");
  EXPECT_EQ(path, nullptr);
  // An empty id is normal for indexer_change, but no indexer event is sent in this test, so one
  // found here could come only from the empty report.
  for (const Emitted &e : f.take_emitted()) EXPECT_NE(e.storage_id, "") << e.signal;
}

TEST(VolumeManager, EmptyPartsOfTheIndexerListNameNoStorage) {
  StorageFixture f;
  // Splitting at the four commas gives five parts: empty, "a", empty, "b", empty. Two of them name
  // a storage, and their set-ups start in list order.
  f.indexer("Active", ",a,,b,");
  EXPECT_EQ(wait_calls_of(f, "Setup", 2), (std::vector<std::string>{"a", "b"}));
}

TEST(VolumeManager, DisposeReleasesEveryStorageAndEndsTheSubscriptions) {
  StorageFixture f;
  ASSERT_TRUE(f.add_ready_storage("disk1", "/mnt/disk1"));
  ASSERT_TRUE(f.add_ready_storage("disk2", "/mnt/disk2"));
  // A weak reference watches the manager without keeping it alive, so the test can see when the
  // last real reference is gone.
  GWeakRef weak;
  g_weak_ref_init(&weak, f.manager());
  f.drop_manager();
  EXPECT_EQ(volume_manager(), nullptr);
  // A job or a completion may hold it for a moment after its work is seen.
  EXPECT_TRUE(rectest::wait_for([&] {
    GObject *alive = static_cast<GObject *>(g_weak_ref_get(&weak));
    // g_weak_ref_get() returns a strong reference. Unless it is given back on each poll, the check
    // itself would keep the manager alive and the wait could not succeed.
    if (alive) g_object_unref(alive);
    return alive == nullptr;
  })) << "a job or callback still holds the manager";
  g_weak_ref_clear(&weak);
  auto released = calls_of(f, "Release");
  // The order in which dispose releases the storages is not part of the contract, so it is sorted
  // away.
  std::sort(released.begin(), released.end());
  EXPECT_EQ(released, (std::vector<std::string>{"disk1", "disk2"}));
  // Events after dispose reach nobody.
  f.publisher().storage(available("disk3"));
  f.publisher().indexer("Active", "disk3");
}

TEST(VolumeManager, ThereIsOneManagerPerProcess) {
  StorageFixture f;
  EXPECT_EQ(volume_manager(), f.manager());
  // Constructing the type a second time yields the existing object with a reference of its own,
  // which is given back below; the fixture's reference stays untouched.
  GObject *again = G_OBJECT(g_object_new(VOLUME_MANAGER_TYPE, nullptr));
  EXPECT_EQ(again, G_OBJECT(f.manager()));
  g_object_unref(again);
}

TEST(VolumeManager, RecordingsDirectoryComesFromTheConfiguration) {
  rectest::ScratchDir dir;
  struct Case {
    const char *name;
    const char *contents;  // nullptr: no file
    const char *path;
    // Only a file that cannot be parsed is worth a warning. A missing file, group or key silently
    // means that recordings go directly under the mount point, as an empty value does, without a
    // trailing slash.
    size_t warnings;
  } cases[] = {
      {"subdir set", "[global]\nrecordings_subdir=recs\n", "/mnt/disk1/recs", 0},
      {"subdir empty", "[global]\nrecordings_subdir=\n", "/mnt/disk1", 0},
      {"key missing", "[global]\nother=1\n", "/mnt/disk1", 0},
      {"group missing", "[local]\nrecordings_subdir=recs\n", "/mnt/disk1", 0},
      {"no file", nullptr, "/mnt/disk1", 0},
      {"malformed file", "this is not a settings file\n", "/mnt/disk1", 1},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    const std::string file = dir.file("global.conf");
    if (c.contents) dir.write("global.conf", c.contents);
    // Has to precede make_manager(), as the warnings are counted right after it. The scratch
    // directory is shared by the cases, so global.conf from an earlier one is still there; the
    // case without a file therefore points at "none", which is not written.
    cfgfile_set_file_override("/etc/recording/global.conf", c.contents ? file.c_str() : dir.file("none").c_str());
    LogCapture logs;
    StorageFixture f(false);
    f.make_manager();
    EXPECT_EQ(logs.count_containing(
                  G_LOG_LEVEL_WARNING, "Failed to get recordings_subdir from /etc/recording/global.conf. Error: "),
              c.warnings)
        << logs.dump();
    ASSERT_TRUE(f.add_ready_storage("disk1", "/mnt/disk1"));
    g_autofree gchar *path = rec_indexer_get_mount_path("disk1");
    EXPECT_STREQ(path, c.path);
    // Removes the override, which would otherwise outlive this test in the process.
    cfgfile_set_file_override("/etc/recording/global.conf", nullptr);
  }
}

// The exported callbacks.
struct Seen {
  rectest::Notifier notifier;
  std::vector<std::pair<std::string, bool>> calls;  // guarded by notifier
};

// data is the Seen given at registration. It lives on the test's stack, so the test has to remove
// its handlers before that object goes away.
void on_change(gpointer manager, const gchar *storage_id, gboolean value, gpointer data) {
  EXPECT_EQ(manager, volume_manager());
  // Handlers may ask the storage questions.
  (void)rec_indexer_is_writable(storage_id);
  auto *seen = static_cast<Seen *>(data);
  // The id is copied into a std::string, so the record does not depend on the signal's argument
  // after the handler returns.
  seen->notifier.update([&] { seen->calls.emplace_back(storage_id, value != FALSE); });
}

TEST(StorageApi, CallbacksFollowTheirSignalsUntilRemoved) {
  StorageFixture f;
  Seen full, database;
  const gulong full_id = rec_indexer_add_storage_full_callback(on_change, &full);
  const gulong db_id = rec_indexer_database_availability_change_callback(on_change, &database);
  // GObject handler ids are never 0; that value means that nothing was connected.
  ASSERT_NE(full_id, 0u);
  ASSERT_TRUE(f.add_ready_storage("disk1", "/mnt/disk1"));
  StorageReport r = available();
  r.full = "Yes";
  f.report(r);
  f.report(available());
  EXPECT_EQ(full.calls, (std::vector<std::pair<std::string, bool>>{{"disk1", true}, {"disk1", false}}));
  EXPECT_TRUE(rec_indexer_is_writable("disk1"));
  EXPECT_FALSE(rec_indexer_database_ready("disk1"));
  EXPECT_EQ(rec_indexer_get_mount_path("unknown"), nullptr);

  rec_indexer_remove_storage_callback(full_id);
  // The storage had gone back to not full, so this report is a real change and would add a third
  // entry if the handler were still connected.
  f.report(r);
  EXPECT_EQ(full.calls.size(), 2u);

  // Either removal function disconnects any handler.
  Seen removed;
  const gulong remove_id = rec_indexer_add_storage_remove_callback(on_change, &removed);
  rec_indexer_remove_database_callback(remove_id);
  StorageReport gone = available();
  gone.removed = "Yes";
  f.report(gone);
  EXPECT_TRUE(removed.calls.empty());

  f.indexer("Active", "disk1");
  EXPECT_EQ(database.calls, (std::vector<std::pair<std::string, bool>>{{"disk1", true}}));
  EXPECT_TRUE(rec_indexer_database_ready("disk1"));
  rec_indexer_remove_database_callback(db_id);
}

TEST(StorageApi, MarshallersTakeExactlyThreeValues) {
  LogCapture logs;
  // The unary plus turns the empty lambda into a plain function pointer, which the G_CALLBACK cast
  // needs. It is not meant to run: the marshallers must return before calling it.
  GClosure *closure = g_cclosure_new(G_CALLBACK(+[] {}), nullptr, nullptr);
  // One short of the three expected: the instance and the string are there, the last argument is
  // not.
  GValue values[2] = {G_VALUE_INIT, G_VALUE_INIT};
  g_value_init(&values[0], G_TYPE_POINTER);
  g_value_init(&values[1], G_TYPE_STRING);
  volman_marshal_VOID__STRING_BOOLEAN(closure, nullptr, 2, values, nullptr, nullptr);
  volman_marshal_VOID__STRING_STRING(closure, nullptr, 2, values, nullptr, nullptr);
  // The text comes from g_return_if_fail(), which prints the function name and the condition as
  // written, so renaming the marshaller or its parameter changes it.
  EXPECT_EQ(logs.count(G_LOG_LEVEL_CRITICAL, "volman_marshal_VOID__STRING_BOOLEAN: assertion 'n_param_values == 3' failed"), 1u)
      << logs.dump();
  EXPECT_EQ(logs.count(G_LOG_LEVEL_CRITICAL, "volman_marshal_VOID__STRING_STRING: assertion 'n_param_values == 3' failed"), 1u);
  g_value_unset(&values[0]);
  g_value_unset(&values[1]);
  // A new closure is floating with a count of 1. Taking a reference makes it 2, sinking drops the
  // floating one to leave 1, and the final unref frees it.
  g_closure_sink(g_closure_ref(closure));
  g_closure_unref(closure);
}

}  // namespace
