#include "Quorvane/config/hostname_match.h"

#include <arpa/inet.h>

#include <algorithm>
#include <string_view>
#include <vector>

#include "Quorvane/foundation/dns_codec.h"
#include "Quorvane/foundation/log.h"
#include "Quorvane/foundation/plain_file.h"
#include "Quorvane/foundation/text_utils.h"

namespace {

void LowerAscii(std::string& text) {
  for (char& c : text)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
}

bool IsIpAddress(const std::string& token) {
  unsigned char buffer[16];
  return inet_pton(AF_INET6, token.c_str(), buffer) == 1 || inet_pton(AF_INET, token.c_str(), buffer) == 1;
}

// A TAB separates like a blank: hosts files commonly put one after the address.
constexpr const char* kBlanks = " \t";

// One line without CR or LF: the name it holds, or empty.
std::string NameOfLine(std::string_view line) {
  size_t start = line.find_first_not_of(kBlanks);
  if (start == std::string_view::npos || line[start] == '#') return {};
  line.remove_prefix(start);
  size_t end = std::min(line.find_first_of(kBlanks), line.size());
  std::string first(line.substr(0, end));
  if (!IsIpAddress(first)) return first;
  // Aligned files put several blanks between address and name; a name that
  // came out empty there would make the line block nothing without a word.
  size_t name = line.find_first_not_of(kBlanks, end);
  if (name == std::string_view::npos) return {};
  std::string_view after = line.substr(name);
  return std::string(after.substr(0, std::min(after.find_first_of(kBlanks), after.size())));
}

// A query name has at most 253 characters; a longer name, or a mask with
// more than that besides its stars (254 with the dot the match adds), can
// never match and is not kept.
bool CanMatch(const std::string& name) {
  const size_t fixed = name.size() - static_cast<size_t>(std::count(name.begin(), name.end(), '*'));
  return name.find_first_of("*?") == std::string::npos ? name.size() <= 253 : fixed <= 254;
}

// What a name in text form is made of: letters, digits, "-", "." and "_",
// the masks' "*" and "?", "\\" of an escape, and bytes of UTF-8 names;
// a line of markup or a URL holds other signs.
bool IsNameText(const std::string& name) {
  return std::all_of(name.begin(), name.end(), [](char c) {
    const auto byte = static_cast<unsigned char>(c);
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
           c == '_' || c == '*' || c == '?' || c == '\\' || byte >= 0x80;
  });
}

void LogSet(const std::wstring& title, const std::wstring& path, const HostnameSet& names) {
  CLogMessage().Append(LogDebug, title).Append(LogDebug, path);
  for (const auto& name : names) CLogMessage().Append(LogDebug, name);
}

}  // namespace

void DropRootDot(std::string& name) {
  if (name.size() < 2 || name.back() != '.') return;
  size_t backslashes = 0;
  while (backslashes + 1 < name.size() && name[name.size() - 2 - backslashes] == '\\') ++backslashes;
  if (backslashes % 2 == 0) name.pop_back();
}

bool LoadHostsFile(const std::wstring& path, HostnameSet& exact, HostnameSet& masks, std::wstring& error) {
  size_t bytesLeft = kMaxHostsFileBytes;
  return LoadHostsFile(path, exact, masks, error, bytesLeft);
}

