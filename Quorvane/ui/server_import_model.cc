#include "Quorvane/ui/server_import_model.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cwctype>
#include <functional>

#include "Quorvane/config/conf_file.h"
#include "Quorvane/config/server_import.h"
#include "Quorvane/foundation/text_utils.h"
#include "Quorvane/ui/test_host.h"

namespace {

template <class T>
int Order(const T& a, const T& b) {
  return a < b ? -1 : (b < a ? 1 : 0);
}

std::wstring Lowered(const std::wstring& text) {
  std::wstring lowered(text.size(), L'\0');
  for (size_t i = 0; i < text.size(); ++i) lowered[i] = static_cast<wchar_t>(towlower(text[i]));
  return lowered;
}

// "-12abc" reads as -12; an overflow is clamped to the int range. False
// when no digit follows the optional sign.
bool ReadLeadingInt(const std::wstring& text, int& value) {
  size_t at = 0;
  bool negative = false;
  if (at < text.size() && (text[at] == L'-' || text[at] == L'+')) negative = text[at++] == L'-';
  if (at >= text.size() || !iswdigit(text[at])) return false;
  long long number = 0;
  for (; at < text.size() && text[at] >= L'0' && text[at] <= L'9'; ++at) {
    number = number * 10 + (text[at] - L'0');
    if (number > static_cast<long long>(INT_MAX) + 1) number = static_cast<long long>(INT_MAX) + 1;
  }
  if (negative) number = -number;
  value = static_cast<int>(std::max<long long>(INT_MIN, std::min<long long>(INT_MAX, number)));
  return true;
}

// A blank or a control character (a Tab, a line end) is never part of a URL.
bool NoUrlChar(char c) { return c == ' ' || static_cast<unsigned char>(c) < 0x20 || c == 0x7f; }

// One URL per line, without what surrounds it (a Tab typed or pasted with
// it); a line of nothing else is no URL. True when a URL still holds such a
// character inside.
bool CleanUrlLines(const std::string& text, std::string& lines) {
  bool inner = false;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    size_t first = start, last = end;
    while (first < last && NoUrlChar(text[first])) ++first;
    while (last > first && NoUrlChar(text[last - 1])) --last;
    if (first < last) {
      const std::string url = text.substr(first, last - first);
      inner = inner || std::any_of(url.begin(), url.end(), NoUrlChar);
      lines += url + "\n";
    }
    start = end + 1;
  }
  return inner;
}

}  // namespace

int CompareServerRows(const std::vector<CDnsServer>& servers, uint32_t a, uint32_t b, int column, int statusColumn) {
  const int ia = FindIndexById(servers, a), ib = FindIndexById(servers, b);
  return CompareServerRowKeys(MakeServerRowKey(ia < 0 ? nullptr : &servers[ia], a, column, statusColumn),
                              MakeServerRowKey(ib < 0 ? nullptr : &servers[ib], b, column, statusColumn));
}

SServerRowKey MakeServerRowKey(const CDnsServer* server, uint32_t id, int column, int statusColumn) {
  SServerRowKey key;
  key.id = id;
  key.missing = !server;
  if (!server) return key;
  const int protocolColumn = statusColumn == 3 ? 1 : 2;
  const int addressColumn = statusColumn == 3 ? 2 : 3;
  if (column == 0) {
    key.text = Lowered(server->name);
  } else if (column == statusColumn) {
    key.rank[0] = static_cast<int>(server->status);
    key.rank[1] = server->rttMs;
  } else if (column == protocolColumn) {
    key.rank[0] = static_cast<int>(server->protocol);
  } else if (column == addressColumn) {
    // DoH servers after all others, by URL; the others by family, length
    // and bytes of their address.
    if (server->protocol == EDnsProtocol::Doh) {
      key.rank[0] = 1;
      key.text = Lowered(Utf8ToWide(server->GetDohUrl()));
    } else {
      key.rank[1] = server->family;
      key.rank[2] = static_cast<int64_t>(server->address.size());
      key.bytes = server->address;
    }
  }
  return key;
}

int CompareServerRowKeys(const SServerRowKey& a, const SServerRowKey& b) {
  if (a.missing || b.missing) {
    if (a.missing && b.missing) return Order(a.id, b.id);
    return a.missing ? 1 : -1;
  }
  for (int i = 0; i < 3; ++i)
    if (int c = Order(a.rank[i], b.rank[i])) return c;
  if (int c = a.text.compare(b.text)) return c < 0 ? -1 : 1;
  return Order(a.bytes, b.bytes);
}

