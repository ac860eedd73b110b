// The socket address of an upstream server: a zeroed 128-byte
// sockaddr_storage with the server's family, port (network order) and
// address bytes, and for IPv6 its scope.
#pragma once

#include <sys/socket.h>

#include <string>

#include "Quorvane/config/dns_server.h"

sockaddr_storage ServerSocketAddress(const CDnsServer& server);

// The server as failure texts name it: its name, then its address and port
// ("Quad9 (9.9.9.9:53)", "fe80::1%wlan0 ([fe80::1]:53)"); the address alone
// for a server without a name.
std::wstring ServerPeerText(const CDnsServer& server);
