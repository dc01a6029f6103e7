// The exported recording API with the whole library running: a recorder's
// road (events with their payloads, metafiles on disk, file names), group
// members, deleted recordings, a player's look-ups against the scripted
// indexer, the size query, stopping and removing, and the stop-recording
// callbacks with their storage use marks, also under contention.
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "model/recordingentry-private.h"
#include "recindexer-recordingentrycache.h"
#include "recindexer-utils.h"
#include "recindexer.h"
#include "storage/volumemanager-private.h"
#include "support/library_fixture.h"
#include "support/log_capture.h"
#include "support/scratch_dir.h"
#include "support/wait.h"

namespace {

using rectest::event_value;
using rectest::LogCapture;
using Values = std::map<std::string, std::string>;
using Names = std::vector<std::string>;

// The quarter second shows up in the ISO text as .250000, so a start time that lost its
// microseconds on the way to a metafile or an event would fail the comparison. The three times
// keep the order start, block stop, recording stop.
constexpr GTimeVal kStart = {1700000000, 250000};
constexpr GTimeVal kBlockStop = {1700000300, 0};
constexpr GTimeVal kStop = {1700000600, 0};

// Gives kStart as 2023-11-14T22:13:20.250000Z. The cast is needed because the GLib function takes
// a non-const pointer. The time must be one GLib can format, as a std::string cannot be built from
// null.
std::string iso(const GTimeVal &t) {
  g_autofree gchar *text = g_time_val_to_iso8601(const_cast<GTimeVal *>(&t));
  return text;
}

// Relative to the storage. It uses the library's own helper, so the tests check that files, events
// and names agree on one path, not how that path is laid out.
std::string recording_base(const char *recording_id, const GTimeVal &start) {
  g_autofree gchar *path = create_recording_base_path(recording_id, start);
  return path;
}

// Relative to the recording's directory: a block's files are found at recording_base, then
// block_base, then the block identifier.
std::string block_base(const GTimeVal &start) {
  g_autofree gchar *path = create_block_base_path(nullptr, start);
  return path;
}

std::string take(gchar *text) {
  std::string out = text ? text : "<none>";
  g_free(text);
  return out;
}

// Compares just the listed keys, so a payload value that no test lists goes unnoticed. On a null
// event the assertion leaves this helper but not the calling test.
void expect_values(const EvsvcEvent *event, const char *name, const Values &expected) {
  ASSERT_NE(event, nullptr);
  SCOPED_TRACE(name);
  EXPECT_EQ(event_value(event, "EventName"), name);
  for (const auto &[key, value] : expected) EXPECT_EQ(event_value(event, key.c_str()), value) << key;
}

// The look-up needs the manager's mutex held, and the flag is copied before unlocking. An unknown
// storage also reads as false, so a false result is meaningful just for a storage that was added.
bool storage_in_use(const char *storage_id) {
  VolumeManager *manager = volume_manager();
  g_rec_mutex_lock(&manager->mutex);
  Volume *volume = volume_manager_find_locked(manager, storage_id);
  const bool in_use = volume && volume->in_use;
  g_rec_mutex_unlock(&manager->mutex);
  return in_use;
}

// Reads the counter atomically, without the entry's mutex, since handlers are added and removed
// from several threads. The cast provides the gint pointer for the atomic call.
guint handler_count(RecordingEntry *entry) {
  return static_cast<guint>(g_atomic_int_get(reinterpret_cast<gint *>(&entry->stop_recording_handlers)));
}

// The recording information reply of the indexer.
GVariant *information_reply(const char *storage_id, const char *recording_id, const GTimeVal &start) {
  // The ten strings are positional: storage first, start time second, recording identifier fifth.
  // Fields a test does not care about must stay as strings, or the later ones would shift.
  return rectest::strings_reply(
      {storage_id, iso(start), "", "", recording_id, "", "trigger", "event", "", "type"});
}

// The stop requests that reached a handler, with the thread it ran on.
struct Stops {
  // Guards the three fields below. Handlers write and tests read inside update(), so a request
  // arriving on another thread cannot race with a check.
  rectest::Notifier notifier;
  std::vector<std::string> reasons;  // guarded by notifier
  // Grows together with reasons: the same index in both lists describes the same request.
  std::vector<GThread *> threads;    // guarded by notifier
  int destroyed = 0;                 // data releases; guarded by notifier

