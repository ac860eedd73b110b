#include "Quorvane/ui/rule_model.h"

#include <algorithm>
#include <filesystem>
#include <system_error>

#include "Quorvane/app/message_box.h"
#include "Quorvane/foundation/address_utils.h"
#include "Quorvane/foundation/plain_file.h"
#include "Quorvane/foundation/text_utils.h"
#include "Quorvane/ui/server_pool_editor.h"

namespace {

constexpr unsigned kQuestion = MB_YESNO | 0x20;  // MB_ICONQUESTION

void Box(const std::wstring& text, const wchar_t* caption, unsigned type = MB_ICONEXCLAMATION) {
  ShowMessageBox(text, caption, type);
}

bool IsBypassOrBlock(ERuleAction action) { return action == ERuleAction::Bypass || action == ERuleAction::Block; }

std::wstring Parenthesised(const std::vector<sockaddr_storage>& addresses) {
  return L"(" + AddressListToText(addresses, false) + L")";
}

}  // namespace

std::vector<SNetInterface> BuildRuleActionList(const std::vector<CRule>& rules, const SNetInterfacesSnapshot& snapshot) {
  std::vector<SNetInterface> list;
  for (const wchar_t* name : {L"Process", L"Bypass", L"Block"}) {
    SNetInterface entry;
    entry.special = 1;
    entry.name = name;
    list.push_back(entry);
  }
  for (SNetInterface& entry : snapshot.GetSortedInterfaces()) list.push_back(std::move(entry));
  for (const CRule& rule : rules) {
    if (rule.interface_id.empty()) continue;
    SNetInterface found;
    if (rule.interface_id_type == InterfaceIdAdapter &&
        FindInterface(snapshot.interfaces, InterfaceIdAdapter, rule.interface_id, found))
      continue;
    SNetInterface entry;
    if (FindInterface(snapshot.interfaces, rule.interface_id_type, rule.interface_id, found)) entry = found;
    entry.idType = rule.interface_id_type;
    entry.name = rule.interface_name;
    entry.SetIdText(rule.interface_id_type, rule.interface_id);
    list.push_back(std::move(entry));
  }
  return list;
}

std::vector<std::wstring> ActionTexts(const std::vector<SNetInterface>& list) {
  std::vector<std::wstring> texts;
  for (const SNetInterface& entry : list)
    texts.push_back(entry.special ? entry.name : L"Process via " + entry.GetText(false, true));
  texts.push_back(kMoreOptions);
  return texts;
}

std::vector<std::wstring> TargetTexts(const std::vector<CDnsServer>& servers, const std::vector<CDnsPool>& pools,
                                      bool displayPools) {
  std::vector<std::wstring> texts{L"Default"};
  for (const CDnsPool& pool : pools)
    texts.push_back(L"Pool - " + EscapeControls(displayPools ? pool.GetDisplayName() : pool.name));
  for (const CDnsServer& server : servers) texts.push_back(EscapeControls(server.name));
  return texts;
}

int ActionSelection(const CRule& rule, const std::vector<SNetInterface>& list) {
  if (rule.action == ERuleAction::Bypass) return 1;
  if (rule.action == ERuleAction::Block) return 2;
  if (rule.interface_id.empty()) return 0;
  int selection = 0;
  for (size_t i = 0; i < list.size(); ++i)
    if (!list[i].special && list[i].Matches(rule.interface_id_type, rule.interface_id))
      selection = static_cast<int>(i);
  return selection;
}

int TargetSelection(const CRule& rule, const std::vector<CDnsServer>& servers, const std::vector<CDnsPool>& pools) {
  if (IsBypassOrBlock(rule.action)) return -1;
  if (rule.action == ERuleAction::ProcessPool) {
    int i = FindPoolIndexById(pools, rule.action_id);
    return i < 0 ? 0 : 1 + i;
  }
  if (rule.action_id == 0) return 0;
  int i = FindServerIndexById(servers, rule.action_id);
  return i < 0 ? 0 : 1 + static_cast<int>(pools.size()) + i;
}

