// Long resolver lists for the import's tests and benchmark: a "##" heading
// and a stamp per server, the protocols, addresses and names mixed so that
// every column of the import list has something to sort.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

#include "tests/support/config_records.h"

namespace testsupport {

// The server numbered n: Plain IPv4, Plain IPv6 or DoH by turns, each
// number its own stamp; the name is a scrambled form of n, so that the
// name order is not the list's order.
inline CDnsServer ListServer(uint32_t n) {
  char ip[64];
  CDnsServer server;
  if (n % 3 == 0) {
    std::snprintf(ip, sizeof ip, "10.%u.%u.%u", (n >> 16) & 255, (n >> 8) & 255, n & 255);
    server = MakeServer(0, L"", EDnsProtocol::Plain, ip);
  } else if (n % 3 == 1) {
    std::snprintf(ip, sizeof ip, "2001:db8::%x:%x", n >> 16, n & 0xffff);
    server = MakeServer(0, L"", EDnsProtocol::Plain, ip);
  } else {
    server = MakeServer(0, L"", EDnsProtocol::Doh, "");
    server.addressKnown = false;
    server.doh_host_name = "d" + std::to_string(n) + ".example";
    server.doh_path = "/dns-query";
  }
  server.name = L"srv " + std::to_wstring((n * 2654435761u) % 1000003u);
  return server;
}

// Servers first to first + count - 1 as one list; empty when a stamp cannot
// be built.
inline std::string ResolverList(uint32_t first, uint32_t count) {
  std::string list = "# A long list\n\n";
  for (uint32_t n = first; n < first + count; ++n) {
    const CDnsServer server = ListServer(n);
    std::string stamp, error;
    if (!server.ToStamp(stamp, error)) return {};
    list += "## " + std::string(server.name.begin(), server.name.end()) + "\n" + stamp + "\n";
  }
  return list;
}

}  // namespace testsupport
