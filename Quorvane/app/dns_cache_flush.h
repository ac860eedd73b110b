// The flush of the system DNS cache, in place of "ipconfig /flushdns":
// `resolvectl flush-caches`, bounded by 4000 ms. The system cache is
// systemd-resolved's; where it does not run there is nothing to flush, so
// no flush is tried and nothing is logged. Only the first failure of a run
// is logged. Each flush runs on a detached thread of its own.
#pragma once

#include <filesystem>
#include <string>

constexpr int kFlushTimeoutMs = 4000;

// The socket systemd-resolved listens on while it runs (nss-resolve's).
constexpr char kResolvedSocket[] = "/run/systemd/resolve/io.systemd.Resolve";

enum class EFlush { Cleared, NoCache, Failed };

// Starts FlushDnsCacheThread detached and returns at once.
void FlushSystemDnsCache();
// The thread body: FlushDnsCacheNow, and the first failure's text logged.
void FlushDnsCacheThread();
// One flush; Failed with the failure's text.
EFlush FlushDnsCacheNow(std::wstring& error);
// True while a system cache runs: its socket takes a connection. Its
// runtime folder stays after a stop, so the folder alone says nothing.
bool SystemDnsCacheRuns();
// Another socket in place of kResolvedSocket (empty: back to it), and back
// to "no failure logged yet", for tests.
void SetResolvedSocketForTesting(const std::filesystem::path& socket);
void ResetFlushErrorLoggedForTesting();
