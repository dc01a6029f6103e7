// Condition waits with deadlines, and a thread that runs a main context.
#include "support/wait.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace rectest {

bool run_until(GMainContext *ctx, const std::function<bool()> &pred,
               std::chrono::milliseconds timeout) {
  GMainContext *context = ctx ? ctx : g_main_context_default();
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  // Wakes the blocking iteration so that conditions changed by other threads,
  // and the deadline, are noticed.
  GSource *tick = g_timeout_source_new(5);
  g_source_set_callback(tick, [](gpointer) -> gboolean { return G_SOURCE_CONTINUE; }, nullptr, nullptr);
  g_source_attach(tick, context);
  bool ok = pred();
  while (!ok && std::chrono::steady_clock::now() < deadline) {
    g_main_context_iteration(context, TRUE);
    ok = pred();
  }
  g_source_destroy(tick);
  g_source_unref(tick);
  return ok;
}

bool wait_for(const std::function<bool()> &pred, std::chrono::milliseconds timeout) {
  std::mutex mutex;
  std::condition_variable cond;  // never signalled: the wait is the re-check interval
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  // The predicate runs without the local lock: it takes the library's
  // locks, and none may seem to be ordered after a lock of the harness.
  while (!pred()) {
    if (std::chrono::steady_clock::now() >= deadline) return pred();
    std::unique_lock<std::mutex> lock(mutex);
    cond.wait_for(lock, 1ms);
  }
  return true;
}

// Signalled with the lock held: a waiter that sees the change may destroy
// the notifier as soon as it has the lock.
void Notifier::update(const std::function<void()> &change) {
  std::lock_guard<std::mutex> lock(mutex_);
  change();
  cond_.notify_all();
}

void Notifier::notify() {
  std::lock_guard<std::mutex> lock(mutex_);
  cond_.notify_all();
}

bool Notifier::wait_until(const std::function<bool()> &pred, std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lock(mutex_);
  return cond_.wait_for(lock, timeout, pred);
}

void Barrier::arrive_and_wait() {
  std::unique_lock<std::mutex> lock(mutex_);
  const size_t generation = generation_;
  if (++arrived_ == count_) {
    arrived_ = 0;
    ++generation_;
    cond_.notify_all();
    return;
  }
  if (!cond_.wait_for(lock, kDefaultTimeout, [&] { return generation != generation_; })) {
    ADD_FAILURE() << "barrier: a party never arrived";
    std::abort();
  }
}

ContextThread::ContextThread(const char *name)
    : context_(g_main_context_new()), loop_(g_main_loop_new(context_, FALSE)) {
  thread_ = g_thread_new(name, [](gpointer data) -> gpointer {
    auto *self = static_cast<ContextThread *>(data);
    g_main_context_push_thread_default(self->context_);
    g_main_loop_run(self->loop_);
    // Let sources removed at shutdown run their destroy notifies.
    while (g_main_context_iteration(self->context_, FALSE)) {
    }
    g_main_context_pop_thread_default(self->context_);
    return nullptr;
  }, this);
}

ContextThread::~ContextThread() {
  invoke_sync([this] { g_main_loop_quit(loop_); });
  g_thread_join(thread_);
  g_main_loop_unref(loop_);
  g_main_context_unref(context_);
}

void ContextThread::invoke_sync(const std::function<void()> &fn) {
  struct Call {
    const std::function<void()> *fn;
    std::mutex mutex;  // guards done
    std::condition_variable cond;
    bool done = false;
  } call{&fn, {}, {}, false};
  g_main_context_invoke(context_, [](gpointer data) -> gboolean {
    auto *c = static_cast<Call *>(data);
    (*c->fn)();
    // With the lock held: the caller's frame, which holds c, may go as
    // soon as it sees done.
    std::lock_guard<std::mutex> lock(c->mutex);
    c->done = true;
    c->cond.notify_all();
    return G_SOURCE_REMOVE;
  }, &call);
  std::unique_lock<std::mutex> lock(call.mutex);
  call.cond.wait(lock, [&] { return call.done; });
}

}  // namespace rectest