bool ApplyRuleTarget(CRule& rule, int actionChoice, int targetChoice, const std::vector<SNetInterface>& list,
                     const std::vector<CDnsServer>& servers, const std::vector<CDnsPool>& pools) {
  const int poolCount = static_cast<int>(pools.size());
  // A Bypass or Block row has no target cell and reads -1.
  if (targetChoice < 0) targetChoice = 0;
  if (actionChoice < 0 || actionChoice >= static_cast<int>(list.size()) ||
      targetChoice > poolCount + static_cast<int>(servers.size()))
    return false;
  bool pool = false;
  uint32_t id = 0;
  if (targetChoice >= 1 && targetChoice <= poolCount) {
    id = pools[targetChoice - 1].id;
    pool = true;
  } else if (targetChoice > poolCount) {
    id = servers[targetChoice - poolCount - 1].id;
  }
  rule.action_id = id;
  if (actionChoice == 1) {
    rule.action = ERuleAction::Bypass;
  } else if (actionChoice == 2) {
    rule.action = ERuleAction::Block;
  } else {
    if (actionChoice == 0) {
      rule.interface_id.clear();
      rule.interface_name.clear();
    } else {
      const SNetInterface& entry = list[actionChoice];
      rule.interface_id_type = entry.idType;
      rule.interface_name = entry.name;
      rule.interface_id = entry.GetText(true, false);
    }
    rule.action = pool ? ERuleAction::ProcessPool : ERuleAction::ProcessServer;
  }
  return true;
}

bool CheckRuleDnssecSupport(const CRule& rule, const std::vector<CDnsServer>& servers,
                            const std::vector<CDnsPool>& pools, bool showBox) {
  const std::wstring error = DnssecSupportError(rule, servers, pools);
  if (!error.empty() && showBox) Box(error, L"Rule");
  return error.empty();
}

std::wstring DnssecSupportError(const CRule& rule, const std::vector<CDnsServer>& servers,
                                const std::vector<CDnsPool>& pools) {
  if (IsBypassOrBlock(rule.action)) return L"DNSSEC options cannot be set in Bypass or Block mode.";
  bool pool = rule.action == ERuleAction::ProcessPool;
  std::vector<uint32_t> ids{rule.action_id};
  if (pool) {
    int i = FindPoolIndexById(pools, rule.action_id);
    ids = i < 0 ? std::vector<uint32_t>{} : pools[i].serverIds;
  }
  for (uint32_t id : ids) {
    int i = FindServerIndexById(servers, id);
    if (i >= 0 && !servers[i].dnssec_supported)
      return std::wstring(L"DNSSEC options cannot be set because the selected ") +
             (pool ? L"pool contains a server that " : L"server ") + L"does not support DNSSEC.\nTick \"DNSSEC " +
             L"Supported\" for " + servers[i].name + L" in Configuration > DNS Servers (Edit...), or choose another " +
             (pool ? L"pool." : L"server.");
  }
  return {};
}

std::vector<std::wstring> RulesRequestingDnssecThrough(uint32_t serverId, const std::vector<CRule>& rules,
                                                       const std::vector<CDnsPool>& pools) {
  std::vector<std::wstring> names;
  for (const CRule& rule : rules) {
    if (!rule.dnssec_local_validation && !rule.dnssec_reject_unsigned) continue;
    bool through = rule.action == ERuleAction::ProcessServer && rule.action_id == serverId;
    if (rule.action == ERuleAction::ProcessPool) {
      const int i = FindPoolIndexById(pools, rule.action_id);
      through = i >= 0 && std::count(pools[i].serverIds.begin(), pools[i].serverIds.end(), serverId) > 0;
    }
    if (through && serverId != 0) names.push_back(rule.name);
  }
  return names;
}

std::wstring DescribeServer(const CDnsServer& server) {
  std::wstring text;
  if (server.protocol == EDnsProtocol::NextDns) {
    text = L"Configuration ID: " + Utf8ToWide(server.nextdns_id);
  } else if (server.protocol == EDnsProtocol::Doh) {
    text = L"https://" + Utf8ToWide(server.doh_host_name + server.doh_path);
  } else {
    const uint16_t port = server.port != GetDefaultPort(server.protocol) ? server.port : 0;
    text = Utf8ToWide(AddressPortToText(static_cast<int>(server.family), server.address, port));
  }
  auto names = g_ProtocolTable.find(server.protocol);
  if (names != g_ProtocolTable.end()) text += L" (" + Utf8ToWide(names->second.second) + L")";
  return text;
}

