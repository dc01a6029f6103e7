// RecordingBlockEntry: its metafile read back from a scratch storage, its
// start and stop rules, the measured file size and its read-only
// properties. Block functions run with the recording's mutex held, as the
// block set calls them.
#include <gtest/gtest.h>

#include <glib/gstdio.h>

#include <memory>
#include <string>
#include <utility>

#include "model/recordingblockentry-private.h"
#include "model/recordingentry-private.h"
#include "recindexer-recordingblockentry.h"
#include "recindexer-utils.h"
#include "recindexer.h"
#include "support/log_capture.h"
#include "support/scratch_dir.h"
#include "support/storage_fixture.h"

namespace {

using rectest::LogCapture;
using rectest::ScratchDir;
using rectest::StorageFixture;

using EntryPtr = std::unique_ptr<RecordingEntry, decltype(&g_object_unref)>;
using BlockPtr = std::unique_ptr<RecordingBlockEntry, decltype(&g_object_unref)>;

constexpr GTimeVal kStart = {1700000000, 0};
constexpr GTimeVal kBlockStart = {1700000010, 500000};
constexpr GTimeVal kBlockStop = {1700000070, 0};

// Builds the message GLib logs for a failed g_return_val_if_fail, such as
// "recording_block_entry_new: assertion 'recording != NULL' failed", so a test can match it in
// full.
std::string precondition(const char *function, const char *condition) {
  return std::string(function) + ": assertion '" + condition + "' failed";
}

class RecordingBlockEntryTest : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(f_.add_ready_storage("disk1", scratch_.path()));
    ASSERT_TRUE(recording_entry_set_recording_start_time(entry_.get(), &kStart));
  }

  // A new block of the entry, made as the block set makes it.
  BlockPtr new_block(const GTimeVal &start) {
    // Held until the function returns. A GMutex is not recursive, so calling this or the two
    // setters below with the mutex already held would block for good.
    g_autoptr(GMutexLocker) locker = g_mutex_locker_new(&entry_->mutex);
    return BlockPtr(recording_block_entry_new(entry_.get(), &start), g_object_unref);
  }
  gboolean set_start(RecordingBlockEntry *block, const GTimeVal &start) {
    g_autoptr(GMutexLocker) locker = g_mutex_locker_new(&entry_->mutex);
    return recording_block_entry_set_start_time(block, &start);
  }
  // Writes the metafile unless memory_only is set. It can be called again on a stopped block, as
  // the tests below do.
  gboolean set_stop(RecordingBlockEntry *block, const GTimeVal &stop, gboolean memory_only = FALSE) {
    g_autoptr(GMutexLocker) locker = g_mutex_locker_new(&entry_->mutex);
    return recording_block_entry_set_stop_time(block, &stop, memory_only, TRUE);
  }
  // Reads through the property, which stores a 64-bit value at the given address, so the variable
  // must be a guint64.
  guint64 filesize(RecordingBlockEntry *block) {
    guint64 size = 0;
    g_object_get(block, "filesize", &size, nullptr);
    return size;
  }

  // "<recording base>/<block base>/<block id>" relative to the storage.
  std::string block_file(RecordingBlockEntry *block, const char *extension) {
    g_autofree gchar *block_base = create_block_base_path(nullptr, block->start_time);
    return std::string(recording_entry_get_base_path(entry_.get())) + "/" + block_base + "/" + block->block_id.get() +
           "." + extension;
  }

  // Destroyed in reverse order: the recording first, then the storage fixture, and the directory
  // last.
  ScratchDir scratch_;
  StorageFixture f_;
  EntryPtr entry_{recording_entry_new("rec1", "disk1", &kStart), g_object_unref};
};

