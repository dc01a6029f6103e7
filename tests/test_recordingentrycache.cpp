// The recording entry cache: look-ups that ask the scripted indexer service
// on a miss, group look-ups, insertion, removal (local and in the indexer),
// storage use accounting with a live volume manager, and stop-all.
//
// Locks: a test that holds the cache's mutex takes nothing else inside it.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "cache/recordingentrycache-private.h"
#include "model/recordingentry-private.h"
#include "recindexer-dbus.h"
#include "recindexer-recordingentrycache.h"
#include "storage/volumemanager-private.h"
#include "support/indexer_service.h"
#include "support/log_capture.h"
#include "support/scratch_dir.h"
#include "support/storage_fixture.h"
#include "support/wait.h"

namespace {

using rectest::LogCapture;
using rectest::ScriptedIndexerService;

constexpr const char *kInfo = "GetRecordingInformation";
constexpr const char *kGroupInfo = "GetRecordingGroupInformation";
constexpr const char *kRemove = "RemoveRecording";
// The same instant in both forms: 1700000000 seconds after the epoch is 22:13:20 UTC on 14
// November 2023. Change one only together with the other.
constexpr GTimeVal kStart{1700000000, 0};
constexpr const char *kStartText = "2023-11-14T22:13:20Z";

// Recording information as the indexer answers it.
GVariant *info_reply(const std::string &recording_id, const std::string &storage_id = "disk1",
                     const std::string &start = kStartText) {
  // The order of the ten strings matters, as the tests rely on it: storage first, start time
  // second, recording identifier fifth, trigger name seventh. No group identifier is among them. A
  // start that is not a time turns this into a reply that arrives but cannot be converted.
  return rectest::strings_reply({storage_id, start, "", "", recording_id, "", "trigger", "event", "", "type"});
}

// Builds the text GLib logs when a g_return_if_fail style check fails, e.g. "f: assertion 'key !=
// NULL' failed" for f and key != NULL, so a test can match the whole message.
std::string critical_text(const char *function, const char *condition) {
  return std::string(function) + ": assertion '" + condition + "' failed";
}

// Records the reasons of "stop_recording" per watched entry.
class StopRecorder {
 public:
  void watch(RecordingEntry *entry, const std::string &name) {
    // Each connection owns its Watch on the heap. GLib calls the destroy function when the handler
    // is disconnected or the entry is finalised, so nobody else may free it. The Watch points back
    // to this recorder, which therefore has to outlive every emission.
    g_signal_connect_data(entry, "stop_recording", G_CALLBACK(on_stop), new Watch{this, name},
                          [](gpointer data, GClosure *) { delete static_cast<Watch *>(data); },
                          static_cast<GConnectFlags>(0));
  }
  std::map<std::string, std::vector<std::string>> reasons() {
    std::map<std::string, std::vector<std::string>> copy;
    // The copy is made inside update, like the writes in on_stop, so the caller gets a snapshot it
    // can compare while other threads may still report stops.
    notifier_.update([&] { copy = reasons_; });
    return copy;
  }

 private:
  struct Watch {
    StopRecorder *recorder;
    std::string name;
  };
  static void on_stop(RecordingEntry *, const gchar *reason, gpointer data) {
    auto *w = static_cast<Watch *>(data);
    // operator[] creates the name on its first stop, so a name that is absent from the map means
    // that its entry never got the signal, and the length of the vector counts the emissions.
    w->recorder->notifier_.update([&] { w->recorder->reasons_[w->name].push_back(reason); });
  }

