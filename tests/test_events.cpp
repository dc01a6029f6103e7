// The recording event producer and its senders: the events are captured by
// an event service consumer on the private bus and compared key by key.
//
// Locks: the collector's Notifier is taken alone. A test that holds an
// entry's mutex takes a block's mutex only inside it.
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "evsvc.h"
#include "model/recordingblockentry-private.h"
#include "model/recordingentry-private.h"
#include "recindexer-events.h"
#include "recindexer-utils.h"
#include "recindexer.h"
#include "support/log_capture.h"
#include "support/scratch_dir.h"
#include "support/storage_fixture.h"
#include "support/wait.h"

namespace {

// Indexed by event number: expect_event() and the ordering test look names up with
// REC_INDEXER_EVENT_* values, so the order here has to follow those constants. A new event type
// needs its name at the matching place.
constexpr const char *kEventNames[] = {"CreateRecording",   "AddRecordingStream",    "StartedRecording",
                                       "FinishedRecording", "NewRecordingBlock", "FinishedRecordingBlock"};

// Keeps every recording event that the subscription gets.
class Collector {
 public:
  // The subscription is made in the body, when notifier_ and events_ already exist, because the
  // callback may run on another thread as soon as evsvc_consumer_subscribe() has registered it.
  Collector() : consumer_(evsvc_consumer_new("test-events")) {
    EvsvcExpression *expression = evsvc_expression_new();
    evsvc_expression_add_key_value(expression, "Category", "Recording");
    evsvc_consumer_subscribe(consumer_, expression, callback, this);
    evsvc_expression_free(expression);
  }
  // The consumer goes first, which ends the callbacks. The loop can then walk events_ without the
  // notifier and free each event that the callback took over.
  ~Collector() {
    evsvc_consumer_free(consumer_);
    for (EvsvcEvent *e : events_) evsvc_free_event(e);
  }
  Collector(const Collector &) = delete;
  Collector &operator=(const Collector &) = delete;

  // The first n events (owned by the collector), once they have arrived;
  // empty when they did not.
  std::vector<const EvsvcEvent *> wait_for(size_t n) {
    std::vector<const EvsvcEvent *> got;
    if (!notifier_.wait_until([&] { return events_.size() >= n; })) return got;
    // Waiting and copying take the notifier separately, so more events may arrive in between. That
    // does no harm: events_ grows only at its end, so the first n stay the same and the result has
    // exactly n entries.
    notifier_.update([&] { got.assign(events_.begin(), events_.begin() + n); });
    return got;
  }

 private:
  // Called from the C library, through which no exception may unwind, hence noexcept. The event
  // belongs to the callback from here on and is kept until the destructor.
  static void callback(EvsvcEvent *event, gpointer self) noexcept {
    auto *collector = static_cast<Collector *>(self);
    collector->notifier_.update([&] { collector->events_.push_back(event); });
  }

