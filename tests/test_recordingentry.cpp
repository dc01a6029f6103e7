// RecordingEntry and its recording metafile, against a live volume manager
// whose storage "disk1" is mounted on a scratch directory: documents are
// read back from the disk and compared as whole texts.
#include <gtest/gtest.h>

#include <glib/gstdio.h>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "model/recordingentry-private.h"
#include "recindexer-recordingentry.h"
#include "recindexer-utils.h"
#include "recindexer.h"
#include "support/log_capture.h"
#include "support/scratch_dir.h"
#include "support/storage_fixture.h"
#include "support/wait.h"

namespace {

using rectest::LogCapture;
using rectest::ScratchDir;
using rectest::StorageFixture;

using EntryPtr = std::unique_ptr<RecordingEntry, decltype(&g_object_unref)>;

// The pointer drops its one reference with g_object_unref at the end of the scope. When creation
// is refused it holds null, and unique_ptr then skips the deleter, so g_object_unref never sees a
// null.
EntryPtr make_entry(const char *id, const char *storage, const GTimeVal *start) {
  return EntryPtr(recording_entry_new(id, storage, start), g_object_unref);
}

// Zero microseconds make the ISO text end in whole seconds. The expected base paths are derived
// from this value too.
constexpr GTimeVal kStart = {1700000000, 0};
constexpr const char kStartIso[] = "2023-11-14T22:13:20Z";
// Ten minutes after kStart plus a quarter second, so the document has to show the fraction:
// 22:23:20.250000Z.
constexpr GTimeVal kStop = {1700000600, 250000};

// The text GLib logs when a g_return_val_if_fail check fails. The condition must be spelled
// exactly as in the checked function, NULL included, because the message quotes its source text.
std::string precondition(const char *function, const char *condition) {
  return std::string(function) + ": assertion '" + condition + "' failed";
}

// Everything g_print prints while alive.
class PrintCapture {
 public:
  // The print handler is global to the process, so the former one is kept and put back by the
  // destructor. Captures therefore have to end in the reverse order of their start.
  PrintCapture() { previous_ = g_set_print_handler(&PrintCapture::handler); }
  ~PrintCapture() { g_set_print_handler(previous_); }
  PrintCapture(const PrintCapture &) = delete;
  PrintCapture &operator=(const PrintCapture &) = delete;
  std::string text() const { return printed(); }

 private:
  // A GPrintFunc receives no user data, so the text has to live in static storage instead of in
  // the object. It outlasts each capture, which is why a test calls reset() before it relies on
  // text().
  static std::string &printed() {
    static std::string text;
    return text;
  }
  static void handler(const gchar *s) { printed() += s; }
  GPrintFunc previous_;

 public:
  static void reset() { printed().clear(); }
};

// The messages logged with no domain at the first user level (256), which
// this test keeps itself: the level is outside GLogLevelFlags' value range.
class UserLevelMessages {
 public:
  // Registers for the null domain and this one level, with the object itself as user data. The
  // object must stay at its address until the destructor removes the handler, which is why copying
  // is deleted.
  UserLevelMessages()
      : id_(g_log_set_handler(nullptr, static_cast<GLogLevelFlags>(rectest::kLevelUser), handler, this)) {}
  ~UserLevelMessages() { g_log_remove_handler(nullptr, id_); }
  UserLevelMessages(const UserLevelMessages &) = delete;
  UserLevelMessages &operator=(const UserLevelMessages &) = delete;
  // Returns a copy made under the lock, so the caller can compare it while further messages
  // arrive.
  std::vector<std::string> messages() {
    std::lock_guard<std::mutex> lock(mutex_);
    return messages_;
  }

 private:
  static void handler(const gchar *, GLogLevelFlags, const gchar *message, gpointer data) {
    auto *self = static_cast<UserLevelMessages *>(data);
    std::lock_guard<std::mutex> lock(self->mutex_);
    self->messages_.push_back(message);
  }
  guint id_;
  std::mutex mutex_;  // guards messages_
  std::vector<std::string> messages_;
};

// Each test gets a new scratch directory and volume manager, so a document found on the disk was
// written by that same test.
class RecordingEntryTest : public testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(f_.add_ready_storage("disk1", scratch_.path())); }

  // The entry's metafile as it is on the disk; empty when missing.
  std::string document(RecordingEntry *entry) {
    // An entry without a start time has no base path, and that reads as an empty document as well.
    // An empty result thus means "nothing written" in either case.
    const gchar *base = recording_entry_get_base_path(entry);
    return base ? scratch_.read(std::string(base) + "/recording.xml") : std::string();
  }
  // Needs an entry that already has a base path, since a null one cannot become a std::string.
  // True means the file was there, so asserting the result also proves that the preceding call
  // wrote it.
  bool remove_document(RecordingEntry *entry) {
    const std::string path = scratch_.file(std::string(recording_entry_get_base_path(entry)) + "/recording.xml");
    return g_unlink(path.c_str()) == 0;
  }

  // Declared before f_ and so destroyed after it: the directory is still there while the fixture
  // that mounts it is torn down.
  ScratchDir scratch_;
  StorageFixture f_;
};

