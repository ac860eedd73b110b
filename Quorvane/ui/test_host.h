// The host name a user gives server checks to ask for (Import Settings, a
// Redundancy pool's options): letters, digits and dots, in any case, in
// labels that a query can carry.
#pragma once

#include <optional>
#include <string>

inline constexpr wchar_t kTestHostRefusal[] = L"Test domain contains incorrect symbols.";

// The host in lower case (empty stays empty), or nullopt when it holds any
// other character, an empty label (a..b, .a; one final dot is the root's),
// a label of more than 63 characters or more than 253 in all.
std::optional<std::string> ReadTestHost(const std::wstring& text);
