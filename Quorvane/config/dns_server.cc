#include "Quorvane/config/dns_server.h"

#include <net/if.h>
#include <netinet/in.h>
#include <unistd.h>

#include <cstring>

#include "Quorvane/config/constants.h"
#include "Quorvane/foundation/address_utils.h"
#include "Quorvane/foundation/text_utils.h"

namespace {

// Address text plus ":port" when not the default.
std::string AddressWithPort(const CDnsServer& server) {
  const uint16_t port = server.port != GetDefaultPort(server.protocol) ? server.port : 0;
  return AddressPortToText(static_cast<int>(server.family), server.address, port);
}

// Bytes other than ASCII letters, digits, "-" and "_" become "%XX".
std::string PercentEncode(const std::string& bytes) {
  static const char digits[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : bytes) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_') {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(digits[c >> 4]);
      out.push_back(digits[c & 0x0F]);
    }
  }
  return out;
}

// The machine's host name up to its first "."; false when the system gives
// none or it is not UTF-8.
bool MachineHostName(std::wstring& name) {
  char buffer[1000] = {};
  if (gethostname(buffer, sizeof(buffer) - 1) != 0) return false;
  std::string host(buffer);
  host = host.substr(0, host.find('.'));
  std::wstring wide = Utf8ToWide(host);
  if (WideToUtf8(wide) != host) return false;  // the converter's error text, not a name
  name = wide;
  return true;
}

}  // namespace

bool CDnsServer::IsEqual(const CDnsServer& other, bool ignoreId, bool ignoreName) const {
  if (!ignoreId && id != other.id) return false;
  if (!ignoreName && name != other.name) return false;
  if (port != other.port || family != other.family || protocol != other.protocol || address != other.address ||
      addressKnown != other.addressKnown || dnssec_supported != other.dnssec_supported)
    return false;
  switch (protocol) {
    case EDnsProtocol::DnsCrypt:
      return dnscrypt_public_key == other.dnscrypt_public_key &&
             dnscrypt_disable_padding == other.dnscrypt_disable_padding &&
             dnscrypt_force_tcp == other.dnscrypt_force_tcp;
    case EDnsProtocol::Doh:
      return doh_host_name == other.doh_host_name && doh_path == other.doh_path && doh_hashes == other.doh_hashes;
    case EDnsProtocol::NextDns:
      return nextdns_id == other.nextdns_id && nextdns_devname == other.nextdns_devname;
    default:
      return true;
  }
}

std::string CDnsServer::GetDohUrl() const {
  std::string url = "https://" + doh_host_name;
  if (port != GetDefaultPort(protocol)) url += ":" + std::to_string(port);
  return url + doh_path;
}

std::wstring CDnsServer::GetDisplayAddress() const {
  if (protocol == EDnsProtocol::Doh) return Utf8ToWide(GetDohUrl());
  if (protocol == EDnsProtocol::NextDns) return Utf8ToWide(nextdns_id);
  if (protocol == EDnsProtocol::Dot && !dot_host_name.empty()) return Utf8ToWide(dot_host_name);
  if (protocol == EDnsProtocol::Doq && !doq_host_name.empty()) return Utf8ToWide(doq_host_name);
  return Utf8ToWide(AddressWithPort(*this));
}

std::string CDnsServer::GetHostOrAddress(bool withAddress) const {
  if ((protocol == EDnsProtocol::Doh || protocol == EDnsProtocol::NextDns) && !doh_host_name.empty())
    return doh_host_name;
  if (protocol == EDnsProtocol::Dot && !dot_host_name.empty()) return dot_host_name;
  if (protocol == EDnsProtocol::Doq && !doq_host_name.empty()) return doq_host_name;
  if (withAddress) return AddressToText(static_cast<int>(family), address);
  return {};
}

std::wstring CDnsServer::GetHostOrAddressW() const { return ToWide(GetHostOrAddress(true), false); }

void CDnsServer::PrepareNextDns() {
  if (protocol != EDnsProtocol::NextDns) return;
  doh_host_name = g_NextDnsDohHost;
  doh_path = "/" + nextdns_id;
  if (nextdns_devname_auto) MachineHostName(nextdns_devname);
  if (!nextdns_devname.empty()) doh_path += "/" + PercentEncode(WideToUtf8(nextdns_devname));
  dnssec_supported = true;
  if (nextdns_ultra_low_latency) {
    address.clear();
    port = 443;
  } else if (address.empty()) {
    address = {45, 90, 28, 0};
    family = AF_INET;
    addressKnown = true;
  }
}

