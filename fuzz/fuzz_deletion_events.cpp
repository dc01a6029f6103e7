/* The recording entry cache's deletion listener, fed DeletedRecording,
 * DeletedRecordingBlock and DeletedRecordingGroup events with arbitrary keys
 * and values through its real subscriptions, and storage signals, while the
 * cache holds recordings (some held by an owner, some not) and a group
 * entry with blocks of them, and block iterators stand on the held
 * entries' blocks and move between the events. Every "stop_recording" must
 * carry one of the three reasons; a deleted recording must be gone from the
 * cache; an iterator only ever names a block of its entry.
 *
 * Input: a sequence of steps; each step's first byte says what comes: one of
 * the three events (keys mostly its own, values mostly the cached
 * identifiers and times), an event of another kind, a storage signal, an
 * iterator opened, moved or closed, a purge of an entry's blocks, or a
 * sweep of the cache.
 *
 * One cache serves every input; it is emptied after each (as its sweeps and
 * removals would), so that an input meets the same cache every time. */
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "cache/recordingentrycache-private.h"
#include "model/recordingentry-private.h"
#include "recindexer-dbus.h"
#include "recindexer-jobs.h"
#include "recindexer-navigation.h"
#include "recindexer-recordingentry.h"
#include "recindexer-recordingentrycache.h"
#include "recindexer-volumemanager.h"
#include "support/fuzz_platform.h"
#include "support/fuzz_support.h"