TEST_F(RecordingBlockEntryTest, NewBlockIsNamedByItsStartButNotStarted) {
  BlockPtr block = new_block(kBlockStart);
  ASSERT_NE(block, nullptr);
  // The identifier is in local time, so the prefix is computed for the machine's zone instead of
  // being written out.
  const struct tm local = get_time_based_on_zone(&kBlockStart.tv_sec);
  g_autofree gchar *prefix = g_strdup_printf("%4d%02d%02d_%02d%02d%02d_", local.tm_year + 1900, local.tm_mon + 1,
                                             local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
  // Eight digits of date, six of time, two underscores and four more characters make 20.
  EXPECT_EQ(strlen(block->block_id), 20u);
  EXPECT_EQ(std::string(block->block_id).rfind(prefix, 0), 0u) << block->block_id;
  EXPECT_STREQ(recording_block_entry_get_filename(block.get()), block->block_id);
  g_autofree gchar *storage = nullptr;
  g_object_get(block.get(), "storage_id", &storage, nullptr);
  EXPECT_STREQ(storage, "disk1");
  EXPECT_STREQ(block->recording_id, "rec1");
  EXPECT_STREQ(block->recording_path, recording_entry_get_base_path(entry_.get()));
  EXPECT_EQ(block->recording, entry_.get());
  // The start time passed to the constructor only names the block. The field stays invalid until
  // the setter runs, which is why the properties below read as null.
  EXPECT_FALSE(rec_indexer_valid_time(block->start_time));
  EXPECT_FALSE(rec_indexer_valid_time(block->stop_time));
  EXPECT_EQ(block->filesize, 0u);

  g_autofree gchar *start = nullptr;
  g_autofree gchar *base = nullptr;
  g_object_get(block.get(), "start_time", &start, "base_path", &base, nullptr);
  EXPECT_EQ(start, nullptr);
  EXPECT_EQ(base, nullptr);

  LogCapture cap;
  // No mutex is taken for these two calls, as they return at the precondition.
  EXPECT_EQ(recording_block_entry_new(nullptr, &kBlockStart), nullptr);
  EXPECT_EQ(recording_block_entry_new(entry_.get(), nullptr), nullptr);
  EXPECT_EQ(cap.count(G_LOG_LEVEL_CRITICAL, precondition("recording_block_entry_new", "recording != NULL")), 1u);
  EXPECT_EQ(cap.count(G_LOG_LEVEL_CRITICAL, precondition("recording_block_entry_new", "start_time != NULL")), 1u);
}

// The two invalid times come first to show that a refused value does not use up the one chance to
// set the start.
TEST_F(RecordingBlockEntryTest, StartTimeIsSetOnce) {
  BlockPtr block = new_block(kBlockStart);
  EXPECT_FALSE(set_start(block.get(), GTimeVal{-1, -1}));
  // Microseconds run from 0 to 999999, so 1000000 is one too many.
  EXPECT_FALSE(set_start(block.get(), GTimeVal{kBlockStart.tv_sec, 1000000}));
  EXPECT_TRUE(set_start(block.get(), kBlockStart));
  // Even the same time is refused the second time; the setter does not treat it as already done.
  EXPECT_FALSE(set_start(block.get(), kBlockStart));
  EXPECT_FALSE(set_start(block.get(), kBlockStop));
  // The refused calls left the first value in place, and the base path below still belongs to it.
  EXPECT_EQ(block->start_time.tv_usec, kBlockStart.tv_usec);
  g_autofree gchar *expected_base = create_block_base_path(nullptr, kBlockStart);
  EXPECT_STREQ(block->base_path, expected_base);

  LogCapture cap;
  // Called directly because the helpers take a reference and so cannot pass null.
  EXPECT_FALSE(recording_block_entry_set_start_time(block.get(), nullptr));
  EXPECT_FALSE(recording_block_entry_set_stop_time(block.get(), nullptr, FALSE, TRUE));
  EXPECT_EQ(cap.count(G_LOG_LEVEL_CRITICAL, precondition("recording_block_entry_set_start_time", "start_time != NULL")),
            1u);
  EXPECT_EQ(cap.count(G_LOG_LEVEL_CRITICAL, precondition("recording_block_entry_set_stop_time", "stop_time != NULL")),
            1u);
}

TEST_F(RecordingBlockEntryTest, MetafileTellsRecordingThenComplete) {
  BlockPtr block = new_block(kBlockStart);
  ASSERT_TRUE(set_start(block.get(), kBlockStart));
  const std::string id = block->block_id.get();
  const std::string head = "<RecordingBlock RecordingBlockToken=\"" + id +
                           "\" ><RecordingToken>rec1</RecordingToken><StartTime>2023-11-14T22:13:30.500000Z</StartTime>";
  const std::string open = head + "<Status>Recording</Status></RecordingBlock>";
  EXPECT_EQ(scratch_.read(block_file(block.get(), "xml")), open);

  // Memory only: stored, not written.
  EXPECT_TRUE(set_stop(block.get(), kBlockStop, TRUE));
  EXPECT_EQ(block->stop_time.tv_sec, kBlockStop.tv_sec);
  EXPECT_EQ(scratch_.read(block_file(block.get(), "xml")), open);

  EXPECT_TRUE(set_stop(block.get(), kBlockStop));
  EXPECT_EQ(scratch_.read(block_file(block.get(), "xml")),
            head + "<StopTime>2023-11-14T22:14:30Z</StopTime><Status>Complete</Status></RecordingBlock>");
}

TEST_F(RecordingBlockEntryTest, InsertedValuesAreEscaped) {
  EntryPtr entry(recording_entry_new("r&1<", "disk1", &kStart), g_object_unref);
  ASSERT_TRUE(recording_entry_set_recording_start_time(entry.get(), &kStart));
  g_autoptr(GMutexLocker) locker = g_mutex_locker_new(&entry->mutex);
  BlockPtr block(recording_block_entry_new(entry.get(), &kBlockStart), g_object_unref);
  ASSERT_TRUE(recording_block_entry_set_start_time(block.get(), &kBlockStart));
  g_autofree gchar *block_base = create_block_base_path(nullptr, kBlockStart);
  const std::string doc =
      scratch_.read(std::string(entry->base_path) + "/" + block_base + "/" + block->block_id.get() + ".xml");
  EXPECT_NE(doc.find("<RecordingToken>r&amp;1&lt;</RecordingToken>"), std::string::npos) << doc;
}

// The cases run in order on one block, so a refused stop time must leave the last accepted one
// standing.
TEST_F(RecordingBlockEntryTest, StopTimeIsNotBeforeTheStart) {
  BlockPtr unstarted = new_block(kBlockStart);
  EXPECT_FALSE(set_stop(unstarted.get(), kBlockStop));

  struct Case {
    const char *name;
    GTimeVal stop;
    bool accepted;
  };
  // The block starts at 1700000010.500000. Stopping at that very moment is allowed, at
  // 1700000010.499999 it is not. The last row stops at 1700000011, earlier than the stop before it
  // but after the start, which shows that a new stop time is compared with the start alone.
  const Case cases[] = {
      {"equal to the start", kBlockStart, true},
      {"one microsecond before", {kBlockStart.tv_sec, kBlockStart.tv_usec - 1}, false},
      {"invalid", {kBlockStop.tv_sec, -1}, false},
      {"later", kBlockStop, true},
      {"set again, earlier but after the start", {kBlockStart.tv_sec + 1, 0}, true},
  };
  BlockPtr block = new_block(kBlockStart);
  ASSERT_TRUE(set_start(block.get(), kBlockStart));
  GTimeVal last = {-1, -1};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(set_stop(block.get(), c.stop), c.accepted);
    // Keeps the expected value across refused cases; after "one microsecond before" it is still
    // the start itself.
    if (c.accepted) last = c.stop;
    EXPECT_EQ(block->stop_time.tv_sec, last.tv_sec);
    EXPECT_EQ(block->stop_time.tv_usec, last.tv_usec);
  }
}

