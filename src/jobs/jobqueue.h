/* Internal interface of the job queue, for the library's tests. */
#pragma once

#include <glib.h>

#include "recindexer-types.h"

/* How a task is handed to a thread pool; g_thread_pool_push by default.
 * Tests install a function that refuses tasks, to exercise the recovery
 * path; NULL restores the default. */
using JobQueuePushFunc = gboolean (*)(GThreadPool *pool, gpointer data, GError **error);
void job_queue_set_push_func_for_testing(JobQueuePushFunc func);

/* TRUE on a thread that is running a job function of a queue, i.e. inside
 * a library callback that runs as a job. */
bool job_queue_in_job();

/* Joins every rescue thread the queue started (threads that ran jobs when
 * the pool refused them), waiting for the jobs they still run. Call it on a
 * closed queue, before the pool is destroyed, from outside the queue's jobs. */
void job_queue_join_threads(JobQueue *queue);
