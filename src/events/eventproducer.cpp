/* The recording event producer: one event service producer for the process,
 * the declarations of the six recording event types, and preparing and
 * sending their events.
 *
 * Declarations complete asynchronously. Waiting for them belongs to
 * start-up: events wait at most until 60 s after the producer was started,
 * all against the same deadline. Once a wait has timed out (or the deadline
 * has passed), an event whose declaration is not complete is dropped at
 * once, without waiting, so that an event service that is gone does not hold
 * every sender (and the entry mutex it holds) for a minute; the first drop
 * is logged, the drops are counted, and the count is logged when events can
 * be prepared again.
 *
 * The wait is for start-up only: once every declaration has completed, a
 * later loss of the bus (which makes them incomplete until the client has
 * connected again) never makes a sender wait, inside the window or after
 * it. A watcher thread notices the completion even when no event is sent
 * before the loss; it ends when the declarations have completed, when the
 * window is over, or when the event server stops.
 *
 * The producer and the declaration identifiers are written by
 * rec_indexer_start_event_server() before any sender runs and read without a
 * lock afterwards; the producer pointer is published with release/acquire so
 * that a reader that sees it also sees the identifiers. The wait and drop
 * state is atomic. */
#include "events/eventproducer.h"

#include <atomic>

#include "evsvc.h"
#include "recindexer-events.h"
#include "util/log.h"

extern "C" {

const gchar *event_properties[REC_INDEXER_EVENT_KEY_COUNT + 1] = {
    "Category",         "EventName",     "RecordingId",        "DiskID",       "RecordingGroupId",
    "StreamIdentifier", "StreamEncoding", "StreamProperties",  "StartTime",    "StopTime",
    "RecordingPath",    "RecordingBlockId", "RecordingBlockPath", "FileSize", "TriggerName",
    "TriggerTrigger",   "TriggerType",   "Source",             nullptr,
};

}  // extern "C"

