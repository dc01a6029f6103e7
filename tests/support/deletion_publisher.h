// Publishes the indexer's deletion events (DeletedRecording,
// DeletedRecordingBlock, DeletedRecordingGroup) on the event service, as the
// indexer does, from the process that owns com.quor.Indexer (the test's
// stand-in, unless another process owns the name: then the events are
// forged ones, which the library refuses).
#pragma once

#include <gtest/gtest.h>

#include <utility>
#include <vector>

#include "evsvc.h"
#include "support/name_stand_in.h"
#include "support/wait.h"

namespace rectest {

class DeletionPublisher {
 public:
  explicit DeletionPublisher(const char *producer_name = "test-indexer")
      : producer_(evsvc_producer_new(producer_name)) {
    EvsvcDeclaration *declaration = evsvc_declaration_new(EVSVC_DECLARATION_KIND_DEFAULT);
    const guint id = evsvc_producer_declare(producer_, declaration);
    evsvc_declaration_free(declaration);
    EXPECT_TRUE(wait_for([&] { return evsvc_producer_declaration_complete(producer_, id) != FALSE; }));
  }
  ~DeletionPublisher() { evsvc_producer_free(producer_); }
  DeletionPublisher(const DeletionPublisher &) = delete;
  DeletionPublisher &operator=(const DeletionPublisher &) = delete;

  // An event with "Category" "RecordingIndexer", the name, and the pairs
  // whose value is not NULL.
  void publish(const char *event_name, const std::vector<std::pair<const char *, const char *>> &pairs) {
    NameStandIn::stand_in_for("com.quor.Indexer");
    EvsvcEvent *event = evsvc_event_new();
    evsvc_set_event_value(event, "Category", "RecordingIndexer");
    evsvc_set_event_value(event, "EventName", event_name);
    for (const auto &[key, value] : pairs)
      if (value) evsvc_set_event_value(event, key, value);
    evsvc_producer_send_async(producer_, event);
    evsvc_free_event(event);
  }

 private:
  EvsvcProducer *producer_;
};

}  // namespace rectest