// The size is zero while the block is open and becomes the sum of both files at closing, provided
// that the media file has content.
TEST_F(RecordingBlockEntryTest, FileSizeIsMeasuredWhenClosed) {
  struct Case {
    const char *name;
    const char *media;  // nullptr: no media file
    bool counted;
  };
  const Case cases[] = {
      {"media and metafile", "0123456789", true},
      {"missing media file", nullptr, false},
      {"empty media file", "", false},
  };
  GTimeVal start = kBlockStart;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    // One hour further on, the block gets another start and with it another name, so no case finds
    // the files of the one before.
    start.tv_sec += 3600;  // a block of its own
    BlockPtr block = new_block(start);
    ASSERT_TRUE(set_start(block.get(), start));
    // Has to be in place before set_stop, which is when the size is taken.
    if (c.media) scratch_.write(block_file(block.get(), "mkv"), c.media);
    // The metafile already exists here, yet the size is still zero.
    EXPECT_EQ(filesize(block.get()), 0u);
    GTimeVal stop = start;
    stop.tv_sec += 60;
    ASSERT_TRUE(set_stop(block.get(), stop));
    const std::string meta = scratch_.read(block_file(block.get(), "xml"));
    ASSERT_FALSE(meta.empty());
    // In the first case the size is 10 bytes of media plus the closed metafile. Without media, or
    // with an empty file, the metafile's own bytes are not counted either and the result is 0.
    EXPECT_EQ(filesize(block.get()), c.counted ? strlen(c.media) + meta.size() : 0u);
  }
}

