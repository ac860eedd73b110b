// A driver log record (EventLog) as a person on Linux reads it, in the
// program's log and in palvexdrv's journal. The record keeps the driver's own
// text, which names the kernel call at its source line
// ("88:FwpsInjectTransport(Receive/Send)Async0 failed"); the line names what
// palvexdrv does in its place, the status's meaning and both numbers:
//   "88:raw-socket send of the packet failed: no such flow (error = 0xC0000225, answer = 1)".
// A text without a row stands as it is; a success status gives no error part.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

std::string DriverLogLine(std::string_view text, uint64_t status, uint64_t value);
