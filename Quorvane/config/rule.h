// A rule: what happens to a query whose host name is on its list. Rules are
// values; copies share one immutable exact-name set, so a hosts file of many
// thousands of names is held once however often the engine copies the list.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "Quorvane/config/hostname_match.h"
#include "Quorvane/foundation/net_interface_id.h"

enum class ERuleAction : int {
  ProcessServer = 0,  // the server action_id; 0 = the interface's or system's servers
  ProcessPool = 1,    // the pool action_id
  Bypass = 2,         // on to the server the process addressed
  Block = 3,
};

class CRule {
 public:
  std::wstring name = L"New Rule";
  bool enabled = true;
  ERuleAction action = ERuleAction::Bypass;
  uint32_t action_id = 0;
  std::wstring interface_id;  // empty = no interface condition
  ENetInterfaceIdType interface_id_type = InterfaceIdAdapter;
  std::wstring interface_name;  // remembered for when the interface is absent
  std::wstring hostnames = L"*";  // the list as the user typed it
  HostnameSet masks{"*"};         // names with "*" or "?", lower case
  std::shared_ptr<const HostnameSet> exactNames;  // never changed once built; may be null
  bool simpleHostnames = false;  // the list holds "??simplehostnames??"
  bool dnssec_local_validation = false;
  bool dnssec_reject_unsigned = false;
  bool block_return_zero_ip = true;
  std::wstring displayList = L"*";  // files, then names, up to about 1000 characters

  void InitDefault();

  // Refuses empty names and any letter case of "default".
  bool SetName(const std::wstring& newName, std::wstring& error);
  std::wstring GetActionKey() const;  // "unknown" outside the table
  // Case-insensitive; false and action unchanged for an unknown key.
  bool SetActionKey(const std::string& key);

  // Names separated by ";" or line breaks; "file://name" reads a hosts file
  // from the folder of confPath (the per-user configuration folder when
  // confPath is empty). On failure the rule is unchanged and error is set.
  // A name with a ".." step is refused; the hosts files of one list hold
  // at most kMaxHostsFileBytes together.
  bool SetHostnames(const std::wstring& list, const std::wstring& confPath, std::wstring& error);

  // host has no final dot; compared case-insensitively.
  bool Match(const std::string& host) const;

 private:
  bool SetHostnamesOrThrow(const std::wstring& list, const std::wstring& confPath, std::wstring& error);
};

// Whether c may stand in a list outside its "file://" entries (a line
// break is a separator as well).
bool IsHostnameListChar(wchar_t c);

// The "file://" names of a list, in order, as SetHostnames reads them.
std::vector<std::wstring> HostsFileNames(const std::wstring& list);

// Copies every hosts file the rules name from where they were read beside
// fromConfPath to where they are looked up beside toConfPath (a file that
// is already there is replaced; one that is the same file is left alone).
// All or nothing: on failure every file at the target is as it was, and
// error is "Could not copy hosts file " + from + " to " + to + ": " + the
// reason.
bool CopyHostsFiles(const std::vector<CRule>& rules, const std::wstring& fromConfPath, const std::wstring& toConfPath,
                    std::wstring& error);

// Both regular files that hold the same bytes (each read up to
// kMaxHostsFileBytes).
bool SameHostsFileContent(const std::filesystem::path& a, const std::filesystem::path& b);

// The targets (full paths) that CopyHostsFiles would replace with other
// content.
std::vector<std::wstring> HostsFilesThatDiffer(const std::vector<CRule>& rules, const std::wstring& fromConfPath,
                                               const std::wstring& toConfPath);

// Where a "file://" name is looked up: beside the conf-file confPath, or in
// the per-user configuration folder when confPath is empty.
std::wstring HostsFilePath(const std::wstring& confPath, const std::wstring& fileName);
