// The ordered job queue on its thread pool: order, serialisation, emptiness,
// refusal by the pool, and closing.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

#include "jobs/jobqueue.h"
#include "recindexer-jobs.h"
#include "support/log_capture.h"
#include "support/wait.h"

namespace {

using rectest::Notifier;

// What the jobs of one test observe.
struct Observed {
  // Atomics are touched by job threads without a lock; order needs the notifier's lock, which also
  // wakes the waiting test.
  Notifier notifier;
  std::vector<int> order;         // guarded by notifier's lock (update())
  std::atomic<int> running{0};
  std::atomic<int> max_running{0};
  std::atomic<int> runs_total{0};
};

// Heap-allocated by add() for one job; record_job deletes it, so the job must run exactly once.
struct JobData {
  Observed *observed;
  int index;
  std::function<void()> body;  // optional extra work inside the job
};

// The body runs between the two changes of running, so an overlap of jobs shows as a count above
// 1. The push to order comes last: once a test sees the index there, runs_total is already counted
// and the job data freed.
void record_job(gpointer data) {
  auto *job = static_cast<JobData *>(data);
  Observed *o = job->observed;
  const int now = ++o->running;
  int max = o->max_running.load();
  // Raises the maximum without losing another thread's higher value. A failed exchange reloads
  // max, so with now = 2 and max = 1 it stores 2, or stops once max is 2 or more.
  while (now > max && !o->max_running.compare_exchange_weak(max, now)) {
  }
  if (job->body) job->body();
  --o->running;
  ++o->runs_total;
  // Copied because job is gone by the time the lambda below uses the index.
  const int index = job->index;
  delete job;
  o->notifier.update([&] { o->order.push_back(index); });
}

class JobQueueTest : public ::testing::Test {
 protected:
  void SetUp() override {
    pool_ = create_thread_pool(10);
    ASSERT_NE(pool_, nullptr);
    queue_ = create_job_queue(pool_);
  }
  void TearDown() override {
    // The push function outlives the fixture, so it is reset here even when a test ends early on a
    // failed assertion.
    job_queue_set_push_func_for_testing(nullptr);
    // The pool goes before the queue, since its threads may still be working on the queue. A test
    // that has destroyed the pool itself leaves pool_ null.
    destroy_thread_pool(pool_);
    free_job_queue(queue_);
  }
  void add(int index, std::function<void()> body = {}) {
    add_job_to_job_queue(queue_, record_job, new JobData{&observed_, index, std::move(body)});
  }
  // Counts jobs that have finished, not jobs added; the queue may still hold the last one for a
  // moment.
  bool wait_for_jobs(size_t n) {
    return observed_.notifier.wait_until([&] { return observed_.order.size() >= n; });
  }
  std::vector<int> order() {
    std::vector<int> copy;
    observed_.notifier.update([&] { copy = observed_.order; });
    return copy;
  }
  static std::vector<int> iota(int n) {
    std::vector<int> v(n);
    for (int i = 0; i < n; ++i) v[i] = i;
    return v;
  }

