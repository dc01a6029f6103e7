/* Names the library exports, defined once more by an application for its own
 * use: a lock_file() that always fails. The library's own metafile writes must
 * go on using its own lock_file(). */
#include "recindexer-metafile.h"

gint lock_file(const gchar *file) {
  (void)file;
  return -1;
}

void unlock_file(gint fd) { (void)fd; }