  // The data pointer must be a Stops that is still alive whenever a stop is requested. The reason
  // is copied into a std::string, so it need not outlive the call.
  static void on_stop(RecordingEntry *, const gchar *reason, gpointer data) {
    auto *self = static_cast<Stops *>(data);
    self->notifier.update([&] {
      self->reasons.emplace_back(reason);
      self->threads.push_back(g_thread_self());
    });
  }
  // Passed as the destroy function of a handler; the count shows whether the data was released
  // exactly once when that handler went away.
  static void on_destroy(gpointer data) {
    auto *self = static_cast<Stops *>(data);
    self->notifier.update([&] { self->destroyed++; });
  }
  // Returns a copy made under the lock, so the comparison itself runs unlocked.
  std::vector<std::string> seen() {
    std::vector<std::string> out;
    notifier.update([&] { out = reasons; });
    return out;
  }
};

// Gives each test a fresh library with one usable storage. A test body does not run when an
// assertion in SetUp fails.
class RecordingApi : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(f_.started());
    ASSERT_TRUE(f_.add_ready_storage("disk1", scratch_.path()));
    // Asked from the library, since this is the prefix that its absolute file names are expected
    // to carry.
    mount_ = take(rec_indexer_get_mount_path("disk1"));
  }
  // Runs before the members are destroyed, so the references are dropped while the library fixture
  // still exists.
  void TearDown() override {
    for (RecordingEntry *entry : entries_) g_object_unref(entry);
  }
  // Takes over the caller's reference, which must then not be released elsewhere. Null is passed
  // through unrecorded, leaving the test to assert on it.
  RecordingEntry *keep(RecordingEntry *entry) {
    if (entry) entries_.push_back(entry);
    return entry;
  }
  // Relative to the storage's recording path.
  std::string read(const std::string &relative) { return scratch_.read(relative); }

  // Members are destroyed in reverse order, so f_ goes before stops_ and scratch_: the library is
  // gone before the callback data and the directory it works with. Moving f_ up would turn that
  // round.
  rectest::ScratchDir scratch_;
  Stops stops_;
  rectest::LibraryFixture f_;
  std::string mount_;
  std::vector<RecordingEntry *> entries_;
};

