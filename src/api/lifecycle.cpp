/* Start-up and clean-up of the library's process-wide objects: the thread
 * pool and the job queue on it, the event producer, the volume manager, the
 * recording entry cache and the recording control listener, beside the
 * storage service client and the D-Bus message holder.
 *
 * Start-up makes them in that order; a failed step undoes the earlier ones.
 * Clean-up, in this order:
 *  1. stops every source of jobs: the queue refuses new ones, the volume
 *     manager drops its queue pointer under its own lock (a storage service
 *     completion that arrives later, on the client's thread, finds no queue
 *     to add to), then the cache, the volume manager and the listener end
 *     their subscriptions;
 *  2. lets the queued jobs finish: the queue's rescue threads are joined,
 *     then the pool goes;
 *  3. stops the event producer that those jobs may still have used, and
 *     releases the objects the jobs referred to; the volume manager is
 *     taken down here, on this thread, even when a late completion still
 *     holds a reference: its storages are released and it stops being the
 *     process's manager now, and whoever drops the last reference only
 *     frees it;
 *  4. frees the closed queue, which nothing can reach any more, and stops
 *     the storage service client, which runs the completions still pending.
 * Clean-up from inside a job (a library callback) would wait for itself; it
 * is refused.
 *
 * One lock: state_mutex, which serialises start-up and clean-up. The cache
 * and queue pointers are also published atomically for the API's readers. */
#include <atomic>
#include <mutex>
#include <utility>

#include <gio/gio.h>
#include <unistd.h>

#include "api/frontend.h"
#include "cache/recordingentrycache-private.h"
#include "jobs/jobqueue.h"
#include "recindexer-dbus.h"
#include "recindexer-events.h"
#include "recindexer-jobs.h"
#include "recindexer.h"
#include "storage/volumemanager-private.h"
#include "stsvc.h"
#include "util/lockassert.h"
#include "util/log.h"

namespace {

constexpr gint kPoolThreads = 10;

/* Steps of start-up, for the failure hook. */
enum InitStep : int {
  kStepJobQueue = 3,
  kStepEventServer = 4,
  kStepVolumeManager = 5,
  kStepCache = 6,
  kStepControl = 7,
};

struct State {
  bool storage_client_started = false;
  bool holder_initialized = false;
  bool event_server_started = false;
  GThreadPool *pool = nullptr;
  JobQueue *job_queue = nullptr;
  VolumeManager *volume_manager = nullptr;  // one reference
  RecordingEntryCache *cache = nullptr;     // one reference
  DbusRecordingManager *control = nullptr;
};

std::mutex state_mutex;  // guards state and serialises start-up and clean-up
State state;
// Copies of state.cache and state.job_queue for readers on other threads.
std::atomic<RecordingEntryCache *> published_cache{nullptr};
std::atomic<JobQueue *> published_queue{nullptr};
std::atomic<int> failing_step{0};

bool step_fails(int step) { return failing_step.load() == step; }

/* Stops whatever state holds, in clean-up order, and empties it. Caller
 * holds state_mutex. */
void stop_locked() {
  LOCK_ASSERT_HELD(&state_mutex);
  // No new jobs from here on: the queue refuses them, the manager no longer
  // knows it, and the event and signal subscriptions that add them end.
  if (state.job_queue) close_job_queue(state.job_queue);
  if (state.volume_manager) volume_manager_set_job_queue(state.volume_manager, nullptr);
  if (state.cache) recording_entry_cache_shutdown(state.cache);
  if (state.volume_manager) volume_manager_unsubscribe(state.volume_manager);
  dbus_recording_manager_unsubscribe(state.control);

  // Waits for the jobs already queued; a closed queue runs them all on the
  // runner's thread, which may be a rescue thread outside the pool. They may
  // still send events, look recordings up and emit storage signals, so all
  // of that stays until they are done.
  job_queue_join_threads(state.job_queue);
  destroy_thread_pool(std::exchange(state.pool, nullptr));
  published_cache.store(nullptr);
  if (state.event_server_started) {
    rec_indexer_stop_event_server();
    state.event_server_started = false;
  }
  dbus_recording_manager_deinit(std::exchange(state.control, nullptr));
  if (state.holder_initialized) {
    gdbus_holder_deinitialize();
    state.holder_initialized = false;
  }
  if (RecordingEntryCache *cache = std::exchange(state.cache, nullptr)) g_object_unref(cache);
  if (VolumeManager *manager = std::exchange(state.volume_manager, nullptr)) {
    // A completion on the storage client's thread may hold a reference for a
    // moment; the manager is taken down here all the same, not there.
    volume_manager_shutdown(manager);
    g_object_unref(manager);
  }
  // Nothing reaches the queue any more: the manager dropped its pointer, the
  // subscriptions ended and every job has run.
  published_queue.store(nullptr);
  free_job_queue(std::exchange(state.job_queue, nullptr));
  if (state.storage_client_started) {
    stsvc_uninit();
    state.storage_client_started = false;
  }
}

/* Undoes a failed start-up and reports it. Caller holds state_mutex. */
gboolean fail_locked(GError **error, const char *what) {
  LOCK_ASSERT_HELD(&state_mutex);
  REC_LOG(G_LOG_LEVEL_WARNING, "Failed to start the recording indexer: %s", what);
  stop_locked();
  g_set_error(error, G_IO_ERROR, G_IO_ERROR_FAILED, "Failed to start the recording indexer: %s", what);
  return FALSE;
}

}  // namespace