  rectest::Notifier notifier_;
  std::map<std::string, std::vector<std::string>> reasons_;  // guarded by notifier_
};

class RecordingEntryCacheTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(indexer_.start());
    gdbus_holder_initialize();
    ASSERT_TRUE(f_.add_ready_storage("disk1", scratch_.path()));
    // The cache works on the queue of the storage fixture, so both the service and the "disk1"
    // storage are set up before it exists.
    cache_ = RECORDING_ENTRY_CACHE(g_object_new(RECORDING_ENTRY_CACHE_TYPE, "job_queue", f_.queue(), nullptr));
  }
  void TearDown() override {
    // The order matters: the cache is shut down first, then the fixture is synced while the cache
    // object still exists, and only then is the last reference of the test dropped.
    recording_entry_cache_shutdown(cache_);
    EXPECT_TRUE(f_.sync());
    g_object_unref(cache_);
    gdbus_holder_deinitialize();
  }

  // A new plain recording (one reference, the caller's).
  static RecordingEntry *new_entry(const char *recording_id, const char *storage_id = "disk1") {
    return recording_entry_new(recording_id, storage_id, &kStart);
  }
  // A group is an ordinary entry that was given a group identifier. It keeps the recording
  // identifier of its member, so it carries two names, and the tests check which one the cache
  // files it under.
  static RecordingEntry *new_group(const char *group_id, const char *recording_id, const char *storage_id = "disk1") {
    RecordingEntry *group = new_entry(recording_id, storage_id);
    recording_entry_add_to_recording_group(group, group_id);
    return group;
  }
  // Looks straight into the table of plain recordings, so unlike recording_entry_cache_get it
  // neither asks the indexer on a miss nor changes a reference count. Groups do not show up here.
  // The result is computed before the locker releases the mutex.
  bool cached(const char *recording_id) {
    g_autoptr(GMutexLocker) locker = g_mutex_locker_new(cache_->mutex);
    return g_hash_table_contains(cache_->recordings, recording_id);
  }
  static bool deleted(RecordingEntry *entry) {
    g_autoptr(GMutexLocker) locker = g_mutex_locker_new(&entry->mutex);
    return entry->deleted;
  }
  // False means either that the storage is unknown or that it is known but idle; use
  // storage_listed to tell these apart. The volume is read only while the manager's mutex is held,
  // since the pointer is borrowed from the look-up.
  bool storage_in_use(const char *storage_id) {
    VolumeManager *manager = f_.manager();
    g_rec_mutex_lock(&manager->mutex);
    Volume *volume = volume_manager_find_locked(manager, storage_id);
    const bool in_use = volume && volume->in_use;
    g_rec_mutex_unlock(&manager->mutex);
    return in_use;
  }
  bool storage_listed(const char *storage_id) {
    VolumeManager *manager = f_.manager();
    g_rec_mutex_lock(&manager->mutex);
    const bool listed = volume_manager_find_locked(manager, storage_id) != nullptr;
    g_rec_mutex_unlock(&manager->mutex);
    return listed;
  }

  // Members are destroyed in reverse order, so the directory declared first outlives the fixture
  // that has a storage on it.
  rectest::ScratchDir scratch_;
  rectest::StorageFixture f_;
  ScriptedIndexerService indexer_;
  RecordingEntryCache *cache_ = nullptr;
  StopRecorder stops_;
};

TEST_F(RecordingEntryCacheTest, MissAsksOnceAndCachesThenHitAsksNothing) {
  indexer_.set_reply(kInfo, info_reply("rec1"));
  g_autoptr(RecordingEntry) first = recording_entry_cache_get(cache_, "rec1", "disk1");
  ASSERT_NE(first, nullptr);
  EXPECT_STREQ(first->recording_id, "rec1");
  EXPECT_STREQ(first->storage_id, "disk1");
  EXPECT_STREQ(first->trigger_name, "trigger");
  ASSERT_EQ(indexer_.call_count(kInfo), 1u);
  EXPECT_EQ(indexer_.calls(kInfo)[0].args, "('rec1', 'disk1')");
  EXPECT_TRUE(cached("rec1"));
  // The caller's reference and the cache's.
  EXPECT_EQ(G_OBJECT(first)->ref_count, 2u);

  // A hit needs no storage, so NULL will do. The same object comes back with one more reference:
  // cache, first and second make three.
  g_autoptr(RecordingEntry) second = recording_entry_cache_get(cache_, "rec1", nullptr);
  EXPECT_EQ(second, first);
  EXPECT_EQ(G_OBJECT(first)->ref_count, 3u);
  EXPECT_EQ(indexer_.call_count(kInfo), 1u);
}

TEST_F(RecordingEntryCacheTest, MissSendsTheStorageOrTheEmptyText) {
  struct Case {
    const char *recording_id;
    const char *storage_id;
    const char *sent;
  };
  // A D-Bus string cannot be NULL, so a look-up without a storage has to send an empty string in
  // its place.
  constexpr Case kCases[] = {
      {"rec1", "disk1", "('rec1', 'disk1')"},
      {"rec2", nullptr, "('rec2', '')"},
  };
  // With an error as the answer nothing gets cached, and the arguments sent are all that is left
  // to compare.
  indexer_.set_error(kInfo, "unknown recording");
  for (const Case &c : kCases) {
    SCOPED_TRACE(c.recording_id);
    indexer_.clear_calls();
    EXPECT_EQ(recording_entry_cache_get(cache_, c.recording_id, c.storage_id), nullptr);
    ASSERT_EQ(indexer_.call_count(kInfo), 1u);
    EXPECT_EQ(indexer_.calls(kInfo)[0].args, c.sent);
  }
}