// Follows one recording from creation to its stop time. The event indexes are cumulative:
// wait_for(n) returns what has been gathered since the start, so after wait_for(4) the new events
// are got[2] and got[3].
TEST_F(RecordingApi, RecorderRoad) {
  rectest::EventCollector events;
  RecordingEntry *entry = keep(rec_indexer_new_recording("rec-road", "disk1", &kStart));
  ASSERT_NE(entry, nullptr);
  const std::string base = recording_base("rec-road", kStart);
  const std::string metafile = base + "/recording.xml";
  EXPECT_EQ(take(rec_indexer_get_recording_metafile_filename(entry)), mount_ + "/" + metafile);
  std::string doc = read(metafile);
  // Searching backwards from position 0 can match at index 0 alone, which makes this a test for
  // the beginning of the document.
  EXPECT_EQ(doc.rfind("<Recording RecordingToken=\"rec-road\" >", 0), 0u) << doc;
  EXPECT_NE(doc.find("<StartTime>" + iso(kStart) + "</StartTime>"), std::string::npos) << doc;
  // A recording that is still running carries no stop time; the element appears after
  // rec_indexer_set_recording_stop_time below.
  EXPECT_EQ(doc.find("<StopTime>"), std::string::npos) << doc;

  // The source has to come before the trigger data, because adding the trigger data is what lets
  // the two announcements go out, and CreateRecording carries the source.
  EXPECT_TRUE(rec_indexer_add_source(entry, "source-1"));
  EXPECT_TRUE(rec_indexer_add_trigger_data(entry, "motion", "trigger-1", "type-1"));
  auto got = events.wait_for(2);
  // Stops the test here when events are missing, as the indexing below would otherwise run past
  // the end.
  ASSERT_EQ(got.size(), 2u);
  expect_values(got[0], "CreateRecording",
                {{"RecordingId", "rec-road"}, {"RecordingGroupId", ""}, {"DiskID", "disk1"},
                 {"Source", "source-1"}, {"TriggerName", "motion"}, {"TriggerTrigger", "trigger-1"},
                 {"TriggerType", "type-1"}, {"RecordingPath", base}, {"StartTime", iso(kStart)}});
  expect_values(got[1], "StartedRecording",
                {{"RecordingId", "rec-road"}, {"DiskID", "disk1"}, {"RecordingPath", base},
                 {"StartTime", iso(kStart)}});

  // The frame rate is given as a fraction: 30 and 1 become "30:1" in the event, and width and
  // height are also joined as "1920x1080".
  EXPECT_TRUE(rec_indexer_add_video_stream_properties(entry, "h264", 1920, 1080, 30, 1));
  EXPECT_TRUE(rec_indexer_add_audio_stream_properties(entry, "aac", 64000, 48000));
  got = events.wait_for(4);
  ASSERT_EQ(got.size(), 4u);
  expect_values(got[2], "AddRecordingStream",
                {{"RecordingId", "rec-road"}, {"DiskID", "disk1"}, {"StreamIdentifier", "video"},
                 {"StreamEncoding", "h264"},
                 {"StreamProperties",
                  "\"width\"=\"1920\"\n\"height\"=\"1080\"\n\"framerate\"=\"30:1\"\n \"resolution\"=\"1920x1080\""}});
  expect_values(got[3], "AddRecordingStream",
                {{"StreamIdentifier", "audio"}, {"StreamEncoding", "aac"},
                 {"StreamProperties", "\"bitrate\"=\"64000\"\n\"samplerate\"=\"48000\""}});
  // Read again because the earlier text is a copy from before the source, trigger and streams were
  // added.
  doc = read(metafile);
  // The leading spaces belong to the match, so the indentation of nested elements is checked along
  // with their values.
  for (const char *piece : {"<SourceToken>source-1</SourceToken>", "  <Width>1920</Width>",
                            " <Encoding>aac</Encoding>", "  <TriggerTrigger>trigger-1</TriggerTrigger>",
                            "  <TriggerName>motion</TriggerName>"})
    EXPECT_NE(doc.find(piece), std::string::npos) << piece << " in " << doc;

  // A block: its metafile, its announcement, its file name.
  g_autofree gchar *block_id = rec_indexer_get_new_recording_block(entry, &kStart);
  ASSERT_NE(block_id, nullptr);
  const std::string block_dir = base + "/" + block_base(kStart);
  // The block's file name has no extension. The library's metafile is this name plus .xml, the
  // recorder's media file this name plus .mkv.
  const std::string block_file = block_dir + "/" + block_id;
  EXPECT_EQ(take(rec_indexer_get_recording_block_filename(entry, block_id)), mount_ + "/" + block_file);
  EXPECT_NE(read(block_file + ".xml").find("<Status>Recording</Status>"), std::string::npos);
  got = events.wait_for(5);
  ASSERT_EQ(got.size(), 5u);
  // RecordingBlockPath is relative to the recording's directory, unlike RecordingPath, which is
  // relative to the storage.
  expect_values(got[4], "NewRecordingBlock",
                {{"RecordingId", "rec-road"}, {"RecordingBlockId", block_id}, {"DiskID", "disk1"},
                 {"StartTime", iso(kStart)}, {"RecordingBlockPath", block_base(kStart) + "/" + block_id}});

  // The recorder writes the media file; closing measures both files.
  scratch_.write(block_file + ".mkv", std::string(1000, 'm'));
  // The media file must be complete before this call, since the size is taken at closing and is
  // not followed afterwards in the announcement.
  EXPECT_TRUE(rec_indexer_set_recording_block_stop_time(entry, block_id, &kBlockStop));
  // Read after closing, because FileSize counts the metafile in its final form with stop time and
  // status. With a metafile of 300 bytes the event would say 1300.
  const std::string block_doc = read(block_file + ".xml");
  EXPECT_NE(block_doc.find("<StopTime>" + iso(kBlockStop) + "</StopTime><Status>Complete</Status>"),
            std::string::npos)
      << block_doc;
  got = events.wait_for(6);
  ASSERT_EQ(got.size(), 6u);
  expect_values(got[5], "FinishedRecordingBlock",
                {{"RecordingId", "rec-road"}, {"RecordingBlockId", block_id}, {"DiskID", "disk1"},
                 {"StopTime", iso(kBlockStop)}, {"FileSize", std::to_string(1000 + block_doc.size())}});
  GTimeVal block_start, block_stop;
  EXPECT_TRUE(rec_indexer_get_recording_block_times(entry, block_id, &block_start, &block_stop));
  EXPECT_EQ(iso(block_start), iso(kStart));
  EXPECT_EQ(iso(block_stop), iso(kBlockStop));

  // The recording is stopped after its block, so FinishedRecording is the last of the seven
  // events.
  EXPECT_TRUE(rec_indexer_set_recording_stop_time(entry, &kStop));
  EXPECT_NE(read(metafile).find("<StopTime>" + iso(kStop) + "</StopTime>"), std::string::npos);
  got = events.wait_for(7);
  ASSERT_EQ(got.size(), 7u);
  expect_values(got[6], "FinishedRecording",
                {{"RecordingId", "rec-road"}, {"DiskID", "disk1"}, {"StopTime", iso(kStop)}});
  GTimeVal start, stop;
  EXPECT_TRUE(rec_indexer_get_start_stop_times(entry, &start, &stop));
  EXPECT_EQ(iso(start), iso(kStart));
  EXPECT_EQ(iso(stop), iso(kStop));

  // A plain recording is found in the cache at once.
  RecordingEntry *found = rec_indexer_get_recording("rec-road", nullptr);
  EXPECT_EQ(found, entry);
  // A successful look-up hands out a reference of its own, apart from the one that keep() holds.
  if (found) g_object_unref(found);
  // No call at all reached the indexer, so the look-up above was answered from the cache, and
  // creating and closing the recording needed no request either.
  EXPECT_EQ(f_.indexer().calls().size(), 0u);
  EXPECT_EQ(events.count(), 7u);
}

