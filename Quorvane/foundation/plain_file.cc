#include "Quorvane/foundation/plain_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

EPlainFileRead ReadPlainFile(const std::string& path, size_t maxBytes, std::string& content) {
  // stat first, so that no device is ever opened; the non-blocking open and
  // the second look cover a file swapped in between.
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return EPlainFileRead::OpenFailed;
  if (!S_ISREG(info.st_mode)) return EPlainFileRead::NotRegular;
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return EPlainFileRead::OpenFailed;
  EPlainFileRead result = EPlainFileRead::Ok;
  std::string text;
  if (::fstat(fd, &info) != 0) {
    result = EPlainFileRead::ReadFailed;
  } else if (!S_ISREG(info.st_mode)) {
    result = EPlainFileRead::NotRegular;
  } else if (static_cast<uint64_t>(info.st_size) > maxBytes) {
    result = EPlainFileRead::TooBig;
  } else {
    text.reserve(static_cast<size_t>(info.st_size));
    char buffer[65536];
    for (;;) {
      const ssize_t got = ::read(fd, buffer, sizeof buffer);
      if (got < 0 && errno == EINTR) continue;
      if (got < 0) {
        result = EPlainFileRead::ReadFailed;
        break;
      }
      if (got == 0) break;
      // The file may grow while it is read.
      if (static_cast<size_t>(got) > maxBytes - text.size()) {
        result = EPlainFileRead::TooBig;
        break;
      }
      text.append(buffer, static_cast<size_t>(got));
    }
  }
  ::close(fd);
  if (result == EPlainFileRead::Ok) content = std::move(text);
  return result;
}