// The document of "rec1" started at kStart, around the parts that vary.
std::string expected_document(const std::string &group_source_stop, const std::string &tracks,
                              const std::string &triggers) {
  return "<Recording RecordingToken=\"rec1\" >" + group_source_stop + "<Content></Content>" + tracks +
         "<Application>QuorCamera</Application><CustomAttributes>" + triggers + "</CustomAttributes></Recording>";
}

// An unset group or source is written as a single space, unlike unset triggers, which give empty
// elements.
const std::string kPlainHead = std::string("<RecordingGroup> </RecordingGroup><SourceToken> </SourceToken><StartTime>") +
                               kStartIso + "</StartTime>";
const std::string kNoTriggers =
    "  <TriggerTrigger></TriggerTrigger>  <TriggerName></TriggerName>  <TriggerType></TriggerType>";

// Size, encoding and bit rate are fixed, so a case using this must add an "h264" stream of 1920 by
// 1080. The video setter takes no bit rate, and the document shows 0.
std::string video_track(const char *rate, const char *fraction) {
  return std::string("<Track TrackToken=\"Video\"><VideoAttributes>  <Width>1920</Width>  <Height>1080</Height>") +
         "  <Framerate>" + rate + "</Framerate>  <Framerate_fraction>" + fraction +
         "</Framerate_fraction>  <Encoding>h264</Encoding>  <Bitrate>0</Bitrate></VideoAttributes></Track>";
}

// The caller passes the inner elements because a bit rate or sample rate of 0 is left out
// altogether instead of being written as 0.
std::string audio_track(const std::string &attributes) {
  return "<Track TrackToken=\"Audio\"><AudioAttributes>" + attributes + "</AudioAttributes></Track>";
}

// One row of the document test: setup changes a new entry before the write, and expected is the
// complete file that must result.
struct DocumentCase {
  const char *name;
  std::function<void(RecordingEntry *)> setup;
  std::string expected;
};

