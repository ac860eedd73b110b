// A process that gives up root for good: to meet the permission checks root
// passes, and the thread limit root is exempt from. Only for a child that
// ends after the test, such as a death test's (use the "threadsafe" style,
// so the child starts afresh).
#pragma once

#include <grp.h>
#include <sys/resource.h>
#include <unistd.h>

#include <system_error>
#include <thread>

namespace testsupport {

// The user and group nobody, without supplementary groups.
inline bool BecomeNobody() { return setgroups(0, nullptr) == 0 && setgid(65534) == 0 && setuid(65534) == 0; }

// Every new thread of this process is refused, as on a machine out of
// tasks: the real EAGAIN of clone() behind std::system_error. True when a
// thread start now fails.
inline bool RefuseNewThreads() {
  const rlimit none{0, 0};
  if (setrlimit(RLIMIT_NPROC, &none) != 0 || !BecomeNobody()) return false;
  try {
    std::thread([] {}).join();
    return false;
  } catch (const std::system_error&) {
    return true;
  }
}

}  // namespace testsupport