SRuleDescriptions DescribeChoices(int actionChoice, int targetChoice, bool blockZero,
                                  const std::vector<SNetInterface>& list, const std::vector<CDnsServer>& servers,
                                  const std::vector<CDnsPool>& pools,
                                  const std::vector<sockaddr_storage>& systemDns) {
  SRuleDescriptions d;
  const SNetInterface* entry =
      actionChoice >= 3 && actionChoice < static_cast<int>(list.size()) ? &list[actionChoice] : nullptr;
  if (actionChoice < 0) {
    d.action = L"Please select the action.";
  } else if (actionChoice == 0) {
    d.action = L"Resolve through the selected DNS server and default interface.";
  } else if (actionChoice == 1) {
    d.action = L"Original resolve request will remain intact.";
  } else if (actionChoice == 2) {
    d.action = blockZero ? L"Hostnames will be resolved as 0.0.0.0" : L"DNS request will be blocked.";
  } else {
    d.action = L"Resolve through the selected DNS server and interface.";
    if (entry) {
      std::vector<sockaddr_storage> v4;
      for (const sockaddr_storage& a : entry->addresses)
        if (a.ss_family == AF_INET) v4.push_back(a);
      if (!v4.empty()) d.interfaceAddresses = Parenthesised(v4);
    }
  }
  const int poolCount = static_cast<int>(pools.size());
  if (targetChoice < 0) {
    d.target = actionChoice == 2 ? L"No DNS server will be used." : L"Please select DNS server.";
  } else if (targetChoice == 0) {
    if (actionChoice == 0) {
      d.target = L"System default DNS server will be used.";
      d.targetAddresses = Parenthesised(systemDns);
    } else if (actionChoice == 1) {
      d.target = L"DNS server from the original request will be used.";
    } else if (entry) {
      d.target = L"DNS server of the selected interface will be used.";
      // An interface that is gone (or has no servers now) has no list to
      // show: say why rather than show "()".
      if (!entry->dnsServers.empty())
        d.targetAddresses = Parenthesised(entry->dnsServers);
      else
        d.targetAddresses = entry->IsUp() ? L"(the interface has no DNS server now)"
                                          : L"(the interface is down or not there now)";
    }
  } else if (targetChoice <= poolCount) {
    d.target = PoolChoiceText(pools[targetChoice - 1].type);
  } else if (targetChoice - poolCount - 1 < static_cast<int>(servers.size())) {
    d.target = DescribeServer(servers[targetChoice - poolCount - 1]);
  }
  return d;
}

// ---- the list dialog

CRuleListModel::CRuleListModel(std::vector<CRule> rules_, std::vector<CDnsServer> servers_,
                               std::vector<CDnsPool> pools_, bool ignoreIfDown_,
                               std::vector<SNetInterface> actionList_)
    : rules(std::move(rules_)), servers(std::move(servers_)), pools(std::move(pools_)),
      ignoreIfDown(ignoreIfDown_), actionList(std::move(actionList_)) {}

CRuleListModel::SRow CRuleListModel::Row(int r) const {
  const CRule& rule = rules[r];
  SRow row;
  row.name = rule.name;
  row.hostnames = rule.displayList;
  row.checked = rule.enabled;
  row.locked = IsDefault(r);
  row.actionChoices = ::ActionTexts(actionList);
  row.actionSelection = ActionSelection(rule, actionList);
  if (rule.action == ERuleAction::Block) {
    row.targetText = L"None";
    row.targetSelection = -1;
  } else if (rule.action == ERuleAction::Bypass) {
    row.targetText = L"Default";
    row.targetSelection = -1;
  } else {
    row.targetChoices = TargetTexts(servers, pools, false);
    row.targetSelection = TargetSelection(rule, servers, pools);
  }
  if (ignoreIfDown && row.actionSelection >= 3 && !actionList[row.actionSelection].IsUp()) row.grey = true;
  return row;
}

