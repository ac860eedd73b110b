// What finding a new flow's owner costs palvexdrv while the engine holds
// many sockets. This process plays the engine (the owner hint) and holds N
// TCP sockets connecting to a loopback listener that never accepts (a
// black-holed server); a child process plays a client. Per N (0 and 2000
// by default) it times ResolveFlowOwner for F (1000) new flows of each: a
// client's new UDP socket and an engine's new UDP socket, each one made
// after the last one closed, as a one-query-per-socket program does.
// Then F/5 flows each of a new client process ("process"), as from a
// program that asks once and exits. Nothing is sent: the sockets are
// connected to 127.0.0.1 port 53, which fixes their ends.
//
//   build/bench/owner_lookup [--engine-sockets N,N,...] [--flows F] [--out FILE]
// Prints per N and kind the mean and 99th percentile in microseconds;
// --out writes them as key=value lines. Run as root to see every process.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "PalvexDrv/host/flow_owner.h"

namespace {

using Clock = std::chrono::steady_clock;

// The flow of a UDP socket on port of 127.0.0.1 to 127.0.0.1:53.
SFlowKey LoopbackFlow(uint16_t port) {
  SFlowKey flow;
  flow.family = AF_INET;
  flow.protocol = IPPROTO_UDP;
  flow.localAddress = flow.remoteAddress = {127, 0, 0, 1};
  flow.localPort = port;
  flow.remotePort = 53;
  return flow;
}

// A UDP socket connected to 127.0.0.1:53, and its flow; -1 on failure.
int FlowSocket(SFlowKey& flow) {
  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(53);
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd < 0 || connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof(to)) != 0) return -1;
  sockaddr_in local{};
  socklen_t length = sizeof(local);
  getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length);
  flow = LoopbackFlow(ntohs(local.sin_port));
  return fd;
}

// The client: on each byte from commands, a new flow socket in place of
// the last; its local port goes back on ports. Ends when commands closes.
[[noreturn]] void ClientLoop(int commands, int ports) {
  int fd = -1;
  char command;
  while (read(commands, &command, 1) == 1) {
    if (fd >= 0) close(fd);
    SFlowKey flow;
    fd = FlowSocket(flow);
    uint16_t port = fd >= 0 ? flow.localPort : 0;
    if (write(ports, &port, sizeof(port)) != sizeof(port)) break;
  }
  _exit(0);
}

// A new client process for one flow, as a program that asks once and
// exits (dig): this program again with --one-flow, holding nothing of
// ours. Its port, or 0; stop ends it.
uint16_t SpawnOneFlowClient(pid_t& pid, int& stop) {
  int ports[2], hold[2];
  if (pipe2(ports, O_CLOEXEC) != 0) return 0;
  if (pipe2(hold, O_CLOEXEC) != 0) {
    close(ports[0]);
    close(ports[1]);
    return 0;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, hold[0], 0);
  posix_spawn_file_actions_adddup2(&actions, ports[1], 1);
  char self[] = "/proc/self/exe", mode[] = "--one-flow";
  char* argv[] = {self, mode, nullptr};
  uint16_t port = 0;
  if (posix_spawn(&pid, self, &actions, nullptr, argv, environ) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&actions);
  close(ports[1]);
  close(hold[0]);
  if (pid > 0 && read(ports[0], &port, sizeof(port)) != sizeof(port)) port = 0;
  close(ports[0]);
  stop = hold[1];
  return port;
}

// --one-flow: a flow socket, its port on standard output, then wait for
// standard input to close.
int OneFlow() {
  SFlowKey flow;
  if (FlowSocket(flow) < 0) return 1;
  if (write(1, &flow.localPort, sizeof(flow.localPort)) != sizeof(flow.localPort)) return 1;
  char byte;
  while (read(0, &byte, 1) > 0) {
  }
  return 0;
}

struct SFigures {
  double meanUs = 0, p99Us = 0;
  size_t wrong = 0;  // lookups that named another process or none
};

SFigures Summarise(std::vector<double> us, size_t wrong) {
  SFigures f;
  f.wrong = wrong;
  if (us.empty()) return f;
  std::sort(us.begin(), us.end());
  for (double u : us) f.meanUs += u;
  f.meanUs /= static_cast<double>(us.size());
  f.p99Us = us[std::min(us.size() - 1, us.size() * 99 / 100)];
  return f;
}