std::vector<CDnsServer> MakeServersFromAddresses(const std::vector<sockaddr_storage>& addresses) {
  std::vector<CDnsServer> servers;
  servers.reserve(addresses.size());
  for (const auto& storage : addresses) {
    CDnsServer server;
    server.family = storage.ss_family;
    if (storage.ss_family == AF_INET6) {
      const auto& in6 = reinterpret_cast<const sockaddr_in6&>(storage);
      server.address.assign(in6.sin6_addr.s6_addr, in6.sin6_addr.s6_addr + 16);
      server.scopeId = in6.sin6_scope_id;
    } else if (storage.ss_family == AF_INET) {
      const auto& in4 = reinterpret_cast<const sockaddr_in&>(storage);
      const auto* bytes = reinterpret_cast<const uint8_t*>(&in4.sin_addr);
      server.address.assign(bytes, bytes + 4);
    }
    server.addressKnown = !server.address.empty();
    server.port = 53;
    server.protocol = EDnsProtocol::Plain;
    std::string text = AddressToText(static_cast<int>(server.family), server.address);
    if (server.scopeId != 0) {
      char interfaceName[IF_NAMESIZE] = {};
      text += "%";
      text += if_indextoname(server.scopeId, interfaceName) ? interfaceName : std::to_string(server.scopeId);
    }
    server.name = Utf8ToWide(text);
    servers.push_back(std::move(server));
  }
  return servers;
}

bool ParseHashList(const std::string& text, HashList& hashes, std::string& error) {
  HashList parsed;
  size_t start = 0;
  while (start <= text.size()) {
    size_t end = text.find_first_of(",;", start);
    if (end == std::string::npos) end = text.size();
    if (end > start) {
      ByteString hash;
      if (!HexToBytes(text.substr(start, end - start), hash)) {
        error = "incorrect";
        return false;
      }
      if (hash.size() != 32) {
        error = "incorrect size " + std::to_string(hash.size()) + ", should be 32.";
        return false;
      }
      parsed.push_back(std::move(hash));
    }
    start = end + 1;
  }
  if (parsed.empty()) {
    error = "is empty.";
    return false;
  }
  hashes = std::move(parsed);
  return true;
}

std::string FormatHashList(const HashList& hashes) {
  std::string text;
  for (const auto& hash : hashes) {
    if (!text.empty()) text += ", ";
    text += BytesToHex(hash, true, 2);
  }
  return text;
}

namespace {

bool IsHostChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_' || c == ':' || c == '[' || c == ']';
}

// A port after the host ("[v6]:port" or "name:port"; a bare IPv6 address
// has several colons and no port) is 1 to 65535 in digits and nothing else.
bool IsPortSuffixSound(const std::string& host) {
  const size_t bracket = host.rfind(']');
  const size_t colon = host.rfind(':');
  if (colon == std::string::npos || (bracket != std::string::npos && colon < bracket)) return true;
  if (bracket == std::string::npos && host.find(':') != colon) return true;
  const std::string port = host.substr(colon + 1);
  if (port.empty() || port.size() > 5 || port.find_first_not_of("0123456789") != std::string::npos) return false;
  const unsigned long value = std::stoul(port);
  return value >= 1 && value <= 65535;
}

bool IsHostName(const std::string& host) {
  if (host.size() > kMaxServerHostLength) return false;
  for (char c : host)
    if (!IsHostChar(c)) return false;
  return IsPortSuffixSound(host);
}

}  // namespace

bool CheckServerName(const std::wstring& name, std::wstring& error) {
  if (name.empty()) {
    error = L"User friendly name cannot be empty.";
    return false;
  }
  if (name.size() > kMaxServerNameLength) {
    error = L"User friendly name is too long (at most " + std::to_wstring(kMaxServerNameLength) + L" characters).";
    return false;
  }
  if (HasControls(name)) {
    error = L"User friendly name cannot hold control characters.";
    return false;
  }
  return true;
}

bool CheckServerFields(const CDnsServer& server, std::wstring& error) {
  if (!CheckServerName(server.name, error)) return false;
  const HashList* hashes = nullptr;
  switch (server.protocol) {
    case EDnsProtocol::DnsCrypt:
      if (server.dnscrypt_provider_name.size() > kMaxServerHostLength ||
          !IsPrintableAscii(server.dnscrypt_provider_name)) {
        error = L"Incorrect provider name.";
        return false;
      }
      break;
    case EDnsProtocol::Doh:
      if (!IsHostName(server.doh_host_name) || !IsPrintableAscii(server.doh_path)) {
        error = L"Invalid URL.";
        return false;
      }
      hashes = &server.doh_hashes;
      break;
    case EDnsProtocol::Dot:
    case EDnsProtocol::Doq: {
      const bool dot = server.protocol == EDnsProtocol::Dot;
      if (!IsHostName(dot ? server.dot_host_name : server.doq_host_name)) {
        error = L"Incorrect hostname. Please use hostname only without URL, schema and path.";
        return false;
      }
      hashes = dot ? &server.dot_hashes : &server.doq_hashes;
      break;
    }
    default:
      break;
  }
  if (hashes && hashes->size() > kMaxServerHashes) {
    error = L"Too many hashes (at most " + std::to_wstring(kMaxServerHashes) + L").";
    return false;
  }
  return true;
}