  EvsvcConsumer *consumer_;
  rectest::Notifier notifier_;
  std::vector<EvsvcEvent *> events_;  // guarded by notifier_
};

std::string value_of(const EvsvcEvent *event, const char *key) {
  const gchar *v = evsvc_get_event_value(event, key);
  return v ? v : "<none>";
}
std::string namespace_of(const EvsvcEvent *event, const char *key) {
  const gchar *ns = evsvc_get_event_namespace(event, key);
  return ns ? ns : "<none>";
}

// Keys set per event and their values; keys left out must be missing.
using Values = std::map<std::string, std::string>;

// The fixed pairs of the event type, and every other key of the table
// exactly as expected.
void expect_event(const EvsvcEvent *event, int number, const Values &expected) {
  // This ends only expect_event(), not the calling test, and keeps the reads below from running on
  // a null event.
  ASSERT_NE(event, nullptr);
  const std::string name = kEventNames[number];
  SCOPED_TRACE(name);
  EXPECT_EQ(value_of(event, "Category"), "Recording");
  EXPECT_EQ(namespace_of(event, "Category"), "<none>");
  EXPECT_EQ(value_of(event, "EventName"), name);
  EXPECT_EQ(namespace_of(event, "EventName"), "<none>");
  EXPECT_EQ(value_of(event, "topic0"), "Recording");
  EXPECT_EQ(namespace_of(event, "topic0"), "tnsquor");
  EXPECT_EQ(value_of(event, "topic1"), name);
  EXPECT_EQ(namespace_of(event, "topic1"), "tnsquor");
  for (int k = REC_INDEXER_KEY_RECORDING_ID; k < REC_INDEXER_EVENT_KEY_COUNT; k++) {
    const char *key = event_properties[k];
    auto it = expected.find(key);
    EXPECT_EQ(value_of(event, key), it == expected.end() ? "<none>" : it->second) << "key " << key;
    EXPECT_EQ(namespace_of(event, key), "<none>") << "key " << key;
  }
  for (const auto &[key, value] : expected) EXPECT_NE(value_of(event, key.c_str()), "<none>") << "key " << key;
}

// The cast is needed because the GLib function takes a non-const pointer, though it only reads the
// time. The text is copied into the returned string before g_autofree releases it.
std::string iso(const GTimeVal &t) {
  g_autofree gchar *text = g_time_val_to_iso8601(const_cast<GTimeVal *>(&t));
  return text;
}

// Holds a GMutex for a scope. An ASSERT_ returns from the middle of a test body, and the
// destructor still unlocks then. A GMutex is not recursive, so the same one must not be locked
// twice by nesting.
class Locked {
 public:
  explicit Locked(GMutex *m) : m_(m) { g_mutex_lock(m_); }
  ~Locked() { g_mutex_unlock(m_); }
  Locked(const Locked &) = delete;
  Locked &operator=(const Locked &) = delete;

 private:
  GMutex *m_;
};

using EntryPtr = std::unique_ptr<RecordingEntry, decltype(&g_object_unref)>;
using BlockPtr = std::unique_ptr<RecordingBlockEntry, decltype(&g_object_unref)>;

// One time with microseconds and one without, so both ISO 8601 forms are compared: kStart ends in
// ".250000Z", while kStop, 600 seconds later by its whole seconds, has no fraction.
constexpr GTimeVal kStart = {1700000000, 250000};
constexpr GTimeVal kStop = {1700000600, 0};

TEST(EventProperties, HoldsTheEighteenKeyNamesAndEndsInNull) {
  constexpr const char *kKeys[] = {"Category",      "EventName",        "RecordingId",        "DiskID",
                                   "RecordingGroupId", "StreamIdentifier", "StreamEncoding",  "StreamProperties",
                                   "StartTime",     "StopTime",         "RecordingPath",      "RecordingBlockId",
                                   "RecordingBlockPath", "FileSize",    "TriggerName",        "TriggerTrigger",
                                   "TriggerType",   "Source"};
  // Eighteen names and the closing null make 19 entries. Checked at compile time, so a key added
  // to the table without its name in kKeys stops the build.
  static_assert(sizeof(event_properties) / sizeof(event_properties[0]) == 19);
  // The names are compared with literals and not with other constants of the indexer, because
  // consumers select and read events by these very strings.
  for (int i = 0; i < REC_INDEXER_EVENT_KEY_COUNT; i++) EXPECT_STREQ(event_properties[i], kKeys[i]) << i;
  EXPECT_EQ(event_properties[REC_INDEXER_EVENT_KEY_COUNT], nullptr);
}

// Every test runs between a start and a stop of the event server, with a
// consumer of the recording events.
class Events : public ::testing::Test {
 protected:
  // A fatal failure in SetUp() makes GoogleTest skip the test body, so no test runs without the
  // server. TearDown() is called even then.
  void SetUp() override { ASSERT_TRUE(rec_indexer_start_event_server()); }
  void TearDown() override { EXPECT_TRUE(rec_indexer_stop_event_server()); }

