// Moves the calling thread into a network namespace of its own, with only
// its loopback (down), and back on destruction. Threads and processes the
// thread starts meanwhile stay in the new namespace; start them after, and
// end them before, this object. Root only: Entered() is false, with the
// reason, otherwise.
#pragma once

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

namespace testsupport {

class CFreshNetworkNamespace {
 public:
  CFreshNetworkNamespace() {
    m_home = open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
    if (m_home < 0) {
      m_error = std::string("cannot open the thread's namespace: ") + strerror(errno);
    } else if (unshare(CLONE_NEWNET) != 0) {
      m_error = std::string("cannot make a network namespace (root is needed): ") + strerror(errno);
    } else {
      m_entered = true;
    }
  }
  ~CFreshNetworkNamespace() {
    if (m_entered) setns(m_home, CLONE_NEWNET);
    if (m_home >= 0) close(m_home);
  }
  CFreshNetworkNamespace(const CFreshNetworkNamespace&) = delete;
  CFreshNetworkNamespace& operator=(const CFreshNetworkNamespace&) = delete;

  bool Entered() const { return m_entered; }
  const std::string& Error() const { return m_error; }
  // An `ip` command in the namespace ("link set lo up"); true on success.
  bool Ip(const std::string& arguments) const {
    return m_entered && std::system(("ip " + arguments + " >/dev/null 2>&1").c_str()) == 0;
  }

 private:
  int m_home = -1;
  bool m_entered = false;
  std::string m_error;
};

}  // namespace testsupport