// The setters report success on a deleted recording, so the missing file is the sign that nothing
// was done on disk.
TEST_F(RecordingBlockEntryTest, DeletedRecordingWritesNothing) {
  recording_entry_set_deleted(entry_.get());
  BlockPtr block = new_block(kBlockStart);
  EXPECT_TRUE(set_start(block.get(), kBlockStart));
  EXPECT_TRUE(set_stop(block.get(), kBlockStop));
  EXPECT_FALSE(scratch_.exists(block_file(block.get(), "xml")));
}

TEST_F(RecordingBlockEntryTest, PathsMustStayInsideTheStorage) {
  struct Case {
    const char *recording_path;
    const char *block_path;
    const char *block_id;
  };
  const Case cases[] = {
      {"../../escape", nullptr, nullptr},
      {nullptr, "..", nullptr},
      {nullptr, "a/../../b", nullptr},
      {nullptr, nullptr, "../evil"},
  };
  for (const Case &c : cases) {
    BlockPtr bad = new_block(kBlockStart);
    ASSERT_TRUE(set_start(bad.get(), kBlockStart));
    g_autoptr(GMutexLocker) locker = g_mutex_locker_new(&entry_->mutex);
    g_autofree gchar *saved = g_strdup(entry_->base_path);
    {
      g_autoptr(GMutexLocker) block_locker = g_mutex_locker_new(&bad->mutex);
      if (c.recording_path) entry_->base_path.assign_copy(c.recording_path);
      if (c.block_path) bad->base_path.assign_copy(c.block_path);
      if (c.block_id) bad->block_id.assign_copy(c.block_id);
    }
    LogCapture cap;
    EXPECT_FALSE(recording_block_entry_set_stop_time(bad.get(), &kBlockStop, FALSE, FALSE));
    EXPECT_EQ(cap.count_containing(G_LOG_LEVEL_WARNING, "Refusing to write the metafile of block"), 1u)
        << cap.dump();
    entry_->base_path.reset(static_cast<gchar *>(g_steal_pointer(&saved)));
  }
  EXPECT_FALSE(g_file_test(scratch_.file("../escape").c_str(), G_FILE_TEST_EXISTS));
  EXPECT_FALSE(g_file_test(scratch_.file("../evil.xml").c_str(), G_FILE_TEST_EXISTS));
}

TEST_F(RecordingBlockEntryTest, PropertiesAreReadOnly) {
  BlockPtr block = new_block(kBlockStart);
  ASSERT_TRUE(set_start(block.get(), kBlockStart));
  ASSERT_TRUE(set_stop(block.get(), kBlockStop));
  {
    // Without its own storage, the block is on its recording's.
    g_autoptr(GMutexLocker) locker = g_mutex_locker_new(&block->mutex);
    block->storage_id.reset();
  }
  g_autofree gchar *block_id = nullptr, *storage = nullptr, *start = nullptr, *stop = nullptr, *base = nullptr,
                   *filename = nullptr;
  g_object_get(block.get(), "block_id", &block_id, "storage_id", &storage, "start_time", &start, "stop_time", &stop,
               "base_path", &base, "filename", &filename, nullptr);
  EXPECT_STREQ(block_id, block->block_id);
  EXPECT_STREQ(filename, block->block_id);
  EXPECT_STREQ(storage, "disk1");
  EXPECT_STREQ(start, "2023-11-14T22:13:30.500000Z");
  EXPECT_STREQ(stop, "2023-11-14T22:14:30Z");
  EXPECT_STREQ(base, block->base_path);

  struct PropertyInfo {
    const char *name;
    guint id;
    const char *nick;
    const char *blurb;
  };
  const PropertyInfo properties[] = {
      {"block_id", 1, "The block id", "Unique identifier of the recording block"},
      {"storage_id", 2, "The storage id of the recording media", "The storage id of the recording media"},
      {"start_time", 3, "The start time of the recording block", "The start time of the recording block"},
      {"stop_time", 4, "The stop time of the recording block", "The stop time of the recording block"},
      {"base_path", 5, "The base path of the recording block", "The base path of the recording block"},
      {"filename", 6, "The filename of the recording block",
       "The filename of the recording block with no file extension"},
  };
  for (const PropertyInfo &s : properties) {
    SCOPED_TRACE(s.name);
    GParamSpec *p = g_object_class_find_property(G_OBJECT_GET_CLASS(block.get()), s.name);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->param_id, s.id);
    EXPECT_STREQ(g_param_spec_get_nick(p), s.nick);
    EXPECT_STREQ(g_param_spec_get_blurb(p), s.blurb);
    LogCapture cap;
    g_object_set(block.get(), s.name, "changed", nullptr);
    // GLib names properties in their canonical form.
    g_autofree gchar *canonical = g_strdelimit(g_strdup(s.name), "_", '-');
    g_autofree gchar *id_text = g_strdup_printf("invalid property id %u for \"%s\"", s.id, canonical);
    EXPECT_EQ(cap.count_containing(G_LOG_LEVEL_WARNING, id_text), 1u) << cap.dump();
  }
  EXPECT_STREQ(block->block_id, block_id);
  EXPECT_EQ(block->storage_id, nullptr);
  EXPECT_EQ(block->start_time.tv_sec, kBlockStart.tv_sec);

  GParamSpec *size = g_object_class_find_property(G_OBJECT_GET_CLASS(block.get()), "filesize");
  ASSERT_NE(size, nullptr);
  EXPECT_EQ(size->param_id, 7u);
  EXPECT_EQ(size->value_type, G_TYPE_UINT64);
  EXPECT_EQ(size->flags & G_PARAM_READWRITE, G_PARAM_READABLE);
  EXPECT_STREQ(g_param_spec_get_blurb(size), "The filesize is the sum of the Matroska and XML file sizes.");

  GSignalQuery q;
  g_signal_query(g_signal_lookup("delete_recording_block", RECORDING_BLOCK_ENTRY_TYPE), &q);
  EXPECT_EQ(q.signal_id, RECORDING_BLOCK_ENTRY_GET_CLASS(block.get())->delete_recording_block);
  EXPECT_EQ(q.signal_flags, G_SIGNAL_RUN_LAST | G_SIGNAL_NO_RECURSE | G_SIGNAL_NO_HOOKS);
  EXPECT_EQ(q.n_params, 0u);
  EXPECT_STREQ(g_type_name(RECORDING_BLOCK_ENTRY_TYPE), "RecordingBlockEntry");
}