TEST_F(RecordingEntryTest, DocumentsAreWrittenAsWholeTexts) {
  const std::vector<DocumentCase> cases = {
      {"no group, source, stop time, tracks or triggers", [](RecordingEntry *) {},
       expected_document(kPlainHead, "", kNoTriggers)},
      {"group, source, stop, triggers and 1080p at 30000:1001",
       [](RecordingEntry *e) {
         recording_entry_add_to_recording_group(e, "grp");
         recording_entry_add_source(e, "src");
         // The arguments are event name, trigger name and type, but the document puts the second
         // into TriggerTrigger and the first into TriggerName: "io1" and "motion" here.
         recording_entry_add_trigger_data(e, "motion", "io1", "digital");
         // 30000 / 1001 is 29.970029..., printed with five decimals as 29.97003, while the
         // fraction element keeps both numbers as given.
         recording_entry_add_video_stream_properties(e, "h264", 1920, 1080, 30000, 1001);
         // The entry has had its start time since creation, so a stop time can be stored before
         // the common write further down.
         recording_entry_set_recording_stop_time(e, &kStop);
       },
       expected_document(std::string("<RecordingGroup>grp</RecordingGroup><SourceToken>src</SourceToken><StartTime>") +
                             kStartIso + "</StartTime><StopTime>2023-11-14T22:23:20.250000Z</StopTime>",
                         video_track("29.97003", "30000:1001"),
                         "  <TriggerTrigger>io1</TriggerTrigger>  <TriggerName>motion</TriggerName>"
                         "  <TriggerType>digital</TriggerType>")},
      // Single precision: the double quotient would print 332.66667.
      {"998:3", [](RecordingEntry *e) { recording_entry_add_video_stream_properties(e, "h264", 1920, 1080, 998, 3); },
       expected_document(kPlainHead, video_track("332.66666", "998:3"), kNoTriggers)},
      {"25:1", [](RecordingEntry *e) { recording_entry_add_video_stream_properties(e, "h264", 1920, 1080, 25, 1); },
       expected_document(kPlainHead, video_track("25.00000", "25:1"), kNoTriggers)},
      {"zero denominator", [](RecordingEntry *e) { recording_entry_add_video_stream_properties(e, "h264", 1920, 1080, 30, 0); },
       expected_document(kPlainHead, video_track("inf", "30:0"), kNoTriggers)},
      {"audio with bit rate and sample rate",
       [](RecordingEntry *e) { recording_entry_add_audio_stream_properties(e, "aac", 64000, 48000); },
       expected_document(kPlainHead,
                         audio_track(" <Encoding>aac</Encoding> <Bitrate>64000</Bitrate> <Samplerate>48000</Samplerate>"),
                         kNoTriggers)},
      {"audio with sample rate only",
       [](RecordingEntry *e) { recording_entry_add_audio_stream_properties(e, "aac", 0, 16000); },
       expected_document(kPlainHead, audio_track(" <Encoding>aac</Encoding> <Samplerate>16000</Samplerate>"),
                         kNoTriggers)},
      {"audio without bit rate and sample rate",
       [](RecordingEntry *e) { recording_entry_add_audio_stream_properties(e, "g711", 0, 0); },
       expected_document(kPlainHead, audio_track(" <Encoding>g711</Encoding>"), kNoTriggers)},
      {"video before audio",
       [](RecordingEntry *e) {
         // Audio is added first on purpose: the order of the tracks in the document is fixed and
         // does not follow the order of the calls.
         recording_entry_add_audio_stream_properties(e, "aac", 32000, 0);
         recording_entry_add_video_stream_properties(e, "h264", 1920, 1080, 25, 1);
       },
       expected_document(kPlainHead,
                         video_track("25.00000", "25:1") + audio_track(" <Encoding>aac</Encoding> <Bitrate>32000</Bitrate>"),
                         kNoTriggers)},
      {"values are escaped",
       [](RecordingEntry *e) {
         recording_entry_add_to_recording_group(e, "g&1");
         // Covers the other four characters that XML escapes; the ampersand is in the group. The
         // trigger values below check that those elements are escaped as well.
         recording_entry_add_source(e, "s<'\">");
         recording_entry_add_trigger_data(e, "e&", "<t>", "\"q\"");
       },
       expected_document(std::string("<RecordingGroup>g&amp;1</RecordingGroup><SourceToken>s&lt;&apos;&quot;&gt;"
                                     "</SourceToken><StartTime>") +
                             kStartIso + "</StartTime>",
                         "",
                         "  <TriggerTrigger>&lt;t&gt;</TriggerTrigger>  <TriggerName>e&amp;</TriggerName>"
                         "  <TriggerType>&quot;q&quot;</TriggerType>")},
  };
  for (const DocumentCase &c : cases) {
    SCOPED_TRACE(c.name);
    // The cases share identifier and start time, hence also the base path, so each write replaces
    // the file of the case before. A leftover of a longer document would show up in the
    // comparison.
    EntryPtr entry = make_entry("rec1", "disk1", &kStart);
    c.setup(entry.get());
    // The setters above that do not write reach the disk with this write.
    ASSERT_TRUE(recording_entry_set_recording_start_time(entry.get(), &kStart));
    EXPECT_EQ(document(entry.get()), c.expected);
    g_autofree gchar *expected_base = create_recording_base_path("rec1", kStart);
    EXPECT_STREQ(recording_entry_get_base_path(entry.get()), expected_base);
  }
}

TEST_F(RecordingEntryTest, EscapedRecordingIdentifier) {
  EntryPtr entry = make_entry("a&b<c", "disk1", &kStart);
  ASSERT_TRUE(recording_entry_set_recording_start_time(entry.get(), &kStart));
  const std::string doc = document(entry.get());
  // rfind with position 0 can match only at the very start, so this is a prefix test. The
  // identifier goes into an attribute, where an unescaped "<" or "&" would break the XML.
  EXPECT_EQ(doc.rfind("<Recording RecordingToken=\"a&amp;b&lt;c\" ><RecordingGroup>", 0), 0u) << doc;
}

