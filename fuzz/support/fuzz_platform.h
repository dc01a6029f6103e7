/* In-process stand-ins for the platform's event service and storage
 * service, for the fuzz targets: no bus, no threads of their own, every
 * delivery and completion on the thread that asks for it, so that one input
 * runs the same way every time. */
#pragma once

#include <glib.h>

#include "evsvc.h"

/* Hands a copy of event to every subscription it matches, on the calling
 * thread, the way the event service's thread would. The caller keeps event. */
void fuzz_evsvc_deliver(const EvsvcEvent *event);

/* Events the library sent since the process started. */
guint64 fuzz_evsvc_sent_count();

/* Subscriptions alive now. */
gsize fuzz_evsvc_subscription_count();

/* Runs the completions of the storage service calls made so far (set-ups
 * and releases), with success or failure, on the calling thread; how many
 * ran. Completions queued while they run wait for the next call. */
gsize fuzz_stsvc_complete_pending(bool success);

/* Read/write failures reported since the process started. */
guint64 fuzz_stsvc_error_reports();
