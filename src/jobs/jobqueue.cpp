/* The thread pool and the ordered job queue.
 *
 * All background work of the library runs through one JobQueue: jobs run one
 * at a time, in the order of their addition, each on a pool thread. The queue
 * keeps at most one runner task outstanding; the runner runs the first job
 * without holding the queue's lock, then hands the next job to the pool.
 *
 * A pool may refuse a task (it cannot start a thread, or it is being freed).
 * The runner is then started on a thread of its own, and if even that fails
 * the hand-over is retried with the next addition, so no job is lost or run
 * out of order. Each hand-over carries a generation number; a task whose
 * generation is no longer current (a refused task that the pool queued all
 * the same) does nothing when it runs, so two runners never overlap.
 *
 * The queue owns its rescue threads: each one is joined, by the next
 * hand-over once it has finished or at the latest by
 * job_queue_join_threads(), which the library calls before the pool goes.
 *
 * Only one lock: the queue's recursive mutex. */
#include "recindexer-jobs.h"

#include <atomic>
#include <new>
#include <utility>

#include "jobs/jobqueue.h"
#include "util/lockassert.h"
#include "util/log.h"

namespace {

/* A task handed to the pool's worker. */
struct PoolTask {
  gpointer data;
  GFunc func;
};

struct Job {
  JobFunc func;
  gpointer data;
  JobQueue *queue;
};

/* The queue's runner as handed over; current while generation matches. */
struct RunnerTask {
  JobQueue *queue;
  guint64 generation;
};

std::atomic<JobQueuePushFunc> push_func{g_thread_pool_push};

/* The queue whose job function runs on this thread, if any. */
thread_local const JobQueue *running_queue = nullptr;

/* A rescue thread of a queue; finished is set under the queue's mutex as
 * the thread's last step, so joining it then does not wait for a job. */
struct RescueThread {
  GThread *thread;  /* owned */
  bool finished;
};

void pool_worker(gpointer task_data, gpointer) noexcept {
  auto *task = static_cast<PoolTask *>(task_data);
  task->func(task->data, nullptr);
  delete task;
}

}  // namespace

struct _JobQueue {
  GRecMutex mutex;     /* guards everything below but pool */
  GQueue jobs;         /* Job records; the head is running or about to run */
  GThreadPool *pool;   /* not owned; immutable after creation */
  guint64 generation;  /* generation of the current runner task */
  bool closed;         /* refuses new jobs; queued jobs still run */
  bool stalled;        /* the head job could not be handed to any thread */
  GList *rescues;      /* RescueThread records, owned; joined before the queue goes */
};

namespace {

void hand_over_locked(JobQueue *queue);

/* Runs the head job; then hands over the next one, or, on a closed queue,
 * runs the rest on this thread (the pool may already be going away).
 * The mutex is paired by hand here: it is dropped around each job and taken
 * again after it, which no scoped locker expresses. */
void run_jobs(RunnerTask *task) noexcept {
  JobQueue *queue = task->queue;
  g_rec_mutex_lock(&queue->mutex);
  const bool current = task->generation == queue->generation;
  delete task;
  if (!current) {
    g_rec_mutex_unlock(&queue->mutex);
    return;
  }
  queue->stalled = false;
  for (;;) {
    auto *job = static_cast<Job *>(g_queue_peek_head(&queue->jobs));
    g_rec_mutex_unlock(&queue->mutex);

    const JobQueue *outer = std::exchange(running_queue, queue);
    job->func(job->data);
    running_queue = outer;

    g_rec_mutex_lock(&queue->mutex);
    g_queue_pop_head(&queue->jobs);
    delete job;
    if (g_queue_is_empty(&queue->jobs) || !queue->closed) break;
  }
  if (!g_queue_is_empty(&queue->jobs)) hand_over_locked(queue);
  g_rec_mutex_unlock(&queue->mutex);
}

void runner(gpointer data, gpointer) noexcept { run_jobs(static_cast<RunnerTask *>(data)); }

/* What a rescue thread is started with. */
struct RescueStart {
  RunnerTask *task;
  RescueThread *record;  /* in the queue's rescues */
};

gpointer rescue_thread(gpointer data) noexcept {
  auto *start = static_cast<RescueStart *>(data);
  JobQueue *queue = start->task->queue;
  RescueThread *record = start->record;
  run_jobs(start->task);
  delete start;
  // The queue outlives this thread: it is freed only after the thread has
  // been joined.
  {
    g_autoptr(GRecMutexLocker) locker = g_rec_mutex_locker_new(&queue->mutex);
    record->finished = true;
  }
  return nullptr;
}

/* Joins the rescue threads that have finished. Caller holds the mutex. */
void reap_rescues_locked(JobQueue *queue) {
  LOCK_ASSERT_HELD(&queue->mutex);
  for (GList *l = queue->rescues; l;) {
    GList *next = l->next;
    auto *record = static_cast<RescueThread *>(l->data);
    if (record->finished) {
      g_thread_join(record->thread);
      delete record;
      queue->rescues = g_list_delete_link(queue->rescues, l);
    }
    l = next;
  }
}

/* Hands the head job to a thread. Caller holds the mutex. */
void hand_over_locked(JobQueue *queue) {
  LOCK_ASSERT_HELD(&queue->mutex);
  queue->stalled = false;
  auto *task = new PoolTask{new RunnerTask{queue, ++queue->generation}, runner};
  GError *error = nullptr;
  if (push_func.load()(queue->pool, task, &error)) return;

  // With an error set the pool has queued the task all the same, but it may
  // wait for a thread for ever; the rescue thread makes it stale, and a stale
  // task does nothing when it runs. Without an error the task was dropped.
  const bool queued = error != nullptr;
  const guint64 queued_generation = queue->generation;
  if (queued) {
    REC_LOG(G_LOG_LEVEL_WARNING, "Could not hand a job to the thread pool: %s", error->message);
    g_clear_error(&error);
  } else {
    delete static_cast<RunnerTask *>(task->data);
    delete task;
  }
  reap_rescues_locked(queue);
  auto *record = new RescueThread{nullptr, false};
  auto *start = new RescueStart{new RunnerTask{queue, ++queue->generation}, record};
  // The thread cannot get past run_jobs' first lock before record is listed:
  // this thread holds the mutex.
  record->thread = g_thread_try_new("jobqueue-rescue", rescue_thread, start, &error);
  if (record->thread) {
    queue->rescues = g_list_prepend(queue->rescues, record);
    return;
  }
  REC_LOG(G_LOG_LEVEL_WARNING, "Could not start a thread for a job: %s", error->message);
  g_clear_error(&error);
  delete start->task;
  delete start;
  delete record;
  // Keep the queued task current, and retry with the next addition.
  if (queued) queue->generation = queued_generation;
  queue->stalled = true;
}

}  // namespace

