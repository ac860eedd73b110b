// The service manager's notification protocol, for the program's service
// mode and for palvexdrv: one datagram per state line to the socket named
// in $NOTIFY_SOCKET (a leading '@' names an abstract socket), and the
// watchdog interval the manager asks for in $WATCHDOG_USEC.
#pragma once

#include <chrono>
#include <string_view>

namespace servicenotify {

// Sends one state line ("READY=1", "WATCHDOG=1"); false when $NOTIFY_SOCKET
// is unset or the send failed (errno tells why).
bool Notify(std::string_view state);

// How often WATCHDOG=1 must come: $WATCHDOG_USEC when it is set for this
// process ($WATCHDOG_PID, when set, names it), else zero (no watchdog).
std::chrono::microseconds WatchdogInterval();

// Whether standard error is the journal's stream ($JOURNAL_STREAM names its
// device and inode), where a "<N>" at a line's start sets its priority.
bool StderrIsJournal();

}  // namespace servicenotify
