#include "Quorvane/config/rule.h"

#include <filesystem>
#include <new>
#include <set>
#include <vector>

#include "Quorvane/foundation/dns_codec.h"
#include "Quorvane/foundation/plain_file.h"
#include "Quorvane/foundation/text_utils.h"
#include "Quorvane/foundation/xml_doc.h"
#include "Quorvane/platform/paths.h"

namespace {

constexpr wchar_t kFileScheme[] = L"file://";
constexpr char kSimpleKeyword[] = "??simplehostnames??";
constexpr size_t kDisplayLimit = 1000;

struct SActionKey {
  ERuleAction action;
  const char* key;
};
constexpr SActionKey kActionKeys[] = {
    {ERuleAction::ProcessServer, "process_server"},
    {ERuleAction::ProcessPool, "process_pool"},
    {ERuleAction::Bypass, "bypass"},
    {ERuleAction::Block, "block"},
};

template <class Char>
void LowerAscii(std::basic_string<Char>& text) {
  for (Char& c : text)
    if (c >= Char('A') && c <= Char('Z')) c = static_cast<Char>(c - Char('A') + Char('a'));
}

// Steps every list goes through before it is read: CR removed, TAB a
// blank, LF a separator, no blanks at the ends or around separators, and a
// final ";" unless the list is empty.
std::wstring NormalizedList(const std::wstring& list) {
  std::wstring text;
  text.reserve(list.size() + 1);
  for (wchar_t c : list) {
    if (c == L'\r') continue;
    text.push_back(c == L'\t' ? L' ' : c == L'\n' ? L';' : c);
  }
  TrimLeft(text);
  TrimRight(text);
  NormalizeListSeparators(text);
  if (!text.empty() && text.back() != L';') text.push_back(L';');
  return text;
}

// The list without its "file://" entries (each one's ";" stays), and the
// file names in order. One pass: a list of many files stays linear.
std::wstring TakeFileEntries(const std::wstring& text, std::vector<std::wstring>& files) {
  std::wstring rest;
  rest.reserve(text.size());
  size_t from = 0;
  for (size_t at = text.find(kFileScheme); at != std::wstring::npos; at = text.find(kFileScheme, from)) {
    rest.append(text, from, at - from);
    const size_t name = at + std::size(kFileScheme) - 1;
    const size_t end = text.find(L';', name);  // always found: the text ends with ";"
    files.push_back(text.substr(name, end - name));
    from = end;
  }
  rest.append(text, from, std::wstring::npos);
  return rest;
}

// A name with a ".." step could reach any file of the machine.
bool LeavesFolder(const std::wstring& fileName) {
  for (const auto& step : std::filesystem::path(WideToUtf8(fileName)))
    if (step == "..") return true;
  return false;
}

}  // namespace

bool IsHostnameListChar(wchar_t c) {
  return (c >= L'a' && c <= L'z') || (c >= L'A' && c <= L'Z') || (c >= L'0' && c <= L'9') || c == L';' ||
         c == L'?' || c == L'*' || c == L'-' || c == L'.' || c == L'_' || c == L' ';
}

std::vector<std::wstring> HostsFileNames(const std::wstring& list) {
  std::vector<std::wstring> files;
  TakeFileEntries(NormalizedList(list), files);
  return files;
}

std::wstring HostsFilePath(const std::wstring& confPath, const std::wstring& fileName) {
  if (confPath.empty()) {
    auto folder = platform::UserConfigFolder();
    if (!folder) return fileName;
    return Utf8ToWide((*folder / "").string()) + fileName;
  }
  auto slash = confPath.rfind(L'/');
  if (slash == std::wstring::npos) return fileName;
  return confPath.substr(0, slash + 1) + fileName;
}

namespace {

// One hosts file on its way: where it comes from and goes to.
struct SHostsCopy {
  std::wstring fromText, toText;
  std::filesystem::path from, to;
};

// Each distinct file the rules name, less those that are already the same
// file at both ends (copying over itself would empty it).
std::vector<SHostsCopy> PlannedCopies(const std::vector<CRule>& rules, const std::wstring& fromConfPath,
                                      const std::wstring& toConfPath) {
  std::vector<SHostsCopy> copies;
  std::set<std::wstring> done;
  for (const CRule& rule : rules) {
    for (const std::wstring& name : HostsFileNames(rule.hostnames)) {
      if (!done.insert(name).second) continue;
      SHostsCopy copy;
      copy.fromText = HostsFilePath(fromConfPath, name);
      copy.toText = HostsFilePath(toConfPath, name);
      copy.from = WideToUtf8(copy.fromText);
      copy.to = WideToUtf8(copy.toText);
      std::error_code ec;
      if (std::filesystem::equivalent(copy.from, copy.to, ec)) continue;
      copies.push_back(std::move(copy));
    }
  }
  return copies;
}

std::filesystem::path WithSuffix(std::filesystem::path path, const char* suffix) {
  path += suffix;
  return path;
}

}  // namespace

