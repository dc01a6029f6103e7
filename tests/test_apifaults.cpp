// Faults of the exported API met by real callers, with the whole library
// running against the scripted services on the private bus: block names
// and base paths of a group entry whose current member another thread
// switches, missing handles, failures that must not read as success (a
// storage move, a block whose metafile cannot be written, a block walk the
// indexer does not answer), and invalid times and vanished blocks that
// must not raise GLib criticals.
//
// Locks: a test that holds an entry's mutex takes nothing else.
#include <gtest/gtest.h>

#include <glib/gstdio.h>

#include <atomic>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "api/frontend.h"
#include "model/recordingblockentry-private.h"
#include "model/recordingentry-private.h"
#include "recindexer-events.h"
#include "recindexer-navigation.h"
#include "recindexer-recordingentrycache.h"
#include "recindexer-utils.h"
#include "recindexer.h"
#include "support/library_fixture.h"
#include "support/log_capture.h"
#include "support/scratch_dir.h"
#include "support/texts.h"

namespace {

using rectest::LogCapture;
using Names = std::vector<std::string>;

constexpr GTimeVal kStart = {1700000000, 0};
constexpr GTimeVal kStop = {1700000600, 0};
constexpr GTimeVal kInvalid = {-1, -1};

constexpr const char *kByRange = "GetRecordingBlocksInformationByRange";
constexpr const char *kGroupAfter = "GetRecordingGroupBlocksInformationAfterTime";

GTimeVal at(glong seconds) { return {kStart.tv_sec + seconds, 0}; }

using rectest::iso;
using rectest::take;

std::string recording_base(const char *recording_id, const GTimeVal &start) {
  g_autofree gchar *path = create_recording_base_path(recording_id, start);
  return path;
}

std::string block_base(const GTimeVal &start) {
  g_autofree gchar *path = create_block_base_path(nullptr, start);
  return path;
}

// GetRecordingInformation / GetRecordingGroupInformation: a live recording
// (no stop time) on disk1.
GVariant *information_reply(const char *recording_id, const char *base_path) {
  return rectest::strings_reply({"disk1", iso(kStart), "", base_path, recording_id, "", "t", "e", "", "y"});
}

// A row of GetRecordingBlocksInformationByRange.
std::vector<std::string> range_row(const std::string &id, GTimeVal start, GTimeVal stop) {
  return {"disk1", iso(start), iso(stop), "hour/" + id + ".mkv", id, "", ""};
}

// A row of GetRecordingGroupBlocksInformationAfterTime.
std::vector<std::string> group_row(const std::string &id, const std::string &recording, GTimeVal start,
                                   GTimeVal stop) {
  return {"disk1", id, "hour/" + id + ".mkv", recording, "path-" + recording, iso(start), iso(stop), "", ""};
}

GVariant *no_rows(const char *row_type) {
  GVariant *rows = g_variant_new_array(G_VARIANT_TYPE(row_type), nullptr, 0);
  return g_variant_new_tuple(&rows, 1);
}

// "<function>: assertion '...' failed", GLib's precondition text.
bool is_precondition_of(const rectest::LogRecord &r, const std::string &function) {
  return r.level == G_LOG_LEVEL_CRITICAL && r.message.rfind(function + ": assertion '", 0) == 0;
}

std::string block_of(RecordingEntry *entry, RecordingEntryBlockIter *iter) {
  return take(rec_indexer_recording_block_iter_block_id(entry, iter, nullptr));
}

class ApiFaults : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(f_.started());
    ASSERT_TRUE(f_.add_ready_storage("disk1", scratch_.path()));
    mount_ = take(rec_indexer_get_mount_path("disk1"));
  }
  void TearDown() override {
    for (RecordingEntry *entry : entries_) g_object_unref(entry);
  }
  RecordingEntry *keep(RecordingEntry *entry) {
    if (entry) entries_.push_back(entry);
    return entry;
  }

  // A player's group entry "g1" with a block of each of two members, rec-a
  // ("path-rec-a") and rec-b ("path-rec-b"), as the indexer reports them.
  RecordingEntry *group_with_two_members() {
    f_.indexer().set_reply("GetRecordingGroupInformation", information_reply("rec-a", "path-rec-a"));
    RecordingEntry *group = keep(rec_indexer_get_recording_group("g1", nullptr));
    if (!group) return nullptr;
    f_.indexer().set_reply(kGroupAfter, rectest::rows_reply({group_row("blk-a", "rec-a", at(0), at(60)),
                                                             group_row("blk-b", "rec-b", at(60), at(120))}));
    RecordingEntryBlockIter *iter = rec_indexer_recording_block_iter_new_by_absolute_time(group, &kStart);
    EXPECT_EQ(block_of(group, iter), "blk-a");
    rec_indexer_recording_block_iter_free(group, iter);
    return group;
  }

  rectest::ScratchDir scratch_;
  rectest::LibraryFixture f_;
  std::string mount_;
  std::vector<RecordingEntry *> entries_;
};

