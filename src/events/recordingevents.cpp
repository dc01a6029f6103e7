/* The senders of the recording events: each one fills an event from a
 * recording entry or a block, under that object's mutex, and sends it.
 *
 * Lock order: a recording's mutex, then a block's mutex. The block senders
 * take only the block's mutex; their callers (the block set) already hold
 * the recording's, which covers the recording's fields read here. */
#include "evsvc.h"
#include "model/recordingblockentry-private.h"
#include "model/recordingentry-private.h"
#include "recindexer-events.h"
#include "recindexer.h"
#include "util/log.h"
#include "util/timeval.h"

namespace {

/* Stands in for a missing source or path. */
constexpr const char kMissing[] = " ";
/* Stands in for the identifier of a block without recording. */
constexpr const char kNoRecording[] = "NA";
constexpr const char kStreamVideo[] = "video";
constexpr const char kStreamAudio[] = "audio";

const gchar *key(RecIndexerEventKey k) { return event_properties[k]; }

/* Sets key k of event to a text that the sender built, and frees it. */
void set_built(EvsvcEvent *event, RecIndexerEventKey k, gchar *text) {
  evsvc_set_event_value(event, key(k), text);
  g_free(text);
}

const gchar *or_missing(const gchar *text) { return text != nullptr ? text : kMissing; }

/* Storage of a block: its own, else its recording's; NULL without both.
 * The caller holds the block's mutex and the recording's. */
const gchar *block_storage_id(const RecordingBlockEntry *block) {
  if (block->storage_id != nullptr) return block->storage_id;
  return block->recording != nullptr ? block->recording->storage_id : nullptr;
}

const gchar *block_recording_id(const RecordingBlockEntry *block) {
  return block->recording != nullptr ? block->recording->recording_id : kNoRecording;
}

}  // namespace

