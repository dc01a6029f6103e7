/* The recording event producer: one event service producer for the process,
 * the declarations of the six recording event types, and preparing and
 * sending their events.
 *
 * The producer and the declaration identifiers are written by
 * rec_indexer_start_event_server() before any sender runs and read without a
 * lock afterwards; the producer pointer is published with release/acquire so
 * that a reader that sees it also sees the identifiers. */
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

/* The declaration-complete wait: one question, then up to this many sleeps
 * of kWaitStepUs each followed by another question (60 s in all). */
constexpr int kMaxWaitSteps = 600;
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
  producer.store(p, std::memory_order_release);
  return TRUE;
}

gboolean rec_indexer_stop_event_server(void) noexcept {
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
  // Declarations complete asynchronously; the event goes out after the wait
  // even when the declaration never completes.
  for (int step = 0; !evsvc_producer_declaration_complete(p, id) && step < kMaxWaitSteps; step++)
    g_usleep(kWaitStepUs);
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
