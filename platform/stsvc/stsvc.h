/* Client of the camera platform's storage service.
 *
 * The storage service manages the disks on behalf of applications. An
 * application asks it to set a storage up before using it, releases it when
 * done, and reports read or write failures on it. This client talks to the
 * service over D-Bus on the system bus with a connection of its own:
 *
 *   bus name     com.quor.Storage
 *   object path  /com/quor/Storage
 *   interface    com.quor.Storage1
 *     Setup (s storage_id, s app_id, s path) -> ()
 *     Release (s storage_id, s app_id, s path) -> ()
 *     NotifyReadWriteError (s storage_id) -> ()     (no reply expected)
 *   error        com.quor.Storage1.Error.Failed: the service refused the
 *                request; arrives as STSVC_ERROR_FAILED with the service's
 *                message.
 *
 * Other failures arrive as the GDBus errors (G_DBUS_ERROR, e.g.
 * SERVICE_UNKNOWN when nobody owns the name) or G_IO_ERROR (CANCELLED,
 * TIMED_OUT, CLOSED).
 *
 * A set-up stands until it is released: when the service's name gets a new
 * owner (the service was restarted) or the client reconnects to a new bus,
 * the client asks the service for every set-up not released since, so that
 * the new instance counts the application as a user again. A renewal that
 * fails is logged as a warning.
 *
 * Completions of the asynchronous calls run on the client's own thread,
 * which iterates a GMainContext of its own; never inside the call that
 * started them. Do not call stsvc_init() or stsvc_uninit() from a callback.
 */
#ifndef STSVC_H
#define STSVC_H

#include <glib.h>
#include <gio/gio.h>

G_BEGIN_DECLS

/* The functions never let a C++ exception out. */
#ifdef __cplusplus
#define STSVC_NOEXCEPT noexcept
#else
#define STSVC_NOEXCEPT
#endif

#define STSVC_BUS_NAME "com.quor.Storage"
#define STSVC_OBJECT_PATH "/com/quor/Storage"
#define STSVC_INTERFACE "com.quor.Storage1"
#define STSVC_DBUS_ERROR_FAILED "com.quor.Storage1.Error.Failed"

#define STSVC_ERROR (stsvc_error_quark())

typedef enum {
  STSVC_ERROR_FAILED = 1,          /* the service refused the request */
  STSVC_ERROR_NOT_INITIALISED = 2, /* stsvc_init() not called, failed, or stsvc_uninit() under way */
  STSVC_ERROR_INVALID_ARGUMENT = 3,/* a NULL or non-UTF-8 argument */
  STSVC_ERROR_STOPPED = 4,         /* the client was stopped before the call completed */
  STSVC_ERROR_NO_BUS = 5           /* the connection to the system bus is gone */
} StsvcError;

/* Completion of an asynchronous call, run exactly once on the client's
 * thread. result is always NULL. On failure error is set and the callback
 * owns it (g_error_free). */
typedef void (*StsvcCallback)(gboolean success, gpointer result, gpointer user_data, GError *error);

/* Error domain of the client; also maps STSVC_DBUS_ERROR_FAILED. */
GQuark stsvc_error_quark(void) STSVC_NOEXCEPT;

/* Starts the client thread and connects to the system bus; TRUE when already started. app_name is copied (may be NULL). */
gboolean stsvc_init(const gchar *app_name, GError **error) STSVC_NOEXCEPT;

/* Stops the client: pending calls complete (with STSVC_ERROR_STOPPED unless their reply came first) before it returns. */
gboolean stsvc_uninit(void) STSVC_NOEXCEPT;

/* Starts a set-up of storage_id for app_id; TRUE when started (cb then runs later), FALSE with error set otherwise (cb never runs). path NULL means ".". cb may be NULL; cancellable may be NULL; the strings are copied. */
gboolean stsvc_setup_async(const gchar *storage_id, const gchar *app_id, const gchar *path, StsvcCallback cb,
                           GCancellable *cancellable, gpointer user_data, GError **error) STSVC_NOEXCEPT;

/* Starts a release of storage_id for app_id; arguments and results as stsvc_setup_async(). */
gboolean stsvc_release_async(const gchar *storage_id, const gchar *app_id, const gchar *path, StsvcCallback cb,
                             GCancellable *cancellable, gpointer user_data, GError **error) STSVC_NOEXCEPT;

/* Releases storage_id for app_id and waits for the reply; FALSE with error set on failure. path NULL means ".". */
gboolean stsvc_release(const gchar *storage_id, const gchar *app_id, const gchar *path, GError **error) STSVC_NOEXCEPT;

/* Tells the service that reading or writing on storage_id failed, without waiting for a reply; TRUE when sent. */
gboolean stsvc_notify_read_write_error(const gchar *storage_id) STSVC_NOEXCEPT;

G_END_DECLS

#endif /* STSVC_H */
