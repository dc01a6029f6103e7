/* A C11 client of librecindexer: includes every public header and calls the
 * library through its shared object. */
#include <stdio.h>
#include <string.h>

#include "recindexer.h"
#include "recindexer-jobs.h"
#include "recindexer-types.h"
#include "recindexer-utils.h"

int main(void) {
  G_GNUC_BEGIN_IGNORE_DEPRECATIONS
  GTimeVal start = {100, 500000};
  GTimeVal stop = {102, 250000};
  GTimeVal duration;
  G_GNUC_END_IGNORE_DEPRECATIONS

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
