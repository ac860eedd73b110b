#include "Quorvane/transports/server_address.h"

#include <netinet/in.h>

#include <algorithm>
#include <cstring>

#include "Quorvane/foundation/address_utils.h"
#include "Quorvane/foundation/text_utils.h"

sockaddr_storage ServerSocketAddress(const CDnsServer& server) {
  sockaddr_storage target{};
  target.ss_family = static_cast<sa_family_t>(server.family);
  if (server.family == AF_INET6) {
    auto* v6 = reinterpret_cast<sockaddr_in6*>(&target);
    v6->sin6_port = htons(server.port);
    std::memcpy(&v6->sin6_addr, server.address.data(), std::min<size_t>(server.address.size(), 16));
    v6->sin6_scope_id = server.scopeId;
  } else {
    auto* v4 = reinterpret_cast<sockaddr_in*>(&target);
    v4->sin_port = htons(server.port);
    std::memcpy(&v4->sin_addr, server.address.data(), std::min<size_t>(server.address.size(), 4));
  }
  return target;
}

std::wstring ServerPeerText(const CDnsServer& server) {
  const std::wstring address =
      ToWide(AddressPortToText(static_cast<int>(server.family), server.address, server.port), false);
  return server.name.empty() ? address : server.name + L" (" + address + L")";
}