TEST_F(RecordingApi, NewRecordingIsRefused) {
  rectest::ScratchDir full_dir;
  ASSERT_TRUE(f_.add_ready_storage("disk-full", full_dir.path()));
  rectest::StorageReport full;
  full.disk_id = "disk-full";
  full.mount_point = full_dir.path().c_str();
  full.full = "Yes";
  ASSERT_TRUE(f_.report(full));
  struct Case {
    const char *recording_id;
    const char *storage_id;
    guint level;          // of the one message each call logs; 0 for none
    const char *message;
  };
  constexpr const char *kNoStorage =
      "volume_manager_is_useable: assertion 'IS_VOLUME_MANAGER(self) && storage_id != NULL' failed";
  const Case kCases[] = {
      {"rec-x", "disk-unknown", 0, ""},
      {"rec-x", "disk-full", 0, ""},
      {"../x", "disk1", G_LOG_LEVEL_WARNING, "Invalid recording id '../x'"},
      {"a/b", "disk1", G_LOG_LEVEL_WARNING, "Invalid recording id 'a/b'"},
      {"..", "disk1", G_LOG_LEVEL_WARNING, "Invalid recording id '..'"},
      {"", "disk1", G_LOG_LEVEL_WARNING, "Invalid recording id ''"},
      {"rec-x", nullptr, G_LOG_LEVEL_CRITICAL, kNoStorage},
  };
  for (const Case &c : kCases) {
    SCOPED_TRACE(std::string(c.recording_id) + " on " + (c.storage_id ? c.storage_id : "(none)"));
    rectest::LogCapture cap;
    EXPECT_EQ(rec_indexer_new_recording(c.recording_id, c.storage_id, &kStart), nullptr);
    EXPECT_EQ(rec_indexer_new_recording_with_group("g1", c.recording_id, c.storage_id, &kStart), nullptr);
    const size_t expected = c.level != 0 ? 2u : 0u;
    EXPECT_EQ(cap.count_level(G_LOG_LEVEL_WARNING) + cap.count_level(G_LOG_LEVEL_CRITICAL), expected) << cap.dump();
    if (c.level != 0) {
      EXPECT_EQ(cap.count(c.level, c.message), expected) << cap.dump();
    }
  }
  // Nothing was written on either storage, and no invalid identifier was
  // asked for.
  for (const std::string &dir : {scratch_.path(), full_dir.path()}) {
    GDir *d = g_dir_open(dir.c_str(), 0, nullptr);
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(g_dir_read_name(d), nullptr) << dir;
    g_dir_close(d);
  }
  EXPECT_EQ(rec_indexer_get_recording("../x", nullptr), nullptr);
  EXPECT_EQ(rec_indexer_get_recording("../x", "disk1"), nullptr);
  EXPECT_EQ(f_.indexer().calls().size(), 0u);
}

// One block is known to two entries here: the recorder's member entry, which owns the files, and
// the player's cached group entry. Closing the block through the member must reach both, but write
// once.
TEST_F(RecordingApi, GroupMemberClosesItsBlockInTheCachedGroupEntryInMemoryOnly) {
  rectest::EventCollector events;
  RecordingEntry *member = keep(rec_indexer_new_recording_with_group("g1", "rec-member", "disk1", &kStart));
  ASSERT_NE(member, nullptr);
  // Members are not cached as recordings.
  f_.indexer().set_error("GetRecordingInformation", "No such recording");
  // The scripted error turns into null. The single recorded call shows that the member was looked
  // for in the cache and not found there.
  EXPECT_EQ(rec_indexer_get_recording("rec-member", nullptr), nullptr);
  EXPECT_EQ(f_.indexer().call_count("GetRecordingInformation"), 1u);

  // A player's group entry, asked for once and then cached.
  f_.indexer().set_reply("GetRecordingGroupInformation", information_reply("disk1", "rec-member", kStart));
  // Asked without a storage, while the next look-up names disk1; both must lead to the same cached
  // entry, with one request in total.
  RecordingEntry *group = keep(rec_indexer_get_recording_group("g1", nullptr));
  ASSERT_NE(group, nullptr);
  RecordingEntry *again = rec_indexer_get_recording_group("g1", "disk1");
  EXPECT_EQ(again, group);
  if (again) g_object_unref(again);
  ASSERT_EQ(f_.indexer().call_count("GetRecordingGroupInformation"), 1u);
  const auto call = f_.indexer().calls("GetRecordingGroupInformation")[0];
  EXPECT_EQ(call.text(0), "g1");
  // A missing storage identifier travels to the indexer as an empty string.
  EXPECT_EQ(call.text(1), "");

  g_autofree gchar *block_id = rec_indexer_get_new_recording_block(member, &kStart);
  ASSERT_NE(block_id, nullptr);
  // The player has learnt of the open block.
  const std::string base = recording_base("rec-member", kStart);
  const std::string block_path = block_base(kStart) + "/" + block_id;
  {
    // The _locked function expects the caller to hold the group's mutex. The scope must end before
    // the block is closed below, since that call changes this same entry and a GMutex cannot be
    // taken twice.
    g_autoptr(GMutexLocker) locker = g_mutex_locker_new(&group->mutex);
    recording_entry_new_block_full_locked(group, "rec-member", base.c_str(), block_id, "disk1", block_path.c_str(),
                                          &kStart, nullptr);
  }
  const std::string block_metafile = base + "/" + block_path + ".xml";
  EXPECT_TRUE(rec_indexer_set_recording_block_stop_time(member, block_id, &kBlockStop));
  // Kept for the last check: if the group entry also wrote the metafile, the text would no longer
  // be the same as the member's version.
  const std::string block_doc = read(block_metafile);
  GTimeVal start, stop;
  // The stop time was set on the member and is read from the group, which proves that it was
  // passed on through the cache.
  ASSERT_TRUE(rec_indexer_get_recording_block_times(group, block_id, &start, &stop));
  EXPECT_EQ(iso(stop), iso(kBlockStop));

  EXPECT_TRUE(rec_indexer_set_recording_stop_time(member, &kStop));
  ASSERT_EQ(events.wait_for(3).size(), 3u);
  // No trigger data was added, so CreateRecording and StartedRecording are absent. A second
  // FinishedRecordingBlock would mean that the group entry had announced the closing as well.
  EXPECT_EQ(events.names(), (Names{"NewRecordingBlock", "FinishedRecordingBlock", "FinishedRecording"}));
  // The group entry wrote nothing.
  EXPECT_EQ(read(block_metafile), block_doc);
}