  // As a member it is constructed before SetUp() and destroyed after TearDown(), so the
  // subscription exists before the server starts and lasts until after it has stopped.
  Collector got_;
};

TEST_F(Events, EachTypeIsDeclaredWithItsFixedPairsAndNamespaces) {
  for (int number = 0; number < REC_INDEXER_EVENT_COUNT; number++) {
    EvsvcEvent *event = rec_indexer_get_event(number);
    ASSERT_NE(event, nullptr) << number;
    EXPECT_TRUE(rec_indexer_send_event(number, event));
  }
  const auto events = got_.wait_for(REC_INDEXER_EVENT_COUNT);
  ASSERT_EQ(events.size(), static_cast<size_t>(REC_INDEXER_EVENT_COUNT));
  // Arrival follows the order of sending, so events[number] is the event of type number. The empty
  // map demands that every key after EventName is missing from an event nobody has filled in.
  for (int number = 0; number < REC_INDEXER_EVENT_COUNT; number++) expect_event(events[number], number, {});
}

TEST_F(Events, UnknownNumberIsACriticalAndNoEvent) {
  // The valid numbers are 0 to 5. The values -1 and 6 lie just outside on either side, and 1000 is
  // far beyond. Each round has its own capture, so its counts start at zero.
  for (const gint number : {-1, 6, 1000}) {
    rectest::LogCapture cap;
    EXPECT_EQ(rec_indexer_get_event(number), nullptr);
    EXPECT_EQ(cap.count(G_LOG_LEVEL_CRITICAL, "Unknown event " + std::to_string(number)), 1u) << cap.dump();
    // Together with the line above this proves that the expected message is the one critical
    // logged, with no second complaint from a later step.
    EXPECT_EQ(cap.count_level(G_LOG_LEVEL_CRITICAL), 1u) << cap.dump();
  }
  // Nothing to send: nothing is done and nothing is logged.
  rectest::LogCapture cap;
  EXPECT_FALSE(rec_indexer_send_event(0, nullptr));
  EXPECT_EQ(cap.count_level(G_LOG_LEVEL_CRITICAL) + cap.count_level(G_LOG_LEVEL_WARNING), 0u) << cap.dump();
}

// A plain TEST, since the Events fixture would start the server. It relies on the earlier fixtures
// having stopped theirs in TearDown().
TEST(EventsStopped, NoEventWithoutTheEventServer) {
  rectest::LogCapture cap;
  EXPECT_EQ(rec_indexer_get_event(REC_INDEXER_EVENT_CREATE_RECORDING), nullptr);
  EXPECT_EQ(cap.count(G_LOG_LEVEL_WARNING, "No event server running for event CreateRecording"), 1u) << cap.dump();
  // A sender then sends nothing and leaves the entry usable.
  RecordingEntry *entry = recording_entry_new("rec-stopped", "disk1", &kStart);
  ASSERT_NE(entry, nullptr);
  recording_entry_send_event_create_recording(entry);
  EXPECT_TRUE(recording_entry_add_source(entry, "src"));
  g_object_unref(entry);
}

// Sender tests: recordings on a ready storage in a scratch directory, so
// their metafiles are really written.
class Senders : public Events {
 protected:
  void SetUp() override {
    // The override hides the base version, so the server has to be started explicitly here.
    // TearDown() is inherited and stops it again.
    Events::SetUp();
    ASSERT_TRUE(storage_.add_ready_storage("disk1", scratch_.path()));
  }

  // A recording "rec-1" on "disk1" started at kStart (metafile written).
  EntryPtr started_entry(const char *id = "rec-1") {
    EntryPtr entry(recording_entry_new(id, "disk1", &kStart), g_object_unref);
    // EXPECT_ is used because ASSERT_ needs a function that returns void. The entry can therefore
    // come back null, and callers have to check it before they use it.
    EXPECT_NE(entry, nullptr);
    if (entry) {
      EXPECT_TRUE(recording_entry_set_recording_start_time(entry.get(), &kStart));
    }
    return entry;
  }