namespace {

constexpr const char kProducerName[] = "LIB_INDEXER";
constexpr const char kCategory[] = "Recording";
constexpr const char kTopic0[] = "topic0";
constexpr const char kTopic1[] = "topic1";
constexpr const char kNamespace[] = "tnsquor";
constexpr const char kRecordingIdNiceName[] = "Recording ID";
constexpr const char kTagSource[] = "onvif-source";
constexpr const char kTagData[] = "onvif-data";

/* The event names by event number, NULL last. */
constexpr const char *kEventNames[REC_INDEXER_EVENT_COUNT + 1] = {
    "CreateRecording",   "AddRecordingStream", "StartedRecording", "FinishedRecording",
    "NewRecordingBlock", "FinishedRecordingBlock", nullptr,
};

/* The declaration-complete wait: questions kWaitStepUs apart until the
 * start-up deadline, kStartupWaitUs after the producer was started. */
constexpr gint64 kStartupWaitUs = 60 * G_USEC_PER_SEC;
constexpr gulong kWaitStepUs = 100000;

/* One key of an event type beyond the common ones; tag NULL for none. */
struct OwnKey {
  RecIndexerEventKey key;
  const char *tag;
};

constexpr int kMaxOwnKeys = 8;

struct EventKeys {
  int count;
  OwnKey keys[kMaxOwnKeys];
};

/* The own keys of each event type in declaration order, by event number. */
constexpr EventKeys kOwnKeys[REC_INDEXER_EVENT_COUNT] = {
    // CreateRecording
    {8,
     {{REC_INDEXER_KEY_DISK_ID, kTagSource},
      {REC_INDEXER_KEY_TRIGGER_NAME, kTagData},
      {REC_INDEXER_KEY_TRIGGER_TRIGGER, kTagData},
      {REC_INDEXER_KEY_TRIGGER_TYPE, kTagData},
      {REC_INDEXER_KEY_SOURCE, nullptr},
      {REC_INDEXER_KEY_START_TIME, nullptr},
      {REC_INDEXER_KEY_RECORDING_PATH, nullptr},
      {REC_INDEXER_KEY_RECORDING_GROUP_ID, nullptr}}},
    // AddRecordingStream
    {4,
     {{REC_INDEXER_KEY_DISK_ID, nullptr},
      {REC_INDEXER_KEY_STREAM_IDENTIFIER, kTagData},
      {REC_INDEXER_KEY_STREAM_ENCODING, kTagData},
      {REC_INDEXER_KEY_STREAM_PROPERTIES, nullptr}}},
    // StartedRecording
    {3,
     {{REC_INDEXER_KEY_START_TIME, kTagData},
      {REC_INDEXER_KEY_RECORDING_PATH, nullptr},
      {REC_INDEXER_KEY_DISK_ID, kTagSource}}},
    // FinishedRecording
    {2, {{REC_INDEXER_KEY_DISK_ID, nullptr}, {REC_INDEXER_KEY_STOP_TIME, kTagData}}},
    // NewRecordingBlock
    {4,
     {{REC_INDEXER_KEY_RECORDING_BLOCK_ID, kTagData},
      {REC_INDEXER_KEY_START_TIME, kTagData},
      {REC_INDEXER_KEY_DISK_ID, kTagSource},
      {REC_INDEXER_KEY_RECORDING_BLOCK_PATH, nullptr}}},
    // FinishedRecordingBlock
    {4,
     {{REC_INDEXER_KEY_DISK_ID, nullptr},
      {REC_INDEXER_KEY_RECORDING_BLOCK_ID, kTagSource},
      {REC_INDEXER_KEY_STOP_TIME, kTagData},
      {REC_INDEXER_KEY_FILE_SIZE, kTagData}}},
};

/* The producer while the event server runs; see the top of the file. */
std::atomic<EvsvcProducer *> producer{nullptr};
/* Declaration identifiers by event number; written before producer is set. */
guint declaration_ids[REC_INDEXER_EVENT_COUNT];

/* Monotonic time at which the producer was started; written before producer. */
std::atomic<gint64> started_at{0};
/* Length of the start-up wait; changed by tests only. */
std::atomic<gint64> startup_wait_us{kStartupWaitUs};
/* Set once the start-up wait is over: incomplete declarations drop events. */
std::atomic<bool> wait_over{false};
/* Events dropped since the last one that could be prepared, whether that
 * run of drops has been logged, and all drops of the process. */
std::atomic<guint64> dropped_run{0};
std::atomic<bool> drop_logged{false};
std::atomic<guint64> dropped_total{0};

std::atomic<EventDeclarationCompleteFunc> declaration_complete{evsvc_producer_declaration_complete};

/* Set once every declaration has completed: no event waits any more. */
std::atomic<bool> declared{false};

/* The watcher of the start-up declarations. */
GMutex watch_mutex;       /* guards watch_stop and pairs with watch_cond */
GCond watch_cond;
bool watch_stop = false;  /* guarded by watch_mutex */
GThread *watcher = nullptr; /* written by start and stop of the event server only */

bool complete(EvsvcProducer *p, guint id) { return declaration_complete.load()(p, id) != FALSE; }

bool all_complete(EvsvcProducer *p) {
  for (guint id : declaration_ids)
    if (!complete(p, id)) return false;
  return true;
}

/* Asks about every declaration each wait step until all have completed
 * (then sets declared), the start-up window is over, or the event server
 * stops. */
gpointer watch_declarations(gpointer data) noexcept {
  auto *p = static_cast<EvsvcProducer *>(data);
  g_autoptr(GMutexLocker) locker = g_mutex_locker_new(&watch_mutex);
  while (!watch_stop) {
    if (all_complete(p)) {
      declared.store(true);
      break;
    }
    const gint64 now = g_get_monotonic_time();
    if (now >= started_at.load() + startup_wait_us.load()) break;
    g_cond_wait_until(&watch_cond, &watch_mutex, now + kWaitStepUs);
  }
  return nullptr;
}

void start_watcher(EvsvcProducer *p) {
  {
    g_autoptr(GMutexLocker) locker = g_mutex_locker_new(&watch_mutex);
    watch_stop = false;
  }
  watcher = g_thread_new("Event declaration watcher", watch_declarations, p);
}

void stop_watcher() {
  if (!watcher) return;
  {
    g_autoptr(GMutexLocker) locker = g_mutex_locker_new(&watch_mutex);
    watch_stop = true;
    g_cond_broadcast(&watch_cond);
  }
  g_thread_join(watcher);
  watcher = nullptr;
}

/* Waits for the declaration until the start-up deadline; TRUE when it
 * completed. Marks the wait over when it times out. Once every declaration
 * has completed, an incomplete one means a lost bus: no wait, and the wait
 * counts as over. */
bool wait_for_declaration(EvsvcProducer *p, guint id) {
  if (declared.load()) {
    if (complete(p, id)) return true;
    wait_over.store(true);
    return false;
  }
  const gint64 deadline = started_at.load() + startup_wait_us.load();
  while (!wait_over.load() && !declared.load()) {
    if (complete(p, id)) return true;
    if (g_get_monotonic_time() >= deadline) {
      wait_over.store(true);
      break;
    }
    g_usleep(kWaitStepUs);
  }
  return complete(p, id);
}

/* Declares event type number on p and returns the declaration's identifier. */
guint declare_event_type(EvsvcProducer *p, int number) {
  const gchar *name = kEventNames[number];
  const gchar *category = event_properties[REC_INDEXER_KEY_CATEGORY];
  const gchar *event_name = event_properties[REC_INDEXER_KEY_EVENT_NAME];
  const gchar *recording_id = event_properties[REC_INDEXER_KEY_RECORDING_ID];

  EvsvcDeclaration *declaration = evsvc_declaration_new(EVSVC_DECLARATION_KIND_DEFAULT);
  evsvc_declaration_add_key_value(declaration, category, kCategory, EVSVC_TYPE_TEXT);
  evsvc_declaration_add_key_value(declaration, event_name, name, EVSVC_TYPE_TEXT);
  evsvc_declaration_add_key(declaration, recording_id, EVSVC_TYPE_TEXT);
  evsvc_declaration_set_nice_names(declaration, recording_id, kRecordingIdNiceName, nullptr);
  evsvc_declaration_add_key_tag(declaration, recording_id, kTagSource);
  evsvc_declaration_add_key_value(declaration, kTopic0, kCategory, EVSVC_TYPE_TEXT);
  evsvc_declaration_add_key_value(declaration, kTopic1, name, EVSVC_TYPE_TEXT);
  evsvc_declaration_set_nice_names(declaration, kTopic1, nullptr, name);
  evsvc_declaration_set_namespace(declaration, kTopic0, kNamespace);
  evsvc_declaration_set_namespace(declaration, kTopic1, kNamespace);

  const EventKeys &own = kOwnKeys[number];
  for (int i = 0; i < own.count; i++) {
    const gchar *key = event_properties[own.keys[i].key];
    evsvc_declaration_add_key(declaration, key, EVSVC_TYPE_TEXT);
    if (own.keys[i].tag != nullptr) evsvc_declaration_add_key_tag(declaration, key, own.keys[i].tag);
  }

  const guint id = evsvc_producer_declare(p, declaration);
  evsvc_declaration_free(declaration);
  return id;
}

}  // namespace

