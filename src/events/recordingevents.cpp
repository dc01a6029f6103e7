/* The senders of the recording events: each one fills an event from a
 * recording entry or a block, under that object's mutex, and sends it.
 *
 * Lock order: a recording's mutex, then a block's mutex. The block senders
 * take only the block's mutex; their callers (the block set) already hold
 * the recording's, which covers the recording's fields read here. */
#include "evsvc.h"
#include "model/recordingentryaccess.h"
#include "recindexer-events.h"
#include "recindexer.h"
#include "util/log.h"
#include "util/timeval.h"

namespace {

/* Stands in for a missing source or path. */
constexpr const char kMissing[] = " ";
constexpr const char kStreamVideo[] = "video";
constexpr const char kStreamAudio[] = "audio";

const gchar *key(RecIndexerEventKey k) { return event_properties[k]; }

/* Sets key k of event to a text that the sender built, and frees it. */
void set_built(EvsvcEvent *event, RecIndexerEventKey k, gchar *text) {
  evsvc_set_event_value(event, key(k), text);
  g_free(text);
}

const gchar *or_missing(const gchar *text) { return text != nullptr ? text : kMissing; }

/* Sets key k of event to a time text of a view, absent for NULL. */
void set_time(EvsvcEvent *event, RecIndexerEventKey k, UniqueText &time) { set_built(event, k, time.release()); }

}  // namespace

