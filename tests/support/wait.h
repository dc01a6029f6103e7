// Waiting on conditions with a deadline; tests never sleep to synchronise.
#pragma once

#include <glib.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>

namespace rectest {

using namespace std::chrono_literals;

constexpr std::chrono::milliseconds kDefaultTimeout = 10s;

// Iterates ctx (nullptr: the global default context) until pred() holds or
// the deadline passes; returns pred(). The context is woken regularly, so a
// condition changed by another thread is seen too.
bool run_until(GMainContext *ctx, const std::function<bool()> &pred,
               std::chrono::milliseconds timeout = kDefaultTimeout);

// Re-checks pred() until it holds or the deadline passes, for conditions
// that nobody signals (state inside the library); returns pred().
bool wait_for(const std::function<bool()> &pred, std::chrono::milliseconds timeout = kDefaultTimeout);

// A condition that other threads signal after changing state.
class Notifier {
 public:
  // Runs change() under the lock, then wakes the waiters.
  void update(const std::function<void()> &change);
  // Wakes the waiters.
  void notify();
  // Waits until pred() (checked under the lock) holds or the deadline passes.
  bool wait_until(const std::function<bool()> &pred,
                  std::chrono::milliseconds timeout = kDefaultTimeout);

 private:
  std::mutex mutex_;  // guards what pred() reads when writers use update()
  std::condition_variable cond_;
};

// A reusable barrier (std::barrier is C++20). A wait that misses the
// deadline ends the run: the other parties are then stuck.
class Barrier {
 public:
  explicit Barrier(size_t count) : count_(count) {}
  void arrive_and_wait();

 private:
  std::mutex mutex_;  // guards arrived_ and generation_
  std::condition_variable cond_;
  const size_t count_;
  size_t arrived_ = 0;
  size_t generation_ = 0;
};

// A thread with its own GMainContext and loop, for test doubles.
class ContextThread {
 public:
  explicit ContextThread(const char *name);
  ~ContextThread();
  ContextThread(const ContextThread &) = delete;
  ContextThread &operator=(const ContextThread &) = delete;

  GMainContext *context() const { return context_; }
  // Runs fn on the thread and waits for it to return.
  void invoke_sync(const std::function<void()> &fn);

 private:
  GMainContext *context_;
  GMainLoop *loop_;
  GThread *thread_;
};

}  // namespace rectest
