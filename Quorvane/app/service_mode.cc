#include "Quorvane/app/service_mode.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <mutex>

#include "Quorvane/config/profile.h"
#include "Quorvane/engine/net_filter_processor.h"
#include "Quorvane/foundation/log.h"
#include "Quorvane/foundation/plain_file.h"
#include "Quorvane/foundation/text_utils.h"
#include "Quorvane/foundation/user_sid.h"
#include "Quorvane/platform/system_errors.h"
#include "shared/service_notify.h"

namespace {

std::atomic<int> g_stopPipe[2] = {-1, -1};
// Written by ServiceCtrlHandler (service thread), read on the UI thread.
std::atomic<bool> g_stopRequested{false};
// Orders the two reports: READY never follows STOPPING.
std::mutex g_reportMutex;
std::mutex g_reopenMutex;
std::function<void()> g_reopen;  // under g_reopenMutex

void OnStopSignal(int signal) {
  int saved = errno;
  unsigned char byte = static_cast<unsigned char>(signal);
  int fd = g_stopPipe[1].load();
  if (fd >= 0) (void)!write(fd, &byte, 1);
  errno = saved;
}

}  // namespace

int InstallStopSignals() {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return -1;
  fcntl(fds[1], F_SETFL, O_NONBLOCK);
  g_stopPipe[0] = fds[0];
  g_stopPipe[1] = fds[1];
  struct sigaction action {};
  action.sa_handler = &OnStopSignal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  sigaction(SIGTERM, &action, nullptr);
  sigaction(SIGHUP, &action, nullptr);
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGUSR1, &action, nullptr);
  return fds[0];
}

int StopSignalDescriptor() { return g_stopPipe[0].load(); }

bool IsReopenSignal(unsigned char byte) { return byte == SIGUSR1; }

void SetLogReopen(std::function<void()> reopen) {
  std::lock_guard lock(g_reopenMutex);
  g_reopen = std::move(reopen);
}

void ReopenLog() {
  std::function<void()> reopen;
  {
    std::lock_guard lock(g_reopenMutex);
    reopen = g_reopen;
  }
  if (reopen) reopen();
}

bool NotifyServiceManager(const std::string& state) { return servicenotify::Notify(state); }

namespace {

std::string StatusLine(const std::wstring& text) {
  std::string line = "STATUS=";
  for (char c : WideToUtf8(text)) line += c == '\r' || c == '\n' ? ' ' : c;
  return line;
}

}  // namespace

// The status a stop leaves: nothing filters DNS from then on. A status the
// driver's monitor reports after the stop (palvexdrv came back) would say
// otherwise, so none is sent once a STOP came.
constexpr const wchar_t* kStoppedStatus = L"Stopped: DNS is not filtered";

void ReportServiceStatus(const std::wstring& text) {
  std::lock_guard lock(g_reportMutex);
  if (g_stopRequested.load()) return;
  NotifyServiceManager(StatusLine(text));
}

std::wstring CountOf(size_t count, const std::wstring& noun) {
  return std::to_wstring(count) + L" " + noun + (count == 1 ? L"" : L"s");
}

std::wstring FilteringStatusText() {
  const std::shared_ptr<const SRunningLists> lists = CProfile::RunningLists();
  const size_t servers = lists ? lists->servers.size() : 0;
  const size_t pools = lists ? lists->pools.size() : 0;
  const size_t rules = lists ? lists->rules.size() : 0;
  return L"Filtering: " + CountOf(servers, L"server") + L", " + CountOf(pools, L"pool") + L", " +
         CountOf(rules, L"rule");
}

std::wstring ServiceUnitName(const std::string& cgroup) {
  // The unified hierarchy's line "0::/system.slice/tarnwick.service".
  size_t start = 0;
  while (start < cgroup.size()) {
    size_t end = cgroup.find('\n', start);
    if (end == std::string::npos) end = cgroup.size();
    const std::string line = cgroup.substr(start, end - start);
    start = end + 1;
    if (line.rfind("0::", 0) != 0) continue;
    const std::string unit = line.substr(line.find_last_of('/') + 1);
    const std::string suffix = ".service";
    if (unit.size() > suffix.size() && unit.compare(unit.size() - suffix.size(), suffix.size(), suffix) == 0)
      return Utf8ToWide(unit);
  }
  return {};
}