CRule CRuleListModel::NewRule() {
  CRule rule;
  rule.name = L"New Rule";
  rule.enabled = true;
  rule.action = ERuleAction::ProcessServer;
  rule.action_id = 0;
  // Empty, not the catch-all: the dialog shows "*" only as a cue.
  rule.hostnames.clear();
  rule.displayList.clear();
  rule.masks.clear();
  return rule;
}

int CRuleListModel::Add(const CRule& rule) {
  int at = std::max(Count() - 1, 0);
  rules.insert(rules.begin() + at, rule);
  return at;
}

bool CRuleListModel::Clone(int row) {
  if (row < 0 || row >= Count()) return false;
  if (IsDefault(row)) {
    Box(L"You cannot clone the Default rule.\nThis rule is applied when all other rules do not match the "
        L"hostname.\nYou can only change the Action and the DNS Server for this rule.",
        L"DNS Rules", MB_ICONINFORMATION);
    return false;
  }
  CRule copy = rules[row];
  copy.name = L"Copy of " + copy.name;
  rules.insert(rules.begin() + row + 1, copy);
  return true;
}

int CRuleListModel::Remove(int row) {
  if (row < 0 || row >= Count()) return -1;
  if (IsDefault(row)) {
    Box(L"The Default rule cannot be removed.\nThis rule is applied when all other rules do not match the hostname.\n",
        L"DNS Rules", MB_ICONINFORMATION);
    return row;
  }
  rules.erase(rules.begin() + row);
  return row;
}

int CRuleListModel::Move(int row, int delta) {
  if (row < 0 || row >= Count()) {
    Box(L"Please select a rule first.", L"DNS Rules", MB_ICONINFORMATION);
    return row;
  }
  if (IsDefault(row)) {
    Box(L"The Default rule cannot be moved.\nThis rule is applied when all other rules do not match the hostname.\n",
        L"DNS Rules", MB_ICONINFORMATION);
    return row;
  }
  int other = row + delta;
  if (other < 0 || other >= Count() - 1) return row;
  std::swap(rules[row], rules[other]);
  return other;
}

int CRuleListModel::MoveUp(int row) { return Move(row, -1); }
int CRuleListModel::MoveDown(int row) { return Move(row, 1); }

void CRuleListModel::SetEnabled(int row, bool enabled) {
  if (row >= 0 && row < Count() && !IsDefault(row)) rules[row].enabled = enabled;
}

bool CRuleListModel::Rename(int row, const std::wstring& name) {
  if (row < 0 || row >= Count() || IsDefault(row)) return false;
  std::wstring error;
  if (!rules[row].SetName(name, error)) {
    Box(error, L"Rules");
    return false;
  }
  return true;
}

bool CRuleListModel::CommitCell(int row, int actionChoice, int targetChoice, const MoreOptionsRunner& moreOptions) {
  if (row < 0 || row >= Count() || actionChoice < 0) return false;
  if (actionChoice == static_cast<int>(actionList.size()) && !(moreOptions && moreOptions(actionChoice)))
    return false;
  return ApplyRuleTarget(rules[row], actionChoice, targetChoice, actionList, servers, pools);
}

CRuleListModel::EOk CRuleListModel::Ok(int& editRow) {
  if (Count() == 1 && rules[0].action == ERuleAction::Bypass &&
      ShowMessageBox(L"You have not specified any DNS server in the Default rule.\nIt means that all DNS queries will "
                     L"be unaltered.\nIs this the intent?",
                     L"DNS Rules", kQuestion) != IDYES)
    return EOk::Stay;
  for (int r = 0; r < Count(); ++r) {
    const CRule& rule = rules[r];
    if ((rule.dnssec_reject_unsigned || rule.dnssec_local_validation) &&
        !CheckRuleDnssecSupport(rule, servers, pools, true) &&
        ShowMessageBox(L"Do you want to edit the conflicting rule now?", L"DNS Rules", kQuestion) == IDYES) {
      editRow = r;
      return EOk::Edit;
    }
  }
  for (CRule& rule : rules)
    if (IsBypassOrBlock(rule.action)) {
      rule.action_id = 0;
      rule.interface_id.clear();
      rule.interface_name.clear();
    }
  std::vector<SHostsFileCopy> unnamed;
  for (const SHostsFileCopy& copy : m_copies)
    if (std::none_of(rules.begin(), rules.end(), [&](const CRule& rule) {
          const std::vector<std::wstring> names = HostsFileNames(rule.hostnames);
          return std::find(names.begin(), names.end(), copy.name) != names.end();
        }))
      unnamed.push_back(copy);
  RemoveCopies(m_copiesFolder, unnamed);
  m_copies.clear();
  return EOk::Close;
}