// Shows the absence of a write by comparing the metafile with a copy taken before the deletion,
// and the absence of events by the order in which later ones arrive.
TEST_F(RecordingApi, StopTimesOfADeletedRecordingSucceedWithoutActing) {
  rectest::EventCollector events;
  RecordingEntry *entry = keep(rec_indexer_new_recording("rec-deleted", "disk1", &kStart));
  ASSERT_NE(entry, nullptr);
  g_autofree gchar *block_id = rec_indexer_get_new_recording_block(entry, &kStart);
  ASSERT_NE(block_id, nullptr);
  const std::string metafile = recording_base("rec-deleted", kStart) + "/recording.xml";
  const std::string doc = read(metafile);
  // Set after the block was opened, so the stop calls meet a recording that has real files and an
  // open block.
  recording_entry_set_deleted(entry);
  EXPECT_TRUE(rec_indexer_set_recording_block_stop_time(entry, block_id, &kBlockStop));
  EXPECT_TRUE(rec_indexer_set_recording_stop_time(entry, &kStop));
  EXPECT_EQ(rec_indexer_get_recording_metafile_filename(entry), nullptr);
  EXPECT_EQ(read(metafile), doc);
  // A later recording's events follow the block's announcement directly.
  RecordingEntry *next = keep(rec_indexer_new_recording("rec-next", "disk1", &kStart));
  ASSERT_NE(next, nullptr);
  // Trigger data alone is enough for both announcements; no source is needed. Waiting for them
  // avoids a fixed delay, as an event from the deleted recording would have come in ahead of them.
  EXPECT_TRUE(rec_indexer_add_trigger_data(next, "e", "t", "y"));
  ASSERT_EQ(events.wait_for(3).size(), 3u);
  EXPECT_EQ(events.names(), (Names{"NewRecordingBlock", "CreateRecording", "StartedRecording"}));
}