// The look-up that makes a block's member the group's current one and the
// read of that member's base path are one step: a name never comes out
// under the directory of the member another thread has just switched to.
TEST_F(ApiFaults, GroupBlockNamesStayWithTheirMemberWhileAnotherThreadSwitches) {
  RecordingEntry *group = group_with_two_members();
  ASSERT_NE(group, nullptr);
  const std::string expected = mount_ + "/path-rec-a/hour/blk-a";
  ASSERT_EQ(take(rec_indexer_get_recording_block_filename(group, "blk-a")), expected);

  constexpr int kNames = 50000;
  std::atomic<int> ready{0};
  std::atomic<bool> done{false};
  std::thread switcher([&] {
    ready++;
    while (ready.load() < 2) {
    }
    GTimeVal start, stop;
    // Makes rec-b the current member, over and over.
    while (!done.load()) rec_indexer_get_recording_block_times(group, "blk-b", &start, &stop);
  });
  int wrong = 0;
  std::string first_wrong;
  ready++;
  while (ready.load() < 2) {
  }
  for (int i = 0; i < kNames; i++) {
    gchar *name = rec_indexer_get_recording_block_filename(group, "blk-a");
    if (!name || expected != name) {
      if (wrong++ == 0) first_wrong = name ? name : "<none>";
    }
    g_free(name);
  }
  done = true;
  switcher.join();
  EXPECT_EQ(wrong, 0) << "first: " << first_wrong;
}

// A text handed out as the entry's own stays valid while the entry lives,
// though a group entry's base path changes with its current member; each
// distinct path is kept once.
TEST_F(ApiFaults, GroupBasePathTextsOutliveMemberSwitches) {
  RecordingEntry *group = group_with_two_members();
  ASSERT_NE(group, nullptr);
  GTimeVal start, stop;
  ASSERT_TRUE(rec_indexer_get_recording_block_times(group, "blk-a", &start, &stop));
  const gchar *path_a = recording_entry_get_base_path(group);
  ASSERT_STREQ(path_a, "path-rec-a");
  ASSERT_TRUE(rec_indexer_get_recording_block_times(group, "blk-b", &start, &stop));
  const gchar *path_b = recording_entry_get_base_path(group);
  EXPECT_STREQ(path_b, "path-rec-b");
  // Switching frees the member's old path; what was handed out stays.
  for (int i = 0; i < 100; i++) {
    ASSERT_TRUE(rec_indexer_get_recording_block_times(group, i % 2 ? "blk-a" : "blk-b", &start, &stop));
    g_free(g_strdup("path-rec-x"));
  }
  EXPECT_STREQ(path_a, "path-rec-a");
  EXPECT_STREQ(path_b, "path-rec-b");
  ASSERT_TRUE(rec_indexer_get_recording_block_times(group, "blk-a", &start, &stop));
  EXPECT_EQ(recording_entry_get_base_path(group), path_a);
}