void CRuleListModel::AddCopies(const std::wstring& folder, std::vector<SHostsFileCopy> copies) {
  m_copiesFolder = folder;
  m_copies.insert(m_copies.end(), copies.begin(), copies.end());
}

void CRuleListModel::DropCopies() { RemoveCopies(m_copiesFolder, m_copies); }

// ---- the rule dialog

CRuleForm::CRuleForm(const CRule& rule, std::vector<SNetInterface>& list, const std::vector<CDnsServer>& servers,
                     const std::vector<CDnsPool>& pools, bool isDefault_)
    : enabled(rule.enabled), name(rule.name), hostnames(rule.hostnames),
      rejectUnsigned(rule.dnssec_reject_unsigned), localValidation(rule.dnssec_local_validation),
      blockZero(rule.block_return_zero_ip), isDefault(isDefault_), m_list(list), m_servers(servers), m_pools(pools),
      m_wasRejectUnsigned(rule.dnssec_reject_unsigned), m_wasLocalValidation(rule.dnssec_local_validation) {
  int selection = ActionSelection(rule, list);
  CRule asProcess = rule;
  if (IsBypassOrBlock(asProcess.action)) asProcess.action = ERuleAction::ProcessServer;
  target = TargetSelection(asProcess, servers, pools);
  action = selection;
  ChangeAction(selection, nullptr);
}

void CRuleForm::ChangeAction(int choice, const MoreOptionsRunner& moreOptions) {
  int previous = action;
  bool wasFixed = previous == 1 || previous == 2;
  if (choice == static_cast<int>(m_list.size())) {
    int picked = choice;
    choice = moreOptions && moreOptions(picked) ? picked : previous;
  }
  action = choice;
  if (choice == 1 || choice == 2) {
    if (!wasFixed) rememberedTarget = target;
    target = choice == 1 ? 0 : -1;
    targetEnabled = false;
  } else {
    if (wasFixed && rememberedTarget != -1) target = rememberedTarget;
    targetEnabled = true;
  }
}

SRuleDescriptions CRuleForm::Describe(const std::vector<sockaddr_storage>& systemDns) const {
  return DescribeChoices(action, target, blockZero, m_list, m_servers, m_pools, systemDns);
}

std::wstring CRuleForm::DnssecNote(bool trustAnchorFound) const {
  std::wstring note;
  CRule chosen;
  if ((rejectUnsigned || localValidation) &&
      ApplyRuleTarget(chosen, action, action == 1 || action == 2 ? 0 : target, m_list, m_servers, m_pools))
    note = DnssecSupportError(chosen, m_servers, m_pools);
  if (localValidation && !trustAnchorFound)
    note += (note.empty() ? L"" : L"\n") +
            std::wstring(L"No DNSSEC trust anchor (root.key) is in the current folder or beside the program: every "
                         L"answer this rule validates will be dropped.");
  return note;
}