extern "C" {

gboolean rec_indexer_start_event_server(void) noexcept {
  if (producer.load(std::memory_order_acquire) != nullptr) return TRUE;
  EvsvcProducer *p = evsvc_producer_new(kProducerName);
  for (int number = 0; number < REC_INDEXER_EVENT_COUNT; number++)
    declaration_ids[number] = declare_event_type(p, number);
  started_at.store(g_get_monotonic_time());
  wait_over.store(false);
  declared.store(false);
  dropped_run.store(0);
  drop_logged.store(false);
  start_watcher(p);
  producer.store(p, std::memory_order_release);
  return TRUE;
}

gboolean rec_indexer_stop_event_server(void) noexcept {
  // The watcher uses the producer: it ends first.
  stop_watcher();
  EvsvcProducer *p = producer.exchange(nullptr, std::memory_order_acq_rel);
  evsvc_producer_free(p);
  return TRUE;
}

EvsvcEvent *rec_indexer_get_event(gint event) noexcept {
  if (event < 0 || event >= REC_INDEXER_EVENT_COUNT) {
    // A programming error of the caller; it must not take the host process down.
    REC_LOG(G_LOG_LEVEL_CRITICAL, "Unknown event %d", event);
    return nullptr;
  }
  EvsvcProducer *p = producer.load(std::memory_order_acquire);
  if (p == nullptr) {
    REC_LOG(G_LOG_LEVEL_WARNING, "No event server running for event %s", kEventNames[event]);
    return nullptr;
  }
  const guint id = declaration_ids[event];
  const bool was_over = wait_over.load();
  if (!wait_for_declaration(p, id)) {
    // The event whose wait timed out still goes out, as before; later ones
    // do not wait.
    if (!was_over) return evsvc_producer_prepare_event(p, id);
    dropped_total.fetch_add(1);
    dropped_run.fetch_add(1);
    if (!drop_logged.exchange(true))
      REC_LOG(G_LOG_LEVEL_WARNING, "Recording event declarations are not complete; events are dropped until they are");
    return nullptr;
  }
  if (const guint64 dropped = dropped_run.exchange(0)) {
    REC_LOG(G_LOG_LEVEL_INFO, "Recording event declarations complete again; %" G_GUINT64_FORMAT " events were dropped",
            dropped);
  }
  drop_logged.store(false);
  return evsvc_producer_prepare_event(p, id);
}

gboolean rec_indexer_send_event(gint event, EvsvcEvent *evt) noexcept {
  (void)event;
  if (evt == nullptr) return FALSE;
  EvsvcProducer *p = producer.load(std::memory_order_acquire);
  if (p != nullptr) evsvc_producer_send_async(p, evt);
  evsvc_free_event(evt);
  return p != nullptr ? TRUE : FALSE;
}

}  // extern "C"

void rec_indexer_set_declaration_check_for_testing(EventDeclarationCompleteFunc func) {
  declaration_complete.store(func ? func : evsvc_producer_declaration_complete);
}

void rec_indexer_set_startup_wait_for_testing(gint64 usec) { startup_wait_us.store(usec < 0 ? kStartupWaitUs : usec); }

guint64 rec_indexer_dropped_event_count() { return dropped_total.load(); }

bool rec_indexer_event_declarations_done() { return declared.load(); }
