/* The recording control listener: turns the StopRecording signal of
 * com.quor.recording.RecordingControl on the system bus into a "stop_recording"
 * ("normal") on the named recording, from a job on the library's job queue.
 * Not installed; the two lifecycle functions are exported. */
#pragma once

#include <glib.h>

#include "recindexer-export.h"
#include "recindexer-recordingentrycache.h"
#include "recindexer-types.h"

/* The name that sends StopRecording, and its interface (the same text). */
inline constexpr char kRecordingControlName[] = "com.quor.recording.RecordingControl";
inline constexpr char kRecordingControlSignal[] = "StopRecording";

typedef struct _DbusRecordingManager DbusRecordingManager;

extern "C" {

/* New listener subscribed to StopRecording in the calling thread's
 * thread-default main context, or NULL (logged) when the system bus cannot
 * be reached. cache and job_queue are borrowed and must outlive it. Free it
 * with dbus_recording_manager_deinit(). */
REC_INDEXER_API DbusRecordingManager *dbus_recording_manager_init(RecordingEntryCache *cache,
                                                                  JobQueue *job_queue) REC_INDEXER_NOEXCEPT;

/* Ends the subscription (unless done already) and frees the listener. NULL
 * is a no-op. Jobs it queued must have run before. */
REC_INDEXER_API void dbus_recording_manager_deinit(DbusRecordingManager *manager) REC_INDEXER_NOEXCEPT;

}  // extern "C"

/* Ends the subscriptions early, for good: no StopRecording job is queued
 * once it returns (call it on the thread whose main context dispatches the
 * signal, or while that context is not iterated). Idempotent; NULL is a
 * no-op. */
void dbus_recording_manager_unsubscribe(DbusRecordingManager *manager) noexcept;

/* The unique bus name the listener takes for the owner of the sender name,
 * or NULL; a new text for the caller. For tests. */
gchar *dbus_recording_manager_dup_owner_for_testing(DbusRecordingManager *manager) noexcept;
