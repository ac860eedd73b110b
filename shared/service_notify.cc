#include "shared/service_notify.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace servicenotify {

bool Notify(std::string_view state) {
  const char* path = getenv("NOTIFY_SOCKET");
  if (!path || !*path) return false;
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  size_t length = strlen(path);
  if (length >= sizeof(address.sun_path)) {
    errno = ENAMETOOLONG;
    return false;
  }
  memcpy(address.sun_path, path, length);
  if (address.sun_path[0] == '@') address.sun_path[0] = '\0';  // abstract name
  int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  socklen_t size = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + length);
  bool sent = sendto(fd, state.data(), state.size(), MSG_NOSIGNAL, reinterpret_cast<sockaddr*>(&address), size) ==
              static_cast<ssize_t>(state.size());
  int saved = errno;
  close(fd);
  errno = saved;
  return sent;
}

std::chrono::microseconds WatchdogInterval() {
  const char* usec = getenv("WATCHDOG_USEC");
  if (!usec || !*usec) return {};
  if (const char* pid = getenv("WATCHDOG_PID"); pid && *pid && std::to_string(getpid()) != pid) return {};
  char* end = nullptr;
  errno = 0;
  unsigned long long value = std::strtoull(usec, &end, 10);
  if (errno != 0 || *end != 0 || *usec == '-') return {};
  return std::chrono::microseconds(value);
}

bool StderrIsJournal() {
  const char* stream = getenv("JOURNAL_STREAM");
  unsigned long long device = 0, inode = 0;
  struct stat status {};
  return stream && sscanf(stream, "%llu:%llu", &device, &inode) == 2 && fstat(2, &status) == 0 &&
         status.st_dev == device && status.st_ino == inode;
}

}  // namespace servicenotify
