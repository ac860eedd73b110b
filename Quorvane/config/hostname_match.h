// Host-name sets of a rule: hosts-style files and wildcard masks.
#pragma once

#include <cstddef>
#include <cstdint>
#include <set>
#include <string>

using HostnameSet = std::set<std::string>;

// What the hosts files of one list may hold together: the sets cost several
// times the file's bytes.
inline constexpr size_t kMaxHostsFileBytes = size_t{64} << 20;

// Reads a hosts-style file: one name per line, optionally after an IPv4 or
// IPv6 address and one blank; "#" starts a comment line. Names with "*" or
// "?" go to masks, the others to exact, lower-cased. Fails with "Could not
// open file for reading " + path (missing, unreadable or a folder) or "No
// hostnames loaded from file " + path when both sets are still empty.
// Only a regular file is read (a FIFO or device at the path is refused like
// a missing file), a UTF-8 byte-order mark is skipped, and names too long
// for any query are left out.
bool LoadHostsFile(const std::wstring& path, HostnameSet& exact, HostnameSet& masks, std::wstring& error);
// The same within a budget that all the files of one list share: a file
// larger than bytesLeft fails with its own message; bytesLeft shrinks by
// what was read.
bool LoadHostsFile(const std::wstring& path, HostnameSet& exact, HostnameSet& masks, std::wstring& error,
                   size_t& bytesLeft);

// A name in its fully qualified form stands for the same name: the root's
// final dot goes ("a.example." is "a.example", "*." is "*"). "." alone, and
// a dot escaped inside the last label ("a\."), stay.
void DropRootDot(std::string& name);

// The whole text against the whole pattern: "*" any run, "?" one byte, every
// other byte itself (no case folding). Both are names in their text form
// (see ReadDnsName): an escape is one byte, and an escaped "." never stands
// for the "." between two labels.
bool WildcardMatch(const std::string& pattern, const std::string& text);

namespace hostname_match_detail {
// WildcardMatch that also counts its loop steps, for the benchmark. The
// matcher only ever backtracks to the last "*", so steps stay within
// (text length + 1) x (pattern length + 1).
bool WildcardMatchCounted(const std::string& pattern, const std::string& text, uint64_t& steps);
}  // namespace hostname_match_detail
