// A program of the tests' own run as a child, its standard output (and
// error) read line by line on a thread of its own so that a test can wait,
// bounded, for a line. The child dies with the test process, and is ended
// (SIGTERM, then SIGKILL) when this object goes.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/bounded_wait.h"

namespace testsupport {

class CChildProcess {
 public:
  explicit CChildProcess(std::vector<std::string> args) {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return;
    std::vector<char*> argv;
    for (auto& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    const pid_t parent = getpid();
    const pid_t pid = fork();
    if (pid < 0) {
      close(fds[0]);
      close(fds[1]);
      return;
    }
    if (pid == 0) {
      prctl(PR_SET_PDEATHSIG, SIGKILL);
      if (getppid() != parent) _exit(127);
      dup2(fds[1], STDOUT_FILENO);
      dup2(fds[1], STDERR_FILENO);
      execv(argv[0], argv.data());
      _exit(127);
    }
    close(fds[1]);
    m_pid = pid;
    m_out = fds[0];
    m_reader = std::thread([this] { Read(); });
  }
  ~CChildProcess() {
    if (m_pid > 0) {
      kill(m_pid, SIGTERM);
      if (!WaitUntil([this] { return Exited(); }, std::chrono::milliseconds(3000))) {
        kill(m_pid, SIGKILL);
        WaitExit(3000);
      }
    }
    m_stop = true;
    if (m_reader.joinable()) m_reader.join();
    if (m_out >= 0) close(m_out);
  }
  CChildProcess(const CChildProcess&) = delete;
  CChildProcess& operator=(const CChildProcess&) = delete;

  bool Started() const { return m_pid > 0; }
  std::vector<std::string> Lines() {
    std::lock_guard lock(m_mutex);
    return m_lines;
  }
  // The first line that holds part, waiting at most timeoutMs; empty when none.
  std::string WaitForLine(const std::string& part, int timeoutMs = 5000) {
    std::string found;
    WaitUntil(
        [&] {
          for (const std::string& line : Lines()) {
            if (line.find(part) != std::string::npos) {
              found = line;
              return true;
            }
          }
          return false;
        },
        std::chrono::milliseconds(timeoutMs));
    return found;
  }
  // The exit status (as waitpid gives it) once the child ended within
  // timeoutMs; -1 when it still runs. Once it ended, Lines() holds all it
  // wrote: its output is read to the end first.
  int WaitExit(int timeoutMs) {
    WaitUntil([this] { return Exited(); }, std::chrono::milliseconds(timeoutMs));
    if (m_pid != 0) return -1;
    WaitUntil([this] { return m_outputEnded.load(); }, std::chrono::milliseconds(timeoutMs));
    return m_status;
  }

 private:
  bool Exited() {
    if (m_pid == 0) return true;
    int status = 0;
    if (waitpid(m_pid, &status, WNOHANG) != m_pid) return false;
    m_status = status;
    m_pid = 0;
    return true;
  }
  void Read() {
    std::string partial;
    while (!m_stop) {
      pollfd p{m_out, POLLIN, 0};
      if (poll(&p, 1, 50) != 1) continue;
      char buffer[4096];
      const ssize_t got = read(m_out, buffer, sizeof buffer);
      if (got <= 0) break;
      partial.append(buffer, static_cast<size_t>(got));
      for (size_t end; (end = partial.find('\n')) != std::string::npos; partial.erase(0, end + 1)) {
        std::lock_guard lock(m_mutex);
        m_lines.push_back(partial.substr(0, end));
      }
    }
    if (!partial.empty()) {
      std::lock_guard lock(m_mutex);
      m_lines.push_back(partial);
    }
    m_outputEnded = true;
  }

  pid_t m_pid = 0;  // 0 once reaped; touched by the test's thread only
  int m_status = 0;
  int m_out = -1;
  std::atomic<bool> m_stop{false};
  std::atomic<bool> m_outputEnded{false};
  std::mutex m_mutex;
  std::vector<std::string> m_lines;  // under m_mutex
  std::thread m_reader;
};

}  // namespace testsupport
