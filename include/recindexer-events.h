/* The recording events of librecindexer: the producer that announces every
 * step of a recording to the indexer database service through the event
 * service, and the senders that fill those events from recordings and
 * blocks. */
#ifndef RECINDEXER_EVENTS_H
#define RECINDEXER_EVENTS_H

#include <glib.h>

#include "recindexer-export.h"
#include "recindexer-recordingblockentry.h"
#include "recindexer-recordingentry.h"

G_BEGIN_DECLS

/* An event of the event service (EvsvcEvent of the event service library). */
struct _EvsvcEvent;

/* The numbers of the six recording event types. */
typedef enum {
  REC_INDEXER_EVENT_CREATE_RECORDING = 0,        /* "CreateRecording" */
  REC_INDEXER_EVENT_ADD_RECORDING_STREAM = 1,    /* "AddRecordingStream" */
  REC_INDEXER_EVENT_STARTED_RECORDING = 2,       /* "StartedRecording" */
  REC_INDEXER_EVENT_FINISHED_RECORDING = 3,      /* "FinishedRecording" */
  REC_INDEXER_EVENT_NEW_RECORDING_BLOCK = 4,     /* "NewRecordingBlock" */
  REC_INDEXER_EVENT_FINISHED_RECORDING_BLOCK = 5 /* "FinishedRecordingBlock" */
} RecIndexerEventType;

/* Number of event types. */
#define REC_INDEXER_EVENT_COUNT 6

/* Indexes of the key names in event_properties. */
typedef enum {
  REC_INDEXER_KEY_CATEGORY = 0,
  REC_INDEXER_KEY_EVENT_NAME = 1,
  REC_INDEXER_KEY_RECORDING_ID = 2,
  REC_INDEXER_KEY_DISK_ID = 3,
  REC_INDEXER_KEY_RECORDING_GROUP_ID = 4,
  REC_INDEXER_KEY_STREAM_IDENTIFIER = 5,
  REC_INDEXER_KEY_STREAM_ENCODING = 6,
  REC_INDEXER_KEY_STREAM_PROPERTIES = 7,
  REC_INDEXER_KEY_START_TIME = 8,
  REC_INDEXER_KEY_STOP_TIME = 9,
  REC_INDEXER_KEY_RECORDING_PATH = 10,
  REC_INDEXER_KEY_RECORDING_BLOCK_ID = 11,
  REC_INDEXER_KEY_RECORDING_BLOCK_PATH = 12,
  REC_INDEXER_KEY_FILE_SIZE = 13,
  REC_INDEXER_KEY_TRIGGER_NAME = 14,
  REC_INDEXER_KEY_TRIGGER_TRIGGER = 15,
  REC_INDEXER_KEY_TRIGGER_TYPE = 16,
  REC_INDEXER_KEY_SOURCE = 17
} RecIndexerEventKey;

/* Number of key names in event_properties (a NULL follows them). */
#define REC_INDEXER_EVENT_KEY_COUNT 18

/* The key names of the recording events, indexed by RecIndexerEventKey, NULL
 * last. Declarations and senders read their key names from it; the texts
 * belong to the library. */
REC_INDEXER_API extern const gchar *event_properties[REC_INDEXER_EVENT_KEY_COUNT + 1];

/* Creates the producer "LIB_INDEXER" and declares the six event types.
 * Always TRUE; a second call while running changes nothing. */
REC_INDEXER_API gboolean rec_indexer_start_event_server(void) REC_INDEXER_NOEXCEPT;

/* Frees the producer; call it after the last sender has returned. TRUE. */
REC_INDEXER_API gboolean rec_indexer_stop_event_server(void) REC_INDEXER_NOEXCEPT;

/* New event of type event (0 to 5) with its fixed pairs; the caller owns it
 * and hands it to rec_indexer_send_event(). While the event server starts
 * (up to 60 s after rec_indexer_start_event_server()) it waits for the
 * type's declaration to complete; once that wait has timed out, an event
 * whose declaration is not complete is dropped at once: NULL, logged once
 * per run of drops. NULL (logged) also for an unknown type or when the event
 * server is not running. */
REC_INDEXER_API struct _EvsvcEvent *rec_indexer_get_event(gint event) REC_INDEXER_NOEXCEPT;

/* Queues evt for sending and frees it; evt is the library's afterwards.
 * The number is not used. TRUE when queued; FALSE (nothing done) for a NULL
 * evt, and FALSE (evt freed) when the event server is not running. */
REC_INDEXER_API gboolean rec_indexer_send_event(gint event, struct _EvsvcEvent *evt) REC_INDEXER_NOEXCEPT;

/* Sends CreateRecording for the entry (under its mutex). */
REC_INDEXER_API void recording_entry_send_event_create_recording(RecordingEntry *self) REC_INDEXER_NOEXCEPT;

/* Sends StartedRecording for the entry (under its mutex). */
REC_INDEXER_API void recording_entry_send_event_started_recording(RecordingEntry *self) REC_INDEXER_NOEXCEPT;

/* Sends AddRecordingStream for the entry's video stream (under its mutex). */
REC_INDEXER_API void recording_entry_send_event_add_recording_stream_video(RecordingEntry *self) REC_INDEXER_NOEXCEPT;

/* Sends AddRecordingStream for the entry's audio stream (under its mutex). */
REC_INDEXER_API void recording_entry_send_event_add_recording_stream_audio(RecordingEntry *self) REC_INDEXER_NOEXCEPT;

/* Sends FinishedRecording for the entry (under its mutex). */
REC_INDEXER_API void recording_entry_send_event_finished_recording(RecordingEntry *self) REC_INDEXER_NOEXCEPT;

/* Sends NewRecordingBlock for the block (under its mutex); the caller holds
 * the mutex of the block's recording. */
REC_INDEXER_API void recording_block_entry_send_event_new_recording_block(RecordingBlockEntry *self)
    REC_INDEXER_NOEXCEPT;

/* Sends FinishedRecordingBlock for the block (under its mutex); the caller
 * holds the mutex of the block's recording. */
REC_INDEXER_API void recording_block_entry_send_event_finished_recording_block(RecordingBlockEntry *self)
    REC_INDEXER_NOEXCEPT;

G_END_DECLS

#endif /* RECINDEXER_EVENTS_H */
