// The table of shared texts: each distinct text is one block of memory, a
// count followed by the characters, listed under its characters. The
// table's lock covers the look-up, every change of a count and the removal
// of a block, so a last release and a new request for the same text cannot
// interleave: the request either finds the block before its count reaches
// 0, or finds no block and makes a new one.
#include "util/sharedtext.h"

#include <cstring>

#include "util/lockassert.h"
#include "util/log.h"

namespace {

struct SharedBlock {
  guint refs;  /* guarded by table_mutex; the characters follow */
};

GMutex table_mutex;                /* guards table and every block's refs */
GHashTable *table = nullptr;       /* characters (a block's own) -> SharedBlock; made on first use */

gchar *chars_of(SharedBlock *block) { return reinterpret_cast<gchar *>(block + 1); }

GHashTable *table_locked() {
  LOCK_ASSERT_HELD(&table_mutex);
  if (!table) table = g_hash_table_new(g_str_hash, g_str_equal);
  return table;
}

SharedBlock *new_block_locked(const gchar *text) {
  LOCK_ASSERT_HELD(&table_mutex);
  const gsize length = strlen(text);
  auto *block = static_cast<SharedBlock *>(g_malloc(sizeof(SharedBlock) + length + 1));
  block->refs = 1;
  memcpy(chars_of(block), text, length + 1);
  g_hash_table_insert(table_locked(), chars_of(block), block);
  return block;
}

// The block of text when text is a shared text's own characters.
SharedBlock *listed_block_locked(gchar *text) {
  LOCK_ASSERT_HELD(&table_mutex);
  auto *block = static_cast<SharedBlock *>(g_hash_table_lookup(table_locked(), text));
  return block && chars_of(block) == text ? block : nullptr;
}

}  // namespace

gchar *shared_text_new(const gchar *text) noexcept {
  if (!text) return nullptr;
  g_autoptr(GMutexLocker) locker = g_mutex_locker_new(&table_mutex);
  auto *block = static_cast<SharedBlock *>(g_hash_table_lookup(table_locked(), text));
  if (block)
    block->refs++;
  else
    block = new_block_locked(text);
  return chars_of(block);
}

gchar *shared_text_acquire(gchar *text) noexcept {
  if (!text) return nullptr;
  g_autoptr(GMutexLocker) locker = g_mutex_locker_new(&table_mutex);
  SharedBlock *block = listed_block_locked(text);
  REC_RETURN_VAL_IF_FAIL(block != NULL, nullptr);
  block->refs++;
  return text;
}

void shared_text_release(gchar *text) noexcept {
  if (!text) return;
  SharedBlock *gone = nullptr;
  {
    g_autoptr(GMutexLocker) locker = g_mutex_locker_new(&table_mutex);
    SharedBlock *block = listed_block_locked(text);
    REC_RETURN_IF_FAIL(block != NULL);
    if (--block->refs == 0) {
      g_hash_table_remove(table, text);
      gone = block;
    }
  }
  // Unlisted under the lock: nobody can reach it any more.
  g_free(gone);
}

guint shared_text_count() noexcept {
  g_autoptr(GMutexLocker) locker = g_mutex_locker_new(&table_mutex);
  return g_hash_table_size(table_locked());
}

guint shared_text_refs(const gchar *text) noexcept {
  if (!text) return 0;
  g_autoptr(GMutexLocker) locker = g_mutex_locker_new(&table_mutex);
  auto *block = static_cast<SharedBlock *>(g_hash_table_lookup(table_locked(), text));
  return block ? block->refs : 0;
}
