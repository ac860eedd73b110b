#include "Quorvane/ui/test_host.h"

#include <cwctype>
#include <string_view>

namespace {

constexpr size_t kMaxLabel = 63;
constexpr size_t kMaxName = 253;

// Every check of the host would fail: the query could not be written.
bool HasLabelsAQueryCanCarry(std::string_view host) {
  if (!host.empty() && host.back() == '.') host.remove_suffix(1);
  if (host.size() > kMaxName) return false;
  size_t label = 0;
  for (size_t i = 0; i <= host.size(); ++i) {
    if (i == host.size() || host[i] == '.') {
      if (label == 0 || label > kMaxLabel) return false;
      label = 0;
    } else {
      ++label;
    }
  }
  return true;
}

}  // namespace

std::optional<std::string> ReadTestHost(const std::wstring& text) {
  std::string host;
  for (wchar_t c : text) {
    const wchar_t lower = towlower(c);
    if (!((lower >= L'a' && lower <= L'z') || (lower >= L'0' && lower <= L'9') || lower == L'.')) return std::nullopt;
    host.push_back(static_cast<char>(lower));
  }
  if (!host.empty() && !HasLabelsAQueryCanCarry(host)) return std::nullopt;
  return host;
}