// Every exported function that takes a recording, block or iterator handle
// reports a missing one with one precondition warning and answers FALSE or
// none, and none ends the process.
TEST_F(ApiFaults, MissingHandlesArePreconditionWarnings) {
  RecordingEntry *entry = keep(rec_indexer_new_recording("rec-null", "disk1", &kStart));
  ASSERT_NE(entry, nullptr);
  RecordingEntryBlockIter *iter = rec_indexer_recording_block_iter_new_by_absolute_time(entry, &kStart);
  ASSERT_NE(iter, nullptr);
  g_autoptr(RecordingBlockEntry) block = nullptr;
  {
    g_autoptr(GMutexLocker) locker = g_mutex_locker_new(&entry->mutex);
    block = recording_block_entry_new(entry, &kStart);
  }
  ASSERT_NE(block, nullptr);
  RecordingEntryCache *cache = rec_indexer_cache();
  ASSERT_NE(cache, nullptr);
  GTimeVal t = kStart;
  GTimeVal t2 = kStop;
  GError *error = nullptr;
  auto stop_cb = [](RecordingEntry *, const gchar *, gpointer) {};

  struct Case {
    const char *function;  // the function whose precondition fires; NULL: none fires (a documented no-op)
    std::function<bool()> call;  // true when the answer is the documented one
  };
  const Case kCases[] = {
      // The front end.
      {"rec_indexer_add_source", [&] { return !rec_indexer_add_source(nullptr, "s"); }},
      {"rec_indexer_add_trigger_data", [&] { return !rec_indexer_add_trigger_data(nullptr, "e", "t", "y"); }},
      {"rec_indexer_add_video_stream_properties",
       [&] { return !rec_indexer_add_video_stream_properties(nullptr, "h264", 1, 1, 1, 1); }},
      {"rec_indexer_add_audio_stream_properties",
       [&] { return !rec_indexer_add_audio_stream_properties(nullptr, "aac", 1, 1); }},
      {"rec_indexer_add_storage", [&] { return !rec_indexer_add_storage(nullptr, "disk1"); }},
      {"rec_indexer_set_recording_stop_time", [&] { return !rec_indexer_set_recording_stop_time(nullptr, &t2); }},
      {"rec_indexer_get_start_stop_times", [&] { return !rec_indexer_get_start_stop_times(nullptr, &t, &t2); }},
      {"rec_indexer_get_new_recording_block", [&] { return !rec_indexer_get_new_recording_block(nullptr, &t); }},
      {"rec_indexer_get_recording_block_times",
       [&] { return !rec_indexer_get_recording_block_times(nullptr, "b", &t, &t2); }},
      {"rec_indexer_set_recording_block_stop_time",
       [&] { return !rec_indexer_set_recording_block_stop_time(nullptr, "b", &t2); }},
      {"rec_indexer_get_recording_block_filename",
       [&] { return !rec_indexer_get_recording_block_filename(nullptr, "b"); }},
      {"rec_indexer_get_recording_metafile_filename",
       [&] { return !rec_indexer_get_recording_metafile_filename(nullptr); }},
      {"rec_indexer_stop_recording", [&] { return rec_indexer_stop_recording(nullptr), true; }},
      {"rec_indexer_add_recording_entry_stop_recording_callback",
       [&] {
         return rec_indexer_add_recording_entry_stop_recording_callback(nullptr, stop_cb, nullptr, nullptr) == 0;
       }},
      {"rec_indexer_remove_recording_entry_stop_recording_callback",
       [&] { return rec_indexer_remove_recording_entry_stop_recording_callback(nullptr, 1), true; }},
      // The front end's iterator and conversion forwarders report through
      // the functions they forward to.
      {"recording_entry_block_iter_new_absolute",
       [&] { return !rec_indexer_recording_block_iter_new_by_absolute_time(nullptr, &t); }},
      {"recording_entry_block_iter_new_relative",
       [&] { return !rec_indexer_recording_block_iter_new_by_relative_time(nullptr, 0); }},
      {"recording_entry_block_iter_get_block_id",
       [&] { return !rec_indexer_recording_block_iter_block_id(nullptr, iter, nullptr); }},
      {"recording_entry_block_iter_get_block_id",
       [&] { return !rec_indexer_recording_block_iter_block_id(entry, nullptr, nullptr); }},
      {"recording_entry_block_iter_next", [&] { return !rec_indexer_recording_block_iter_next(nullptr, iter); }},
      {"recording_entry_block_iter_next", [&] { return !rec_indexer_recording_block_iter_next(entry, nullptr); }},
      // No iterator is at its end: a walk over nothing stops.
      {"recording_entry_block_iter_is_last",
       [&] { return rec_indexer_recording_block_iter_is_last(nullptr, iter) == TRUE; }},
      {"recording_entry_block_iter_is_last",
       [&] { return rec_indexer_recording_block_iter_is_last(entry, nullptr) == TRUE; }},
      {"recording_entry_block_iter_free", [&] { return rec_indexer_recording_block_iter_free(nullptr, iter), true; }},
      {nullptr, [&] { return rec_indexer_recording_block_iter_free(entry, nullptr), true; }},
      {"recording_entry_convert_range_from_utc",
       [&] { return !rec_indexer_recording_entry_convert_range_from_utc(nullptr, t, t2, &t, &t2, &error); }},
      {"recording_entry_convert_range_to_utc",
       [&] { return !rec_indexer_recording_entry_convert_range_to_utc(nullptr, t, t2, &t, &t2, &error); }},
      // The recording entry and its block set.
      {"recording_entry_set_deleted", [&] { return recording_entry_set_deleted(nullptr), true; }},
      {"recording_entry_add_to_recording_group", [&] { return !recording_entry_add_to_recording_group(nullptr, "g"); }},
      {"recording_entry_is_recording_group", [&] { return !recording_entry_is_recording_group(nullptr); }},
      {"recording_entry_add_source", [&] { return !recording_entry_add_source(nullptr, "s"); }},
      {"recording_entry_add_trigger_data", [&] { return !recording_entry_add_trigger_data(nullptr, "e", "t", "y"); }},
      {"recording_entry_get_start_stop_times", [&] { return !recording_entry_get_start_stop_times(nullptr, &t, &t2); }},
      {"recording_entry_get_base_path", [&] { return !recording_entry_get_base_path(nullptr); }},
      {"recording_entry_get_metafile_filename", [&] { return !recording_entry_get_metafile_filename(nullptr); }},
      {"recording_entry_set_recording_start_time",
       [&] { return !recording_entry_set_recording_start_time(nullptr, &t); }},
      {"recording_entry_set_recording_stop_time",
       [&] { return !recording_entry_set_recording_stop_time(nullptr, &t2); }},
      {"recording_entry_add_video_stream_properties",
       [&] { return !recording_entry_add_video_stream_properties(nullptr, "h264", 1, 1, 1, 1); }},
      {"recording_entry_add_audio_stream_properties",
       [&] { return !recording_entry_add_audio_stream_properties(nullptr, "aac", 1, 1); }},
      {"recording_entry_add_storage", [&] { return !recording_entry_add_storage(nullptr, "disk1"); }},
      {nullptr, [&] { return recording_entry_debug(nullptr, "test"), true; }},  // prints "is NULL"
      {"recording_entry_get_new_block", [&] { return !recording_entry_get_new_block(nullptr, &t); }},
      {"recording_entry_set_block_start_time", [&] { return !recording_entry_set_block_start_time(nullptr, "b", &t); }},
      {"recording_entry_set_block_stop_time",
       [&] { return !recording_entry_set_block_stop_time(nullptr, "b", &t2, FALSE); }},
      {"recording_entry_get_recording_block_times",
       [&] { return !recording_entry_get_recording_block_times(nullptr, "b", &t, &t2); }},
      {"recording_entry_get_block_filename",
       [&] { return !recording_entry_get_block_filename(nullptr, "b", nullptr); }},
      {"recording_entry_new_block_full_locked",
       [&] {
         return recording_entry_new_block_full_locked(nullptr, "r", "p", "b", "disk1", "h/b", &t, &t2), true;
       }},
      {"recording_entry_remove_block", [&] { return !recording_entry_remove_block(nullptr, "b"); }},
      {"recording_entry_purge_cache", [&] { return recording_entry_purge_cache(nullptr), true; }},
      {"recording_entry_block_iter_new_absolute",
       [&] { return !recording_entry_block_iter_new_absolute(nullptr, &t); }},
      {"recording_entry_block_iter_new_relative", [&] { return !recording_entry_block_iter_new_relative(nullptr, 0); }},
      {"recording_entry_block_iter_get_block_id",
       [&] { return !recording_entry_block_iter_get_block_id(nullptr, iter, nullptr); }},
      {"recording_entry_block_iter_next", [&] { return !recording_entry_block_iter_next(nullptr, iter); }},
      {"recording_entry_block_iter_is_last", [&] { return recording_entry_block_iter_is_last(nullptr, iter) == TRUE; }},
      {"recording_entry_block_iter_free", [&] { return recording_entry_block_iter_free(nullptr, iter), true; }},
      {"recording_entry_convert_range_from_utc",
       [&] { return !recording_entry_convert_range_from_utc(nullptr, t, t2, &t, &t2, &error); }},
      {"recording_entry_convert_range_to_utc",
       [&] { return !recording_entry_convert_range_to_utc(nullptr, t, t2, &t, &t2, &error); }},
      // The block entry.
      {"recording_block_entry_new", [&] { return !recording_block_entry_new(nullptr, &t); }},
      {"recording_block_entry_get_filename", [&] { return !recording_block_entry_get_filename(nullptr); }},
      {"recording_block_entry_set_start_time", [&] { return !recording_block_entry_set_start_time(nullptr, &t); }},
      {"recording_block_entry_set_stop_time",
       [&] { return !recording_block_entry_set_stop_time(nullptr, &t2, FALSE, FALSE); }},
      {"recording_block_start_time_compare_func",
       [&] { return recording_block_start_time_compare_func(nullptr, block) == 0; }},
      {"recording_block_is_next_block", [&] { return !recording_block_is_next_block(nullptr, block); }},
      {"recording_block_debug", [&] { return recording_block_debug(nullptr), true; }},
      // Their events, their cache and the indexer's block lists.
      {"recording_entry_send_event_create_recording",
       [&] { return recording_entry_send_event_create_recording(nullptr), true; }},
      {"recording_entry_send_event_started_recording",
       [&] { return recording_entry_send_event_started_recording(nullptr), true; }},
      {"recording_entry_send_event_add_recording_stream_video",
       [&] { return recording_entry_send_event_add_recording_stream_video(nullptr), true; }},
      {"recording_entry_send_event_add_recording_stream_audio",
       [&] { return recording_entry_send_event_add_recording_stream_audio(nullptr), true; }},
      {"recording_entry_send_event_finished_recording",
       [&] { return recording_entry_send_event_finished_recording(nullptr), true; }},
      {"recording_block_entry_send_event_new_recording_block",
       [&] { return recording_block_entry_send_event_new_recording_block(nullptr), true; }},
      {"recording_block_entry_send_event_finished_recording_block",
       [&] { return recording_block_entry_send_event_finished_recording_block(nullptr), true; }},
      {"recording_entry_cache_insert", [&] { return recording_entry_cache_insert(cache, nullptr), true; }},
      {"recording_entry_cache_remove", [&] { return recording_entry_cache_remove(cache, nullptr), true; }},
      {"recording_entry_cache_recording_entry_used",
       [&] { return recording_entry_cache_recording_entry_used(cache, nullptr), true; }},
      {"recording_entry_cache_recording_entry_unused",
       [&] { return recording_entry_cache_recording_entry_unused(cache, nullptr), true; }},
  };
  for (const Case &c : kCases) {
    const std::string name = c.function ? c.function : "(no-op)";
    SCOPED_TRACE(name);
    LogCapture cap;
    EXPECT_TRUE(c.call());
    const auto records = cap.records();
    if (!c.function) {
      EXPECT_EQ(cap.count_level(G_LOG_LEVEL_CRITICAL), 0u) << cap.dump();
      continue;
    }
    ASSERT_EQ(cap.count_level(G_LOG_LEVEL_CRITICAL), 1u) << cap.dump();
    for (const auto &r : records) {
      if (r.level == G_LOG_LEVEL_CRITICAL) {
        EXPECT_TRUE(is_precondition_of(r, c.function)) << r.message;
      }
    }
  }
  g_clear_error(&error);
  rec_indexer_recording_block_iter_free(entry, iter);
}

