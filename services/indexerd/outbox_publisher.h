// Sends the storages' outbox entries to the site's JetStream stream.
//
// A thread of the indexer rather than a process of its own: the entries are
// written by the indexer's writer in its own transactions, and the thread
// that takes them shares the process's lifetime and settings, so there is
// no second service to deploy, configure and keep running beside the
// indexer on every camera. It reads and trims the outbox through a SQLite
// connection of its own, never the writer's.
#pragma once

#include <memory>
#include <string>

#include "outbox.h"

namespace indexerd {

class OutboxPublisher;

// Whether this build can publish (it was built with the NATS client).
bool outbox_publisher_available();
// Starts publishing with the settings of outbox_configure(); nullptr with
// *error set when it cannot start (a bad credentials file). The settings
// must say a site.
std::shared_ptr<OutboxPublisher> outbox_publisher_start(std::string *error);
// Stops the thread and closes the connection; the entries not yet
// acknowledged stay in the outboxes for the next start.
void outbox_publisher_stop(std::shared_ptr<OutboxPublisher> &publisher);

// Ends the NATS client's threads and caches, at the process's exit.
void outbox_publisher_release_library();

// Checks a credentials file: a regular file that neither group nor others
// may read; false with *error set otherwise.
bool outbox_creds_file_ok(const std::string &path, std::string *error);

}  // namespace indexerd