TEST_F(RecordingEntryTest, CreationNeedsStorageAndIdentifierOrStartTime) {
  struct Case {
    const char *id;
    const char *storage;
    const GTimeVal *start;
    const char *message;  // nullptr: an entry is made
  };
  // Storage is required, and in addition an identifier or a start time. The messages show "(null)"
  // for whichever argument was missing.
  const Case cases[] = {
      {"rec1", nullptr, &kStart, "Recording entry for rec1 on (null) can't be created"},
      {nullptr, "disk1", nullptr, "Recording entry for (null) on disk1 can't be created"},
      {"rec1", "disk1", nullptr, nullptr},
      {nullptr, "disk1", &kStart, nullptr},
  };
  for (const Case &c : cases) {
    // Created anew for each case, so the messages compared below belong to this one creation.
    UserLevelMessages logged;
    EntryPtr entry = make_entry(c.id, c.storage, c.start);
    if (c.message) {
      EXPECT_EQ(entry, nullptr);
      EXPECT_EQ(logged.messages(), std::vector<std::string>{c.message});
      continue;
    }
    ASSERT_NE(entry, nullptr);
    EXPECT_STREQ(entry->storage_id, "disk1");
    // With an identifier and no start, the time stays invalid until it is set. With a start and no
    // identifier, one is generated, of at least 8 + 1 + 6 + 1 + 4 = 20 characters.
    if (c.id) {
      EXPECT_STREQ(entry->recording_id, c.id);
      EXPECT_FALSE(rec_indexer_valid_time(entry->start_time));
    } else {
      // Made from the start time: "YYYYMMDD_hhmmss_RRRR", then the address part if any.
      EXPECT_GE(strlen(entry->recording_id), 20u);
      EXPECT_EQ(entry->start_time.tv_sec, kStart.tv_sec);
    }
    EXPECT_TRUE(logged.messages().empty());
  }
}

TEST_F(RecordingEntryTest, NoBasePathOrMetafileNameUntilStarted) {
  EntryPtr entry = make_entry("rec1", "disk1", nullptr);
  EXPECT_EQ(recording_entry_get_base_path(entry.get()), nullptr);
  EXPECT_EQ(recording_entry_get_metafile_filename(entry.get()), nullptr);
  // Arbitrary marker values: the refused call must leave both outputs untouched, which the two
  // checks after it confirm.
  GTimeVal start = {7, 7}, stop = {8, 8};
  EXPECT_FALSE(recording_entry_get_start_stop_times(entry.get(), &start, &stop));
  EXPECT_EQ(start.tv_sec, 7);
  EXPECT_EQ(stop.tv_usec, 8);

  ASSERT_TRUE(recording_entry_set_recording_start_time(entry.get(), &kStart));
  g_autofree gchar *base = create_recording_base_path("rec1", kStart);
  EXPECT_STREQ(recording_entry_get_base_path(entry.get()), base);
  g_autofree gchar *name = recording_entry_get_metafile_filename(entry.get());
  EXPECT_EQ(std::string(name), std::string(base) + "/recording.xml");
  // Either output may be null when the caller wants only the other. Once started, the call
  // succeeds even without a stop time and hands back an invalid one.
  EXPECT_TRUE(recording_entry_get_start_stop_times(entry.get(), &start, nullptr));
  EXPECT_TRUE(recording_entry_get_start_stop_times(entry.get(), nullptr, &stop));
  EXPECT_EQ(start.tv_sec, kStart.tv_sec);
  EXPECT_FALSE(rec_indexer_valid_time(stop));
}

TEST_F(RecordingEntryTest, StartTimeIsSetOnceButMayBeRepeated) {
  EntryPtr entry = make_entry("rec1", "disk1", &kStart);
  ASSERT_TRUE(recording_entry_set_recording_start_time(entry.get(), &kStart));
  // Removing the file makes the next write visible: the second removal below succeeds only if the
  // repeated start time wrote the document again.
  ASSERT_TRUE(remove_document(entry.get()));
  // Equal: written again.
  EXPECT_TRUE(recording_entry_set_recording_start_time(entry.get(), &kStart));
  ASSERT_TRUE(remove_document(entry.get()));
  // Different in seconds or in microseconds: refused, nothing written.
  const GTimeVal others[] = {{kStart.tv_sec + 1, 0}, {kStart.tv_sec, 1}};
  // The second value differs by a single microsecond, so a comparison of seconds alone would
  // accept it. The file was removed before the loop, so an empty document shows that the refusal
  // came without a write.
  for (const GTimeVal &other : others) {
    EXPECT_FALSE(recording_entry_set_recording_start_time(entry.get(), &other));
    EXPECT_EQ(entry->start_time.tv_usec, kStart.tv_usec);
    EXPECT_EQ(document(entry.get()), "");
  }
  // No time: GLib's precondition warning.
  LogCapture cap;
  EXPECT_FALSE(recording_entry_set_recording_start_time(entry.get(), nullptr));
  EXPECT_EQ(cap.count(G_LOG_LEVEL_CRITICAL,
                      precondition("recording_entry_set_recording_start_time", "start_time != NULL")),
            1u)
      << cap.dump();
}

