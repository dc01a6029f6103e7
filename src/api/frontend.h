/* The library front end's process-wide objects, for the exported API and
 * the library's tests. Not installed, not exported. */
#pragma once

#include <glib.h>

#include "dbus/recordingcontrol.h"
#include "recindexer-recordingentrycache.h"
#include "recindexer-types.h"
#include "recindexer-volumemanager.h"

/* The process's recording entry cache between rec_indexer_init() and
 * rec_indexer_cleanup(), else NULL; no reference is added. */
RecordingEntryCache *rec_indexer_cache() noexcept;

/* The front end's objects as they are now; every pointer is NULL before
 * start-up and after clean-up. For tests. */
struct RecIndexerStateForTesting {
  GThreadPool *pool;
  JobQueue *job_queue;
  VolumeManager *volume_manager;
  RecordingEntryCache *cache;
  DbusRecordingManager *control;
  bool storage_client_started;
  bool holder_initialized;
  bool event_server_started;
};
RecIndexerStateForTesting rec_indexer_state_for_testing() noexcept;

/* Makes the step of rec_indexer_init() with this number (1 to 7, in the
 * order of start-up) fail, for the tests of the unwinding; 0 restores
 * normal start-up. */
void rec_indexer_fail_init_step_for_testing(int step) noexcept;