TEST(RecordingBlockCompare, TimesAndContinuation) {
  struct Case {
    GTimeVal a, b;
    gint expected;
  };
  // Seconds decide before microseconds: 11.000000 is later than 10.999999. A start time that was
  // not set, -1 in both parts, sorts before time zero.
  const Case cases[] = {
      {{10, 5}, {10, 5}, 0},   {{10, 5}, {10, 6}, -1}, {{11, 0}, {10, 999999}, 1},
      {{-1, -1}, {0, 0}, -1},  {{10, 6}, {10, 5}, 1},
  };
  for (const Case &c : cases) {
    EXPECT_EQ(recording_block_start_time_data_compare_func(&c.a, &c.b), c.expected)
        << c.a.tv_sec << "." << c.a.tv_usec << " vs " << c.b.tv_sec << "." << c.b.tv_usec;
    // Created without a recording, since the comparisons need only the times that are set by hand
    // below.
    auto *a = static_cast<RecordingBlockEntry *>(g_object_new(RECORDING_BLOCK_ENTRY_TYPE, nullptr));
    auto *b = static_cast<RecordingBlockEntry *>(g_object_new(RECORDING_BLOCK_ENTRY_TYPE, nullptr));
    a->start_time = c.a;
    b->start_time = c.b;
    EXPECT_EQ(recording_block_start_time_compare_func(a, b), c.expected);
    a->stop_time = c.a;
    // With the stop of a equal to c.a, a block follows directly only if it starts at exactly that
    // moment; a gap or overlap of one microsecond is enough to break the chain.
    EXPECT_EQ(recording_block_is_next_block(a, b), c.expected == 0);
    g_object_unref(a);
    g_object_unref(b);
  }
}

TEST_F(RecordingBlockEntryTest, DebugPrintsTheBlock) {
  static std::string printed;
  printed.clear();
  GPrintFunc previous = g_set_print_handler([](const gchar *s) { printed += s; });
  BlockPtr block = new_block(kBlockStart);
  ASSERT_TRUE(set_start(block.get(), kBlockStart));
  recording_block_debug(block.get());
  g_set_print_handler(previous);
  g_autofree gchar *address = g_strdup_printf("%p", static_cast<void *>(block.get()));
  EXPECT_EQ(printed, std::string("-----------------------\nRecordingBlockEntry: ") + address +
                         "\n-----------------------\n  block id " + block->block_id.get() +
                         "\n  recording id rec1\n  recording path " + block->recording_path.get() +
                         "\n  start time 2023-11-14T22:13:30.500000Z\n  stop time Invalid\n"
                         "-----------------------\n");
}

}  // namespace