TEST_F(RecordingEntryTest, InvalidStartTimeIsRefusedByTheWrite) {
  EntryPtr entry = make_entry("rec1", "disk1", nullptr);
  // Microseconds must lie below 1000000, so 2000000 makes the time invalid although its seconds
  // are fine.
  const GTimeVal invalid = {5, 2000000};
  EXPECT_FALSE(recording_entry_set_recording_start_time(entry.get(), &invalid));
  EXPECT_EQ(recording_entry_get_base_path(entry.get()), nullptr);
  // Not valid, so a real start is still taken.
  EXPECT_TRUE(recording_entry_set_recording_start_time(entry.get(), &kStart));
}

TEST_F(RecordingEntryTest, StopTimeIsNotBeforeTheStart) {
  struct Case {
    const char *name;
    GTimeVal stop;
    bool accepted;
  };
  // The cases run in order on one entry, so each starts from the stop time the previous ones left.
  // A stop may move backwards as long as it is not before the start. The third row has more
  // microseconds than the start but an earlier second, which catches a comparison that looks at
  // microseconds on their own.
  const Case cases[] = {
      {"equal to the start", kStart, true},
      {"one microsecond before", {kStart.tv_sec - 1, 999999}, false},
      {"a second before, more microseconds", {kStart.tv_sec - 1, 500000}, false},
      {"later", kStop, true},
      {"earlier than an earlier stop, still after the start", {kStart.tv_sec + 1, 0}, true},
      {"invalid microseconds", {kStart.tv_sec + 10, 1000000}, false},
  };
  EntryPtr entry = make_entry("rec1", "disk1", &kStart);
  ASSERT_TRUE(recording_entry_set_recording_start_time(entry.get(), &kStart));
  // Holds the stop time accepted last. The first case is accepted, so the marker is replaced
  // before anything is compared with it; after a refusal the entry must still report the earlier
  // value.
  GTimeVal last = {-1, -1};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(recording_entry_set_recording_stop_time(entry.get(), &c.stop), c.accepted);
    if (c.accepted) last = c.stop;
    GTimeVal start, stop;
    ASSERT_TRUE(recording_entry_get_start_stop_times(entry.get(), &start, &stop));
    EXPECT_EQ(stop.tv_sec, last.tv_sec);
    EXPECT_EQ(stop.tv_usec, last.tv_usec);
  }
  // The last accepted case was one second after the start, 22:13:20 plus 1, and the refused one
  // after it must not have reached the file.
  EXPECT_NE(document(entry.get()).find("<StopTime>2023-11-14T22:13:21Z</StopTime>"), std::string::npos);
  EXPECT_FALSE(recording_entry_set_recording_stop_time(entry.get(), nullptr));

  EntryPtr unstarted = make_entry("rec2", "disk1", nullptr);
  // Without a start time there is nothing to compare the stop with, so even a valid time is
  // refused.
  EXPECT_FALSE(recording_entry_set_recording_stop_time(unstarted.get(), &kStop));
}

TEST_F(RecordingEntryTest, DeletedEntryStoresButDoesNotWrite) {
  EntryPtr entry = make_entry("rec1", "disk1", &kStart);
  ASSERT_TRUE(recording_entry_set_recording_start_time(entry.get(), &kStart));
  ASSERT_TRUE(remove_document(entry.get()));
  recording_entry_set_deleted(entry.get());

  // Even the equal start time, which otherwise succeeds, now returns false, because the result
  // reports the write and a deleted entry does not write.
  EXPECT_FALSE(recording_entry_set_recording_start_time(entry.get(), &kStart));
  EXPECT_FALSE(recording_entry_set_recording_stop_time(entry.get(), &kStop));
  // False does not mean unchanged: the new value is in the field although the call failed.
  EXPECT_EQ(entry->stop_time.tv_sec, kStop.tv_sec);
  EXPECT_FALSE(recording_entry_add_video_stream_properties(entry.get(), "h264", 640, 480, 25, 1));
  EXPECT_STREQ(entry->video_encoding, "h264");
  EXPECT_FALSE(recording_entry_add_audio_stream_properties(entry.get(), "aac", 0, 8000));
  EXPECT_EQ(entry->audio_samplerate, 8000);
  // A storage change does not pass on the result of its write, so it returns true here, as it does
  // for the storage "nowhere" in another test.
  EXPECT_TRUE(recording_entry_add_storage(entry.get(), "disk1"));
  EXPECT_EQ(recording_entry_get_metafile_filename(entry.get()), nullptr);
  EXPECT_EQ(document(entry.get()), "");
}