// A storage move is refused, and the entry left as it is, without an entry,
// without a storage, and for a storage the library does not know.
TEST_F(ApiFaults, AddStorageReportsWhatItDid) {
  rectest::ScratchDir second;
  ASSERT_TRUE(f_.add_ready_storage("disk2", second.path()));
  RecordingEntry *entry = keep(rec_indexer_new_recording("rec-move", "disk1", &kStart));
  ASSERT_NE(entry, nullptr);
  auto storage_of = [&] {
    gchar *storage = nullptr;
    g_object_get(entry, "storage_id", &storage, nullptr);
    return take(storage);
  };
  struct Case {
    const char *name;
    RecordingEntry *entry;
    const char *storage;
    gboolean ok;
    guint level;          // level of the one message expected, 0: none
    const char *storage_after;
  };
  const Case kCases[] = {
      {"no entry", nullptr, "disk2", FALSE, G_LOG_LEVEL_CRITICAL, "disk1"},
      {"no storage", entry, nullptr, FALSE, G_LOG_LEVEL_CRITICAL, "disk1"},
      {"unknown storage", entry, "disk-unknown", FALSE, G_LOG_LEVEL_WARNING, "disk1"},
      {"known storage", entry, "disk2", TRUE, 0, "disk2"},
  };
  const std::string metafile = recording_base("rec-move", kStart) + "/recording.xml";
  for (const Case &c : kCases) {
    SCOPED_TRACE(c.name);
    LogCapture cap;
    EXPECT_EQ(rec_indexer_add_storage(c.entry, c.storage), c.ok);
    EXPECT_EQ(storage_of(), c.storage_after);
    if (c.level) {
      EXPECT_EQ(cap.count_level(c.level), 1u) << cap.dump();
    }
    EXPECT_EQ(cap.count_level(G_LOG_LEVEL_CRITICAL), c.level == G_LOG_LEVEL_CRITICAL ? 1u : 0u) << cap.dump();
  }
  EXPECT_NE(second.read(metafile).find("RecordingToken=\"rec-move\""), std::string::npos);
}

