// What the import dialogs decide, without a window: the server list's sort
// order, the import settings' checks, and the import dialog's rows, marks,
// checks, results, keys and messages. The dialogs show and ask; every text
// here is the one the user sees.
#pragma once

#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

#include "Quorvane/config/dns_server.h"
#include "Quorvane/config/profile.h"

// <0, 0 or >0 for the rows of the servers with ids a and b. A strict weak
// ordering on every column: a row whose server is missing sorts after all
// others, by id; equal status and round-trip time compare equal.
// statusColumn 3: Name, Protocol, Address, Status; 1: Name, Status, Protocol,
// Address.
int CompareServerRows(const std::vector<CDnsServer>& servers, uint32_t a, uint32_t b, int column, int statusColumn);

// The same order, taken from each row's server once: a sort of many rows
// compares these keys and never goes back to the servers.
struct SServerRowKey {
  uint32_t id = 0;
  bool missing = false;  // sorts after every other row, by id
  int64_t rank[3] = {};
  std::wstring text;     // the lower-cased name or DoH URL
  ByteString bytes;      // the address
};
// server: the row's, null when it is missing.
SServerRowKey MakeServerRowKey(const CDnsServer* server, uint32_t id, int column, int statusColumn);
int CompareServerRowKeys(const SServerRowKey& a, const SServerRowKey& b);

struct SImportSettingsResult {
  std::wstring refusal;  // empty: accepted
  SDnsCheckerSettings settings;
};
inline constexpr wchar_t kUrlCharRefusal[] = L"A URL must not contain blanks or control characters.";
// The Import Settings form. Blanks and control characters around each URL
// are dropped, inside one refused; an empty test host keeps the default.
SImportSettingsResult ValidateImportSettings(const std::string& urlText, const std::wstring& testHost,
                                             const std::wstring& serversPerTime);

// One planned check: a server, and for a relay its DNSCrypt partner.
struct SImportCheck {
  uint32_t id = 0;
  uint32_t partner = 0;  // 0: none
};

struct SImportRow {
  uint32_t id = 0;
  bool checked = false;
  bool selected = false;
  std::wstring statusText;
};

// The rows of a list of any length: every lookup by id takes constant time.
class CImportModel {
 public:
  // rows[i] is the row of servers[i]. Both change only through the members
  // below; their elements may be edited in place, their ids not.
  std::vector<CDnsServer> servers;  // m_servers
  std::vector<SImportRow> rows;
  int marked = 0;                   // m_nMarked

  // Adds every server whose id is not listed yet, with a row.
  void Append(std::vector<CDnsServer> imported);
  void Clear();
  // The index of the server with this id in servers and of its row in
  // rows; -1 when it is not listed.
  int IndexOf(uint32_t id) const;
  void SetChecked(size_t row, bool checked);
  void MarkAll(bool checked);
  std::wstring CheckButtonLabel() const;

  // Check All: clears the statuses of what it takes and plans the checks;
  // messages gets the relay refusals (caption "DNS Server Relay").
  std::vector<SImportCheck> PlanChecks(std::vector<std::wstring>& messages);
  // A check's result; a server already Failed keeps its status and text.
  void ApplyResult(uint32_t id, bool ok, int32_t rttMs);

  void SelectAll();
  // The rows of these ids become selected, every other row not.
  void SelectOnly(const std::vector<uint32_t>& ids);
  void DeleteSelected();
  void ToggleSelected();  // Space

  // Import Marked: empty refusal and result filled, or the refusal.
  std::wstring ImportMarked(std::vector<CDnsServer>& result) const;

  CDnsServer* Find(uint32_t id);

 private:
  void Reindex() const;

  mutable std::unordered_map<uint32_t, size_t> m_index;  // id -> index
};

// The servers of imported that a list holding existing takes, in order: a
// server equal (id and name aside) to one it holds, or to an imported one
// before it, is left out. Each comparison is with the few of equal hash.
std::vector<const CDnsServer*> NewServers(const std::vector<CDnsServer>& existing,
                                          const std::vector<CDnsServer>& imported);
// How many servers a caller that holds existing has once it has taken
// marked, as NewServers merges them.
size_t ServersAfterImport(const std::vector<CDnsServer>& existing, const std::vector<CDnsServer>& marked);
// Import Marked's refusal when the caller's servers (serversBefore, then
// serversAfter once it has taken the marked ones), with the pools and rules
// beside them, would be more than one conf-file holds; empty when they fit.
std::wstring ImportLimitRefusal(size_t serversBefore, size_t serversAfter, size_t poolsAndRules);

// The message once a run has finished; empty when all went well.
std::wstring ImportSummary(int urlsLoaded, int urlsFailed, int serversFailed, size_t servers);
