/* Who may send the events the library acts on: the storage service's
 * StorageStatus events come from the owner of com.quor.Storage, the
 * indexer's Status and deletion events from the owner of com.quor.Indexer.
 * Not installed, not exported. */
#pragma once

#include <glib.h>

#include "evsvc.h"

inline constexpr const char kStorageServiceName[] = "com.quor.Storage";
inline constexpr const char kIndexerServiceName[] = "com.quor.Indexer";

/* TRUE when event was sent by the party that owns the well-known bus name
 * service_name now. Otherwise the event is refused: counted, and warned of
 * once per sender, naming what (such as "StorageStatus"). Asks the bus on
 * the message layer's connection; thread-safe. */
gboolean sender_check_accept(const EvsvcEvent *event, const char *service_name, const char *what) noexcept;

/* Events refused so far in the process. */
guint64 sender_check_refused_count() noexcept;

/* For in-process test doubles of the event service, which deliver events
 * that no bus connection sent: when set, such events are accepted. */
void sender_check_trust_local_for_testing(gboolean trust) noexcept;
