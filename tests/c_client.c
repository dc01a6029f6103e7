/* A C11 client of librecindexer: includes every public header and calls the
 * library through its shared object. */
/* Written to GLib 2.60's API, in which GTimeVal, the library's time value,
 * is not yet deprecated. */
#ifndef GLIB_VERSION_MIN_REQUIRED
#define GLIB_VERSION_MIN_REQUIRED GLIB_VERSION_2_60
#endif

#include <stdio.h>
#include <string.h>

#include "recindexer.h"
#include "recindexer-jobs.h"
#include "recindexer-types.h"
#include "recindexer-utils.h"

int main(void) {
  GTimeVal start = {100, 500000};
  GTimeVal stop = {102, 250000};
  GTimeVal duration;

  if (!rec_indexer_compute_duration(stop, start, &duration) || duration.tv_sec != 1 ||
      duration.tv_usec != 750000) {
    fprintf(stderr, "compute_duration gave %ld.%06ld\n", (long)duration.tv_sec, (long)duration.tv_usec);
    return 1;
  }
  gchar *id = utils_create_block_id(&start);
  const int ok = id != NULL && strlen(id) == 20;
  g_free(id);
  if (!ok) {
    fprintf(stderr, "bad block identifier\n");
    return 1;
  }
  printf("C client ok\n");
  return 0;
}