double Time(const SFlowKey& flow, CSocketOwnerFinder& finder, pid_t want, size_t& wrong) {
  const auto t0 = Clock::now();
  auto owner = ResolveFlowOwner(flow, getpid(), finder);
  const double us = std::chrono::duration<double, std::micro>(Clock::now() - t0).count();
  if (!owner || owner->processId != static_cast<uint32_t>(want)) ++wrong;
  return us;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 2 && !std::strcmp(argv[1], "--one-flow")) return OneFlow();
  std::vector<size_t> counts = {0, 2000};
  size_t flows = 1000;
  const char* outPath = nullptr;
  for (int i = 1; i < argc; ++i) {
    if (!std::strcmp(argv[i], "--engine-sockets") && i + 1 < argc) {
      counts.clear();
      std::stringstream list(argv[++i]);
      for (std::string item; std::getline(list, item, ',');) counts.push_back(std::strtoul(item.c_str(), nullptr, 10));
    } else if (!std::strcmp(argv[i], "--flows") && i + 1 < argc) {
      flows = std::max<size_t>(1, std::strtoul(argv[++i], nullptr, 10));
    } else if (!std::strcmp(argv[i], "--out") && i + 1 < argc) {
      outPath = argv[++i];
    } else {
      std::fprintf(stderr, "usage: owner_lookup [--engine-sockets N,N,...] [--flows F] [--out FILE]\n");
      return 2;
    }
  }
  size_t largest = *std::max_element(counts.begin(), counts.end());
  rlimit limit{};
  getrlimit(RLIMIT_NOFILE, &limit);
  if (limit.rlim_cur < largest + 256) {
    rlimit raised{largest + 256, std::max<rlim_t>(limit.rlim_max, largest + 256)};
    if (setrlimit(RLIMIT_NOFILE, &raised) != 0) {
      std::fprintf(stderr, "owner_lookup: cannot raise the descriptor limit to %zu\n", largest + 256);
      return 1;
    }
  }

  // The client first, so that it inherits none of the held sockets.
  int toClient[2], fromClient[2];
  if (pipe2(toClient, O_CLOEXEC) != 0 || pipe2(fromClient, O_CLOEXEC) != 0) return 1;
  pid_t client = fork();
  if (client < 0) return 1;
  if (client == 0) {
    close(toClient[1]);
    close(fromClient[0]);
    ClientLoop(toClient[0], fromClient[1]);
  }
  close(toClient[0]);
  close(fromClient[1]);
  auto clientFlow = [&](SFlowKey& flow) {
    uint16_t port = 0;
    if (write(toClient[1], "n", 1) != 1 || read(fromClient[0], &port, sizeof(port)) != sizeof(port) || !port) return false;
    flow = LoopbackFlow(port);
    return true;
  };

  // The black-holed server: listening, never accepting.
  int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in hole{};
  hole.sin_family = AF_INET;
  hole.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t holeLength = sizeof(hole);
  if (listener < 0 || bind(listener, reinterpret_cast<sockaddr*>(&hole), holeLength) != 0 || listen(listener, 0) != 0 ||
      getsockname(listener, reinterpret_cast<sockaddr*>(&hole), &holeLength) != 0) {
    std::perror("owner_lookup: listener");
    return 1;
  }

  std::string kv;
  bool allRight = true;
  std::printf("%8s %8s %12s %12s %8s\n", "held", "flow", "mean_us", "p99_us", "wrong");
  for (size_t n : counts) {
    std::vector<int> held;
    for (size_t i = 0; i < n; ++i) {
      int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
      if (fd < 0) break;
      connect(fd, reinterpret_cast<sockaddr*>(&hole), holeLength);
      held.push_back(fd);
    }
    // The held sockets as long-lived as the engine's would be: one lookup
    // to learn them, then past the time they count as new.
    CSocketOwnerFinder finder;
    SFlowKey flow;
    size_t ignored = 0;
    if (clientFlow(flow)) Time(flow, finder, client, ignored);
    std::this_thread::sleep_for(std::chrono::milliseconds(CSocketOwnerFinder::kStableMs + 200));

    std::vector<double> clientUs, engineUs;
    size_t clientWrong = 0, engineWrong = 0;
    int engineFd = -1;
    for (size_t i = 0; i < flows; ++i) {
      if (!clientFlow(flow)) {
        ++clientWrong;
        continue;
      }
      clientUs.push_back(Time(flow, finder, client, clientWrong));
      if (engineFd >= 0) close(engineFd);
      engineFd = FlowSocket(flow);
      if (engineFd < 0) {
        ++engineWrong;
        continue;
      }
      engineUs.push_back(Time(flow, finder, getpid(), engineWrong));
    }
    if (engineFd >= 0) close(engineFd);
    // New processes are slow to make: a fifth as many.
    std::vector<double> spawnedUs;
    size_t spawnedWrong = 0;
    for (size_t i = 0; i < std::max<size_t>(1, flows / 5); ++i) {
      pid_t pid = -1;
      int stop = -1;
      const uint16_t port = SpawnOneFlowClient(pid, stop);
      if (port) spawnedUs.push_back(Time(LoopbackFlow(port), finder, pid, spawnedWrong));
      else ++spawnedWrong;
      if (stop >= 0) close(stop);
      if (pid > 0) waitpid(pid, nullptr, 0);
    }
    for (int fd : held) close(fd);

    for (auto [kind, figures] : {std::pair{"client", Summarise(clientUs, clientWrong)},
                                 std::pair{"engine", Summarise(engineUs, engineWrong)},
                                 std::pair{"process", Summarise(spawnedUs, spawnedWrong)}}) {
      std::printf("%8zu %8s %12.1f %12.1f %8zu\n", held.size(), kind, figures.meanUs, figures.p99Us, figures.wrong);
      char line[256];
      std::snprintf(line, sizeof line, "held%zu_%s_mean_us=%.1f\nheld%zu_%s_p99_us=%.1f\nheld%zu_%s_wrong=%zu\n",
                    held.size(), kind, figures.meanUs, held.size(), kind, figures.p99Us, held.size(), kind,
                    figures.wrong);
      kv += line;
      if (figures.wrong) allRight = false;
    }
  }
  close(toClient[1]);
  waitpid(client, nullptr, 0);
  if (outPath) std::ofstream(outPath) << kv;
  if (!allRight) {
    std::fprintf(stderr, "owner_lookup: some lookups named the wrong process\n");
    return 1;
  }
  return 0;
}