void job_queue_set_push_func_for_testing(JobQueuePushFunc func) {
  push_func.store(func ? func : g_thread_pool_push);
}

bool job_queue_in_job() { return running_queue != nullptr; }

void job_queue_join_threads(JobQueue *queue) {
  if (!queue) return;
  for (;;) {
    GList *rescues = nullptr;
    bool running = false;
    {
      g_autoptr(GRecMutexLocker) locker = g_rec_mutex_locker_new(&queue->mutex);
      rescues = std::exchange(queue->rescues, nullptr);
      for (GList *l = rescues; l; l = l->next) running = running || !static_cast<RescueThread *>(l->data)->finished;
    }
    if (!rescues) return;
    if (running) REC_LOG(G_LOG_LEVEL_INFO, "Waiting for a job running outside the thread pool");
    // Without the mutex: the threads take it on their way out.
    for (GList *l = rescues; l; l = l->next) {
      auto *record = static_cast<RescueThread *>(l->data);
      g_thread_join(record->thread);
      delete record;
    }
    g_list_free(rescues);
  }
}

extern "C" {

GThreadPool *create_thread_pool(gint max_threads) noexcept {
  GError *error = nullptr;
  GThreadPool *pool = g_thread_pool_new(pool_worker, nullptr, max_threads, FALSE, &error);
  if (!pool) {
    REC_LOG(recindexer::kLogLevelUser, "Could not create thread pool: %s",
            error ? error->message : "unknown error");
    g_clear_error(&error);
  }
  return pool;
}

void destroy_thread_pool(GThreadPool *pool) noexcept {
  if (pool) g_thread_pool_free(pool, FALSE, TRUE);
}

void run_as_thread(GThreadPool *pool, GFunc func, gpointer data) noexcept {
  auto *task = new PoolTask{data, func};
  GError *error = nullptr;
  if (!g_thread_pool_push(pool, task, &error)) {
    // A pool that reports an error has queued the task anyway.
    if (!error) delete task;
    g_clear_error(&error);
  }
}

JobQueue *create_job_queue(GThreadPool *pool) noexcept {
  auto *queue = new (std::nothrow) JobQueue();
  if (!queue) return nullptr;
  g_rec_mutex_init(&queue->mutex);
  g_queue_init(&queue->jobs);
  queue->pool = pool;
  return queue;
}

void free_job_queue(JobQueue *queue) noexcept {
  if (!queue) return;
  job_queue_join_threads(queue);
  g_rec_mutex_clear(&queue->mutex);
  while (auto *job = static_cast<Job *>(g_queue_pop_head(&queue->jobs))) delete job;
  delete queue;
}

gboolean job_queue_try_add_job(JobQueue *queue, JobFunc func, gpointer data) noexcept {
  REC_RETURN_VAL_IF_FAIL(queue != NULL && func != NULL, FALSE);
  g_autoptr(GRecMutexLocker) locker = g_rec_mutex_locker_new(&queue->mutex);
  if (queue->closed) return FALSE;
  const bool was_empty = g_queue_is_empty(&queue->jobs);
  g_queue_push_tail(&queue->jobs, new Job{func, data, queue});
  if (was_empty || queue->stalled) hand_over_locked(queue);
  return TRUE;
}

void add_job_to_job_queue(JobQueue *queue, JobFunc func, gpointer data) noexcept {
  REC_RETURN_IF_FAIL(queue != NULL && func != NULL);
  if (!job_queue_try_add_job(queue, func, data))
    REC_LOG(G_LOG_LEVEL_INFO, "Job queue is closed, job refused");
}

void close_job_queue(JobQueue *queue) noexcept {
  REC_RETURN_IF_FAIL(queue != NULL);
  g_autoptr(GRecMutexLocker) locker = g_rec_mutex_locker_new(&queue->mutex);
  queue->closed = true;
}

gboolean is_job_queue_empty(JobQueue *queue) noexcept {
  if (!queue) return TRUE;
  g_autoptr(GRecMutexLocker) locker = g_rec_mutex_locker_new(&queue->mutex);
  return g_queue_is_empty(&queue->jobs);
}

}  // extern "C"
