#include "Quorvane/app/dns_cache_flush.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <thread>

#include "Quorvane/foundation/log.h"
#include "Quorvane/platform/run_program.h"
#include "Quorvane/platform/system_errors.h"

namespace {

// Any flush thread; exchanged, so two failing at once log once.
std::atomic<bool> g_bFlushErrorLogged{false};

std::mutex g_socketMutex;
std::filesystem::path g_resolvedSocket = kResolvedSocket;

std::filesystem::path ResolvedSocket() {
  std::lock_guard lock(g_socketMutex);
  return g_resolvedSocket;
}

}  // namespace

bool SystemDnsCacheRuns() {
  const std::string path = ResolvedSocket().string();
  sockaddr_un address{};
  if (path.size() >= sizeof(address.sun_path)) return false;
  address.sun_family = AF_UNIX;
  memcpy(address.sun_path, path.c_str(), path.size() + 1);
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return false;
  // A full backlog (EAGAIN) is a busy resolver, not a missing one.
  const bool runs =
      connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0 || errno == EAGAIN;
  close(fd);
  return runs;
}

EFlush FlushDnsCacheNow(std::wstring& error) {
  if (!SystemDnsCacheRuns()) return EFlush::NoCache;
  platform::SProgramResult result = platform::RunProgram({"resolvectl", "flush-caches"}, kFlushTimeoutMs);
  if (!result.started) {
    error = L"Could not clear DNS cache. Starting resolvectl failed: " + platform::ErrnoText(result.spawnError);
    return EFlush::Failed;
  }
  if (result.timedOut) {
    error = L"Could not clear DNS cache - timeout";
    return EFlush::Failed;
  }
  if (result.exitCode != 0) {
    error = L"Could not clear DNS cache. resolvectl failed with exit code " + std::to_wstring(result.exitCode);
    return EFlush::Failed;
  }
  CLogMessage().Append(LogDebug, L"DNS cache cleared.");
  return EFlush::Cleared;
}

void FlushDnsCacheThread() {
  std::wstring error;
  if (FlushDnsCacheNow(error) == EFlush::Failed && !g_bFlushErrorLogged.exchange(true))
    CLogMessage().SetError().Append(LogError, error);
}

void FlushSystemDnsCache() { std::thread(FlushDnsCacheThread).detach(); }

void SetResolvedSocketForTesting(const std::filesystem::path& socket) {
  std::lock_guard lock(g_socketMutex);
  g_resolvedSocket = socket.empty() ? std::filesystem::path(kResolvedSocket) : socket;
}

void ResetFlushErrorLoggedForTesting() { g_bFlushErrorLogged = false; }
