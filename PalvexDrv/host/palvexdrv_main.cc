// palvexdrv: the driver's own code hosted in a privileged process. It
// loads the driver, serves its control device on the control socket and
// runs until SIGTERM or SIGINT, then unloads the driver, which removes its
// netfilter rules. SIGUSR1 writes the packet path's counters to standard
// error. Under a service manager it says READY=1 once the control socket
// listens and the rules stand, STOPPING=1 on SIGTERM or SIGINT, and, when
// a watchdog is asked for, WATCHDOG=1 from the queue's reader thread, so a
// host that stops reading is ended and the queue's bypass lets DNS flow.
// Its chain and jumps are checked every second and put back when another
// program (a firewall reload, a flush by hand) removed them: each time a
// warning on standard error (rate-limited, see CRestoreWarnings) and a
// STATUS= that says when it last happened.
// Usage:
//   palvexdrv [--socket-folder DIR] [--group NAME] [--queue N] [--foreign-mark M]
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <string>

#include "PalvexDrv/device.h"
#include "PalvexDrv/host/control_socket_server.h"
#include "PalvexDrv/host/kernel_host.h"
#include "PalvexDrv/host/rule_chain.h"
#include "shared/ntstatus.h"
#include "shared/service_notify.h"

namespace {

int Usage() {
  std::fprintf(stderr,
               "usage: palvexdrv [--socket-folder DIR] [--group NAME] [--queue N] [--foreign-mark M]\n"
               "See the manual page palvexdrv(8).\n");
  return 2;
}

// "2026-12-13 13:40:05 UTC", the local time of now.
std::string TimeText() {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char text[64];
  return std::strftime(text, sizeof(text), "%Y-%m-%d %H:%M:%S %Z", &local) ? text : "";
}

// On the rule chain's checking thread.
void OnRulesRestored(const SRuleRestore& restore) {
  static std::mutex mutex;
  static CRestoreWarnings warnings;
  std::lock_guard lock(mutex);
  const std::string what = restore.tool + " lacked " + restore.missing;
  servicenotify::Notify("STATUS=Netfilter rules last put back at " + TimeText() + " (" + what + ")" +
                        (restore.error.empty() ? "" : ", which failed"));
  const std::optional<unsigned> held = warnings.Take(std::chrono::steady_clock::now());
  if (!held) return;
  std::string line = "palvexdrv: another program removed netfilter rules of palvexdrv (a firewall reload?): " + what;
  line += restore.error.empty() ? "; put back, so DNS is filtered again"
                                : "; putting them back failed (" + restore.error + "), trying again in a second";
  if (*held > 0) line += "; " + std::to_string(*held) + " more restorations since the last warning";
  const char* priority = !servicenotify::StderrIsJournal() ? "" : restore.error.empty() ? "<4>" : "<3>";
  std::fprintf(stderr, "%s%s\n", priority, line.c_str());
}

}  // namespace

int main(int argc, char** argv) {
  SControlSocketOptions options;
  khost::SFilteringConfig filtering;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    char* end = nullptr;
    if (arg == "--socket-folder" && i + 1 < argc) {
      options.folder = argv[++i];
    } else if (arg == "--group" && i + 1 < argc) {
      options.groupName = argv[++i];
    } else if (arg == "--queue" && i + 1 < argc) {
      unsigned long queue = std::strtoul(argv[++i], &end, 0);
      if (*end != 0 || queue > 0xFFFF) return Usage();
      filtering.queueNumber = static_cast<uint16_t>(queue);
    } else if (arg == "--foreign-mark" && i + 1 < argc) {
      unsigned long mark = std::strtoul(argv[++i], &end, 0);
      if (*end != 0 || mark > 0xFFFFFFFF || mark == filtering.ownMark || mark == filtering.blockMark) return Usage();
      filtering.foreignMark = static_cast<uint32_t>(mark);
    } else {
      return Usage();
    }
  }
  if (geteuid() != 0) {
    std::fprintf(stderr, "palvexdrv: must run as root (netfilter rules, NFQUEUE, raw sockets, /proc)\n");
    return 1;
  }
  // Every thread started from here on inherits the blocked signals; only
  // sigwait below takes them.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGTERM);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGUSR1);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
  signal(SIGPIPE, SIG_IGN);

  // A host that was killed left its chain: traffic bypasses it, but it goes
  // before anything new is installed.
  CRuleChain(SRuleChainConfig{filtering.chain, filtering.queueNumber, filtering.blockMark, filtering.ownMark})
      .RemoveLeftovers();

  if (const std::chrono::microseconds watchdog = servicenotify::WatchdogInterval(); watchdog.count() > 0) {
    // Twice per interval: one late beat is no expiry.
    filtering.heartbeat = [] { servicenotify::Notify("WATCHDOG=1"); };
    filtering.heartbeatInterval = std::chrono::duration_cast<std::chrono::milliseconds>(watchdog / 2);
  }
  filtering.rulesRestored = OnRulesRestored;
  khost::ConfigureFiltering(filtering);
  NTSTATUS status = khost::LoadDriver(DriverEntry);
  if (!NT_SUCCESS(status)) {
    // The netfilter set-up's own reason when it failed, then the status.
    const std::string why = khost::FilteringError();
    const char* meaning = NtStatusMeaning(status);
    std::fprintf(stderr, "palvexdrv: the driver failed to load: %s%s(%s%s0x%08X)\n", why.c_str(), why.empty() ? "" : " ",
                 meaning ? meaning : "", meaning ? ", " : "", static_cast<unsigned>(status));
    return 1;
  }
  CControlSocketServer server;
  std::string error;
  if (!server.Start(options, khost::DeviceSessionFactory(), error)) {
    std::fprintf(stderr, "palvexdrv: %s\n", error.c_str());
    khost::UnloadDriver();
    return 1;
  }
  servicenotify::Notify("READY=1");
  int signalNumber = 0;
  while (sigwait(&stopSignals, &signalNumber) == 0 && signalNumber == SIGUSR1) {
    khost::SHostCounters c = khost::HostCounters();
    std::fprintf(stderr,
                 "palvexdrv: flows %zu of %zu, %llu evicted, %llu inbound of no flow passed, %llu owner lookups, "
                 "%llu packets queued\n",
                 c.flows, c.flowLimit, static_cast<unsigned long long>(c.flowsEvicted),
                 static_cast<unsigned long long>(c.untrackedInbound), static_cast<unsigned long long>(c.ownerLookups),
                 static_cast<unsigned long long>(c.queuedPackets));
  }
  servicenotify::Notify("STOPPING=1");
  server.Stop();
  khost::UnloadDriver();
  return 0;
}