// A block whose metafile cannot be written is not made: no identifier, no
// NewRecordingBlock, the storage service told. Once the directory can be
// made, the same block is made.
TEST_F(ApiFaults, NewBlockWithoutMetafileIsNotHandedOut) {
  rectest::EventCollector events;
  RecordingEntry *entry = keep(rec_indexer_new_recording("rec-nometa", "disk1", &kStart));
  ASSERT_NE(entry, nullptr);
  // A file where the block's hour directory must go.
  const std::string hour_dir = recording_base("rec-nometa", kStart) + "/" + block_base(kStart);
  scratch_.write(hour_dir, "in the way");
  f_.storage().clear_calls();
  auto known_blocks = [&] {
    g_autoptr(GMutexLocker) locker = g_mutex_locker_new(&entry->mutex);
    return g_hash_table_size(entry->block_table) + g_list_length(entry->blocks);
  };

  EXPECT_EQ(rec_indexer_get_new_recording_block(entry, &kStart), nullptr);
  ASSERT_TRUE(f_.storage().wait_for_calls("NotifyReadWriteError", 1));
  EXPECT_EQ(f_.storage().calls("NotifyReadWriteError")[0].storage_id, "disk1");
  EXPECT_EQ(known_blocks(), 0u);
  // The events that follow come directly after nothing.
  EXPECT_TRUE(rec_indexer_add_trigger_data(entry, "e", "t", "y"));
  ASSERT_EQ(events.wait_for(2).size(), 2u);
  EXPECT_EQ(events.names(), (Names{"CreateRecording", "StartedRecording"}));

  // With the way clear, a retry makes the block.
  ASSERT_EQ(g_unlink(scratch_.file(hour_dir).c_str()), 0);
  g_autofree gchar *block_id = rec_indexer_get_new_recording_block(entry, &kStart);
  ASSERT_NE(block_id, nullptr);
  EXPECT_EQ(known_blocks(), 2u);
  EXPECT_TRUE(scratch_.exists(hour_dir + "/" + block_id + ".xml"));
  ASSERT_EQ(events.wait_for(3).size(), 3u);
  EXPECT_EQ(events.names().back(), "NewRecordingBlock");
}