// Counts the indexer's calls after each look-up, as that number tells a cache hit from a request
// when both return an entry.
TEST_F(RecordingApi, PlayerLookUps) {
  // A miss asks the indexer once and caches the answer.
  f_.indexer().set_reply("GetRecordingInformation", information_reply("disk1", "rec-p", kStart));
  RecordingEntry *entry = keep(rec_indexer_get_recording("rec-p", nullptr));
  ASSERT_NE(entry, nullptr);
  ASSERT_EQ(f_.indexer().call_count("GetRecordingInformation"), 1u);
  EXPECT_EQ(f_.indexer().calls()[0].text(0), "rec-p");
  EXPECT_EQ(f_.indexer().calls()[0].text(1), "");
  // Naming the storage this time still finds the entry that was cached without one.
  RecordingEntry *hit = rec_indexer_get_recording("rec-p", "disk1");
  EXPECT_EQ(hit, entry);
  if (hit) g_object_unref(hit);
  EXPECT_EQ(f_.indexer().call_count("GetRecordingInformation"), 1u);
  EXPECT_EQ(take(rec_indexer_get_recording_metafile_filename(entry)),
            mount_ + "/" + recording_base("rec-p", kStart) + "/recording.xml");

  // A storage that is not usable gives none, asked or answered.
  EXPECT_EQ(rec_indexer_get_recording("rec-p", "disk-unknown"), nullptr);
  EXPECT_EQ(rec_indexer_get_recording_group("g1", "disk-unknown"), nullptr);
  // Here the request names no storage, so the indexer is asked, and it is the storage in its
  // answer that makes the look-up fail.
  f_.indexer().set_reply("GetRecordingInformation", information_reply("disk-unknown", "rec-q", kStart));
  EXPECT_EQ(rec_indexer_get_recording("rec-q", nullptr), nullptr);
  f_.indexer().set_reply("GetRecordingGroupInformation", information_reply("disk-unknown", "rec-q", kStart));
  EXPECT_EQ(rec_indexer_get_recording_group("g-away", nullptr), nullptr);
  // The three calls are those for rec-p, rec-q and g-away. The two requests that named
  // disk-unknown were refused beforehand, even though rec-p was already cached.
  EXPECT_EQ(f_.indexer().calls().size(), 3u);

  // A group without identifier is the cache's precondition.
  LogCapture cap;
  EXPECT_EQ(rec_indexer_get_recording_group(nullptr, nullptr), nullptr);
  EXPECT_EQ(cap.count_containing(G_LOG_LEVEL_CRITICAL, "'key != NULL'"), 1u) << cap.dump();

  // An entry without start time has no metafile name.
  RecordingEntry *unstarted = keep(recording_entry_new("rec-unstarted", "disk1", nullptr));
  EXPECT_EQ(rec_indexer_get_recording_metafile_filename(unstarted), nullptr);
  // Neither output: the precondition.
  EXPECT_FALSE(rec_indexer_get_start_stop_times(entry, nullptr, nullptr));
  EXPECT_EQ(cap.count_containing(G_LOG_LEVEL_CRITICAL, "'start_time != NULL || stop_time != NULL'"), 1u);
}

// Each case scripts one answer and checks the result, the size written, the log and the arguments
// sent. The failing cases set the size to -1.
TEST_F(RecordingApi, EstimatedSizeByRange) {
  struct Case {
    const char *name;
    GVariant *(*reply)();  // NULL: a D-Bus error
    gboolean ok;
    gint64 size;
    GLogLevelFlags level;
    const char *message;  // start of the message logged, or NULL
  };
  // Five billion does not fit in 32 bits; cut down, it would arrive as 705032704. The text and
  // two-value rows have another signature than the single int64 and must be refused, not
  // converted. The replies are functions, so a new variant is made when its case runs.
  const Case kCases[] = {
      {"int64", [] { return g_variant_new("(x)", G_GINT64_CONSTANT(5000000000)); }, TRUE, 5000000000,
       G_LOG_LEVEL_INFO, nullptr},
      {"error", nullptr, FALSE, -1, G_LOG_LEVEL_INFO,
       "Could not get recording estimated size due to DBus failure! Recordingid: rec-1, storage id: disk1 Error: "},
      {"text", [] { return g_variant_new("(s)", "5000"); }, FALSE, -1, G_LOG_LEVEL_WARNING,
       "Could not get size for recording 'rec-1' - (null)"},
      {"two values", [] { return g_variant_new("(xx)", G_GINT64_CONSTANT(1), G_GINT64_CONSTANT(2)); }, FALSE, -1,
       G_LOG_LEVEL_WARNING, "Could not get size for recording 'rec-1' - (null)"},
  };
  constexpr GTimeVal kTo = {1700003600, 0};
  for (const Case &c : kCases) {
    SCOPED_TRACE(c.name);
    // Without this the calls of earlier cases would add up and the check for exactly one call
    // would fail from the second case on.
    f_.indexer().clear_calls();
    if (c.reply)
      f_.indexer().set_reply("GetRecordingEstimatedSizeByRange", c.reply());
    else
      f_.indexer().set_error("GetRecordingEstimatedSizeByRange", "No size");
    LogCapture cap;
    // 42 is no expected result, so an output left untouched would be noticed on success and on
    // failure.
    gint64 size = 42;
    EXPECT_EQ(rec_indexer_get_recording_estimated_size_by_range("disk1", "rec-1", &kStart, &kTo, &size), c.ok);
    EXPECT_EQ(size, c.size);
    // A successful case expects no particular message, so its log is not looked at.
    if (c.message) {
      EXPECT_EQ(cap.count_containing(c.level, c.message), 1u) << cap.dump();
    }
    const auto calls = f_.indexer().calls("GetRecordingEstimatedSizeByRange");
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].text(0), "disk1");
    EXPECT_EQ(calls[0].text(1), "rec-1");
    // Times are sent as ISO text, microseconds included.
    EXPECT_EQ(calls[0].text(2), iso(kStart));
    EXPECT_EQ(calls[0].text(3), iso(kTo));
  }
}

