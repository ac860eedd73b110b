#include "Quorvane/ui/test_host.h"

#include <cwctype>

std::optional<std::string> ReadTestHost(const std::wstring& text) {
  std::string host;
  for (wchar_t c : text) {
    const wchar_t lower = towlower(c);
    if (!((lower >= L'a' && lower <= L'z') || (lower >= L'0' && lower <= L'9') || lower == L'.')) return std::nullopt;
    host.push_back(static_cast<char>(lower));
  }
  return host;
}
