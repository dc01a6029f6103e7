/* The recording control listener: turns the StopRecording signal of
 * com.quor.recording.RecordingControl on the system bus into a "stop_recording"
 * ("normal") on the named recording, from a job on the library's job queue.
 * Internal additions to the public listener functions. */
#pragma once

#include <glib.h>

#include "recindexer-export.h"
#include "recindexer-recordingcontrol.h"
#include "recindexer-recordingentrycache.h"
#include "recindexer-types.h"

/* The name that sends StopRecording, and its interface (the same text). */
inline constexpr char kRecordingControlName[] = "com.quor.recording.RecordingControl";
inline constexpr char kRecordingControlSignal[] = "StopRecording";

/* dbus_recording_manager_init and dbus_recording_manager_deinit are public. */

/* Ends the subscriptions early, for good, from any thread: no StopRecording
 * job is queued once it returns. A dispatch still running in the
 * listener's main context keeps the listener alive until it returns; the
 * subscriptions' last references go when that context runs next.
 * Idempotent; NULL is a no-op. */
void dbus_recording_manager_unsubscribe(DbusRecordingManager *manager) noexcept;

/* The unique bus name the listener takes for the owner of the sender name,
 * or NULL; a new text for the caller. For tests. */
gchar *dbus_recording_manager_dup_owner_for_testing(DbusRecordingManager *manager) noexcept;

/* Listeners made and not yet freed, in the whole process. For tests. */
guint dbus_recording_manager_alive_for_testing() noexcept;

/* Calls hook (with data) at the start of every StopRecording dispatch, in
 * the dispatching context; NULL removes it. For tests. */
void dbus_recording_manager_set_dispatch_hook_for_testing(void (*hook)(gpointer data), gpointer data) noexcept;

/* The unique bus name of the listener's connection, or NULL while it has
 * none; a new text for the caller. For tests. */
gchar *dbus_recording_manager_dup_unique_name_for_testing(DbusRecordingManager *manager) noexcept;
