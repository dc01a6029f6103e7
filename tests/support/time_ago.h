// Recording times relative to now, for tests whose services judge age
// (retention, the tool's comparisons) against the real clock.
#pragma once

#include <glib.h>

namespace rectest {


// Now less seconds, on a whole second.
inline GTimeVal whole_seconds_ago(glong seconds) {
  GTimeVal t = {static_cast<glong>(g_get_real_time() / G_USEC_PER_SEC) - seconds, 0};
  return t;
}


}  // namespace rectest