extern "C" {

void recording_entry_send_event_create_recording(RecordingEntry *self) noexcept {
  REC_RETURN_IF_FAIL(self != NULL);
  RecordingEntryLocker lock(self);
  EvsvcEvent *event = rec_indexer_get_event(REC_INDEXER_EVENT_CREATE_RECORDING);
  if (event == nullptr) return;
  RecordingEntryView view = recording_entry_view_locked(self);
  evsvc_set_event_value(event, key(REC_INDEXER_KEY_RECORDING_ID), view.recording_id);
  evsvc_set_event_value(event, key(REC_INDEXER_KEY_RECORDING_GROUP_ID), view.group_id ? view.group_id : "");
  evsvc_set_event_value(event, key(REC_INDEXER_KEY_DISK_ID), view.storage_id);
  evsvc_set_event_value(event, key(REC_INDEXER_KEY_SOURCE), or_missing(view.source));
  evsvc_set_event_value(event, key(REC_INDEXER_KEY_TRIGGER_NAME), view.event_name);
  evsvc_set_event_value(event, key(REC_INDEXER_KEY_TRIGGER_TRIGGER), view.trigger_name);
  evsvc_set_event_value(event, key(REC_INDEXER_KEY_TRIGGER_TYPE), view.trigger_type);
  evsvc_set_event_value(event, key(REC_INDEXER_KEY_RECORDING_PATH), or_missing(view.base_path));
  set_time(event, REC_INDEXER_KEY_START_TIME, view.start_time);
  rec_indexer_send_event(REC_INDEXER_EVENT_CREATE_RECORDING, event);
}

void recording_entry_send_event_started_recording(RecordingEntry *self) noexcept {
  REC_RETURN_IF_FAIL(self != NULL);
  RecordingEntryLocker lock(self);
  EvsvcEvent *event = rec_indexer_get_event(REC_INDEXER_EVENT_STARTED_RECORDING);
  if (event == nullptr) return;
  RecordingEntryView view = recording_entry_view_locked(self);
  evsvc_set_event_value(event, key(REC_INDEXER_KEY_RECORDING_ID), view.recording_id);
  evsvc_set_event_value(event, key(REC_INDEXER_KEY_DISK_ID), view.storage_id);
  evsvc_set_event_value(event, key(REC_INDEXER_KEY_RECORDING_PATH), or_missing(view.base_path));
  set_time(event, REC_INDEXER_KEY_START_TIME, view.start_time);
  rec_indexer_send_event(REC_INDEXER_EVENT_STARTED_RECORDING, event);
}

void recording_entry_send_event_finished_recording(RecordingEntry *self) noexcept {
  REC_RETURN_IF_FAIL(self != NULL);
  RecordingEntryLocker lock(self);
  EvsvcEvent *event = rec_indexer_get_event(REC_INDEXER_EVENT_FINISHED_RECORDING);
  if (event == nullptr) return;
  RecordingEntryView view = recording_entry_view_locked(self);
  evsvc_set_event_value(event, key(REC_INDEXER_KEY_DISK_ID), view.storage_id);
  evsvc_set_event_value(event, key(REC_INDEXER_KEY_RECORDING_ID), view.recording_id);
  set_time(event, REC_INDEXER_KEY_STOP_TIME, view.stop_time);
  rec_indexer_send_event(REC_INDEXER_EVENT_FINISHED_RECORDING, event);
}

void recording_entry_send_event_add_recording_stream_video(RecordingEntry *self) noexcept {
  REC_RETURN_IF_FAIL(self != NULL);
  RecordingEntryLocker lock(self);
  EvsvcEvent *event = rec_indexer_get_event(REC_INDEXER_EVENT_ADD_RECORDING_STREAM);
  if (event == nullptr) return;
  RecordingEntryView view = recording_entry_view_locked(self);
  evsvc_set_event_value(event, key(REC_INDEXER_KEY_DISK_ID), view.storage_id);
  evsvc_set_event_value(event, key(REC_INDEXER_KEY_RECORDING_ID), view.recording_id);
  evsvc_set_event_value(event, key(REC_INDEXER_KEY_STREAM_IDENTIFIER), kStreamVideo);
  evsvc_set_event_value(event, key(REC_INDEXER_KEY_STREAM_ENCODING), view.video_encoding);
  set_built(event, REC_INDEXER_KEY_STREAM_PROPERTIES,
            g_strdup_printf("\"width\"=\"%d\"\n\"height\"=\"%d\"\n\"framerate\"=\"%d:%d\"\n \"resolution\"=\"%dx%d\"",
                            view.width, view.height, view.framerate_num, view.framerate_den, view.width,
                            view.height));
  rec_indexer_send_event(REC_INDEXER_EVENT_ADD_RECORDING_STREAM, event);
}

void recording_entry_send_event_add_recording_stream_audio(RecordingEntry *self) noexcept {
  REC_RETURN_IF_FAIL(self != NULL);
  RecordingEntryLocker lock(self);
  EvsvcEvent *event = rec_indexer_get_event(REC_INDEXER_EVENT_ADD_RECORDING_STREAM);
  if (event == nullptr) return;
  RecordingEntryView view = recording_entry_view_locked(self);
  evsvc_set_event_value(event, key(REC_INDEXER_KEY_DISK_ID), view.storage_id);
  evsvc_set_event_value(event, key(REC_INDEXER_KEY_RECORDING_ID), view.recording_id);
  evsvc_set_event_value(event, key(REC_INDEXER_KEY_STREAM_IDENTIFIER), kStreamAudio);
  evsvc_set_event_value(event, key(REC_INDEXER_KEY_STREAM_ENCODING), view.audio_encoding);
  GString *properties = g_string_new("");
  if (view.audio_bitrate != 0) g_string_append_printf(properties, "\"bitrate\"=\"%d\"\n", view.audio_bitrate);
  if (view.audio_samplerate != 0)
    g_string_append_printf(properties, "\"samplerate\"=\"%d\"", view.audio_samplerate);
  set_built(event, REC_INDEXER_KEY_STREAM_PROPERTIES, g_string_free(properties, FALSE));
  rec_indexer_send_event(REC_INDEXER_EVENT_ADD_RECORDING_STREAM, event);
}

void recording_block_entry_send_event_new_recording_block(RecordingBlockEntry *self) noexcept {
  REC_RETURN_IF_FAIL(self != NULL);
  // Asked before the block's mutex is taken, since it takes that mutex
  // itself; the identifier is fixed for the block's life.
  const gchar *filename = recording_block_entry_get_filename(self);
  RecordingBlockEntryLocker lock(self);
  EvsvcEvent *event = rec_indexer_get_event(REC_INDEXER_EVENT_NEW_RECORDING_BLOCK);
  if (event == nullptr) return;
  RecordingBlockEntryView view = recording_block_entry_view_locked(self);
  evsvc_set_event_value(event, key(REC_INDEXER_KEY_RECORDING_ID), view.recording_id);
  evsvc_set_event_value(event, key(REC_INDEXER_KEY_RECORDING_BLOCK_ID), view.block_id);
  evsvc_set_event_value(event, key(REC_INDEXER_KEY_DISK_ID), view.storage_id);
  set_time(event, REC_INDEXER_KEY_START_TIME, view.start_time);
  const gchar *base_path = recording_block_entry_get_base_path_locked(self);
  set_built(event, REC_INDEXER_KEY_RECORDING_BLOCK_PATH,
            base_path != nullptr ? g_strjoin("/", base_path, filename, nullptr)
                                 : g_strdup(kMissing));
  rec_indexer_send_event(REC_INDEXER_EVENT_NEW_RECORDING_BLOCK, event);
}

void recording_block_entry_send_event_finished_recording_block(RecordingBlockEntry *self) noexcept {
  REC_RETURN_IF_FAIL(self != NULL);
  RecordingBlockEntryLocker lock(self);
  EvsvcEvent *event = rec_indexer_get_event(REC_INDEXER_EVENT_FINISHED_RECORDING_BLOCK);
  if (event == nullptr) return;
  RecordingBlockEntryView view = recording_block_entry_view_locked(self);
  evsvc_set_event_value(event, key(REC_INDEXER_KEY_DISK_ID), view.storage_id);
  evsvc_set_event_value(event, key(REC_INDEXER_KEY_RECORDING_ID), view.recording_id);
  evsvc_set_event_value(event, key(REC_INDEXER_KEY_RECORDING_BLOCK_ID), view.block_id);
  set_time(event, REC_INDEXER_KEY_STOP_TIME, view.stop_time);
  set_built(event, REC_INDEXER_KEY_FILE_SIZE,
            g_strdup_printf("%llu", static_cast<unsigned long long>(view.filesize)));
  rec_indexer_send_event(REC_INDEXER_EVENT_FINISHED_RECORDING_BLOCK, event);
}

}  // extern "C"
