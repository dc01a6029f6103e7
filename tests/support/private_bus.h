// A private dbus-daemon for one test process, standing in for the system bus.
#pragma once

#include <string>

namespace rectest {

// Starts the daemon and points DBUS_SYSTEM_BUS_ADDRESS (and the session
// address) at it. Call before any GLib bus use and before threads start.
bool private_bus_start();

// Stops the daemon (by its own pid) and removes its socket directory.
void private_bus_stop();

// The daemon's address, empty before private_bus_start().
const std::string &private_bus_address();

}  // namespace rectest
