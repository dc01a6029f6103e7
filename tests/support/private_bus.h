// A private dbus-daemon for one test process, standing in for the system bus.
#pragma once

#include <gio/gio.h>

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

// A connection of its own to the private bus (not the shared one GLib
// hands out); nullptr with error set when the bus cannot be reached.
GDBusConnection *private_bus_connect(GError **error);

// Reads what a dbus-daemon started with --print-address=1 prints once it
// listens: the first line on out_fd, which is closed. Empty when the
// daemon printed nothing (it exited instead).
std::string read_printed_address(int out_fd);

}  // namespace rectest
