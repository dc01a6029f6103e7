/* The recording control listener: a StopRecording signal from
 * com.quor.recording.RecordingControl on the system bus stops the named
 * recording ("normal"). */
#ifndef RECINDEXER_RECORDINGCONTROL_H
#define RECINDEXER_RECORDINGCONTROL_H

#include <glib.h>

#include "recindexer-export.h"
#include "recindexer-recordingentrycache.h"
#include "recindexer-types.h"

G_BEGIN_DECLS

typedef struct _DbusRecordingManager DbusRecordingManager;

/* New listener subscribed to StopRecording in the calling thread's
 * thread-default main context, or NULL (logged) when the system bus cannot
 * be reached. After the bus restarts it reconnects and subscribes again in
 * that context. cache and job_queue are borrowed and must outlive its
 * subscriptions. Free it with dbus_recording_manager_deinit(). */
REC_INDEXER_API DbusRecordingManager *dbus_recording_manager_init(RecordingEntryCache *cache,
                                                                  JobQueue *job_queue) REC_INDEXER_NOEXCEPT;

/* Ends the subscription (unless done already) and gives up the caller's
 * listener, from any thread; a dispatch still running in the listener's
 * context keeps it until that returns. NULL is a no-op. Jobs it queued
 * must have run before. */
REC_INDEXER_API void dbus_recording_manager_deinit(DbusRecordingManager *manager) REC_INDEXER_NOEXCEPT;

G_END_DECLS

#endif /* RECINDEXER_RECORDINGCONTROL_H */