bool CRuleForm::Ok(CRule& result, const std::wstring& confPath, EFocus& focus) {
  focus = EFocus::None;
  CRule rule = result;
  const std::wstring folder = HostsFolder(confPath);
  // A refused OK leaves the folder as it was.
  std::vector<SHostsFileCopy> made;
  struct SUndo {
    const std::wstring& folder;
    std::vector<SHostsFileCopy>& made;
    ~SUndo() { RemoveCopies(folder, made); }
  } undo{folder, made};
  if (!isDefault) {
    std::wstring error;
    if (!rule.SetName(name, error)) {
      Box(error, L"Rule");
      focus = EFocus::Name;
      return false;
    }
    rule.enabled = enabled;
    if (hostnames.empty()) {
      Box(L"Hostnames field cannot be empty.\nPlease put * (asterisk symbol) to match all hostnames.", L"Rule");
      focus = EFocus::Hostnames;
      return false;
    }
    if (!MakeCopies(folder, made)) {
      focus = EFocus::Hostnames;
      return false;
    }
    if (!rule.SetHostnames(hostnames, confPath, error)) {
      Box(L"Hostname list error:\n" + error, L"Rules");
      focus = EFocus::Hostnames;
      return false;
    }
  }
  int targetChoice = action == 1 || action == 2 ? 0 : target;
  if (action < 0) {
    Box(L"Please select Action.", L"Rules");
    focus = EFocus::Action;
    return false;
  }
  if (targetChoice < 0) {
    Box(L"Please select DNS Server.", L"Rules");
    focus = EFocus::Target;
    return false;
  }
  if (!ApplyRuleTarget(rule, action, targetChoice, m_list, m_servers, m_pools)) {
    Box(L"Incorrect Action and/or DNS Server", L"Rules");
    return false;
  }
  if ((rejectUnsigned || localValidation) && !CheckRuleDnssecSupport(rule, m_servers, m_pools, true)) return false;
  if (rejectUnsigned && !m_wasRejectUnsigned &&
      ShowMessageBox(L"When \"Reject unsigned names\" option is enabled, only domain names signed with DNSSEC will "
                     L"work. All other domain names will become unavailable.\nAre you sure you want to continue ?",
                     L"Rule", kQuestion | MB_DEFBUTTON2) != IDYES) {
    focus = EFocus::RejectUnsigned;
    return false;
  }
  if (localValidation && !m_wasLocalValidation &&
      ShowMessageBox(L"When \"Request and validate all signatures\" option is enabled, the program will request and "
                     L"validate all DNSSEC signatures that correspond to the domain on the client side. It may "
                     L"slowdown the resolution and cause timeouts.\nAre you sure you want to continue ?",
                     L"Rule", kQuestion | MB_DEFBUTTON2) != IDYES) {
    focus = EFocus::LocalValidation;
    return false;
  }
  rule.dnssec_reject_unsigned = rejectUnsigned;
  rule.dnssec_local_validation = localValidation;
  rule.block_return_zero_ip = blockZero;
  result = rule;
  for (const SHostsFileCopy& copy : made)
    std::erase_if(m_plannedCopies, [&](const SHostsFileCopy& planned) { return planned.name == copy.name; });
  madeCopies.insert(madeCopies.end(), made.begin(), made.end());
  made.clear();
  return true;
}

// ---- From File

std::wstring HostsFileNameError(const std::wstring& name) {
  for (const wchar_t* symbol : {L" ", L";", L"file://"})
    if (name.find(symbol) != std::wstring::npos)
      return std::wstring(L"File name cannot contain symbol \"") + symbol + L"\"";
  return {};
}

std::wstring HostsFolder(const std::wstring& confPath) {
  std::wstring path = HostsFilePath(confPath, L"");
  return path;
}

namespace {

namespace fs = std::filesystem;

fs::path PathOf(const std::wstring& text) { return fs::path(WideToUtf8(text)); }

// name with "-n" before its extension: hosts.txt, hosts-2.txt, hosts-3.txt...
std::wstring Numbered(const std::wstring& name, int n) {
  if (n == 1) return name;
  const fs::path path = PathOf(name);
  return Utf8ToWide(path.stem().string()) + L"-" + std::to_wstring(n) + Utf8ToWide(path.extension().string());
}

// Anything at path, also a link that leads nowhere (a copy would be written
// where it leads).
bool Occupied(const std::wstring& path) {
  std::error_code ec;
  return fs::exists(fs::symlink_status(PathOf(path), ec)) || (ec && ec != std::errc::no_such_file_or_directory);
}

// Why source cannot be copied; empty when it can (a file too large for a
// rule is refused by the rule's own check).
std::wstring UnreadableReason(const std::wstring& source) {
  std::error_code ec;
  const fs::file_status status = fs::status(PathOf(source), ec);
  if (ec) return Utf8ToWide(ec.message());
  if (!fs::is_regular_file(status)) return L"Not a regular file.";
  std::string bytes;
  const EPlainFileRead read = ReadPlainFile(WideToUtf8(source), kMaxHostsFileBytes, bytes);
  return read == EPlainFileRead::Ok || read == EPlainFileRead::TooBig ? L"" : L"The file cannot be read.";
}

}  // namespace

