/* The storage service client for the fuzz targets: every set-up and
 * release is accepted and completes only when the fuzz target says so
 * (fuzz_stsvc_complete_pending), never inside the call that started it. */
#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "stsvc.h"
#include "stsvc_testing.h"
#include "support/fuzz_platform.h"

namespace {

struct Pending {
  StsvcCallback cb;
  gpointer user_data;
};

std::mutex pending_mutex;       // guards pending
std::vector<Pending> pending;   // completions not yet run, in call order
std::atomic<guint64> error_reports{0};

// Only records the call. Since the callback never runs from here, callers can finish their own
// work, or hold their own locks, before the completion arrives.
gboolean queue(StsvcCallback cb, gpointer user_data) {
  std::lock_guard<std::mutex> lock(pending_mutex);
  pending.push_back(Pending{cb, user_data});
  return TRUE;
}

}  // namespace

extern "C" {

GQuark stsvc_error_quark(void) noexcept { return g_quark_from_static_string("stsvc-error-quark"); }

gboolean stsvc_init(const gchar *, GError **) noexcept { return TRUE; }

// Fails the waiting completions before returning, so their callbacks get to run. What those
// callbacks queue in turn stays pending.
gboolean stsvc_uninit(void) noexcept {
  fuzz_stsvc_complete_pending(false);
  return TRUE;
}

// A refused identifier sets the error and queues nothing, so the callback will not run for that
// call. The cancellable is ignored: a cancelled call still completes later.
gboolean stsvc_setup_async(const gchar *storage_id, const gchar *, const gchar *, StsvcCallback cb, GCancellable *,
                           gpointer user_data, GError **error) noexcept {
  if (storage_id == nullptr || !g_utf8_validate(storage_id, -1, nullptr)) {
    g_set_error_literal(error, STSVC_ERROR, STSVC_ERROR_INVALID_ARGUMENT, "Invalid storage identifier");
    return FALSE;
  }
  return queue(cb, user_data);
}

// Shares the queue with set-ups, so releases and set-ups complete in the order they were called.
gboolean stsvc_release_async(const gchar *storage_id, const gchar *app_id, const gchar *path, StsvcCallback cb,
                             GCancellable *cancellable, gpointer user_data, GError **error) noexcept {
  return stsvc_setup_async(storage_id, app_id, path, cb, cancellable, user_data, error);
}

// Completes at once without touching the queue, and checks only for null, not for valid UTF-8.
gboolean stsvc_release(const gchar *storage_id, const gchar *, const gchar *, GError **error) noexcept {
  if (storage_id == nullptr) {
    g_set_error_literal(error, STSVC_ERROR, STSVC_ERROR_INVALID_ARGUMENT, "Invalid storage identifier");
    return FALSE;
  }
  return TRUE;
}

gboolean stsvc_notify_read_write_error(const gchar *) noexcept {
  error_reports.fetch_add(1);
  return TRUE;
}

void stsvc_set_call_timeout_for_testing(gint) noexcept {}

}  // extern "C"

gsize fuzz_stsvc_complete_pending(bool success) {
  std::vector<Pending> now;
  {
    std::lock_guard<std::mutex> lock(pending_mutex);
    // Taking the whole list under the lock and running it outside lets a callback start another
    // set-up without deadlock. With three pending and the first queueing one more, three run, 3 is
    // returned and the new one waits.
    now.swap(pending);
  }
  for (const Pending &p : now) {
    // Each completion gets an error of its own, because it is handed to the callback and not freed
    // here afterwards. Only without a callback is it freed below.
    GError *error = success ? nullptr : g_error_new_literal(STSVC_ERROR, STSVC_ERROR_FAILED, "refused");
    if (p.cb) {
      p.cb(success, nullptr, p.user_data, error);
    } else if (error) {
      g_error_free(error);
    }
  }
  return now.size();
}

guint64 fuzz_stsvc_error_reports() { return error_reports.load(); }