bool SameHostsFileContent(const std::filesystem::path& a, const std::filesystem::path& b) {
  std::string left, right;
  return ReadPlainFile(a.string(), kMaxHostsFileBytes, left) == EPlainFileRead::Ok &&
         ReadPlainFile(b.string(), kMaxHostsFileBytes, right) == EPlainFileRead::Ok && left == right;
}

std::vector<std::wstring> HostsFilesThatDiffer(const std::vector<CRule>& rules, const std::wstring& fromConfPath,
                                               const std::wstring& toConfPath) {
  std::vector<std::wstring> differ;
  for (const SHostsCopy& copy : PlannedCopies(rules, fromConfPath, toConfPath)) {
    std::error_code ec;
    if (std::filesystem::exists(copy.to, ec) && !SameHostsFileContent(copy.from, copy.to)) differ.push_back(copy.toText);
  }
  return differ;
}

bool CopyHostsFiles(const std::vector<CRule>& rules, const std::wstring& fromConfPath, const std::wstring& toConfPath,
                    std::wstring& error) {
  namespace fs = std::filesystem;
  const std::vector<SHostsCopy> copies = PlannedCopies(rules, fromConfPath, toConfPath);
  auto fail = [&](const SHostsCopy& copy, const std::error_code& ec) {
    error = L"Could not copy hosts file " + copy.fromText + L" to " + copy.toText + L": " + Utf8ToWide(ec.message());
  };
  // Every file is first copied beside its target; only when all are there
  // do they replace the targets, so a failure leaves the running rules'
  // files as they were.
  size_t made = 0;
  for (; made < copies.size(); ++made) {
    const SHostsCopy& copy = copies[made];
    std::error_code ec;
    if (copy.to.has_parent_path()) fs::create_directories(copy.to.parent_path(), ec);
    std::error_code missing;  // a target not there yet is no error
    if (!ec && fs::is_directory(copy.to, missing)) ec = std::make_error_code(std::errc::is_a_directory);
    if (!ec) fs::copy_file(copy.from, WithSuffix(copy.to, ".import"), fs::copy_options::overwrite_existing, ec);
    if (ec) {
      fail(copy, ec);
      break;
    }
  }
  // A replaced file is kept aside until all are in place, to be put back
  // should a later rename fail.
  size_t placed = 0;
  std::vector<bool> keptAside(copies.size(), false);
  if (made == copies.size()) {
    for (; placed < copies.size(); ++placed) {
      const SHostsCopy& copy = copies[placed];
      std::error_code ec;
      if (fs::exists(copy.to, ec)) {
        fs::rename(copy.to, WithSuffix(copy.to, ".replaced"), ec);
        keptAside[placed] = !ec;
      }
      if (!ec) fs::rename(WithSuffix(copy.to, ".import"), copy.to, ec);
      if (ec) {
        fail(copy, ec);
        break;
      }
    }
  }
  const bool whole = placed == copies.size();
  for (size_t i = 0; i < copies.size(); ++i) {
    const SHostsCopy& copy = copies[i];
    std::error_code ignored;
    fs::remove(WithSuffix(copy.to, ".import"), ignored);
    if (!keptAside[i]) continue;
    if (whole)
      fs::remove(WithSuffix(copy.to, ".replaced"), ignored);
    else
      fs::rename(WithSuffix(copy.to, ".replaced"), copy.to, ignored);
  }
  // A file placed where none stood goes again when the whole fails.
  if (!whole)
    for (size_t i = 0; i < placed; ++i)
      if (!keptAside[i]) {
        std::error_code ignored;
        fs::remove(copies[i].to, ignored);
      }
  return whole;
}

void CRule::InitDefault() {
  *this = CRule();
  name = L"Default";
}

