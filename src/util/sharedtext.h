/* Shared immutable texts: one copy of each distinct text, reference
 * counted, for the few descriptive values (storage, source, trigger data,
 * encodings) that many recordings carry. Not installed, not exported.
 *
 * GLib's own intern table (g_ref_string_new_intern) is not used: before
 * 2.82.3 its last release of a text races with a new intern of the same
 * text, which can hand out freed memory. Here the look-up, the count and
 * the removal of a text's entry all happen under one lock. */
#pragma once

#include <glib.h>

#include "util/texts.h"

/* A shared copy of text with a new reference, or NULL for NULL. The text
 * is read-only; release it with shared_text_release and nothing else.
 * Thread-safe. */
gchar *shared_text_new(const gchar *text) noexcept;

/* One more reference to a text from shared_text_new (returned), or NULL
 * for NULL. Thread-safe. */
gchar *shared_text_acquire(gchar *text) noexcept;

/* Drops a reference to a text from shared_text_new; the last one frees
 * it. NULL is ignored. A text that is not a shared text is reported as a
 * programming error and left alone. Thread-safe. */
void shared_text_release(gchar *text) noexcept;

/* How many distinct texts are shared now (for tests). */
guint shared_text_count() noexcept;

/* How many references the shared copy of text holds, 0 when it is not
 * shared (for tests). */
guint shared_text_refs(const gchar *text) noexcept;

struct SharedTextTraits {
  static gchar *acquire(gchar *text) noexcept { return shared_text_acquire(text); }
  static void release(gchar *text) noexcept { shared_text_release(text); }
};

// A reference to a text of the table.
using SharedText = RefText<SharedTextTraits>;

// The shared copy of text with a new reference, or NULL for NULL.
inline SharedText shared_text_ref(const gchar *text) noexcept { return SharedText::adopt(shared_text_new(text)); }