TEST_F(RecordingEntryTest, WritesCanBeSwitchedOff) {
  EntryPtr entry = make_entry("rec1", "disk1", &kStart);
  // Unlike deletion, this switch lets the setters succeed: the write is skipped and counts as
  // done.
  entry->write_metafile = FALSE;
  EXPECT_TRUE(recording_entry_set_recording_start_time(entry.get(), &kStart));
  EXPECT_TRUE(recording_entry_add_video_stream_properties(entry.get(), "h264", 640, 480, 25, 1));
  EXPECT_EQ(document(entry.get()), "");
}

TEST_F(RecordingEntryTest, StorageChangeMovesTheDocument) {
  ScratchDir second;
  ASSERT_TRUE(f_.add_ready_storage("disk2", second.path()));
  EntryPtr entry = make_entry("rec1", "disk1", &kStart);
  ASSERT_TRUE(recording_entry_set_recording_start_time(entry.get(), &kStart));
  // Copied into a string, so the comparison does not depend on what the entry does with its own
  // pointer during the storage changes.
  const std::string base = recording_entry_get_base_path(entry.get());

  EXPECT_TRUE(recording_entry_add_storage(entry.get(), "disk2"));
  EXPECT_STREQ(entry->storage_id, "disk2");
  // document() reads from disk1 whatever the entry's storage is, so this compares the new file
  // with the one still lying on the old storage. The texts can be equal because the document does
  // not name the storage.
  EXPECT_EQ(second.read(base + "/recording.xml"), document(entry.get()));

  // The property does the same, and a storage without a mount path only
  // fails the write.
  ScratchDir third;
  ASSERT_TRUE(f_.add_ready_storage("disk3", third.path()));
  // Setting the property takes effect at once, including the write, without a further setter call.
  g_object_set(entry.get(), "storage_id", "disk3", nullptr);
  EXPECT_NE(third.read(base + "/recording.xml"), "");
  LogCapture cap;
  EXPECT_TRUE(recording_entry_add_storage(entry.get(), "nowhere"));
  EXPECT_STREQ(entry->storage_id, "nowhere");
}

TEST_F(RecordingEntryTest, PropertiesReadCopiesAndRefuseTheIdentifier) {
  EntryPtr entry = make_entry("rec1", "disk1", nullptr);
  g_object_set(entry.get(), "event_name", "motion", "trigger_name", "io1", nullptr);
  g_autofree gchar *id = nullptr;
  g_autofree gchar *storage = nullptr;
  g_autofree gchar *event = nullptr;
  g_autofree gchar *trigger = nullptr;
  g_object_get(entry.get(), "recording_id", &id, "storage_id", &storage, "event_name", &event, "trigger_name",
               &trigger, nullptr);
  EXPECT_STREQ(id, "rec1");
  // Different addresses prove that the getter returned a copy, which the caller has to free;
  // g_autofree does that here.
  EXPECT_NE(id, entry->recording_id);
  EXPECT_STREQ(storage, "disk1");
  EXPECT_STREQ(event, "motion");
  EXPECT_STREQ(trigger, "io1");

  LogCapture cap;
  // The property is declared writable, as the flags checked below show, but setting it ends in
  // GLib's "invalid property id" warning and leaves the identifier alone. The search is for a part
  // of the message because GLib adds the source location and type names around it.
  g_object_set(entry.get(), "recording_id", "other", nullptr);
  // GLib names properties in their canonical form.
  EXPECT_EQ(cap.count_containing(G_LOG_LEVEL_WARNING, "invalid property id 1 for \"recording-id\""), 1u)
      << cap.dump();
  EXPECT_STREQ(entry->recording_id, "rec1");

  // Ids, nicks and blurbs are part of the class's contract.
  struct PropertyInfo {
    const char *name;
    guint id;
    const char *nick;
    const char *blurb;
  };
  // The numbers are not consecutive, and two of the nicks end in a space; both are compared
  // exactly as they stand.
  const PropertyInfo properties[] = {
      {"recording_id", 1, "The recording id", "Unique identifier of the recording"},
      {"storage_id", 2, "The storage id of the recording media", "The storage id of the recording media"},
      {"event_name", 6, "The event name ", "The name of the event creating the recording"},
      {"trigger_name", 7, "The trigger name ", "The name of the trigger creating the recording"},
  };
  for (const PropertyInfo &s : properties) {
    GParamSpec *p = g_object_class_find_property(G_OBJECT_GET_CLASS(entry.get()), s.name);
    ASSERT_NE(p, nullptr) << s.name;
    EXPECT_EQ(p->param_id, s.id);
    EXPECT_STREQ(g_param_spec_get_nick(p), s.nick);
    EXPECT_STREQ(g_param_spec_get_blurb(p), s.blurb);
    // Masked, because the specification may carry further flags besides readable and writable.
    EXPECT_EQ(p->flags & G_PARAM_READWRITE, G_PARAM_READWRITE);
    EXPECT_EQ(p->value_type, G_TYPE_STRING);
  }
}