std::wstring ServiceStartLine() {
  CUserSid sid;
  std::wstring host, user;
  if (sid.Load()) sid.GetNames(host, user);
  std::string cgroup;
  ReadPlainFile("/proc/self/cgroup", 1 << 16, cgroup);
  const std::wstring unit = ServiceUnitName(cgroup);
  const std::wstring account = L"user " + user + L" (uid " + std::to_wstring(sid.Uid()) + L")";
  if (unit.empty()) return L"Starting in service mode outside a service manager, " + account + L".";
  return L"Starting as the service " + unit + L", " + account + L".";
}

void ServiceMain(const std::wstring& status) {
  std::lock_guard lock(g_reportMutex);
  if (g_stopRequested.load()) return;
  std::string state = "READY=1";
  if (!status.empty()) state += "\n" + StatusLine(status);
  if (!NotifyServiceManager(state) && getenv("NOTIFY_SOCKET"))
    CLogMessage().SetError().Append(LogError, L"Notifying systemd (READY=1) failed: " + platform::ErrnoText(errno));
}

namespace {

class CServiceMonitor : public CNetFilterProcessor::CMonitor {
 public:
  void OnAlive() override { NotifyServiceManager("WATCHDOG=1"); }
  void OnDriverLost(const std::wstring& reason) override { ReportServiceStatus(L"Waiting for palvexdrv: " + reason); }
  void OnDriverRestored() override { ReportServiceStatus(FilteringStatusText()); }
};

}  // namespace

void InstallServiceMonitor() {
  static CServiceMonitor monitor;
  const auto watchdog = servicenotify::WatchdogInterval();
  g_NetFilterProcessor.SetMonitor(&monitor, static_cast<uint32_t>(watchdog.count() / 2000));
}

void ServiceMainThread() {
  const int fd = StopSignalDescriptor();
  if (fd < 0) {
    CLogMessage().SetError().Append(LogError, L"Waiting for the stop signal failed: no signal pipe: " +
                                                  platform::ErrnoText(EBADF));
    return;
  }
  for (;;) {
    unsigned char byte = 0;
    ssize_t got = read(fd, &byte, 1);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return;
    if (IsReopenSignal(byte))
      ReopenLog();
    else
      ServiceCtrlHandler(SERVICE_CONTROL_STOP);
  }
}

uint32_t ServiceCtrlHandler(uint32_t control) {
  CLogMessage().Append(LogVerbose, L"ServiceCtrlHandler ").Append(LogVerbose, control);
  if (control == SERVICE_CONTROL_STOP) {
    CLogMessage().Append(LogNormal, L"Service stop");
    std::lock_guard lock(g_reportMutex);
    // Remembered first, so that a window stored meanwhile still gets it.
    g_stopRequested = true;
    if (platform::HWND window = g_hMainWnd.load()) platform::PostWindowMessage(window, WM_CLOSE, 0, 0);
    if (!NotifyServiceManager("STOPPING=1\n" + StatusLine(kStoppedStatus)) && getenv("NOTIFY_SOCKET"))
      CLogMessage().SetError().Append(LogError, L"Notifying systemd (STOPPING=1) failed: " + platform::ErrnoText(errno));
    return 0;
  }
  if (control == SERVICE_CONTROL_INTERROGATE) return 0;
  return ERROR_CALL_NOT_IMPLEMENTED;
}

bool ServiceStopRequested() { return g_stopRequested.load(); }

void OnMainWindowCreated(platform::HWND window) {
  g_hMainWnd = window;
  if (g_stopRequested.load()) platform::PostWindowMessage(window, WM_CLOSE, 0, 0);
}

void ResetServiceStateForTesting() {
  g_stopRequested = false;
  g_hMainWnd = 0;
}
