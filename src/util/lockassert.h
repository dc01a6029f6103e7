/* LOCK_ASSERT_HELD (&mutex): in debug builds, the first line of a *_locked
 * helper, which logs a critical naming the helper and the lock when its
 * caller does not hold that lock (GDBus's CONNECTION_ENSURE_LOCK). In
 * release builds (NDEBUG) it compiles to nothing.
 *
 * A GMutex is held when a trylock fails. A trylock would succeed for the
 * owner of a GRecMutex, and is not allowed to the owner of a std::mutex, so
 * for those two the check reads the owner that glibc records in the pthread
 * mutex under them: held means held by the calling thread. */
#pragma once

#include <glib.h>

#include <mutex>

#ifndef NDEBUG

#include <pthread.h>
#include <unistd.h>

#include "util/log.h"

namespace recindexer::lockassert {

inline void report(const char *function, const char *lock) noexcept {
  REC_LOG(G_LOG_LEVEL_CRITICAL, "%s: called without holding %s", function, lock);
}

inline bool held(GMutex *mutex) noexcept {
  if (!g_mutex_trylock(mutex)) return true;
  g_mutex_unlock(mutex);
  return false;
}

#if defined(__GLIBC__)

/* Not cached per thread: a forked child's thread has another id. */
inline bool owned_by_caller(pthread_mutex_t *mutex) noexcept {
  return __atomic_load_n(&mutex->__data.__owner, __ATOMIC_RELAXED) == gettid();
}

/* GLib keeps a GRecMutex's pthread mutex behind its first pointer, made on
 * first lock. Checked once on a probe so that another layout only loses the
 * check instead of failing it. */
inline pthread_mutex_t *rec_mutex_impl(GRecMutex *mutex) noexcept {
  return static_cast<pthread_mutex_t *>(g_atomic_pointer_get(&mutex->p));
}

inline bool rec_mutex_readable() noexcept {
  static const bool readable = [] {
    GRecMutex probe;
    g_rec_mutex_init(&probe);
    g_rec_mutex_lock(&probe);
    bool ok = rec_mutex_impl(&probe) != nullptr && owned_by_caller(rec_mutex_impl(&probe));
    g_rec_mutex_unlock(&probe);
    ok = ok && !owned_by_caller(rec_mutex_impl(&probe));
    g_rec_mutex_clear(&probe);
    return ok;
  }();
  return readable;
}

inline bool held(GRecMutex *mutex) noexcept {
  if (!rec_mutex_readable()) return true;
  pthread_mutex_t *impl = rec_mutex_impl(mutex);
  return impl != nullptr && owned_by_caller(impl);
}

inline bool held(std::mutex *mutex) noexcept { return owned_by_caller(mutex->native_handle()); }

#else

inline bool held(GRecMutex *) noexcept { return true; }
inline bool held(std::mutex *) noexcept { return true; }

#endif

}  // namespace recindexer::lockassert

#define LOCK_ASSERT_HELD(mutex)                                                  \
  do {                                                                           \
    if (G_UNLIKELY(!recindexer::lockassert::held(mutex)))                        \
      recindexer::lockassert::report(__func__, #mutex);                          \
  } while (0)

#else

#define LOCK_ASSERT_HELD(mutex) \
  do {                          \
    (void)sizeof(mutex);        \
  } while (0)

#endif
