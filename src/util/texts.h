// Owners for the texts that entries and blocks keep, so that a field's type
// says how it is released: UniqueText for a g_free'd copy, RefText for a
// reference-counted shared text (GRefStringText for GLib's GRefString,
// SharedText in util/sharedtext.h for the project's table). Each reads as
// a `const gchar *`; nothing can hand one to the wrong release, since a
// release takes a `gchar *`. Not installed, not exported.
//
// Inside a GObject instance (zero-filled by GLib, never constructed) they
// are made with construct_text() in _init and ended with destroy_text() in
// finalize, before chaining up.
#pragma once

#include <glib.h>

#include <new>
#include <utility>

// Sole owner of a g_free'd text, or of NULL.
class UniqueText {
 public:
  UniqueText() noexcept = default;
  explicit UniqueText(gchar *adopted) noexcept : text_(adopted) {}
  UniqueText(const UniqueText &) = delete;
  UniqueText &operator=(const UniqueText &) = delete;
  UniqueText(UniqueText &&other) noexcept : text_(other.release()) {}
  UniqueText &operator=(UniqueText &&other) noexcept {
    reset(other.release());
    return *this;
  }
  ~UniqueText() { g_free(text_); }

  // Replaces the text by adopted (owned from now on), freeing the old one.
  void reset(gchar *adopted = nullptr) noexcept { g_free(std::exchange(text_, adopted)); }
  // Replaces the text by a copy of text.
  void assign_copy(const gchar *text) noexcept { reset(g_strdup(text)); }
  // Hands the text to the caller, who frees it.
  gchar *release() noexcept { return std::exchange(text_, nullptr); }

  const gchar *get() const noexcept { return text_; }
  operator const gchar *() const noexcept { return text_; }

 private:
  gchar *text_ = nullptr;
};

// One reference to a reference-counted immutable text, or NULL: copying
// takes another reference, destruction drops it. Traits give
// `static gchar *acquire(gchar *)` and `static void release(gchar *)`.
template <typename Traits>
class RefText {
 public:
  RefText() noexcept = default;
  RefText(const RefText &other) noexcept : text_(other.text_ ? Traits::acquire(other.text_) : nullptr) {}
  RefText(RefText &&other) noexcept : text_(std::exchange(other.text_, nullptr)) {}
  RefText &operator=(RefText other) noexcept {
    std::swap(text_, other.text_);
    return *this;
  }
  ~RefText() {
    if (text_) Traits::release(text_);
  }

  // Takes over a reference the caller holds (transfer full).
  static RefText adopt(gchar *text) noexcept {
    RefText ref;
    ref.text_ = text;
    return ref;
  }
  // Drops the reference now.
  void reset() noexcept { RefText().swap(*this); }
  void swap(RefText &other) noexcept { std::swap(text_, other.text_); }

  const gchar *get() const noexcept { return text_; }
  operator const gchar *() const noexcept { return text_; }

 private:
  gchar *text_ = nullptr;
};

struct GRefStringTraits {
  static gchar *acquire(gchar *text) noexcept { return g_ref_string_acquire(text); }
  static void release(gchar *text) noexcept { g_ref_string_release(text); }
};

// A GRefString reference.
using GRefStringText = RefText<GRefStringTraits>;

// A new GRefString copy of text, or NULL for NULL.
inline GRefStringText g_ref_string_text_new(const gchar *text) noexcept {
  return GRefStringText::adopt(text ? g_ref_string_new(text) : nullptr);
}

// Constructs a text member of a zero-filled GObject instance (in _init).
template <typename Text>
void construct_text(Text &field) noexcept {
  new (&field) Text();
}

// Ends a text member made by construct_text (in finalize).
template <typename Text>
void destroy_text(Text &field) noexcept {
  field.~Text();
}