extern "C" {

void recording_entry_send_event_create_recording(RecordingEntry *self) noexcept {
  REC_RETURN_IF_FAIL(self != NULL);
  g_autoptr(GMutexLocker) lock = g_mutex_locker_new(&self->mutex);
  EvsvcEvent *event = rec_indexer_get_event(REC_INDEXER_EVENT_CREATE_RECORDING);
  if (event == nullptr) return;
  evsvc_set_event_value(event, key(REC_INDEXER_KEY_RECORDING_ID), self->recording_id);
  evsvc_set_event_value(event, key(REC_INDEXER_KEY_RECORDING_GROUP_ID),
                        recording_entry_is_recording_group(self) ? self->group_id : "");
  evsvc_set_event_value(event, key(REC_INDEXER_KEY_DISK_ID), self->storage_id);
  evsvc_set_event_value(event, key(REC_INDEXER_KEY_SOURCE), or_missing(self->source));
  evsvc_set_event_value(event, key(REC_INDEXER_KEY_TRIGGER_NAME), self->event_name);
  evsvc_set_event_value(event, key(REC_INDEXER_KEY_TRIGGER_TRIGGER), self->trigger_name);
  evsvc_set_event_value(event, key(REC_INDEXER_KEY_TRIGGER_TYPE), self->trigger_type);
  evsvc_set_event_value(event, key(REC_INDEXER_KEY_RECORDING_PATH), or_missing(self->base_path));
  set_built(event, REC_INDEXER_KEY_START_TIME, utils_time_to_iso8601(self->start_time));
  rec_indexer_send_event(REC_INDEXER_EVENT_CREATE_RECORDING, event);
}

void recording_entry_send_event_started_recording(RecordingEntry *self) noexcept {
  REC_RETURN_IF_FAIL(self != NULL);
  g_autoptr(GMutexLocker) lock = g_mutex_locker_new(&self->mutex);
  EvsvcEvent *event = rec_indexer_get_event(REC_INDEXER_EVENT_STARTED_RECORDING);
  if (event == nullptr) return;
  evsvc_set_event_value(event, key(REC_INDEXER_KEY_RECORDING_ID), self->recording_id);
  evsvc_set_event_value(event, key(REC_INDEXER_KEY_DISK_ID), self->storage_id);
  evsvc_set_event_value(event, key(REC_INDEXER_KEY_RECORDING_PATH), or_missing(self->base_path));
  set_built(event, REC_INDEXER_KEY_START_TIME, utils_time_to_iso8601(self->start_time));
  rec_indexer_send_event(REC_INDEXER_EVENT_STARTED_RECORDING, event);
}

void recording_entry_send_event_finished_recording(RecordingEntry *self) noexcept {
  REC_RETURN_IF_FAIL(self != NULL);
  g_autoptr(GMutexLocker) lock = g_mutex_locker_new(&self->mutex);
  EvsvcEvent *event = rec_indexer_get_event(REC_INDEXER_EVENT_FINISHED_RECORDING);
  if (event == nullptr) return;
  evsvc_set_event_value(event, key(REC_INDEXER_KEY_DISK_ID), self->storage_id);
  evsvc_set_event_value(event, key(REC_INDEXER_KEY_RECORDING_ID), self->recording_id);
  set_built(event, REC_INDEXER_KEY_STOP_TIME, utils_time_to_iso8601(self->stop_time));
  rec_indexer_send_event(REC_INDEXER_EVENT_FINISHED_RECORDING, event);
}

void recording_entry_send_event_add_recording_stream_video(RecordingEntry *self) noexcept {
  REC_RETURN_IF_FAIL(self != NULL);
  g_autoptr(GMutexLocker) lock = g_mutex_locker_new(&self->mutex);
  EvsvcEvent *event = rec_indexer_get_event(REC_INDEXER_EVENT_ADD_RECORDING_STREAM);
  if (event == nullptr) return;
  evsvc_set_event_value(event, key(REC_INDEXER_KEY_DISK_ID), self->storage_id);
  evsvc_set_event_value(event, key(REC_INDEXER_KEY_RECORDING_ID), self->recording_id);
  evsvc_set_event_value(event, key(REC_INDEXER_KEY_STREAM_IDENTIFIER), kStreamVideo);
  evsvc_set_event_value(event, key(REC_INDEXER_KEY_STREAM_ENCODING), self->video_encoding);
  set_built(event, REC_INDEXER_KEY_STREAM_PROPERTIES,
            g_strdup_printf("\"width\"=\"%d\"\n\"height\"=\"%d\"\n\"framerate\"=\"%d:%d\"\n \"resolution\"=\"%dx%d\"",
                            self->width, self->height, self->framerate_num, self->framerate_den, self->width,
                            self->height));
  rec_indexer_send_event(REC_INDEXER_EVENT_ADD_RECORDING_STREAM, event);
}

void recording_entry_send_event_add_recording_stream_audio(RecordingEntry *self) noexcept {
  REC_RETURN_IF_FAIL(self != NULL);
  g_autoptr(GMutexLocker) lock = g_mutex_locker_new(&self->mutex);
  EvsvcEvent *event = rec_indexer_get_event(REC_INDEXER_EVENT_ADD_RECORDING_STREAM);
  if (event == nullptr) return;
  evsvc_set_event_value(event, key(REC_INDEXER_KEY_DISK_ID), self->storage_id);
  evsvc_set_event_value(event, key(REC_INDEXER_KEY_RECORDING_ID), self->recording_id);
  evsvc_set_event_value(event, key(REC_INDEXER_KEY_STREAM_IDENTIFIER), kStreamAudio);
  evsvc_set_event_value(event, key(REC_INDEXER_KEY_STREAM_ENCODING), self->audio_encoding);
  GString *properties = g_string_new("");
  if (self->audio_bitrate != 0) g_string_append_printf(properties, "\"bitrate\"=\"%d\"\n", self->audio_bitrate);
  if (self->audio_samplerate != 0)
    g_string_append_printf(properties, "\"samplerate\"=\"%d\"", self->audio_samplerate);
  set_built(event, REC_INDEXER_KEY_STREAM_PROPERTIES, g_string_free(properties, FALSE));
  rec_indexer_send_event(REC_INDEXER_EVENT_ADD_RECORDING_STREAM, event);
}

void recording_block_entry_send_event_new_recording_block(RecordingBlockEntry *self) noexcept {
  REC_RETURN_IF_FAIL(self != NULL);
  // Asked before the block's mutex is taken, since it takes that mutex
  // itself; the identifier is fixed for the block's life.
  const gchar *filename = recording_block_entry_get_filename(self);
  g_autoptr(GMutexLocker) lock = g_mutex_locker_new(&self->mutex);
  EvsvcEvent *event = rec_indexer_get_event(REC_INDEXER_EVENT_NEW_RECORDING_BLOCK);
  if (event == nullptr) return;
  evsvc_set_event_value(event, key(REC_INDEXER_KEY_RECORDING_ID), block_recording_id(self));
  evsvc_set_event_value(event, key(REC_INDEXER_KEY_RECORDING_BLOCK_ID), self->block_id);
  evsvc_set_event_value(event, key(REC_INDEXER_KEY_DISK_ID), block_storage_id(self));
  set_built(event, REC_INDEXER_KEY_START_TIME, utils_time_to_iso8601(self->start_time));
  const gchar *base_path = recording_block_entry_get_base_path_locked(self);
  set_built(event, REC_INDEXER_KEY_RECORDING_BLOCK_PATH,
            base_path != nullptr ? g_strjoin("/", base_path, filename, nullptr)
                                 : g_strdup(kMissing));
  rec_indexer_send_event(REC_INDEXER_EVENT_NEW_RECORDING_BLOCK, event);
}

void recording_block_entry_send_event_finished_recording_block(RecordingBlockEntry *self) noexcept {
  REC_RETURN_IF_FAIL(self != NULL);
  g_autoptr(GMutexLocker) lock = g_mutex_locker_new(&self->mutex);
  EvsvcEvent *event = rec_indexer_get_event(REC_INDEXER_EVENT_FINISHED_RECORDING_BLOCK);
  if (event == nullptr) return;
  evsvc_set_event_value(event, key(REC_INDEXER_KEY_DISK_ID), block_storage_id(self));
  evsvc_set_event_value(event, key(REC_INDEXER_KEY_RECORDING_ID), block_recording_id(self));
  evsvc_set_event_value(event, key(REC_INDEXER_KEY_RECORDING_BLOCK_ID), self->block_id);
  set_built(event, REC_INDEXER_KEY_STOP_TIME, utils_time_to_iso8601(self->stop_time));
  set_built(event, REC_INDEXER_KEY_FILE_SIZE,
            g_strdup_printf("%llu", static_cast<unsigned long long>(self->filesize)));
  rec_indexer_send_event(REC_INDEXER_EVENT_FINISHED_RECORDING_BLOCK, event);
}

}  // extern "C"