bool LoadHostsFile(const std::wstring& path, HostnameSet& exact, HostnameSet& masks, std::wstring& error,
                   size_t& bytesLeft) {
  std::string content;
  switch (ReadPlainFile(WideToUtf8(path), bytesLeft, content)) {
    case EPlainFileRead::Ok:
      break;
    case EPlainFileRead::TooBig:
      error = L"The file " + path + L" is too big (the hosts files of one list hold at most " +
              std::to_wstring(kMaxHostsFileBytes >> 20) + L" MB).";
      return false;
    default:
      error = L"Could not open file for reading " + path;
      return false;
  }
  bytesLeft -= content.size();
  // Editors on other systems start UTF-8 files with a byte-order mark.
  constexpr std::string_view kBom = "\xEF\xBB\xBF";
  size_t pos = content.compare(0, kBom.size(), kBom) == 0 ? kBom.size() : 0;
  size_t skipped = 0;  // lines with text that is no host name
  while (pos < content.size()) {
    size_t end = content.find_first_of("\r\n", pos);
    if (end == std::string::npos) end = content.size();
    const std::string_view line = std::string_view(content).substr(pos, end - pos);
    std::string name = NameOfLine(line);
    pos = end + 1;
    DropRootDot(name);
    if (name.empty() || !CanMatch(name) || !IsNameText(name)) {
      const size_t first = line.find_first_not_of(kBlanks);
      if (first != std::string_view::npos && line[first] != '#') ++skipped;
      continue;
    }
    LowerAscii(name);
    (name.find_first_of("*?") != std::string::npos ? masks : exact).insert(std::move(name));
  }
  // Once per file, so that a list in the wrong format does not pass unseen.
  if (skipped != 0)
    CLogMessage().SetWarning().Append(LogWarning, L"Hosts file ").Append(LogWarning, path)
        .Append(LogWarning, L": " + std::to_wstring(skipped) + L" line(s) that hold no host name skipped.");
  if (exact.empty() && masks.empty()) {
    error = L"No hostnames loaded from file " + path;
    return false;
  }
  if (g_LogLevelScreen >= LogDebug || g_LogLevelFile >= LogDebug) {
    LogSet(L"The following hostnames were loaded from file ", path, exact);
    LogSet(L"The following hostname masks were loaded from file ", path, masks);
  }
  return true;
}

namespace {

// Pattern units of NameUnits besides bytes and kDnsNameSeparator.
constexpr int kAnyRun = -1;  // "*"
constexpr int kAnyOne = -2;  // "?"

// The matcher over units (bytes, or NameUnits), star and any standing for
// "*" and "?": only ever backtracks to the last "*".
template <class Units>
bool MatchUnits(const Units& pattern, const Units& text, typename Units::value_type star,
                typename Units::value_type any, uint64_t& steps) {
  const size_t none = std::string::npos;
  size_t p = 0, t = 0;
  size_t lastStar = none, starText = 0;  // the last "*" seen and where it began to match
  while (t < text.size()) {
    ++steps;
    if (p < pattern.size() && pattern[p] == star) {
      lastStar = p++;
      starText = t;
    } else if (p < pattern.size() && (pattern[p] == any || pattern[p] == text[t])) {
      ++p;
      ++t;
    } else if (lastStar != none) {
      // Let the last "*" swallow one more unit; earlier stars never need
      // revisiting because the last one can absorb any longer run.
      p = lastStar + 1;
      t = ++starText;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == star) ++p, ++steps;
  return p == pattern.size();
}

// A name's text form as units: "\." is a byte of a label, never a
// separator. A "\" that starts no escape stands for itself.
std::vector<int> NameUnits(const std::string& text, bool pattern) {
  std::vector<int> units;
  units.reserve(text.size());
  size_t pos = 0;
  while (pos < text.size()) {
    if (pattern && (text[pos] == '*' || text[pos] == '?')) {
      units.push_back(text[pos++] == '*' ? kAnyRun : kAnyOne);
      continue;
    }
    const size_t start = pos;
    int unit = 0;
    if (!ReadDnsNameUnit(text, pos, unit)) {
      pos = start + 1;
      unit = '\\';
    }
    units.push_back(unit);
  }
  return units;
}

}  // namespace

namespace hostname_match_detail {

bool WildcardMatchCounted(const std::string& pattern, const std::string& text, uint64_t& steps) {
  // Without escapes each byte is a unit and "." always separates labels.
  if (pattern.find('\\') == std::string::npos && text.find('\\') == std::string::npos)
    return MatchUnits(pattern, text, '*', '?', steps);
  return MatchUnits(NameUnits(pattern, true), NameUnits(text, false), kAnyRun, kAnyOne, steps);
}

}  // namespace hostname_match_detail

bool WildcardMatch(const std::string& pattern, const std::string& text) {
  uint64_t steps = 0;
  return hostname_match_detail::WildcardMatchCounted(pattern, text, steps);
}
