// What a recording group answers for as a whole. Its members may lie on
// several storages; a player walks and converts times over all of them, so
// the group's start and stop are those of its whole span, not of its first
// member.
#include <algorithm>

#include "indexer.h"

namespace indexerd {

void Indexer::take_group_span(const std::string &group_id, RecordingRow *first) {
  bool any = false, open = false;
  Micros start = 0, stop = 0;
  for (auto &[sid, store] : stores_for("")) {
    Micros s = 0, e = 0;
    bool o = false;
    if (!store->group_span(group_id, &s, &e, &o)) continue;
    start = any ? std::min(start, s) : s;
    stop = any ? std::max(stop, e) : e;
    open = open || o;
    any = true;
  }
  if (!any) return;
  first->start = start;
  first->has_stop = !open;
  first->stop = stop;
}

}  // namespace indexerd