namespace {

GThreadPool *pool = nullptr;
JobQueue *queue = nullptr;
VolumeManager *manager = nullptr;
RecordingEntryCache *cache = nullptr;

constexpr int kRecordings = 4;
constexpr int kBlocksPerRecording = 3;

const std::vector<std::string> kKeys = {"RecordingId", "RecordingBlockId", "RecordingNewStartTime",
                                        "RecordingGroupId", "Category", "EventName"};
const std::vector<std::string> kValues = {
    "rec0", "rec1", "rec2", "rec3", "rec0-b0", "rec0-b1", "rec1-b2", "rec3-b1", "group0", "",
    "2023-11-14T22:13:20Z", "2023-11-14T22:13:25.5+01:00", "not a time", "-1", "RecordingIndexer",
    "DeletedRecording", "DeletedRecordingBlock", "DeletedRecordingGroup", "A", "B"};
const char *const kEvents[] = {"DeletedRecording", "DeletedRecordingBlock", "DeletedRecordingGroup"};
const char *const kSignals[] = {"availability_changed", "remove_changed", "exiting_changed",
                                "readonly_changed",     "lock_changed",   "full_changed"};

void on_stop(RecordingEntry *, const gchar *reason, gpointer) noexcept {
  FUZZ_CHECK(reason != nullptr && (std::strcmp(reason, "normal") == 0 || std::strcmp(reason, "immediate") == 0 ||
                                   std::strcmp(reason, "error") == 0),
             "stop reason '%s'", reason ? reason : "(null)");
}

// An iterator opened on a held entry.
struct OpenIter {
  RecordingEntry *entry;
  RecordingEntryBlockIter *iter;
};

// One step of an iterator: move, ask, or close; its block must be one of
// the entry's own.
void iterator_step(ByteReader &in, std::vector<OpenIter> &iters, const std::vector<RecordingEntry *> &entries) {
  const uint8_t what = in.byte();
  if (iters.empty() || what % 4 == 0) {
    if (entries.empty() || iters.size() >= 8) return;
    RecordingEntry *entry = entries[in.byte() % entries.size()];
    GTimeVal at = {1700000000 - 5 + in.byte() % 40, 0};
    RecordingEntryBlockIter *iter = recording_entry_block_iter_new_absolute(entry, &at);
    if (iter) iters.push_back({entry, iter});
    return;
  }
  const size_t i = in.byte() % iters.size();
  OpenIter &it = iters[i];
  switch (what % 4) {
    case 1:
      recording_entry_block_iter_next(it.entry, it.iter);
      break;
    case 2: {
      gint32 in_block = 0;
      g_autofree gchar *id = recording_entry_block_iter_get_block_id(it.entry, it.iter, &in_block);
      if (id) {
        g_autoptr(GMutexLocker) locker = g_mutex_locker_new(&it.entry->mutex);
        FUZZ_CHECK(g_hash_table_contains(it.entry->block_table, id), "iterator names %s, not a block of its entry",
                   id);
      }
      recording_entry_block_iter_is_last(it.entry, it.iter);
      break;
    }
    case 3:
      recording_entry_block_iter_free(it.entry, it.iter);
      iters.erase(iters.begin() + static_cast<std::ptrdiff_t>(i));
      break;
  }
}

EvsvcEvent *deletion_event(ByteReader &in, const char *name) {
  EvsvcEvent *event = evsvc_event_new();
  evsvc_set_event_value(event, "Category", "RecordingIndexer");
  evsvc_set_event_value(event, "EventName", name);
  const int pairs = in.byte() % 5;
  for (int i = 0; i < pairs; ++i) {
    const std::string key = in.pick_or_text(kKeys, 64);
    evsvc_set_event_value(event, key.c_str(), in.pick_or_text(kValues, 128).c_str());
  }
  return event;
}

// A sweep, as the cache's sweeping thread makes one on its timer.
void sweep() {
  CacheDroppedNodes dropped;
  std::vector<RecordingEntry *> to_purge;
  g_mutex_lock(cache->mutex);
  recording_entry_cache_sweep_locked(cache, dropped, to_purge);
  g_mutex_unlock(cache->mutex);
  recording_entry_cache_finish_sweep(cache, dropped, to_purge);
}

// Takes every node out of the cache and releases it the way a sweep does;
// the cache is then as new, but for its counters.
void empty_cache() {
  CacheDroppedNodes dropped;
  {
    g_autoptr(GMutexLocker) locker = g_mutex_locker_new(cache->mutex);
    FUZZ_CHECK(g_hash_table_size(cache->fetching) == 0 && g_hash_table_size(cache->fetching_groups) == 0,
               "a look-up mark outlived its look-up");
    for (GHashTable *table : {cache->recordings, cache->groups, cache->members}) {
      const bool owned_keys = table != cache->members;
      GHashTableIter iter;
      gpointer key, value;
      g_hash_table_iter_init(&iter, table);
      while (g_hash_table_iter_next(&iter, &key, &value)) {
        g_hash_table_iter_steal(&iter);
        dropped.push_back({owned_keys ? static_cast<gchar *>(key) : nullptr, static_cast<CacheNode *>(value)});
      }
    }
  }
  recording_entry_cache_release_dropped(cache, dropped);
  g_autoptr(GMutexLocker) locker = g_mutex_locker_new(cache->mutex);
  FUZZ_CHECK(g_hash_table_size(cache->recordings) == 0 && g_hash_table_size(cache->groups) == 0 &&
                 g_hash_table_size(cache->members) == 0,
             "releasing the cache's nodes put new ones in");
}

// The cache's end, once the run is over: shut down and gone with its last
// reference.
void end_cache() {
  recording_entry_cache_shutdown(cache);
  fuzz_drain_job_queue();
  g_object_add_weak_pointer(G_OBJECT(cache), reinterpret_cast<gpointer *>(&cache));
  g_object_unref(cache);
  FUZZ_CHECK(cache == nullptr, "the cache outlived its last reference");
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  fuzz_init_environment();
  fuzz_run_jobs_on_fuzz_thread();
  // Iterators ask the indexer (unreachable here) for more blocks.
  gdbus_holder_initialize();
  pool = create_thread_pool(2);
  queue = create_job_queue(pool);
  // The cache connects its storage handlers to the process's manager.
  manager = VOLUME_MANAGER(g_object_new(VOLUME_MANAGER_TYPE, nullptr));
  volume_manager_set_job_queue(manager, queue);
  cache = RECORDING_ENTRY_CACHE(g_object_new(RECORDING_ENTRY_CACHE_TYPE, "job_queue", queue, nullptr));
  // The sweeping thread sweeps once when it starts, then only on its timer,
  // which runs on a main context that nobody iterates here; inputs sweep
  // for themselves. Its first sweep is over before the first input.
  while (g_atomic_int_get(reinterpret_cast<gint *>(&cache->sweeps)) == 0 &&
         g_atomic_int_get(reinterpret_cast<gint *>(&cache->skipped_sweeps)) == 0)
    g_thread_yield();
  atexit(end_cache);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  ByteReader in(data, size);

  // Recordings rec0..rec3 on storages A and B, with blocks; the owner keeps
  // the ones the first byte says; a group entry holds blocks of all.
  const uint8_t held_mask = in.byte();
  std::vector<RecordingEntry *> held;
  std::vector<std::string> deleted_ids;
  GTimeVal start = {1700000000, 0};
  RecordingEntry *group = recording_entry_new("rec0", "A", &start);
  recording_entry_add_to_recording_group(group, "group0");
  for (int r = 0; r < kRecordings; ++r) {
    const std::string id = "rec" + std::to_string(r);
    RecordingEntry *entry = recording_entry_new(id.c_str(), r % 2 ? "B" : "A", &start);
    g_signal_connect(entry, "stop_recording", G_CALLBACK(on_stop), nullptr);
    for (int b = 0; b < kBlocksPerRecording; ++b) {
      const std::string block = id + "-b" + std::to_string(b);
      GTimeVal block_start = {start.tv_sec + 10 * b, 0};
      GTimeVal block_stop = {start.tv_sec + 10 * b + 10, 0};
      g_mutex_lock(&entry->mutex);
      recording_entry_new_block_full_locked(entry, nullptr, nullptr, block.c_str(), nullptr, "20231114_22",
                                            &block_start, &block_stop);
      g_mutex_unlock(&entry->mutex);
      g_mutex_lock(&group->mutex);
      recording_entry_new_block_full_locked(group, id.c_str(), nullptr, block.c_str(), "A", "20231114_22",
                                            &block_start, &block_stop);
      g_mutex_unlock(&group->mutex);
    }
    recording_entry_cache_insert(cache, entry);
    if (held_mask & (1u << r))
      held.push_back(entry);
    else
      g_object_unref(entry);
  }
  g_signal_connect(group, "stop_recording", G_CALLBACK(on_stop), nullptr);
  recording_entry_cache_insert(cache, group);
  if (!(held_mask & 0x80)) g_clear_object(&group);
  std::vector<RecordingEntry *> iterable = held;
  if (group) iterable.push_back(group);
  std::vector<OpenIter> iters;

  for (int step = 0; step < 48 && !in.empty(); ++step) {
    const uint8_t what = in.byte() % 11;
    EvsvcEvent *event = nullptr;
    if (what < 5) {
      event = deletion_event(in, kEvents[what % 3]);
    } else if (what == 5) {
      event = deletion_event(in, in.pick_or_text(kValues, 32).c_str());
    } else if (what == 8 || what == 9) {
      // Between the deletion jobs, as a player would.
      fuzz_drain_job_queue();
      iterator_step(in, iters, iterable);
    } else if (what == 10) {
      fuzz_drain_job_queue();
      const uint8_t which = in.byte();
      if (which & 0x80)
        sweep();
      else if (!iterable.empty())
        recording_entry_purge_cache(iterable[which % iterable.size()]);
    } else {
      // A storage signal, on the job thread like the manager's own.
      fuzz_drain_job_queue();
      g_signal_emit_by_name(manager, kSignals[in.byte() % 6], in.pick_or_text(kValues, 16).c_str(),
                            static_cast<gboolean>(in.flag()));
    }
    if (event) {
      const gchar *category = evsvc_get_event_value(event, "Category");
      const gchar *name = evsvc_get_event_value(event, "EventName");
      const gchar *id = evsvc_get_event_value(event, "RecordingId");
      if (g_strcmp0(category, "RecordingIndexer") == 0 && g_strcmp0(name, "DeletedRecording") == 0 && id)
        deleted_ids.emplace_back(id);
      fuzz_evsvc_deliver(event);
      evsvc_free_event(event);
    }
  }
  fuzz_drain_job_queue();

  // A recording the indexer deleted is no longer served from the cache.
  {
    g_autoptr(GMutexLocker) locker = g_mutex_locker_new(cache->mutex);
    for (const std::string &id : deleted_ids)
      FUZZ_CHECK(!g_hash_table_contains(cache->recordings, id.c_str()), "deleted %s still cached", id.c_str());
  }
  for (RecordingEntry *entry : held) {
    g_autoptr(GMutexLocker) locker = g_mutex_locker_new(&entry->mutex);
    for (const std::string &id : deleted_ids)
      if (id == entry->recording_id.get()) FUZZ_CHECK(entry->deleted, "deleted %s not marked", id.c_str());
  }

  for (const OpenIter &it : iters) recording_entry_block_iter_free(it.entry, it.iter);
  empty_cache();
  fuzz_drain_job_queue();
  for (RecordingEntry *entry : held) g_object_unref(entry);
  g_clear_object(&group);
  fuzz_drain_job_queue();
  return 0;
}
