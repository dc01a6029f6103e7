// Texts that blocks share with their recording, and that recordings share
// with each other: each holder still sees its own value when the other
// changes or goes, and getters hand out copies.
#include <gtest/gtest.h>

#include <string>
#include <utility>

#include "model/recordingblockentry-private.h"
#include "model/recordingentry-private.h"
#include "recindexer-recordingblockentry.h"
#include "recindexer-recordingentry.h"
#include "support/log_capture.h"
#include "util/sharedtext.h"

namespace {

constexpr GTimeVal kStart = {1700000000, 0};

std::string text_property(gpointer object, const char *name) {
  g_autofree gchar *value = nullptr;
  g_object_get(object, name, &value, nullptr);
  return value ? value : "(null)";
}

// A recorder's blocks, made on a recording whose metafiles are not written
// (it is marked deleted), so that no volume is needed.
RecordingEntry *recorder_entry(const char *id, const char *storage) {
  RecordingEntry *entry = recording_entry_new(id, storage, &kStart);
  recording_entry_set_deleted(entry);
  return entry;
}

gchar *new_block(RecordingEntry *entry, glong second) {
  const GTimeVal start = {kStart.tv_sec + second, 0};
  rectest::LogCapture quiet;  // no event server runs here
  return recording_entry_get_new_block(entry, &start);
}

std::string block_storage(RecordingEntry *entry, const gchar *block_id) {
  g_autofree gchar *storage = nullptr;
  g_autofree gchar *name = recording_entry_get_block_filename(entry, block_id, &storage);
  return storage ? storage : "(null)";
}

// A recorder's block stays on the storage it was made on when the recording
// moves; a later block is made on the new one; an indexer block on the
// recording's storage follows the recording.
TEST(SharedTexts, RecorderBlocksKeepTheirStorageWhenTheRecordingMoves) {
  RecordingEntry *entry = recorder_entry("rec1", "disk1");
  g_autofree gchar *first = new_block(entry, 0);
  ASSERT_NE(first, nullptr);
  const GTimeVal from = {kStart.tv_sec + 100, 0}, to = {kStart.tv_sec + 110, 0};
  {
    g_autoptr(GMutexLocker) locker = g_mutex_locker_new(&entry->mutex);
    recording_entry_new_block_full_locked(entry, nullptr, nullptr, "indexer1", "disk1", "20231114_22/x.mkv", &from,
                                          &to);
  }
  EXPECT_TRUE(recording_entry_add_storage(entry, "disk2"));
  g_autofree gchar *second = new_block(entry, 10);
  ASSERT_NE(second, nullptr);
  EXPECT_EQ(block_storage(entry, first), "disk1");
  EXPECT_EQ(block_storage(entry, second), "disk2");
  EXPECT_EQ(block_storage(entry, "indexer1"), "disk2");
  EXPECT_TRUE(recording_entry_add_storage(entry, "disk3"));
  EXPECT_EQ(block_storage(entry, first), "disk1");
  EXPECT_EQ(block_storage(entry, second), "disk2");
  g_object_unref(entry);
}

// A group entry switches its identifier and path between member recordings;
// the blocks keep theirs, also after the entry's own texts were replaced
// many times.
TEST(SharedTexts, BlocksKeepTheirRecordingWhileAGroupSwitches) {
  RecordingEntry *group = recording_entry_new("recZ", "disk1", &kStart);
  recording_entry_add_to_recording_group(group, "group1");
  struct Row {
    const char *block, *recording, *path;
  };
  const Row rows[] = {
      {"a1", "recA", "20231114/22/recA"}, {"b1", "recB", "20231114/22/recB"},
      {"a2", "recA", "20231114/22/recA"}, {"c1", "recC", nullptr},
  };
  {
    g_autoptr(GMutexLocker) locker = g_mutex_locker_new(&group->mutex);
    glong second = 0;
    for (const Row &r : rows) {
      const GTimeVal from = {kStart.tv_sec + second, 0}, to = {kStart.tv_sec + second + 10, 0};
      recording_entry_new_block_full_locked(group, r.recording, r.path, r.block, "disk1", "20231114_22/x.mkv", &from,
                                            &to);
      second += 10;
    }
  }
  for (int round = 0; round < 3; round++) {
    for (const Row &r : rows) {
      SCOPED_TRACE(r.block);
      GTimeVal start, stop;
      ASSERT_TRUE(recording_entry_get_recording_block_times(group, r.block, &start, &stop));
      g_autoptr(GMutexLocker) locker = g_mutex_locker_new(&group->mutex);
      EXPECT_STREQ(group->recording_id, r.recording);
      EXPECT_STREQ(group->base_path, r.path);
      auto *block = static_cast<RecordingBlockEntry *>(g_hash_table_lookup(group->block_table, r.block));
      ASSERT_NE(block, nullptr);
      EXPECT_STREQ(block->recording_id, r.recording);
      EXPECT_STREQ(block->recording_path, r.path);
    }
  }
  g_object_unref(group);
}

// Recordings with equal trigger data and storage: changing or dropping one
// leaves the other's texts as they were; getters return copies.
TEST(SharedTexts, RecordingsWithEqualTextsStayIndependent) {
  RecordingEntry *a = recording_entry_new("recA", "disk1", &kStart);
  RecordingEntry *b = recording_entry_new("recB", "disk1", &kStart);
  for (RecordingEntry *e : {a, b}) {
    recording_entry_add_trigger_data(e, "Motion", "MotionTrigger", "io");
    recording_entry_add_source(e, "camera1");
  }
  g_autofree gchar *copy = nullptr;
  g_object_get(a, "event_name", &copy, nullptr);
  EXPECT_NE(copy, a->event_name);
  recording_entry_add_trigger_data(a, "Manual", nullptr, nullptr);
  g_object_set(a, "trigger_name", "Other", nullptr);
  {
    rectest::LogCapture quiet;  // the move rewrites a metafile on no volume
    recording_entry_add_storage(a, "disk2");
  }
  g_object_unref(a);
  EXPECT_EQ(text_property(b, "event_name"), "Motion");
  EXPECT_EQ(text_property(b, "trigger_name"), "MotionTrigger");
  EXPECT_EQ(text_property(b, "storage_id"), "disk1");
  EXPECT_STREQ(b->trigger_type, "io");
  EXPECT_STREQ(b->source, "camera1");
  EXPECT_STREQ(copy, "Motion");
  g_object_unref(b);
}

// The owners of the entries' texts: a copy of a shared text takes one more
// reference and each owner drops its own (the table counts them), a move
// takes none, and a unique text hands its copy on.
TEST(SharedTexts, TextOwnersTakeAndDropTheirReferences) {
  const gchar *kText = "text-owner-check";
  ASSERT_EQ(shared_text_refs(kText), 0u);
  {
    SharedText first = shared_text_ref(kText);
    EXPECT_EQ(shared_text_refs(kText), 1u);
    {
      SharedText second = first;
      EXPECT_EQ(second.get(), first.get());
      EXPECT_EQ(shared_text_refs(kText), 2u);
      SharedText third = std::move(second);
      EXPECT_EQ(second.get(), nullptr);
      EXPECT_EQ(shared_text_refs(kText), 2u);
      third = shared_text_ref(nullptr);
      EXPECT_EQ(shared_text_refs(kText), 1u);
    }
    EXPECT_STREQ(first, kText);
  }
  EXPECT_EQ(shared_text_refs(kText), 0u);

  GRefStringText ref = g_ref_string_text_new(kText);
  GRefStringText other = ref;
  EXPECT_EQ(other.get(), ref.get());
  ref.reset();
  EXPECT_STREQ(other, kText);

  UniqueText unique(g_strdup(kText));
  UniqueText moved = std::move(unique);
  EXPECT_EQ(unique.get(), nullptr);
  g_autofree gchar *released = moved.release();
  EXPECT_STREQ(released, kText);
  EXPECT_EQ(moved.get(), nullptr);
}

}  // namespace
