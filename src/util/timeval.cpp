// Time values of the library (GLib's GTimeVal) and the local time used in
// identifiers and directory names. Everything here is reentrant and
// stateless.
#include <time.h>

#include "recindexer.h"
#include "recindexer-utils.h"
#include "util/log.h"
#include "util/timeval.h"

namespace {

constexpr glong kUsecPerSec = 1000000;
constexpr guint64 kUsecPerSecU = 1000000;

// seconds + delta with wrap-around instead of signed overflow: results out
// of range are meaningless anyway, but must not be undefined behaviour.
constexpr glong wrapping_add(glong seconds, guint64 delta) {
  return static_cast<glong>(static_cast<gulong>(static_cast<guint64>(seconds) + delta));
}

constexpr glong wrapping_sub(glong seconds, guint64 delta) {
  return static_cast<glong>(static_cast<gulong>(static_cast<guint64>(seconds) - delta));
}

}  // namespace

extern "C" {

gboolean rec_indexer_valid_time(GTimeVal timeval) noexcept {
  return timeval.tv_sec >= 0 && static_cast<gulong>(timeval.tv_usec) < static_cast<gulong>(kUsecPerSec);
}

void rec_indexer_set_invalid_time(GTimeVal *timeval) noexcept {
  REC_RETURN_IF_FAIL(timeval != NULL);
  timeval->tv_sec = -1;
  timeval->tv_usec = -1;
}

void rec_indexer_set_time_zero(GTimeVal *timeval) noexcept {
  REC_RETURN_IF_FAIL(timeval != NULL);
  timeval->tv_sec = 0;
  timeval->tv_usec = 0;
}

gboolean rec_indexer_compute_duration(GTimeVal a, GTimeVal b, GTimeVal *duration) noexcept {
  REC_RETURN_VAL_IF_FAIL(duration != NULL, FALSE);
  if (!rec_indexer_valid_time(a) || !rec_indexer_valid_time(b)) {
    rec_indexer_set_invalid_time(duration);
    return FALSE;
  }
  // Both operands are valid (non-negative fields), so nothing overflows.
  duration->tv_sec = a.tv_sec - b.tv_sec;
  duration->tv_usec = a.tv_usec - b.tv_usec;
  if (duration->tv_usec < 0) {
    duration->tv_usec += kUsecPerSec;
    duration->tv_sec -= 1;
  }
  return TRUE;
}

gboolean rec_indexer_sum_time_val(GTimeVal a, GTimeVal *acc) noexcept {
  REC_RETURN_VAL_IF_FAIL(acc != NULL, FALSE);
  if (!rec_indexer_valid_time(a) || !rec_indexer_valid_time(*acc)) {
    return FALSE;
  }
  acc->tv_sec = wrapping_add(acc->tv_sec, static_cast<guint64>(a.tv_sec));
  acc->tv_usec += a.tv_usec;
  if (acc->tv_usec >= kUsecPerSec) {
    acc->tv_usec -= kUsecPerSec;
    acc->tv_sec = wrapping_add(acc->tv_sec, 1);
  }
  return TRUE;
}

void rec_indexer_time_val_add(GTimeVal *timeval, gint64 microseconds) noexcept {
  REC_RETURN_IF_FAIL(timeval != NULL);
  REC_RETURN_IF_FAIL(rec_indexer_valid_time(*timeval));
  if (microseconds < 0) {
    // Negated in unsigned arithmetic, so G_MININT64 is fine too.
    const guint64 magnitude = 0 - static_cast<guint64>(microseconds);
    timeval->tv_usec -= static_cast<glong>(magnitude % kUsecPerSecU);
    timeval->tv_sec = wrapping_sub(timeval->tv_sec, magnitude / kUsecPerSecU);
    if (timeval->tv_usec < 0) {
      timeval->tv_usec += kUsecPerSec;
      timeval->tv_sec = wrapping_sub(timeval->tv_sec, 1);
    }
  } else {
    const guint64 magnitude = static_cast<guint64>(microseconds);
    timeval->tv_usec += static_cast<glong>(magnitude % kUsecPerSecU);
    timeval->tv_sec = wrapping_add(timeval->tv_sec, magnitude / kUsecPerSecU);
    if (timeval->tv_usec >= kUsecPerSec) {
      timeval->tv_usec -= kUsecPerSec;
      timeval->tv_sec = wrapping_add(timeval->tv_sec, 1);
    }
  }
}

struct tm get_time_based_on_zone(const glong *seconds) noexcept {
  struct tm local {};
  REC_RETURN_VAL_IF_FAIL(seconds != NULL, local);
  const time_t when = static_cast<time_t>(*seconds);
  // Re-read the zone every time, so that a change of the system's time zone
  // shows in the next identifier without a restart.
  tzset();
  if (localtime_r(&when, &local) == nullptr) {
    local = {};  // out of range: the zero time, never a half-filled one
  }
  return local;
}

}  // extern "C"

gint utils_compare_times(const GTimeVal &a, const GTimeVal &b) noexcept {
  if (a.tv_sec != b.tv_sec) return a.tv_sec < b.tv_sec ? -1 : 1;
  if (a.tv_usec != b.tv_usec) return a.tv_usec < b.tv_usec ? -1 : 1;
  return 0;
}

gchar *utils_time_to_iso8601(const GTimeVal &time) noexcept {
  return rec_indexer_valid_time(time) ? g_time_val_to_iso8601(const_cast<GTimeVal *>(&time)) : nullptr;
}