TEST_F(RecordingEntryTest, SignalsAndErrorDomain) {
  EntryPtr entry = make_entry("rec1", "disk1", nullptr);
  RecordingEntryClass *klass = RECORDING_ENTRY_GET_CLASS(entry.get());
  struct Expected {
    const char *name;
    guint id;
    GType param;
  };
  const Expected signals[] = {{"stop_recording", klass->stop_recording, G_TYPE_STRING},
                              {"delete_recording_block", klass->delete_recording_block, G_TYPE_POINTER}};
  // The class structure keeps the signal ids, so looking a signal up by name must give the same id
  // as the class field used to emit it.
  for (const Expected &s : signals) {
    GSignalQuery q;
    g_signal_query(g_signal_lookup(s.name, RECORDING_ENTRY_TYPE), &q);
    EXPECT_EQ(q.signal_id, s.id) << s.name;
    EXPECT_EQ(q.signal_flags, G_SIGNAL_RUN_LAST | G_SIGNAL_NO_RECURSE | G_SIGNAL_NO_HOOKS);
    EXPECT_EQ(q.return_type, G_TYPE_NONE);
    ASSERT_EQ(q.n_params, 1u);
    // The static-scope bit may be combined with the parameter type, so it is removed before the
    // comparison.
    EXPECT_EQ(q.param_types[0] & ~G_SIGNAL_TYPE_STATIC_SCOPE, s.param);
  }
  std::string reason;
  g_signal_connect(entry.get(), "stop_recording",
                   G_CALLBACK(+[](RecordingEntry *, const gchar *r, gpointer data) {
                     *static_cast<std::string *>(data) = r;
                   }),
                   &reason);
  // Emission is synchronous: the handler has run and copied the text into reason when this
  // returns, so it can be checked right away. The 0 stands for no signal detail.
  g_signal_emit(entry.get(), klass->stop_recording, 0, "immediate");
  EXPECT_EQ(reason, "immediate");
  EXPECT_STREQ(g_quark_to_string(RECORDING_ENTRY_ERROR), "RecordingEntry error");
  EXPECT_STREQ(g_type_name(RECORDING_ENTRY_TYPE), "RecordingEntry");
}

TEST_F(RecordingEntryTest, SettersAfterSetupKeepTheirValues) {
  EntryPtr entry = make_entry("rec1", "disk1", &kStart);
  EXPECT_TRUE(recording_entry_add_to_recording_group(entry.get(), "grp"));
  EXPECT_TRUE(recording_entry_is_recording_group(entry.get()));
  // A null group takes the entry out of its group again and counts as success.
  EXPECT_TRUE(recording_entry_add_to_recording_group(entry.get(), nullptr));
  EXPECT_FALSE(recording_entry_is_recording_group(entry.get()));
  EXPECT_TRUE(recording_entry_add_source(entry.get(), "src"));
  EXPECT_TRUE(recording_entry_add_trigger_data(entry.get(), "motion", "io1", "digital"));
  EXPECT_STREQ(entry->source, "src");
  EXPECT_STREQ(entry->trigger_type, "digital");
  // None of them writes.
  EXPECT_EQ(document(entry.get()), "");
}

TEST_F(RecordingEntryTest, BasePathFromOutsideMustStayInsideTheStorage) {
  EntryPtr entry = make_entry("rec1", "disk1", &kStart);
  const char *bad_paths[] = {"../outside", "/abs/path", "a//b", "a/../../b"};
  for (const char *bad : bad_paths) {
    SCOPED_TRACE(bad);
    {
      g_autoptr(GMutexLocker) locker = g_mutex_locker_new(&entry->mutex);
      entry->base_path.assign_copy(bad);
    }
    LogCapture cap;
    EXPECT_FALSE(recording_entry_set_recording_start_time(entry.get(), &kStart));
    EXPECT_EQ(cap.count_containing(G_LOG_LEVEL_WARNING, "Refusing to write the metafile of recording rec1"), 1u)
        << cap.dump();
  }
  EXPECT_FALSE(g_file_test(scratch_.file("../outside").c_str(), G_FILE_TEST_EXISTS));
}