TEST_F(RecordingEntryCacheTest, FailedLookupIsLoggedAndCachesNothing) {
  LogCapture cap;
  indexer_.set_error(kInfo, "unknown recording");
  EXPECT_EQ(recording_entry_cache_get(cache_, "rec1", "disk1"), nullptr);
  // The message is matched in two pieces, the cache's own prefix and the service's error text, so
  // that whatever the D-Bus layer puts between them does not matter.
  EXPECT_EQ(cap.count_containing(G_LOG_LEVEL_INFO, "Could not get recording 'rec1' - "), 1u) << cap.dump();
  EXPECT_EQ(cap.count_containing(G_LOG_LEVEL_INFO, "unknown recording"), 1u) << cap.dump();
  EXPECT_FALSE(cached("rec1"));

  // A reply that is no recording gives none, and the next look-up asks again.
  indexer_.set_reply(kInfo, info_reply("rec1", "disk1", "not a time"));
  EXPECT_EQ(recording_entry_cache_get(cache_, "rec1", "disk1"), nullptr);
  EXPECT_EQ(indexer_.call_count(kInfo), 2u);
  EXPECT_FALSE(cached("rec1"));
}

TEST_F(RecordingEntryCacheTest, IdentifiersThatNameNoDirectoryAreNeverAsked) {
  LogCapture cap;
  // None of these can be the name of a single directory: one is empty, two are the special dot
  // names and two contain a slash. Each must give NULL without a request.
  for (const char *id : {"", ".", "..", "a/b", "../etc"}) {
    SCOPED_TRACE(id);
    EXPECT_EQ(recording_entry_cache_get(cache_, id, "disk1"), nullptr);
  }
  EXPECT_EQ(recording_entry_cache_get(cache_, nullptr, "disk1"), nullptr);
  // The count of one belongs to the NULL identifier alone, so the five texts before it are turned
  // down without tripping this assertion. NULL passes the public function and is caught in the
  // locked one.
  EXPECT_EQ(cap.count(G_LOG_LEVEL_CRITICAL, critical_text("recording_entry_cache_get_locked", "key != NULL")), 1u)
      << cap.dump();
  EXPECT_EQ(indexer_.call_count(kInfo), 0u);
}

TEST_F(RecordingEntryCacheTest, GroupLookupFetchesOnlyWhenAsked) {
  indexer_.set_reply(kGroupInfo, info_reply("member1"));
  // Without the fetch flag a miss is final: it returns NULL and leaves the indexer alone, even
  // though a reply is scripted.
  EXPECT_EQ(recording_entry_cache_get_recording_group(cache_, "g1", nullptr, FALSE), nullptr);
  EXPECT_EQ(indexer_.call_count(kGroupInfo), 0u);

  g_autoptr(RecordingEntry) group = recording_entry_cache_get_recording_group(cache_, "g1", nullptr, TRUE);
  ASSERT_NE(group, nullptr);
  // The reply holds no group identifier, so "g1" can only come from the request, while "member1"
  // comes from the reply.
  EXPECT_STREQ(group->group_id, "g1");
  EXPECT_STREQ(group->recording_id, "member1");
  EXPECT_TRUE(recording_entry_is_recording_group(group));
  ASSERT_EQ(indexer_.call_count(kGroupInfo), 1u);
  EXPECT_EQ(indexer_.calls(kGroupInfo)[0].args, "('g1', '')");
  // Groups are kept apart from plain recordings.
  EXPECT_FALSE(cached("member1"));

  const gboolean kFetch[] = {FALSE, TRUE};
  for (gboolean fetch : kFetch) {
    // The first look-up named no storage and this one names "disk1", yet both find the same group:
    // the group identifier alone decides a hit, and the fetch flag makes no difference once the
    // group is cached.
    g_autoptr(RecordingEntry) again = recording_entry_cache_get_recording_group(cache_, "g1", "disk1", fetch);
    EXPECT_EQ(again, group);
  }
  EXPECT_EQ(indexer_.call_count(kGroupInfo), 1u);
}