// A walk whose page query the indexer does not answer is not at its end:
// next answers FALSE with the iterator where it was and the failure logged,
// is_last does not claim the last block, and a retry carries on. For a
// recording and for a group alike, and for an iterator waiting to resume
// after the block it stood on was deleted.
TEST_F(ApiFaults, FailedPageQueryIsNotTheEnd) {
  struct Case {
    const char *name;
    bool group;
    bool resume;  // the iterator's block is deleted before the walk goes on
  };
  const Case kCases[] = {
      {"recording", false, false},
      {"group", true, false},
      {"recording, waiting to resume", false, true},
  };
  int n = 0;
  for (const Case &c : kCases) {
    SCOPED_TRACE(c.name);
    const std::string id = "rec-walk" + std::to_string(n++);
    const char *method = c.group ? kGroupAfter : kByRange;
    const char *row_type = c.group ? "(sssssssss)" : "(sssssss)";
    auto row = [&](const std::string &block, GTimeVal start, GTimeVal stop) {
      return c.group ? group_row(block, id, start, stop) : range_row(block, start, stop);
    };
    RecordingEntry *entry = nullptr;
    if (c.group) {
      f_.indexer().set_reply("GetRecordingGroupInformation", information_reply(id.c_str(), "p"));
      entry = keep(rec_indexer_get_recording_group(("grp-" + id).c_str(), nullptr));
    } else {
      f_.indexer().set_reply("GetRecordingInformation", information_reply(id.c_str(), "p"));
      entry = keep(rec_indexer_get_recording(id.c_str(), nullptr));
    }
    ASSERT_NE(entry, nullptr);
    f_.indexer().set_reply(method, rectest::rows_reply({row("A", at(0), at(60))}));
    RecordingEntryBlockIter *iter = rec_indexer_recording_block_iter_new_by_absolute_time(entry, &kStart);
    ASSERT_EQ(block_of(entry, iter), "A");
    if (c.resume) {
      ASSERT_TRUE(recording_entry_remove_block(entry, "A"));
      ASSERT_EQ(block_of(entry, iter), "<none>");
    }
    const std::string where = block_of(entry, iter);

    f_.indexer().set_error(method, "indexer busy");
    f_.indexer().clear_calls();
    {
      LogCapture cap;
      if (!c.resume) {
        EXPECT_FALSE(rec_indexer_recording_block_iter_is_last(entry, iter));
      }
      EXPECT_FALSE(rec_indexer_recording_block_iter_next(entry, iter));
      EXPECT_EQ(block_of(entry, iter), where);
      EXPECT_FALSE(rec_indexer_recording_block_iter_next(entry, iter));
      EXPECT_EQ(block_of(entry, iter), where);
      EXPECT_EQ(cap.count_containing(G_LOG_LEVEL_INFO, "Could not get the recording blocks range for recording"),
                f_.indexer().call_count(method))
          << cap.dump();
      EXPECT_GE(f_.indexer().call_count(method), 2u);
      EXPECT_EQ(cap.count_level(G_LOG_LEVEL_CRITICAL), 0u) << cap.dump();
    }

    // The indexer is back: the walk goes on to B, then ends.
    f_.indexer().set_reply(method, rectest::rows_reply({row("B", at(60), at(120))}));
    const gboolean last = rec_indexer_recording_block_iter_next(entry, iter);
    EXPECT_EQ(block_of(entry, iter), "B");
    f_.indexer().set_reply(method, no_rows(row_type));
    if (!last) {
      EXPECT_TRUE(rec_indexer_recording_block_iter_is_last(entry, iter));
    }
    EXPECT_TRUE(rec_indexer_recording_block_iter_next(entry, iter));
    EXPECT_EQ(block_of(entry, iter), "<none>");
    rec_indexer_recording_block_iter_free(entry, iter);
  }
}