TEST_F(RecordingEntryTest, DebugPrintsTheState) {
  PrintCapture::reset();
  PrintCapture print;
  // A null entry is allowed here: the heading is printed, followed by a note in place of the
  // fields.
  recording_entry_debug(nullptr, "here");
  EXPECT_EQ(print.text(),
            "-----------------------\nDebug from: here\n-----------------------\nRecordingEntry: is NULL\n");

  EntryPtr entry = make_entry("rec1", "disk1", &kStart);
  ASSERT_TRUE(recording_entry_set_recording_start_time(entry.get(), &kStart));
  recording_entry_add_trigger_data(entry.get(), "motion", "io1", "digital");
  // Drops what was printed for the null entry, so that the comparison below sees a single call.
  PrintCapture::reset();
  recording_entry_debug(entry.get(), "there");
  // The address differs from run to run, so it is formatted here in the same way and inserted into
  // the expected text.
  g_autofree gchar *address = g_strdup_printf("%p", static_cast<void *>(entry.get()));
  const std::string base = recording_entry_get_base_path(entry.get());
  // Unset strings appear as "(null)" and the missing stop time as "Invalid". Both switches print
  // as 1, so a new entry writes its metafile and sends read/write errors by default.
  EXPECT_EQ(print.text(), std::string("-----------------------\nDebug from: there\n-----------------------\n") +
                              "RecordingEntry: " + address + "\n  Id :'rec1'\n  group id:'(null)'\n" +
                              "  storage :'disk1'\n  recording path :'" + base + "'\n" +
                              "  start time :'2023-11-14T22:13:20Z'\n  stop time :'Invalid'\n" +
                              "  source  :'(null)'\n  event name  :'motion'\n  trigger name  :'io1'\n" +
                              "  trigger type  :'digital'\n  Recording blocks in: \n    Hash: 0\n    List: 0\n" +
                              "  Iterators: 0\n  Write to meta file: 1\n  Send R/W error: 1\n" +
                              "-----------------------\n");
}

gboolean on_known_storage(const gchar *storage_id) {
  return g_strcmp0(storage_id, "disk1") == 0 || g_strcmp0(storage_id, "disk2") == 0;
}

// The storage identifier is read without the entry's lock: a look-up
// answers while another thread holds the entry (as a page query does), and
// the text it reads stays valid while the entry moves between storages.
TEST_F(RecordingEntryTest, StorageIsReadWithoutTheEntryLock) {
  EntryPtr entry = make_entry("rec1", "disk1", nullptr);
  entry->write_metafile = FALSE;
  recording_entry_lock(entry.get());
  std::atomic<bool> answered{false};
  std::thread reader([&] {
    g_autofree gchar *storage = recording_entry_dup_storage_id(entry.get());
    answered = recording_entry_test_storage(entry.get(), on_known_storage) &&
               recording_entry_is_on_storage(entry.get(), "disk1") && g_strcmp0(storage, "disk1") == 0;
  });
  const bool in_time = rectest::wait_for([&] { return answered.load(); }, std::chrono::seconds(5));
  recording_entry_unlock(entry.get());
  reader.join();
  EXPECT_TRUE(in_time);

  std::atomic<bool> moving{true};
  std::atomic<int> wrong{0};
  std::vector<std::thread> readers;
  for (int i = 0; i < 4; ++i)
    readers.emplace_back([&] {
      while (moving) {
        g_autofree gchar *storage = recording_entry_dup_storage_id(entry.get());
        if (!on_known_storage(storage) || !recording_entry_test_storage(entry.get(), on_known_storage)) ++wrong;
      }
    });
  for (int i = 0; i < 2000; ++i) recording_entry_add_storage(entry.get(), i % 2 ? "disk1" : "disk2");
  moving = false;
  for (std::thread &t : readers) t.join();
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_STREQ(entry->storage_id, "disk1");
  EXPECT_TRUE(recording_entry_is_on_storage(entry.get(), "disk1"));
}

TEST_F(RecordingEntryTest, MissingEntryIsAPreconditionFailure) {
  LogCapture cap;
  // Left without a value, since only its address is passed and the call fails before any time is
  // read.
  GTimeVal t;
  EXPECT_FALSE(recording_entry_get_start_stop_times(nullptr, &t, &t));
  EXPECT_EQ(cap.count(G_LOG_LEVEL_CRITICAL, precondition("recording_entry_get_start_stop_times", "self != NULL")),
            1u)
      << cap.dump();
}

}  // namespace