TEST_F(RecordingEntryCacheTest, FailedGroupLookupsAreLogged) {
  LogCapture cap;
  indexer_.set_error(kGroupInfo, "unknown group");
  EXPECT_EQ(recording_entry_cache_get_recording_group(cache_, "g1", "disk1", TRUE), nullptr);
  EXPECT_EQ(cap.count_containing(G_LOG_LEVEL_INFO, "Could not get recording group 'g1' - "), 1u) << cap.dump();

  // An empty start time makes the call succeed but the conversion fail, which is logged as a
  // warning instead of the info message for a failed call.
  indexer_.set_reply(kGroupInfo, info_reply("member1", "disk1", ""));
  EXPECT_EQ(recording_entry_cache_get_recording_group(cache_, "g2", "disk1", TRUE), nullptr);
  EXPECT_EQ(cap.count(G_LOG_LEVEL_WARNING, "Failed to convert recording group 'g2' information"), 1u) << cap.dump();

  EXPECT_EQ(recording_entry_cache_get_recording_group(cache_, nullptr, "disk1", TRUE), nullptr);
  EXPECT_EQ(cap.count(G_LOG_LEVEL_CRITICAL,
                      critical_text("recording_entry_cache_get_recording_group_locked", "key != NULL")),
            1u);
  // One request each for "g1" and "g2"; the NULL identifier was rejected before it could become a
  // third.
  EXPECT_EQ(indexer_.call_count(kGroupInfo), 2u);
}

TEST_F(RecordingEntryCacheTest, InsertKeepsTheFirstEntryUnderAnIdentifier) {
  g_autoptr(RecordingEntry) first = new_entry("rec1");
  g_autoptr(RecordingEntry) second = new_entry("rec1");
  g_autoptr(RecordingEntry) group = new_group("g1", "member1");
  g_autoptr(RecordingEntry) other_group = new_group("g1", "member2");
  // Both pairs collide, the recordings on "rec1" and the groups on "g1". The later entry of each
  // pair must leave the earlier one in place.
  for (RecordingEntry *e : {first, second, group, other_group}) recording_entry_cache_insert(cache_, e);

  g_autoptr(RecordingEntry) got = recording_entry_cache_get(cache_, "rec1", nullptr);
  EXPECT_EQ(got, first);
  g_autoptr(RecordingEntry) got_group = recording_entry_cache_get_recording_group(cache_, "g1", nullptr, FALSE);
  EXPECT_EQ(got_group, group);
  EXPECT_FALSE(cached("member1"));
  // Only the caller's reference is left, so the cache kept none on the entry it turned down. A
  // leaked reference would show up here as 2.
  EXPECT_EQ(G_OBJECT(second)->ref_count, 1u);
  EXPECT_EQ(indexer_.call_count(kInfo), 0u);

  // A local removal drops the plain recording without telling anybody.
  stops_.watch(first, "rec1");
  recording_entry_cache_remove(cache_, first);
  EXPECT_FALSE(cached("rec1"));
  EXPECT_TRUE(stops_.reasons().empty());
  EXPECT_FALSE(deleted(first));
}

TEST_F(RecordingEntryCacheTest, RemoveWithoutIdentifierFails) {
  GError *error = nullptr;
  // The check comes before any D-Bus call: the error is filled in with the cache's own domain and
  // the indexer sees no request.
  EXPECT_FALSE(recording_entry_cache_recording_remove(cache_, nullptr, &error));
  ASSERT_NE(error, nullptr);
  EXPECT_STREQ(g_quark_to_string(error->domain), "RecordingEntryCacheError");
  EXPECT_EQ(error->domain, RECORDING_ENTRY_CACHE_ERROR);
  EXPECT_EQ(error->code, 0);
  EXPECT_STREQ(error->message, "Failed to remove recording because recording_id is NULL.");
  g_error_free(error);
  EXPECT_EQ(indexer_.call_count(kRemove), 0u);
}