// Uses one cached recording and one group member, with separate recorders for their stop requests,
// so a request that went to the wrong entry can be seen.
TEST_F(RecordingApi, StopAndRemove) {
  RecordingEntry *plain = keep(rec_indexer_new_recording("rec-s1", "disk1", &kStart));
  RecordingEntry *member = keep(rec_indexer_new_recording_with_group("g2", "rec-s2", "disk1", &kStart));
  ASSERT_TRUE(plain && member);
  Stops member_stops;
  rec_indexer_add_recording_entry_stop_recording_callback(plain, Stops::on_stop, &stops_, nullptr);
  rec_indexer_add_recording_entry_stop_recording_callback(member, Stops::on_stop, &member_stops, nullptr);

  // On the calling thread.
  rec_indexer_stop_recording(plain);
  // The handler has already run when the stop call returns, so no waiting is needed. The assertion
  // inside the lambda leaves the lambda only, not the test.
  stops_.notifier.update([&] {
    ASSERT_EQ(stops_.threads.size(), 1u);
    EXPECT_EQ(stops_.threads[0], g_thread_self());
  });
  // Every cached recording; group members are not cached.
  rec_indexer_stop_all_recordings();
  // A stop of a single recording gives the reason "normal", stopping all of them gives
  // "immediate".
  EXPECT_EQ(stops_.seen(), (Names{"normal", "immediate"}));
  EXPECT_EQ(member_stops.seen(), Names{});

  // Removal stops and forgets the recording, then asks the indexer.
  g_autoptr(GError) error = nullptr;
  EXPECT_TRUE(rec_indexer_recording_remove("rec-s1", &error));
  EXPECT_EQ(stops_.seen(), (Names{"normal", "immediate", "immediate"}));
  ASSERT_EQ(f_.indexer().call_count("RemoveRecording"), 1u);
  EXPECT_EQ(f_.indexer().calls("RemoveRecording")[0].text(0), "rec-s1");
  // The test still holds its reference, so the entry outlives its removal from the cache, and a
  // recorder that sets the stop time late still gets success.
  EXPECT_TRUE(rec_indexer_set_recording_stop_time(plain, &kStop));
  f_.indexer().set_error("GetRecordingInformation", "No such recording");
  EXPECT_EQ(rec_indexer_get_recording("rec-s1", nullptr), nullptr);
  // The look-up reached the indexer, so the cache has indeed dropped the recording.
  EXPECT_EQ(f_.indexer().call_count("GetRecordingInformation"), 1u);

  // Missing and invalid identifiers are refused before the indexer.
  struct Case {
    const char *recording_id;
    const char *message;
  };
  constexpr Case kCases[] = {
      {nullptr, "Failed to remove recording because recording_id is NULL."},
      {"../x", "Failed to remove recording because recording_id is invalid."},
  };
  for (const Case &c : kCases) {
    g_autoptr(GError) refused = nullptr;
    EXPECT_FALSE(rec_indexer_recording_remove(c.recording_id, &refused));
    ASSERT_NE(refused, nullptr);
    EXPECT_EQ(refused->domain, RECORDING_ENTRY_CACHE_ERROR);
    EXPECT_STREQ(refused->message, c.message);
  }
  // Still the one call made for rec-s1: neither refused identifier was sent on.
  EXPECT_EQ(f_.indexer().call_count("RemoveRecording"), 1u);
}

// The storage counts as used from the first connected handler until the last is gone, so the mark
// must change at the steps from 0 to 1 and from 1 to 0 and stay put in between.
TEST_F(RecordingApi, StopCallbacksMarkTheStorageUsedOnce) {
  RecordingEntry *entry = keep(rec_indexer_new_recording("rec-cb", "disk1", &kStart));
  ASSERT_NE(entry, nullptr);
  // Creating a recording does not mark the storage by itself; the first handler does.
  EXPECT_FALSE(storage_in_use("disk1"));
  Stops second;
  const gulong first_id = rec_indexer_add_recording_entry_stop_recording_callback(entry, Stops::on_stop, &stops_,
                                                                                  Stops::on_destroy);
  EXPECT_TRUE(storage_in_use("disk1"));
  const gulong second_id =
      rec_indexer_add_recording_entry_stop_recording_callback(entry, Stops::on_stop, &second, Stops::on_destroy);
  EXPECT_EQ(handler_count(entry), 2u);
  rec_indexer_stop_recording(entry);
  // Stopping calls the handlers but leaves them connected, so the removals below still find them.
  EXPECT_EQ(stops_.seen(), Names{"normal"});
  EXPECT_EQ(second.seen(), Names{"normal"});

  rec_indexer_remove_recording_entry_stop_recording_callback(entry, first_id);
  EXPECT_TRUE(storage_in_use("disk1"));
  stops_.notifier.update([&] { EXPECT_EQ(stops_.destroyed, 1); });
  {
    // An identifier that is not connected changes nothing.
    LogCapture cap;
    // If a stale identifier lowered the count, it would fall from 1 to 0 and the mark would be
    // cleared while the second handler is still connected.
    rec_indexer_remove_recording_entry_stop_recording_callback(entry, first_id);
    EXPECT_EQ(cap.count_level(G_LOG_LEVEL_WARNING), 1u) << cap.dump();
    EXPECT_EQ(handler_count(entry), 1u);
    EXPECT_TRUE(storage_in_use("disk1"));
  }
  rec_indexer_remove_recording_entry_stop_recording_callback(entry, second_id);
  EXPECT_FALSE(storage_in_use("disk1"));
  EXPECT_EQ(handler_count(entry), 0u);
  second.notifier.update([&] { EXPECT_EQ(second.destroyed, 1); });
  rec_indexer_stop_recording(entry);
  // The recording was stopped once more with no handler left, so the list has not grown.
  EXPECT_EQ(stops_.seen(), Names{"normal"});
}

