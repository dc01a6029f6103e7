/* Internal interface of the job queue, for the library's tests. */
#pragma once

#include <glib.h>

/* How a task is handed to a thread pool; g_thread_pool_push by default.
 * Tests install a function that refuses tasks, to exercise the recovery
 * path; NULL restores the default. */
using JobQueuePushFunc = gboolean (*)(GThreadPool *pool, gpointer data, GError **error);
void job_queue_set_push_func_for_testing(JobQueuePushFunc func);