TEST_F(RecordingEntryCacheTest, RemoveStopsAndDropsACachedRecordingThenAsksTheIndexer) {
  struct Case {
    bool cached;
    bool indexer_accepts;
  };
  // All four combinations, because the local part depends only on whether the recording is cached
  // and the return value only on the indexer's answer.
  constexpr Case kCases[] = {{true, true}, {true, false}, {false, true}, {false, false}};
  int n = 0;
  for (const Case &c : kCases) {
    // A new identifier per case, rec0 to rec3, keeps the cases apart, as stops_ collects reasons
    // over the whole test.
    const std::string id = "rec" + std::to_string(n++);
    SCOPED_TRACE(id);
    g_autoptr(RecordingEntry) entry = new_entry(id.c_str());
    stops_.watch(entry, id);
    if (c.cached) recording_entry_cache_insert(cache_, entry);
    if (c.indexer_accepts)
      indexer_.reset_scripts();
    else
      indexer_.set_error(kRemove, "refused");
    indexer_.clear_calls();

    GError *error = nullptr;
    EXPECT_EQ(recording_entry_cache_recording_remove(cache_, id.c_str(), &error), c.indexer_accepts);
    ASSERT_EQ(indexer_.call_count(kRemove), 1u);
    // GVariant prints a tuple of one element with a trailing comma, e.g. ('rec0',).
    EXPECT_EQ(indexer_.calls(kRemove)[0].args, "('" + id + "',)");
    if (c.indexer_accepts) {
      EXPECT_EQ(error, nullptr);
    } else {
      ASSERT_NE(error, nullptr);
      EXPECT_NE(std::string(error->message).find("refused"), std::string::npos) << error->message;
      g_error_free(error);
    }
    // The local removal stands whatever the indexer says.
    EXPECT_FALSE(cached(id.c_str()));
    // An entry that was never inserted stays unmarked although it has the identifier being
    // removed: the cache only reaches entries it holds.
    EXPECT_EQ(deleted(entry), c.cached);
    const auto reasons = stops_.reasons();
    if (c.cached) {
      ASSERT_EQ(reasons.count(id), 1u);
      EXPECT_EQ(reasons.at(id), std::vector<std::string>{"immediate"});
    } else {
      EXPECT_EQ(reasons.count(id), 0u);
    }
  }
  // A removed recording is asked for again.
  indexer_.set_error(kInfo, "gone");
  EXPECT_EQ(recording_entry_cache_get(cache_, "rec0", nullptr), nullptr);
  EXPECT_EQ(indexer_.call_count(kInfo), 1u);
}

// Runs fn on a thread; a call that does not return in time is a deadlock,
// which would hang the binary, so it ends the run.
void expect_returns(const std::function<void()> &fn) {
  // Written by the thread and polled by the caller, hence atomic. It is set only after fn has
  // returned.
  std::atomic<bool> done{false};
  std::thread t([&] {
    fn();
    done = true;
  });
  if (!rectest::wait_for([&] { return done.load(); }, std::chrono::seconds(20))) {
    ADD_FAILURE() << "deadlock: the call did not return";
    // A blocked thread can be neither joined nor destroyed while joinable, so there is no way to
    // carry on with the next test.
    std::abort();
  }
  t.join();
}

TEST_F(RecordingEntryCacheTest, StopHandlerMayCallTheCache) {
  g_autoptr(RecordingEntry) entry = new_entry("rec1");
  g_autoptr(RecordingEntry) other = new_entry("rec2");
  recording_entry_cache_insert(cache_, entry);
  recording_entry_cache_insert(cache_, other);
  // The handler looks up "rec1" while it is being removed. If that misses, the indexer answers
  // with an error at once and the look-up ends.
  indexer_.set_error(kInfo, "gone");
  struct Context {
    RecordingEntryCache *cache;
    RecordingEntry *looked_up = nullptr;
    int calls = 0;
  } context{cache_};
  // The handler calls back into the cache in three ways. If the cache emitted the signal with its
  // mutex held, these calls would block and expect_returns would end the run. The unary plus turns
  // the lambda into the plain function pointer that G_CALLBACK needs.
  g_signal_connect(entry, "stop_recording", G_CALLBACK(+[](RecordingEntry *e, const gchar *, gpointer data) {
                     auto *ctx = static_cast<Context *>(data);
                     ctx->calls++;
                     // This reference is kept past the handler so that the test can compare the
                     // pointer, and is dropped by g_clear_object below.
                     ctx->looked_up = recording_entry_cache_get(ctx->cache, "rec2", nullptr);
                     g_autoptr(RecordingEntry) removed = recording_entry_cache_get(ctx->cache, "rec1", nullptr);
                     recording_entry_cache_recording_entry_unused(ctx->cache, e);
                   }),
                   &context);
  expect_returns([&] { EXPECT_TRUE(recording_entry_cache_recording_remove(cache_, "rec1", nullptr)); });
  expect_returns([&] { recording_entry_cache_stop_all_recordings(cache_); });
  // Still one after stop-all, since the removal had already taken "rec1" out of the cache and
  // "rec2" has no handler.
  EXPECT_EQ(context.calls, 1);
  EXPECT_EQ(context.looked_up, other);
  g_clear_object(&context.looked_up);
  // The context lives on the stack and goes before the entry does, so the handler must not stay
  // connected to it.
  g_signal_handlers_disconnect_by_data(entry, &context);
}