RecordingEntryCache *rec_indexer_cache() noexcept { return published_cache.load(); }

RecIndexerStateForTesting rec_indexer_state_for_testing() noexcept {
  std::lock_guard<std::mutex> lock(state_mutex);
  return {state.pool,    state.job_queue,
          state.volume_manager, state.cache,
          state.control, state.storage_client_started,
          state.holder_initialized, state.event_server_started};
}

void rec_indexer_fail_init_step_for_testing(int step) noexcept { failing_step.store(step); }

extern "C" {

gboolean rec_indexer_init(const gchar *app_name, GError **error) noexcept {
  REC_RETURN_VAL_IF_FAIL(error == NULL || *error == NULL, FALSE);
  std::lock_guard<std::mutex> lock(state_mutex);
  if (state.control) {
    REC_LOG(G_LOG_LEVEL_WARNING, "The recording indexer is already started");
    return TRUE;
  }

  // 1. The storage service client. A client that does not start shows later
  // as volumes that never become usable; start-up goes on.
  GError *storage_error = nullptr;
  if (!stsvc_init(app_name, &storage_error)) {
    REC_LOG(G_LOG_LEVEL_WARNING, "Could not start the storage service client: %s",
            storage_error ? storage_error->message : "unknown error");
    g_clear_error(&storage_error);
  }
  state.storage_client_started = true;

  // 2. The holder of the indexer query messages.
  gdbus_holder_initialize();
  state.holder_initialized = true;

  // 3. The thread pool and the job queue on it.
  state.pool = step_fails(kStepJobQueue) ? nullptr : create_thread_pool(kPoolThreads);
  if (state.pool) state.job_queue = create_job_queue(state.pool);
  if (!state.job_queue) return fail_locked(error, "no job queue");
  published_queue.store(state.job_queue);

  // 4. The event producer.
  if (step_fails(kStepEventServer) || !rec_indexer_start_event_server())
    return fail_locked(error, "no event server");
  state.event_server_started = true;

  // 5. The volume manager, subscribed to the storage and indexer status.
  if (!step_fails(kStepVolumeManager))
    state.volume_manager = VOLUME_MANAGER(g_object_new(VOLUME_MANAGER_TYPE, nullptr));
  if (!state.volume_manager) return fail_locked(error, "no volume manager");
  volume_manager_set_job_queue(state.volume_manager, state.job_queue);
  g_autofree gchar *appid = g_strdup_printf("%ld", static_cast<long>(getpid()));
  volume_manager_set_appid(state.volume_manager, appid);
  volume_manager_setup(state.volume_manager);

  // 6. The recording entry cache, with its storage callbacks, deletion
  // subscriptions, sweeping thread and timer.
  if (!step_fails(kStepCache))
    state.cache = RECORDING_ENTRY_CACHE(g_object_new(RECORDING_ENTRY_CACHE_TYPE, "job_queue", state.job_queue, nullptr));
  if (!state.cache) return fail_locked(error, "no recording entry cache");
  published_cache.store(state.cache);

  // 7. The recording control listener.
  if (!step_fails(kStepControl)) state.control = dbus_recording_manager_init(state.cache, state.job_queue);
  if (!state.control) return fail_locked(error, "no recording control listener");
  return TRUE;
}

gboolean rec_indexer_cleanup(void) noexcept {
  // A job would wait for its own end in the pool or the rescue join.
  if (job_queue_in_job()) {
    REC_LOG(G_LOG_LEVEL_CRITICAL, "rec_indexer_cleanup() called from a library callback; refused");
    return FALSE;
  }
  std::lock_guard<std::mutex> lock(state_mutex);
  stop_locked();
  return TRUE;
}

gboolean rec_indexer_is_busy(void) noexcept {
  JobQueue *queue = published_queue.load();
  return queue && !is_job_queue_empty(queue) ? TRUE : FALSE;
}

}  // extern "C"