  GThreadPool *pool_ = nullptr;
  JobQueue *queue_ = nullptr;
  Observed observed_;
};

TEST_F(JobQueueTest, JobsFromManyThreadsRunOneAtATimeInOrderOfAddition) {
  constexpr int kThreads = 8, kPerThread = 200;
  std::mutex add_mutex;  // defines the order of addition across threads
  int next = 0;
  std::atomic<bool> go{false};
  std::vector<std::thread> adders;
  for (int t = 0; t < kThreads; ++t) {
    adders.emplace_back([&] {
      while (!go.load()) std::this_thread::yield();
      for (int i = 0; i < kPerThread; ++i) {
        // The lock covers both taking the number and adding the job. Otherwise one thread could
        // take 5, and another queue 6 before it.
        std::lock_guard<std::mutex> lock(add_mutex);
        add(next++);
      }
    });
  }
  go = true;
  for (auto &t : adders) t.join();
  ASSERT_TRUE(wait_for_jobs(kThreads * kPerThread));
  // 8 threads with 200 jobs each must give 0 to 1599 without a gap or a repeat.
  EXPECT_EQ(order(), iota(kThreads * kPerThread));
  EXPECT_EQ(observed_.max_running.load(), 1);
}

TEST_F(JobQueueTest, JobAddedByAJobRunsAfterItReturns) {
  // Set by job 1, which can start only after job 0 has returned; job 2 reading true thus proves
  // that it ran after both.
  std::atomic<bool> outer_returned{false};
  bool inner_saw_outer_done = false;
  Notifier gate;
  bool second_added = false;
  add(0, [&] {
    // Job 1 is queued before this job adds job 2, so job 2 comes last.
    gate.wait_until([&] { return second_added; });
    add(2, [&] { inner_saw_outer_done = outer_returned.load(); });
    // The new job must not start while this one still runs.
    EXPECT_EQ(observed_.running.load(), 1);
  });
  add(1, [&] { outer_returned = true; });
  gate.update([&] { second_added = true; });
  ASSERT_TRUE(wait_for_jobs(3));
  EXPECT_EQ(order(), (std::vector<int>{0, 1, 2}));
  EXPECT_TRUE(inner_saw_outer_done);
}

TEST_F(JobQueueTest, QueueIsBusyWhileItsOnlyJobRuns) {
  EXPECT_TRUE(is_job_queue_empty(nullptr));
  EXPECT_TRUE(is_job_queue_empty(queue_));
  Notifier gate;
  bool started = false, release = false;
  add(0, [&] {
    gate.update([&] { started = true; });
    gate.wait_until([&] { return release; });
  });
  // Without this wait the check below could pass merely because the job had not been started yet.
  ASSERT_TRUE(gate.wait_until([&] { return started; }));
  EXPECT_FALSE(is_job_queue_empty(queue_));
  gate.update([&] { release = true; });
  ASSERT_TRUE(wait_for_jobs(1));
  // The runner removes the job after it has returned.
  ASSERT_TRUE(rectest::wait_for([&] { return is_job_queue_empty(queue_) != FALSE; }));
}

TEST(ThreadPool, DestroyingNoPoolDoesNothing) { destroy_thread_pool(nullptr); }

TEST(ThreadPool, RunAsThreadRunsOnAPoolThread) {
  GThreadPool *pool = create_thread_pool(2);
  Notifier done;
  GThread *ran_on = nullptr;
  // The callback is a plain C function pointer and cannot capture, so the locals reach it through
  // this struct.
  struct Ctx { Notifier *done; GThread **ran_on; } ctx{&done, &ran_on};
  run_as_thread(pool, [](gpointer data, gpointer) {
    auto *c = static_cast<Ctx *>(data);
    c->done->update([&] { *c->ran_on = g_thread_self(); });
  }, &ctx);
  ASSERT_TRUE(done.wait_until([&] { return ran_on != nullptr; }));
  EXPECT_NE(ran_on, g_thread_self());
  // Destroyed while done and ctx still exist, as the pool thread may still be inside update() when
  // the wait returns.
  destroy_thread_pool(pool);
}

// A pool that refuses tasks: dropped outright, or queued while reporting an
// error (what GLib does when it cannot start a thread).
std::atomic<int> refusals_left{0};
std::atomic<bool> refusal_queues{false};

gboolean refusing_push(GThreadPool *pool, gpointer data, GError **error) {
  // fetch_sub gives the old value: with 3 set, the calls see 3, 2 and 1 and are refused, the
  // fourth sees 0 and goes through. Later values are negative and go through too.
  if (refusals_left.fetch_sub(1) <= 0) return g_thread_pool_push(pool, data, error);
  if (refusal_queues.load()) {
    g_thread_pool_push(pool, data, nullptr);
    g_set_error_literal(error, G_THREAD_ERROR, G_THREAD_ERROR_AGAIN, "no thread");
  }
  // A dropped task returns FALSE with error left unset, so the caller must cope with a refusal
  // that carries no GError.
  return FALSE;
}

TEST_F(JobQueueTest, RefusedTasksLoseNoJobAndRunNoneTwice) {
  for (bool queues : {false, true}) {
    SCOPED_TRACE(queues ? "refused task queued with an error" : "refused task dropped");
    rectest::LogCapture logs;
    // Both passes share observed_, so the order and the run count start afresh; max_running is
    // kept and must stay 1 over both.
    observed_.notifier.update([&] { observed_.order.clear(); });
    observed_.runs_total = 0;
    refusal_queues = queues;
    refusals_left = 3;
    job_queue_set_push_func_for_testing(refusing_push);
    for (int i = 0; i < 50; ++i) add(i);
    ASSERT_TRUE(wait_for_jobs(50));
    ASSERT_TRUE(rectest::wait_for([&] { return is_job_queue_empty(queue_) != FALSE; }));
    EXPECT_EQ(order(), iota(50));
    EXPECT_EQ(observed_.max_running.load(), 1);
    // Stale tasks left in the pool do nothing.
    destroy_thread_pool(pool_);
    pool_ = create_thread_pool(10);
    free_job_queue(queue_);
    queue_ = create_job_queue(pool_);
    // Checked after the old pool is gone, so a stale task that ran a job a second time would show
    // here as more than 50.
    EXPECT_EQ(observed_.runs_total.load(), 50);
    if (queues) {
      // One warning for each of the three refusals; logs is made anew in each pass, so the other
      // pass adds nothing.
      EXPECT_EQ(logs.count_containing(G_LOG_LEVEL_WARNING, "Could not hand a job to the thread pool"), 3u);
    }
  }
}

TEST_F(JobQueueTest, ClosedQueueRefusesNewJobsAndFinishesQueuedOnes) {
  Notifier gate;
  bool started = false, release = false;
  add(0, [&] {
    gate.update([&] { started = true; });
    gate.wait_until([&] { return release; });
  });
  for (int i = 1; i < 5; ++i) add(i);
  ASSERT_TRUE(gate.wait_until([&] { return started; }));
  // At this point job 0 is held at the gate and jobs 1 to 4 wait behind it, so closing meets both
  // a running and queued jobs.
  close_job_queue(queue_);

  rectest::LogCapture logs;
  int refused_data = 0;
  EXPECT_FALSE(job_queue_try_add_job(queue_, [](gpointer) { FAIL() << "refused job ran"; }, &refused_data));
  add_job_to_job_queue(queue_, [](gpointer) { FAIL() << "refused job ran"; }, &refused_data);
  // Two refusals, one message: the first call tells its caller through the return value.
  EXPECT_EQ(logs.count(G_LOG_LEVEL_INFO, "Job queue is closed, job refused"), 1u);

  // Freeing the pool while jobs wait: they still run, on the running
  // runner's thread, and nothing is handed to the dying pool.
  gate.update([&] { release = true; });
  // The gate had to open first, or job 0 would never end and the pool could not finish.
  destroy_thread_pool(pool_);
  pool_ = nullptr;
  // There is no wait for the jobs here: destroying the pool must itself have lasted until all five
  // had run.
  EXPECT_EQ(order(), iota(5));
  EXPECT_TRUE(is_job_queue_empty(queue_));
  EXPECT_EQ(logs.count_level(G_LOG_LEVEL_CRITICAL), 0u) << logs.dump();
}

}  // namespace