// An invalid time is refused before anything is asked, without a GLib
// critical; so is the name of a block that the indexer has just deleted.
TEST_F(ApiFaults, InvalidTimesAndVanishedBlocksRaiseNoCritical) {
  struct Case {
    const char *name;
    GTimeVal from, to;
  };
  const Case kCases[] = {
      {"invalid from", kInvalid, kStop},
      {"invalid to", kStart, kInvalid},
      {"microseconds out of range", {kStart.tv_sec, 1000000}, kStop},
      {"negative microseconds", kStart, {kStop.tv_sec, -5}},
  };
  f_.indexer().set_reply("GetRecordingEstimatedSizeByRange", g_variant_new("(x)", G_GINT64_CONSTANT(100)));
  for (const Case &c : kCases) {
    SCOPED_TRACE(c.name);
    f_.indexer().clear_calls();
    LogCapture cap;
    gint64 size = 42;
    EXPECT_FALSE(rec_indexer_get_recording_estimated_size_by_range("disk1", "rec-1", &c.from, &c.to, &size));
    EXPECT_EQ(size, -1);
    EXPECT_EQ(cap.count_level(G_LOG_LEVEL_CRITICAL), 0u) << cap.dump();
    EXPECT_EQ(f_.indexer().call_count("GetRecordingEstimatedSizeByRange"), 0u);
  }

  RecordingEntry *entry = keep(rec_indexer_new_recording("rec-vanish", "disk1", &kStart));
  ASSERT_NE(entry, nullptr);
  g_autofree gchar *block_id = rec_indexer_get_new_recording_block(entry, &kStart);
  ASSERT_NE(block_id, nullptr);
  ASSERT_NE(take(rec_indexer_get_recording_block_filename(entry, block_id)), "<none>");
  // What the deletion listener does when the indexer deletes the block.
  ASSERT_TRUE(recording_entry_remove_block(entry, block_id));
  LogCapture cap;
  EXPECT_EQ(rec_indexer_get_recording_block_filename(entry, block_id), nullptr);
  EXPECT_EQ(cap.count_level(G_LOG_LEVEL_CRITICAL), 0u) << cap.dump();
}