SImportSettingsResult ValidateImportSettings(const std::string& urlText, const std::wstring& testHost,
                                             const std::wstring& serversPerTime) {
  SImportSettingsResult result;
  std::wstring error;
  std::string lines;
  const bool inner = CleanUrlLines(urlText, lines);
  if (!CServerImport::ParseUrlList(lines, result.settings.importUrls, error)) {
    result.refusal = error;
    return result;
  }
  if (inner) {
    result.refusal = kUrlCharRefusal;
    return result;
  }
  if (result.settings.importUrls.empty()) {
    result.refusal = L"You did not specify any valid URLs for import.";
    return result;
  }
  const std::optional<std::string> host = ReadTestHost(testHost);
  if (!host) {
    result.refusal = kTestHostRefusal;
    return result;
  }
  if (!host->empty()) result.settings.testTarget = *host;
  int perTime = 0;
  if (!ReadLeadingInt(serversPerTime, perTime)) {
    result.refusal = L"Incorrect number of servers per time.";
    return result;
  }
  if (perTime < 1 || perTime > 50) {
    result.refusal = L"The number of servers per time should be between 1 and 50.";
    return result;
  }
  result.settings.testsPerTime = perTime;
  return result;
}

void CImportModel::Reindex() const {
  m_index.clear();
  m_index.reserve(servers.size());
  for (size_t i = 0; i < servers.size(); ++i) m_index.emplace(servers[i].id, i);
}

int CImportModel::IndexOf(uint32_t id) const {
  if (m_index.size() != servers.size()) Reindex();
  const auto it = m_index.find(id);
  if (it == m_index.end()) return -1;
  return it->second < servers.size() && servers[it->second].id == id ? int(it->second) : -1;
}

CDnsServer* CImportModel::Find(uint32_t id) {
  const int index = IndexOf(id);
  return index < 0 ? nullptr : &servers[size_t(index)];
}

void CImportModel::Append(std::vector<CDnsServer> imported) {
  for (CDnsServer& server : imported) {
    if (IndexOf(server.id) >= 0) continue;
    m_index.emplace(server.id, servers.size());
    SImportRow row;
    row.id = server.id;
    rows.push_back(std::move(row));
    servers.push_back(std::move(server));
  }
}

void CImportModel::Clear() {
  servers.clear();
  rows.clear();
  m_index.clear();
  marked = 0;
}

void CImportModel::SetChecked(size_t row, bool checked) {
  if (row >= rows.size() || rows[row].checked == checked) return;
  rows[row].checked = checked;
  marked += checked ? 1 : -1;
}

void CImportModel::MarkAll(bool checked) {
  for (SImportRow& row : rows) row.checked = checked;
  marked = checked ? static_cast<int>(servers.size()) : 0;
}

std::wstring CImportModel::CheckButtonLabel() const { return marked == 0 ? L"Check All" : L"Check Marked"; }

std::vector<SImportCheck> CImportModel::PlanChecks(std::vector<std::wstring>& messages) {
  std::vector<SImportRow*> taken;
  for (SImportRow& row : rows)
    if (row.checked) taken.push_back(&row);
  if (taken.empty())
    for (SImportRow& row : rows) taken.push_back(&row);
  std::vector<CDnsServer*> chosen;
  for (SImportRow* row : taken) {
    row->statusText.clear();
    if (CDnsServer* server = Find(row->id)) {
      server->status = EServerStatus::Unknown;
      server->rttMs = -1;
      chosen.push_back(server);
    }
  }
  std::vector<SImportCheck> checks;
  const CDnsServer* partner = nullptr;
  const CDnsServer* firstCrypt = nullptr;
  for (const CDnsServer* server : chosen) {
    if (server->protocol != EDnsProtocol::DnsCrypt) continue;
    if (!firstCrypt) firstCrypt = server;
    if (!server->dnscrypt_disable_padding) partner = server;
  }
  if (!partner) partner = firstCrypt;
  for (const CDnsServer* server : chosen)
    if (server->protocol != EDnsProtocol::Relay) checks.push_back({server->id, 0});
  for (const CDnsServer* server : chosen) {
    if (server->protocol != EDnsProtocol::Relay) continue;
    if (!partner) {
      messages.push_back(L"Relays can only be tested together with a DNSCrypt server.");
      break;
    }
    if (partner->dnscrypt_disable_padding) {
      messages.push_back(L"Relays can only be tested together with a DNSCrypt server that does not have query "
                         L"padding disabled.");
      break;
    }
    checks.push_back({server->id, partner->id});
  }
  return checks;
}

void CImportModel::ApplyResult(uint32_t id, bool ok, int32_t rttMs) {
  const int index = IndexOf(id);
  if (index < 0) return;
  CDnsServer& server = servers[size_t(index)];
  SImportRow& row = rows[size_t(index)];
  if (server.status == EServerStatus::Failed) return;
  server.status = ok ? EServerStatus::Ok : EServerStatus::Failed;
  if (rttMs == -1) {
    row.statusText = ok ? L"OK" : L"Bad";
  } else {
    server.rttMs = rttMs;
    row.statusText = std::to_wstring(rttMs);
  }
  row.selected = false;
}