  // Declared before storage_, so it is destroyed after it: the directory outlives the storage that
  // was registered on its path.
  rectest::ScratchDir scratch_;
  rectest::StorageFixture storage_;
};

struct CreateCase {
  const char *what;
  const char *group;   // nullptr: not in a group
  const char *source;  // nullptr: none
  bool started;        // FALSE: no start time, hence no base path
};

TEST_F(Senders, CreateRecordingThenStartedRecording) {
  const CreateCase cases[] = {
      {"plain recording", nullptr, "src-1", true},
      {"member of a group", "group-7", "src-2", true},
      {"no source, no path", nullptr, nullptr, false},
  };
  size_t seen = 0;
  for (const CreateCase &c : cases) {
    SCOPED_TRACE(c.what);
    // seen grows by two per case, which gives the ids rec-0, rec-2 and rec-4. Each recording on
    // the shared disk thus has an id of its own.
    const std::string id = std::string("rec-") + std::to_string(seen);
    EntryPtr entry(recording_entry_new(id.c_str(), "disk1", c.started ? &kStart : nullptr), g_object_unref);
    ASSERT_NE(entry, nullptr);
    if (c.group) recording_entry_add_to_recording_group(entry.get(), c.group);
    if (c.started) {
      ASSERT_TRUE(recording_entry_set_recording_start_time(entry.get(), &kStart));
    }
    if (c.source) recording_entry_add_source(entry.get(), c.source);
    recording_entry_add_trigger_data(entry.get(), "motion", "trigger-a", "io");
    recording_entry_send_event_create_recording(entry.get());
    recording_entry_send_event_started_recording(entry.get());

    const char *base_path = recording_entry_get_base_path(entry.get());
    EXPECT_EQ(base_path != nullptr, c.started);
    const std::string path = base_path ? base_path : " ";
    // Absent details are not all sent alike. A missing group is an empty string, a missing source
    // or path is a single space, and a missing start time leaves its key out altogether.
    Values create = {{"RecordingId", id},
                     {"RecordingGroupId", c.group ? c.group : ""},
                     {"DiskID", "disk1"},
                     {"Source", c.source ? c.source : " "},
                     {"TriggerName", "motion"},
                     {"TriggerTrigger", "trigger-a"},
                     {"TriggerType", "io"},
                     {"RecordingPath", path}};
    Values started = {{"RecordingId", id}, {"DiskID", "disk1"}, {"RecordingPath", path}};
    // Sets the key in both maps. For the case that is not started neither map has it, so
    // expect_event() then requires StartTime to be missing from both events.
    if (c.started) create["StartTime"] = started["StartTime"] = iso(kStart);

    // got_ keeps the events of the earlier cases, so the wait is for the running total: 2, then 4,
    // then 6. The new pair sits at seen and seen + 1.
    const auto events = got_.wait_for(seen + 2);
    ASSERT_EQ(events.size(), seen + 2);
    expect_event(events[seen], REC_INDEXER_EVENT_CREATE_RECORDING, create);
    expect_event(events[seen + 1], REC_INDEXER_EVENT_STARTED_RECORDING, started);
    seen += 2;
  }
}

struct StreamCase {
  const char *what;
  bool video;
  const char *encoding;
  gint a, b, c, d;  // video: width, height, framerate; audio: bit rate, sample rate
  const char *properties;
};

TEST_F(Senders, AddRecordingStreamCarriesTheStreamProperties) {
  // The property texts are compared byte for byte, including the space before "resolution" and the
  // newline that ends the text when only the bit rate is known. A rate of 0 is left out of the
  // text.
  const StreamCase cases[] = {
      {"video", true, "h264", 1920, 1080, 30000, 1001,
       "\"width\"=\"1920\"\n\"height\"=\"1080\"\n\"framerate\"=\"30000:1001\"\n \"resolution\"=\"1920x1080\""},
      {"audio with both rates", false, "aac", 64000, 48000, 0, 0, "\"bitrate\"=\"64000\"\n\"samplerate\"=\"48000\""},
      {"audio with sample rate only", false, "g711", 0, 8000, 0, 0, "\"samplerate\"=\"8000\""},
      {"audio with bit rate only", false, "opus", 32000, 0, 0, 0, "\"bitrate\"=\"32000\"\n"},
      {"audio without rates", false, "pcm", 0, 0, 0, 0, ""},
  };
  // One entry serves all cases, so values must not linger from the stream before. After the audio
  // case with 64000 and 48000, the next one has to show the sample rate 8000 and no bit rate.
  EntryPtr entry = started_entry();
  ASSERT_NE(entry, nullptr);
  size_t seen = 0;
  for (const StreamCase &c : cases) {
    SCOPED_TRACE(c.what);
    if (c.video) {
      EXPECT_TRUE(recording_entry_add_video_stream_properties(entry.get(), c.encoding, c.a, c.b, c.c, c.d));
      recording_entry_send_event_add_recording_stream_video(entry.get());
    } else {
      EXPECT_TRUE(recording_entry_add_audio_stream_properties(entry.get(), c.encoding, c.a, c.b));
      recording_entry_send_event_add_recording_stream_audio(entry.get());
    }
    const auto events = got_.wait_for(++seen);
    ASSERT_EQ(events.size(), seen);
    expect_event(events[seen - 1], REC_INDEXER_EVENT_ADD_RECORDING_STREAM,
                 {{"DiskID", "disk1"},
                  {"RecordingId", "rec-1"},
                  {"StreamIdentifier", c.video ? "video" : "audio"},
                  {"StreamEncoding", c.encoding},
                  {"StreamProperties", c.properties}});
  }
}

TEST_F(Senders, FinishedRecordingCarriesTheStopTime) {
  EntryPtr entry = started_entry();
  ASSERT_NE(entry, nullptr);
  ASSERT_TRUE(recording_entry_set_recording_stop_time(entry.get(), &kStop));
  recording_entry_send_event_finished_recording(entry.get());
  const auto events = got_.wait_for(1);
  ASSERT_EQ(events.size(), 1u);
  // Just these three keys are allowed. A start time or a recording path in this event would fail
  // in expect_event(), although the entry has both.
  expect_event(events[0], REC_INDEXER_EVENT_FINISHED_RECORDING,
               {{"DiskID", "disk1"}, {"RecordingId", "rec-1"}, {"StopTime", iso(kStop)}});
}

TEST_F(Senders, ConcurrentSendersEachDeliverTheirEventsInOrder) {
  constexpr int kThreads = 4;
  constexpr int kRounds = 20;
  std::vector<EntryPtr> entries;
  for (int t = 0; t < kThreads; t++) {
    entries.push_back(started_entry(("rec-t" + std::to_string(t)).c_str()));
    ASSERT_NE(entries.back(), nullptr);
  }
  std::vector<GThread *> threads;
  for (int t = 0; t < kThreads; t++) {
    // The plus sign turns the lambda into the plain function pointer that g_thread_new() takes,
    // which is possible because it captures nothing; kRounds is a compile-time constant. The
    // thread borrows the entry from entries.
    threads.push_back(g_thread_new(
        "sender",
        +[](gpointer entry) noexcept -> gpointer {
          for (int i = 0; i < kRounds; i++) {
            recording_entry_send_event_create_recording(static_cast<RecordingEntry *>(entry));
            recording_entry_send_event_started_recording(static_cast<RecordingEntry *>(entry));
          }
          return nullptr;
        },
        entries[t].get()));
  }
  // All threads are joined before the next assertion that could leave the test, because returning
  // earlier would release entries that the senders still use.
  for (GThread *thread : threads) g_thread_join(thread);

  const auto events = got_.wait_for(kThreads * kRounds * 2);
  ASSERT_EQ(events.size(), static_cast<size_t>(kThreads * kRounds * 2));
  // Per recording, the two events alternate, starting with CreateRecording.
  std::map<std::string, int> next;
  for (const EvsvcEvent *e : events) {
    const std::string id = value_of(e, "RecordingId");
    // The counter of a new id starts at 0, so even counts must be CreateRecording and odd ones
    // StartedRecording. Events of different recordings may interleave freely and are not compared
    // with each other.
    const int n = next[id]++;
    EXPECT_EQ(value_of(e, "EventName"), kEventNames[n % 2 == 0 ? REC_INDEXER_EVENT_CREATE_RECORDING
                                                                : REC_INDEXER_EVENT_STARTED_RECORDING])
        << id << " event " << n;
  }
  EXPECT_EQ(next.size(), static_cast<size_t>(kThreads));
  for (const auto &[id, n] : next) EXPECT_EQ(n, kRounds * 2) << id;
}

struct BlockCase {
  const char *what;
  const char *own_storage;  // nullptr: the recording's
  bool detached;            // the block has no recording
  guint64 filesize;
  const char *disk_id;      // expected; nullptr: missing
  const char *recording_id;
  const char *filesize_text;
};

TEST_F(Senders, BlockEventsNameTheBlockItsStorageAndItsRecording) {
  const BlockCase cases[] = {
      {"own storage", "disk-own", false, 0, "disk-own", "rec-1", "0"},
      {"storage of its recording, 4 GiB", nullptr, false, G_GUINT64_CONSTANT(4294967296), "disk1", "rec-1",
       "4294967296"},
      {"no recording", "disk-own", true, G_MAXUINT64, "disk-own", "NA", "18446744073709551615"},
      {"no recording, no storage", nullptr, true, 1, nullptr, "NA", "1"},
  };
  EntryPtr entry = started_entry();
  ASSERT_NE(entry, nullptr);
  size_t seen = 0;
  for (size_t i = 0; i < std::size(cases); i++) {
    const BlockCase &c = cases[i];
    SCOPED_TRACE(c.what);
    const GTimeVal start = {kStart.tv_sec + static_cast<glong>(i) * 60, 0};
    const GTimeVal stop = {start.tv_sec + 30, 500};
    Locked recording_lock(&entry->mutex);
    BlockPtr block(recording_block_entry_new(entry.get(), &start), g_object_unref);
    ASSERT_NE(block, nullptr);
    ASSERT_TRUE(recording_block_entry_set_start_time(block.get(), &start));
    ASSERT_TRUE(recording_block_entry_set_stop_time(block.get(), &stop, TRUE, FALSE));
    {
      Locked block_lock(&block->mutex);
      block->storage_id.assign_copy(c.own_storage);
      block->filesize = c.filesize;
      if (c.detached) block->recording = nullptr;
    }
    recording_block_entry_send_event_new_recording_block(block.get());
    recording_block_entry_send_event_finished_recording_block(block.get());

    g_autofree gchar *hour_dir = create_block_base_path(nullptr, start);
    const std::string block_id = recording_block_entry_get_filename(block.get());
    Values opened = {{"RecordingId", c.recording_id},
                     {"RecordingBlockId", block_id},
                     {"StartTime", iso(start)},
                     {"RecordingBlockPath", std::string(hour_dir) + "/" + block_id}};
    Values closed = {{"RecordingId", c.recording_id},
                     {"RecordingBlockId", block_id},
                     {"StopTime", iso(stop)},
                     {"FileSize", c.filesize_text}};
    if (c.disk_id) opened["DiskID"] = closed["DiskID"] = c.disk_id;

    const auto events = got_.wait_for(seen + 2);
    ASSERT_EQ(events.size(), seen + 2);
    expect_event(events[seen], REC_INDEXER_EVENT_NEW_RECORDING_BLOCK, opened);
    expect_event(events[seen + 1], REC_INDEXER_EVENT_FINISHED_RECORDING_BLOCK, closed);
    seen += 2;
  }
}

}  // namespace