// Threads adding and removing handlers of one entry at once: the count and
// the storage's use mark always end consistent.
TEST_F(RecordingApi, ConcurrentStopCallbacksNeverLoseACount) {
  RecordingEntry *entry = keep(rec_indexer_new_recording("rec-race", "disk1", &kStart));
  ASSERT_NE(entry, nullptr);
  constexpr int kThreads = 8;
  constexpr int kRounds = 300;
  // Holds the threads back until all eight have arrived, so that their rounds overlap instead of
  // running one after another.
  rectest::Notifier barrier;
  int arrived = 0;  // guarded by barrier
  std::atomic<gulong> kept{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; t++) {
    // The index is copied because the loop changes it; the rest is taken by reference and lives
    // until the threads are joined below.
    threads.emplace_back([&, t] {
      barrier.update([&] { arrived++; });
      barrier.wait_until([&] { return arrived == kThreads; });
      // A round adds one handler and removes it, leaving the count as it was. With eight threads,
      // two loops and 300 rounds that makes 4800 pairs, many of which may take the count to zero
      // and back.
      for (int round = 0; round < kRounds; round++) {
        const gulong id =
            rec_indexer_add_recording_entry_stop_recording_callback(entry, Stops::on_stop, &stops_, nullptr);
        rec_indexer_remove_recording_entry_stop_recording_callback(entry, id);
      }
      // One thread leaves a handler behind, in the middle of the others.
      if (t == 0)
        kept = rec_indexer_add_recording_entry_stop_recording_callback(entry, Stops::on_stop, &stops_, nullptr);
      // Once the kept handler is connected the count cannot reach zero again. A thread that clears
      // the mark too late, for a zero seen earlier, would leave the storage unmarked at the end.
      for (int round = 0; round < kRounds; round++) {
        const gulong id =
            rec_indexer_add_recording_entry_stop_recording_callback(entry, Stops::on_stop, &stops_, nullptr);
        rec_indexer_remove_recording_entry_stop_recording_callback(entry, id);
      }
    });
  }
  for (std::thread &t : threads) t.join();
  // All pairs cancel out, which leaves the one kept handler. Any other number means that an update
  // was lost or counted twice.
  EXPECT_EQ(handler_count(entry), 1u);
  EXPECT_TRUE(storage_in_use("disk1"));
  rec_indexer_remove_recording_entry_stop_recording_callback(entry, kept.load());
  EXPECT_EQ(handler_count(entry), 0u);
  EXPECT_FALSE(storage_in_use("disk1"));
}

TEST_F(RecordingApi, NewRecordingIdsAreMadeFromTheCurrentTime) {
  g_autofree gchar *id = rec_indexer_get_new_recording_id();
  ASSERT_NE(id, nullptr);
  // Date, time and four hexadecimal digits, without an anchor at the end, so further characters
  // would pass. The pattern checks the form, not that the time is the current one.
  EXPECT_TRUE(g_regex_match_simple("^[0-9]{8}_[0-9]{6}_[0-9A-Fa-f]{4}", id, G_REGEX_DEFAULT,
                                   G_REGEX_MATCH_DEFAULT))
      << id;
  // Without an identifier, one is made from the start time.
  RecordingEntry *entry = keep(rec_indexer_new_recording(nullptr, "disk1", &kStart));
  ASSERT_NE(entry, nullptr);
  g_autofree gchar *made = nullptr;
  g_object_get(entry, "recording_id", &made, nullptr);
  // The identifier is written in local time, so the expected prefix is computed for the machine's
  // time zone; in UTC it is 20231114_221320_. What follows the prefix cannot be predicted and is
  // not compared.
  GDateTime *local = g_date_time_new_from_unix_local(kStart.tv_sec);
  g_autofree gchar *prefix = g_date_time_format(local, "%Y%m%d_%H%M%S_");
  g_date_time_unref(local);
  EXPECT_EQ(std::string(made).rfind(prefix, 0), 0u) << made;
}

}  // namespace
