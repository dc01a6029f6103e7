/* Test facilities of the storage service client stand-in; not part of the
 * platform's client library. */
#ifndef STSVC_TESTING_H
#define STSVC_TESTING_H

#include "stsvc.h"

G_BEGIN_DECLS

/* Timeout of later D-Bus calls in milliseconds; -1 restores GDBus's default (25 s). */
void stsvc_set_call_timeout_for_testing(gint timeout_msec) STSVC_NOEXCEPT;

G_END_DECLS

#endif /* STSVC_TESTING_H */
