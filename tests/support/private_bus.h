// A private dbus-daemon for one test process, standing in for the system bus.
#pragma once

#include <string>

namespace rectest {

// Starts the daemon and points DBUS_SYSTEM_BUS_ADDRESS (and the session
// address) at it. Call before any GLib bus use and before threads start.
bool private_bus_start();

// Stops the daemon (by its own pid) and removes its socket directory.
void private_bus_stop();

// Stops the daemon and waits for it to exit, keeping its address: every
// connection to it closes. private_bus_revive() starts it again.
bool private_bus_kill();
// Starts the daemon again on the address it had, once it has been killed.
bool private_bus_revive();

// The daemon's address (without the server's guid, so that a revived
// daemon is the same address); empty before private_bus_start().
const std::string &private_bus_address();

}  // namespace rectest
