// A producer of its own on the event service, whose declaration completes
// only while the process's event service client is connected: tests wait on
// it for the client to have lost the bus, or to be connected again.
#pragma once

#include "evsvc.h"

namespace rectest {

class EventBusProbe {
 public:
  EventBusProbe() : producer_(evsvc_producer_new("event-bus-probe")) {
    EvsvcDeclaration *declaration = evsvc_declaration_new(EVSVC_DECLARATION_KIND_DEFAULT);
    evsvc_declaration_add_key_value(declaration, "probe", "yes", EVSVC_TYPE_TEXT);
    id_ = evsvc_producer_declare(producer_, declaration);
    evsvc_declaration_free(declaration);
  }
  ~EventBusProbe() { evsvc_producer_free(producer_); }
  EventBusProbe(const EventBusProbe &) = delete;
  EventBusProbe &operator=(const EventBusProbe &) = delete;

  bool connected() const { return evsvc_producer_declaration_complete(producer_, id_) != FALSE; }

 private:
  EvsvcProducer *producer_;
  guint id_ = 0;
};

}  // namespace rectest