void CImportModel::SelectAll() {
  for (SImportRow& row : rows) row.selected = true;
}

void CImportModel::SelectOnly(const std::vector<uint32_t>& ids) {
  for (SImportRow& row : rows) row.selected = false;
  for (uint32_t id : ids)
    if (const int index = IndexOf(id); index >= 0) rows[size_t(index)].selected = true;
}

void CImportModel::DeleteSelected() {
  // One pass that keeps the rest in order: erasing row by row would move
  // the whole list once per row.
  size_t kept = 0;
  for (size_t i = 0; i < rows.size(); ++i) {
    if (rows[i].selected) {
      if (rows[i].checked) --marked;
      continue;
    }
    if (kept != i) {
      rows[kept] = std::move(rows[i]);
      servers[kept] = std::move(servers[i]);
    }
    ++kept;
  }
  rows.resize(kept);
  servers.resize(kept);
  m_index.clear();
}

void CImportModel::ToggleSelected() {
  bool first = true, mark = false;
  for (size_t i = 0; i < rows.size(); ++i) {
    if (!rows[i].selected) continue;
    if (first) mark = !rows[i].checked;
    first = false;
    SetChecked(i, mark);
  }
}

std::wstring CImportModel::ImportMarked(std::vector<CDnsServer>& result) const {
  result.clear();
  if (servers.empty()) return L"There are no servers to import. Please load the servers first.";
  for (size_t i = 0; i < rows.size(); ++i)
    if (rows[i].checked) result.push_back(servers[i]);
  if (result.empty())
    return L"You have not marked any servers. Please use the check marks on the left hand side of the server list.";
  return {};
}

namespace {

// Equal servers (CDnsServer::IsEqual, id and name aside) hash alike: only
// fields that every comparison looks at go in.
size_t EqualityHash(const CDnsServer& server) {
  std::string key(reinterpret_cast<const char*>(server.address.data()), server.address.size());
  key += '|';
  switch (server.protocol) {
    case EDnsProtocol::DnsCrypt:
      key.append(server.dnscrypt_public_key.begin(), server.dnscrypt_public_key.end());
      break;
    case EDnsProtocol::Doh: key += server.doh_host_name + '|' + server.doh_path; break;
    case EDnsProtocol::NextDns: key += server.nextdns_id; break;
    default: break;
  }
  size_t hash = std::hash<std::string>()(key);
  for (size_t part : {size_t(server.port), size_t(server.family), size_t(server.protocol)})
    hash = hash * 1000003 ^ part;
  return hash;
}

}  // namespace

std::vector<const CDnsServer*> NewServers(const std::vector<CDnsServer>& existing,
                                          const std::vector<CDnsServer>& imported) {
  std::unordered_multimap<size_t, const CDnsServer*> held;
  held.reserve(existing.size() + imported.size());
  for (const CDnsServer& server : existing) held.emplace(EqualityHash(server), &server);
  std::vector<const CDnsServer*> taken;
  for (const CDnsServer& server : imported) {
    const size_t hash = EqualityHash(server);
    const auto [from, to] = held.equal_range(hash);
    if (std::any_of(from, to, [&](const auto& entry) { return entry.second->IsEqual(server, true, true); })) continue;
    held.emplace(hash, &server);
    taken.push_back(&server);
  }
  return taken;
}

size_t ServersAfterImport(const std::vector<CDnsServer>& existing, const std::vector<CDnsServer>& marked) {
  return existing.size() + NewServers(existing, marked).size();
}

std::wstring ImportLimitRefusal(size_t serversBefore, size_t serversAfter, size_t poolsAndRules) {
  if (serversAfter + poolsAndRules <= kConfMaxEntries) return {};
  const size_t held = serversBefore + poolsAndRules;
  return L"A conf-file holds at most " + std::to_wstring(kConfMaxEntries) +
         L" servers, pools and rules together. With the marked servers this configuration would hold " +
         std::to_wstring(serversAfter + poolsAndRules) + L", so none were imported. " +
         (held < kConfMaxEntries ? L"Please mark no more than " + std::to_wstring(kConfMaxEntries - held) +
                                       L" new servers."
                                 : std::wstring(L"It has no room for more servers."));
}

std::wstring ImportSummary(int urlsLoaded, int urlsFailed, int serversFailed, size_t servers) {
  if (urlsLoaded == 0) return L"No URLs were successfully loaded. Please examine log output for more info.";
  if (urlsFailed > 0) return L"Some URLs were not successfully loaded. Please examine log output for more info.";
  if (serversFailed > 0)
    return L"Some servers were not loaded due to errors. Please examine log output for more info.";
  if (servers == 0) return L"No servers were successfully loaded. Please examine log output for more info.";
  return {};
}