TEST_F(RecordingEntryCacheTest, UnusedWhileAnotherEntryOnTheStorageHasHandlersDoesNothing) {
  // Plain pointers instead of g_autoptr, because the test gives up its two references at different
  // moments.
  RecordingEntry *busy = new_entry("busy");
  RecordingEntry *idle = new_entry("idle");
  recording_entry_cache_insert(cache_, busy);
  recording_entry_cache_insert(cache_, idle);
  recording_entry_cache_recording_entry_used(cache_, busy);
  EXPECT_TRUE(storage_in_use("disk1"));
  // Stands in for a running stop handler: the counter is set by hand, no signal is emitted, and
  // "disk1" counts as busy until it is zero again.
  g_atomic_int_set(reinterpret_cast<gint *>(&busy->stop_recording_handlers), 1);

  // The storage leaves; its release waits for the recordings on it.
  rectest::StorageReport leaving;
  leaving.mount_point = scratch_.path().c_str();
  leaving.available = "Exiting";
  f_.report(leaving);
  ASSERT_TRUE(storage_listed("disk1"));

  g_object_unref(idle);  // only the cache holds it now
  // "idle" has no handlers itself, but it shares "disk1" with "busy", whose counter is 1, so
  // neither the storage nor the entry may go. The pointer is still valid here only through the
  // cache's reference.
  recording_entry_cache_recording_entry_unused(cache_, idle);
  EXPECT_TRUE(storage_in_use("disk1"));
  EXPECT_TRUE(cached("idle"));

  // Once the last handler is gone the storage is released and the entries
  // that nobody else holds leave the cache.
  g_atomic_int_set(reinterpret_cast<gint *>(&busy->stop_recording_handlers), 0);
  // Now the storage can go, and "idle", held by the cache alone, is dropped with it. "busy" stays
  // because the test still owns a reference. From here on "idle" may be freed, so it is checked by
  // its identifier and not through the pointer.
  recording_entry_cache_recording_entry_unused(cache_, busy);
  EXPECT_FALSE(storage_listed("disk1"));
  EXPECT_FALSE(cached("idle"));
  EXPECT_TRUE(cached("busy"));
  g_object_unref(busy);
}

TEST_F(RecordingEntryCacheTest, StopAllTellsEveryPlainRecording) {
  recording_entry_cache_stop_all_recordings(cache_);  // empty: nothing to tell

  g_autoptr(RecordingEntry) rec1 = new_entry("rec1", "disk1");
  // "disk2" was never added to the volume manager, which keeps neither the insertion nor the stop
  // from working.
  g_autoptr(RecordingEntry) rec2 = new_entry("rec2", "disk2");
  g_autoptr(RecordingEntry) group = new_group("g1", "member1");
  for (RecordingEntry *e : {rec1, rec2, group}) recording_entry_cache_insert(cache_, e);
  stops_.watch(rec1, "rec1");
  stops_.watch(rec2, "rec2");
  stops_.watch(group, "g1");
  recording_entry_cache_stop_all_recordings(cache_);
  // Comparing the whole map also proves what did not happen: the group is watched as "g1" but has
  // no key here, and one reason per name means one signal each.
  const std::map<std::string, std::vector<std::string>> expected{{"rec1", {"immediate"}}, {"rec2", {"immediate"}}};
  EXPECT_EQ(stops_.reasons(), expected);
  // Stopping is not removing: the entry stays in the cache and is not marked deleted, unlike after
  // recording_entry_cache_recording_remove.
  EXPECT_TRUE(cached("rec1"));
  EXPECT_FALSE(deleted(rec1));
}

}  // namespace
