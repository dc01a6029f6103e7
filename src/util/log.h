/* Logging and precondition helpers shared by the library's modules.
 *
 * Every message goes through g_log with no log domain and a format that
 * starts with "%s", filled with the library's log prefix. */
#pragma once

#include <glib.h>

namespace recindexer {

/* The prefix that fills the leading "%s" of every message. */
inline constexpr const char kLogPrefix[] = "";

/* First user-defined GLib log level (256). */
inline constexpr GLogLevelFlags kLogLevelUser =
    static_cast<GLogLevelFlags>(1 << G_LOG_LEVEL_USER_SHIFT);

}  // namespace recindexer

/* REC_LOG (level, "Could not ... %s", arg): g_log with the prefix. */
#define REC_LOG(level, fmt, ...) \
  g_log(nullptr, static_cast<GLogLevelFlags>(level), "%s" fmt, recindexer::kLogPrefix, ##__VA_ARGS__)

/* GLib's precondition checks, naming the function by its plain name
 * (G_STRFUNC is the full signature in C++). */
#define REC_RETURN_IF_FAIL(expr)                           \
  do {                                                     \
    if (G_LIKELY(expr)) {                                  \
    } else {                                               \
      g_return_if_fail_warning(nullptr, __func__, #expr);  \
      return;                                              \
    }                                                      \
  } while (0)

#define REC_RETURN_VAL_IF_FAIL(expr, val)                  \
  do {                                                     \
    if (G_LIKELY(expr)) {                                  \
    } else {                                               \
      g_return_if_fail_warning(nullptr, __func__, #expr);  \
      return (val);                                        \
    }                                                      \
  } while (0)
