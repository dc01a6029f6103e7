// The debug-build check that a *_locked helper's caller holds its lock: each
// kind of mutex, free, held by the caller and held by another thread, and one
// of the library's helpers called without its lock.
#include <gtest/gtest.h>

#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <thread>

#include "model/recordingentry-private.h"
#include "recindexer-recordingentry.h"
#include "support/log_capture.h"
#include "util/lockassert.h"

namespace {

using rectest::LogCapture;

#ifdef NDEBUG
#define SKIP_IN_RELEASE() GTEST_SKIP() << "lock checks exist in debug builds only"
#else
#define SKIP_IN_RELEASE() \
  do {                    \
  } while (0)
#endif

// Runs hold(), then check() on another thread while hold's lock is still
// taken, then release().
void while_held_elsewhere(const std::function<void()> &hold, const std::function<void()> &release,
                          const std::function<void()> &check) {
  std::promise<void> held, done;
  std::thread holder([&] {
    hold();
    held.set_value();
    done.get_future().wait();
    release();
  });
  held.get_future().wait();
  check();
  done.set_value();
  holder.join();
}

struct Kinds {
  GMutex plain;
  GRecMutex recursive;
  std::mutex standard;
  Kinds() {
    g_mutex_init(&plain);
    g_rec_mutex_init(&recursive);
  }
  ~Kinds() {
    g_mutex_clear(&plain);
    g_rec_mutex_clear(&recursive);
  }
};

void check_plain(Kinds &k) {
  LOCK_ASSERT_HELD(&k.plain);
}
void check_recursive(Kinds &k) {
  LOCK_ASSERT_HELD(&k.recursive);
}
void check_standard(Kinds &k) {
  LOCK_ASSERT_HELD(&k.standard);
}

struct Case {
  const char *name;
  void (*check)(Kinds &);
  void (*lock)(Kinds &);
  void (*unlock)(Kinds &);
  const char *message;
};

const Case kCases[] = {
    {"GMutex", check_plain, [](Kinds &k) { g_mutex_lock(&k.plain); }, [](Kinds &k) { g_mutex_unlock(&k.plain); },
     "check_plain: called without holding &k.plain"},
    {"GRecMutex", check_recursive, [](Kinds &k) { g_rec_mutex_lock(&k.recursive); },
     [](Kinds &k) { g_rec_mutex_unlock(&k.recursive); }, "check_recursive: called without holding &k.recursive"},
    {"std::mutex", check_standard, [](Kinds &k) { k.standard.lock(); }, [](Kinds &k) { k.standard.unlock(); },
     "check_standard: called without holding &k.standard"},
};

TEST(LockAssert, HeldByTheCallerPasses) {
  for (const Case &c : kCases) {
    Kinds k;
    LogCapture logs;
    c.lock(k);
    c.check(k);
    c.unlock(k);
    EXPECT_EQ(logs.count_level(G_LOG_LEVEL_CRITICAL), 0u) << c.name << "\n" << logs.dump();
  }
}

TEST(LockAssert, HeldTwiceByTheCallerPasses) {
  Kinds k;
  LogCapture logs;
  g_rec_mutex_lock(&k.recursive);
  g_rec_mutex_lock(&k.recursive);
  check_recursive(k);
  g_rec_mutex_unlock(&k.recursive);
  check_recursive(k);
  g_rec_mutex_unlock(&k.recursive);
  EXPECT_EQ(logs.count_level(G_LOG_LEVEL_CRITICAL), 0u) << logs.dump();
}

TEST(LockAssert, NotHeldFires) {
  SKIP_IN_RELEASE();
  for (const Case &c : kCases) {
    Kinds k;
    LogCapture logs;
    c.check(k);
    // Once locked and unlocked again, a GRecMutex has its pthread mutex.
    c.lock(k);
    c.unlock(k);
    c.check(k);
    EXPECT_EQ(logs.count(G_LOG_LEVEL_CRITICAL, c.message), 2u) << c.name << "\n" << logs.dump();
  }
}

// A GMutex records no owner: held by anyone passes. The other two must be
// held by the caller.
TEST(LockAssert, HeldByAnotherThreadFiresForOwnedKinds) {
  SKIP_IN_RELEASE();
  for (const Case &c : kCases) {
    Kinds k;
    LogCapture logs;
    while_held_elsewhere([&] { c.lock(k); }, [&] { c.unlock(k); }, [&] { c.check(k); });
    const size_t expected = c.check == check_plain ? 0u : 1u;
    EXPECT_EQ(logs.count(G_LOG_LEVEL_CRITICAL, c.message), expected) << c.name << "\n" << logs.dump();
  }
}

// One of the library's own helpers, called with and without its entry's lock.
TEST(LockAssert, LibraryHelperWithoutItsLockFires) {
  SKIP_IN_RELEASE();
  RecordingEntry *entry = recording_entry_new("lockassert", "storage", nullptr);
  ASSERT_NE(entry, nullptr);
  LogCapture logs;
  {
    g_autoptr(GMutexLocker) locker = g_mutex_locker_new(&entry->mutex);
    recording_entry_get_base_path_locked(entry);
  }
  EXPECT_EQ(logs.count_level(G_LOG_LEVEL_CRITICAL), 0u) << logs.dump();
  recording_entry_get_base_path_locked(entry);
  EXPECT_EQ(logs.count(G_LOG_LEVEL_CRITICAL, "recording_entry_get_base_path_locked: called without holding &self->mutex"),
            1u)
      << logs.dump();
  g_object_unref(entry);
}

}  // namespace
