// Questions to the storage service over the bus, as an operator's tool
// would ask them.
#pragma once

#include <gio/gio.h>

#include <string>

namespace rectest {

// How many users the storage service counts on the storage; G_MAXUINT32
// when it does not answer or does not list the storage. bus NULL: the
// process's shared system bus connection.
guint32 storaged_users_of(GDBusConnection *bus, const std::string &storage_id);

// One state key (DiskFull, DiskAvailable, ...) of the storage as
// ListStorages gives it; empty when the service does not answer or does
// not list the storage or the key.
std::string storaged_key_of(GDBusConnection *bus, const std::string &storage_id, const std::string &key);

}  // namespace rectest