bool CRuleForm::FromFile(const std::wstring& source, const std::wstring& folder) {
  const std::wstring name = source.substr(source.rfind(L'/') + 1);
  if (std::wstring error = HostsFileNameError(name); !error.empty()) {
    Box(error, L"Rules");
    return false;
  }
  if (std::wstring reason = UnreadableReason(source); !reason.empty()) {
    Box(L"Cannot copy " + source + L" to " + folder + name + L"\r\n" + reason, L"Rules");
    return false;
  }
  // A copy another rule may use is never replaced: the first name that is
  // free, or that already holds these bytes (then shared, nothing copied).
  constexpr int kMaxNumber = 9999;
  std::wstring taken;
  bool shared = false;
  for (int n = 1; n <= kMaxNumber && taken.empty(); ++n) {
    const std::wstring candidate = Numbered(name, n);
    const auto planned = std::find_if(m_plannedCopies.begin(), m_plannedCopies.end(),
                                      [&](const SHostsFileCopy& copy) { return copy.name == candidate; });
    if (planned == m_plannedCopies.end() && !Occupied(folder + candidate)) {
      m_plannedCopies.push_back({source, candidate});
    } else {
      shared = SameHostsFileContent(PathOf(planned != m_plannedCopies.end() ? planned->source : folder + candidate),
                                    PathOf(source));
      if (!shared) continue;
    }
    taken = candidate;
  }
  if (taken.empty()) {
    Box(L"Cannot copy " + source + L" to " + folder + name + L"\r\n" +
            Utf8ToWide(std::make_error_code(std::errc::file_exists).message()),
        L"Rules");
    return false;
  }
  const std::wstring target = folder + taken;
  std::wstring text;
  if (shared)
    text = L"File " + name + L" is already in the following folder with the same content" +
           (taken == name ? L"" : L" as " + taken) + L"; the rule will use that copy:\r\n" + target +
           L"\r\n\r\nThe original file will not be used.";
  else if (taken != name)
    text = L"File " + name + L" will be copied to the following folder as " + taken +
           L", because a different file of that name is there:\r\n" + target +
           L"\r\n\r\nThe original file will not be used. From now on, Tarnwick will work with the copy only.";
  else
    text = L"File " + name + L" will be copied to the following folder:\r\n" + target +
           L"\r\n\r\nThe original file will not be used. From now on, Tarnwick will work with the copy only.";
  ShowMessageBox(text, L"Rules", MB_ICONINFORMATION);
  if (!hostnames.empty() && hostnames.back() != L'\n') hostnames += L"\r\n";
  hostnames += L"file://" + taken + L"\r\n";
  return true;
}

bool CRuleForm::MakeCopies(const std::wstring& folder, std::vector<SHostsFileCopy>& made) {
  const std::vector<std::wstring> named = HostsFileNames(hostnames);
  for (const SHostsFileCopy& copy : m_plannedCopies) {
    if (std::find(named.begin(), named.end(), copy.name) == named.end()) continue;
    const std::wstring target = folder + copy.name;
    // Never over anything that came since it was picked.
    std::error_code ec = std::make_error_code(std::errc::file_exists);
    if (!Occupied(target)) {
      ec.clear();
      fs::copy_file(PathOf(copy.source), PathOf(target), fs::copy_options::none, ec);
    }
    if (ec) {
      RemoveCopies(folder, made);
      Box(L"Cannot copy " + copy.source + L" to " + target + L"\r\n" + Utf8ToWide(ec.message()), L"Rules");
      return false;
    }
    made.push_back(copy);
  }
  return true;
}

void RemoveCopies(const std::wstring& folder, std::vector<SHostsFileCopy>& copies) {
  for (const SHostsFileCopy& copy : copies) {
    std::error_code ignored;
    fs::remove(PathOf(folder + copy.name), ignored);
  }
  copies.clear();
}
