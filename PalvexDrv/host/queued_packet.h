// The ends of a packet the queue hands over, read as the kernel reads them:
// past an IPv4 header's options, and past every IPv6 extension header the
// kernel itself walks to the upper protocol (hop-by-hop, routing,
// destination options, authentication, and the fragment header of a first
// fragment). Any process may set a routing header on its own socket, and
// root destination and hop-by-hop options: a reader that took the fixed
// header's next-header field for the protocol let such a query pass
// unread. I/O-free; safe from any thread.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

struct SQueuedPacketEnds {
  int family = 0;        // AF_INET or AF_INET6
  uint8_t protocol = 0;  // IPPROTO_UDP or IPPROTO_TCP
  // For IPv6, destination is the last one a routing header (type 2 or 4)
  // names while segments are left: the address the sending socket has
  // as its peer, and whose answer it takes.
  std::array<uint8_t, 16> source{}, destination{};  // IPv4 in the first four bytes
  uint16_t sourcePort = 0, destinationPort = 0;     // host order
  uint32_t ipHeaderSize = 0;  // bytes before the transport header, extension headers included
  uint8_t tcpFlags = 0;
};

// False when packet (length bytes from its IP header) holds no UDP or TCP
// header that can be found whole: another protocol or extension header,
// a later fragment, or a header cut short.
bool ParseQueuedPacket(const uint8_t* packet, size_t length, SQueuedPacketEnds& out);