bool CRule::SetName(const std::wstring& newName, std::wstring& error) {
  if (newName.empty()) {
    error = L"The name of the rule cannot be an empty string.";
    return false;
  }
  std::wstring lower = newName;
  LowerAscii(lower);
  if (lower == L"default") {
    error = L"This name is reserved. Please use another one.";
    return false;
  }
  name = newName;
  return true;
}

std::wstring CRule::GetActionKey() const {
  for (const auto& entry : kActionKeys)
    if (entry.action == action) return Utf8ToWide(entry.key);
  return L"unknown";
}

bool CRule::SetActionKey(const std::string& key) {
  std::string lower = key;
  LowerAscii(lower);
  for (const auto& entry : kActionKeys) {
    if (lower == entry.key) {
      action = entry.action;
      return true;
    }
  }
  return false;
}

bool CRule::SetHostnames(const std::wstring& list, const std::wstring& confPath, std::wstring& error) {
  try {
    return SetHostnamesOrThrow(list, confPath, error);
  } catch (const std::bad_alloc&) {
    error = CXmlDoc::kOutOfMemoryText;
    return false;
  }
}

bool CRule::SetHostnamesOrThrow(const std::wstring& list, const std::wstring& confPath, std::wstring& error) {
  std::wstring text = NormalizedList(list);
  if (text.empty()) {
    error = L"List cannot be empty.";
    return false;
  }

  HostnameSet exact, newMasks;
  std::wstring display;
  bool simple = false;

  // Files first: their names come before the inline ones.
  std::vector<std::wstring> files;
  text = TakeFileEntries(text, files);
  std::set<std::wstring> loaded;
  size_t bytesLeft = kMaxHostsFileBytes;
  for (const std::wstring& fileName : files) {
    if (fileName.find(L' ') != std::wstring::npos) {
      error = L"Unexpected whitespace in the file name found.";
      return false;
    }
    if (LeavesFolder(fileName)) {
      error = L"The file name " + fileName + L" leads out of the conf-file's folder.";
      return false;
    }
    display += kFileScheme + fileName + L"; ";
    // A file named twice adds nothing the second time.
    if (!loaded.insert(fileName).second) continue;
    if (!LoadHostsFile(HostsFilePath(confPath, fileName), exact, newMasks, error, bytesLeft)) return false;
  }

  for (size_t at = 0; at < text.size(); ++at) {
    if (IsHostnameListChar(text[at])) continue;
    // The entry at fault, so that it can be found in a long list.
    const size_t start = text.rfind(L';', at), end = text.find(L';', at);
    const size_t from = start == std::wstring::npos ? 0 : start + 1;
    error = L"Incorrect symbol(s) found in \"" + EscapeControls(text.substr(from, end - from)) + L"\".";
    return false;
  }
  if (text.find(L' ') != std::wstring::npos) {
    error = L"Unexpected blank space found. Please make sure that you use semicolon (;) to separate hostnames.";
    return false;
  }

  size_t start = 0;
  for (size_t end = text.find(L';'); end != std::wstring::npos; start = end + 1, end = text.find(L';', start)) {
    if (end == start) continue;
    std::wstring token = text.substr(start, end - start);
    if (token.front() == L'-' || token.back() == L'-') {
      error = L"Unexpected hyphen found.";
      return false;
    }
    LowerAscii(token);
    if (display.size() < kDisplayLimit) display += token + L"; ";
    std::string name = WideToUtf8(token);  // ASCII only by now
    DropRootDot(name);
    if (name == kSimpleKeyword)
      simple = true;
    else if (name.find_first_of("*?") != std::string::npos)
      newMasks.insert(std::move(name));
    else
      exact.insert(std::move(name));
  }
  if (exact.empty() && newMasks.empty() && !simple) {
    error = L"List does not contain any hostnames.";
    return false;
  }

  auto cut = display.rfind(L';');
  displayList = cut == std::wstring::npos ? display : display.substr(0, cut);
  exactNames = std::make_shared<const HostnameSet>(std::move(exact));
  masks = std::move(newMasks);
  simpleHostnames = simple;
  hostnames = list;
  return true;
}

bool CRule::Match(const std::string& host) const {
  if (simpleHostnames && !DnsNameHasSeparator(host)) return true;
  std::string name = host;
  LowerAscii(name);
  if (exactNames && exactNames->count(name)) return true;
  const std::string dotted = "." + name;
  for (const auto& mask : masks)
    if (WildcardMatch(mask, name) || WildcardMatch(mask, dotted)) return true;
  return false;
}