// Caller texts that are not valid UTF-8 are refused: the recording metafile
// stays a document that an XML parser reads.
TEST_F(ApiFaults, TextsThatAreNotUtf8AreRefused) {
  RecordingEntry *entry = keep(rec_indexer_new_recording("rec-text", "disk1", &kStart));
  ASSERT_NE(entry, nullptr);
  constexpr const char *kBad = "cam\xff";
  const std::function<bool()> kCalls[] = {
      [&] { return rec_indexer_add_source(entry, kBad) != FALSE; },
      [&] { return rec_indexer_add_trigger_data(entry, "motion", kBad, "type") != FALSE; },
      [&] { return rec_indexer_add_video_stream_properties(entry, kBad, 640, 480, 25, 1) != FALSE; },
      [&] { return rec_indexer_add_audio_stream_properties(entry, kBad, 64000, 8000) != FALSE; },
      [&] { return keep(rec_indexer_new_recording_with_group(kBad, "rec-member", "disk1", &kStart)) != nullptr; },
  };
  for (size_t i = 0; i < G_N_ELEMENTS(kCalls); i++) {
    SCOPED_TRACE(i);
    LogCapture cap;
    EXPECT_FALSE(kCalls[i]());
    EXPECT_EQ(cap.count_containing(G_LOG_LEVEL_WARNING, "that is not valid UTF-8"), 1u) << cap.dump();
  }
  EXPECT_TRUE(rec_indexer_add_video_stream_properties(entry, "H264", 640, 480, 25, 1));
  g_autofree gchar *metafile = rec_indexer_get_recording_metafile_filename(entry);
  ASSERT_NE(metafile, nullptr);
  g_autofree gchar *text = nullptr;
  gsize length = 0;
  ASSERT_TRUE(g_file_get_contents(metafile, &text, &length, nullptr)) << metafile;
  const GMarkupParser parser = {};
  GMarkupParseContext *context = g_markup_parse_context_new(&parser, GMarkupParseFlags(0), nullptr, nullptr);
  g_autoptr(GError) error = nullptr;
  EXPECT_TRUE(g_markup_parse_context_parse(context, text, length, &error) &&
              g_markup_parse_context_end_parse(context, &error))
      << (error ? error->message : "");
  g_markup_parse_context_free(context);
}

}  // namespace
