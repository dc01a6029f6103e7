/* The thread pool and the ordered job queue of librecindexer. */
#ifndef RECINDEXER_JOBS_H
#define RECINDEXER_JOBS_H

#include <glib.h>

#include "recindexer-export.h"
#include "recindexer-types.h"

G_BEGIN_DECLS

/* New non-exclusive thread pool of at most max_threads threads, or NULL
 * (logged) on failure. Free it with destroy_thread_pool(). */
REC_INDEXER_API GThreadPool *create_thread_pool(gint max_threads) REC_INDEXER_NOEXCEPT;

/* Frees the pool after the tasks already handed to it have run; NULL is a no-op. */
REC_INDEXER_API void destroy_thread_pool(GThreadPool *pool) REC_INDEXER_NOEXCEPT;

/* Runs func(data) once on a thread of the pool. */
REC_INDEXER_API void run_as_thread(GThreadPool *pool, GFunc func, gpointer data) REC_INDEXER_NOEXCEPT;

/* New, empty job queue whose jobs run on pool (not owned). */
REC_INDEXER_API JobQueue *create_job_queue(GThreadPool *pool) REC_INDEXER_NOEXCEPT;

/* Frees the queue; jobs that have not run are dropped without releasing
 * their data. Free the pool first, or close the queue and wait until it is
 * empty, so that no job is running. Threads that the queue started itself
 * when the pool refused a task are joined first. */
REC_INDEXER_API void free_job_queue(JobQueue *queue) REC_INDEXER_NOEXCEPT;

/* Appends a job; jobs run one at a time in the order of their addition.
 * A closed queue refuses the job (logged) and leaves data untouched. */
REC_INDEXER_API void add_job_to_job_queue(JobQueue *queue, JobFunc func, gpointer data) REC_INDEXER_NOEXCEPT;

/* Like add_job_to_job_queue(), but tells whether the job was taken: FALSE
 * on a closed queue, and the data stays the caller's. */
REC_INDEXER_API gboolean job_queue_try_add_job(JobQueue *queue, JobFunc func, gpointer data) REC_INDEXER_NOEXCEPT;

/* Closes the queue: it refuses new jobs from now on, while the jobs already
 * queued still run in order. */
REC_INDEXER_API void close_job_queue(JobQueue *queue) REC_INDEXER_NOEXCEPT;

/* TRUE for NULL or when no job is waiting or running. */
REC_INDEXER_API gboolean is_job_queue_empty(JobQueue *queue) REC_INDEXER_NOEXCEPT;

G_END_DECLS

#endif /* RECINDEXER_JOBS_H */
