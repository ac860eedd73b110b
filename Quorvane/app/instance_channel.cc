#include "Quorvane/app/instance_channel.h"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <string_view>

#include "Quorvane/foundation/log.h"

namespace {

// The request header on the wire, little-endian as the host writes it.
struct SWireHeader {
  uint32_t message;
  uint32_t dwData;
  uint64_t wParam;
  uint32_t cbData;
  uint32_t reserved;
};

bool MakeAddress(const std::filesystem::path& path, sockaddr_un& address) {
  const std::string text = path.string();
  if (text.size() >= sizeof(address.sun_path)) return false;
  memset(&address, 0, sizeof(address));
  address.sun_family = AF_UNIX;
  memcpy(address.sun_path, text.c_str(), text.size() + 1);
  return true;
}

int Connect(const std::filesystem::path& path) {
  sockaddr_un address;
  if (!MakeAddress(path, address)) return -1;
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

bool PeerIsUs(int fd) {
  ucred peer{};
  socklen_t length = sizeof(peer);
  return getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &length) == 0 && peer.uid == geteuid();
}

// A real folder of ours that nobody else may write into.
bool IsPrivateFolder(const std::filesystem::path& folder) {
  struct stat st {};
  return lstat(folder.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == geteuid() &&
         (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

// MSG_NOSIGNAL: a peer that went away must not end the process.
bool SendFully(int fd, std::string_view bytes, int flags) {
  while (!bytes.empty()) {
    ssize_t n = ::send(fd, bytes.data(), bytes.size(), flags | MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// Reads exactly size bytes before deadline; false on end, error or time.
bool ReadFully(int fd, void* buffer, size_t size, std::chrono::steady_clock::time_point deadline) {
  auto* out = static_cast<uint8_t*>(buffer);
  while (size > 0) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd, POLLIN, 0};
    int ready = poll(&p, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return false;
    ssize_t got = read(fd, out, size);
    if (got < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (got <= 0) return false;
    out += got;
    size -= static_cast<size_t>(got);
  }
  return true;
}

gid_t TarnwickGroup() {
  struct group entry {};
  struct group* result = nullptr;
  char buffer[4096];
  if (getgrnam_r("tarnwick", &entry, buffer, sizeof(buffer), &result) == 0 && result) return result->gr_gid;
  return static_cast<gid_t>(-1);
}

enum class ERead { More, Whole, Bad };

// Takes what has come without waiting; Whole once the header and its
// payload are in.
ERead ReadSome(int fd, std::string& bytes) {
  for (;;) {
    size_t need = sizeof(SWireHeader);
    if (bytes.size() >= need) {
      SWireHeader header;
      memcpy(&header, bytes.data(), sizeof(header));
      if (header.cbData > CInstanceChannel::kMaxPayload ||
          (header.message != WM_ACTIVATE_INSTANCE && header.message != WM_COPYDATA))
        return ERead::Bad;
      need += header.cbData;
      if (bytes.size() == need) return ERead::Whole;
    }
    char buffer[4096];
    ssize_t got = recv(fd, buffer, std::min(sizeof(buffer), need - bytes.size()), MSG_DONTWAIT);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return ERead::More;
    if (got <= 0) return ERead::Bad;
    bytes.append(buffer, static_cast<size_t>(got));
  }
}

void LogBadRequest() { CLogMessage().SetError().Append(LogError, L"Bad instance request ignored."); }

}  // namespace

ELockFolder CheckLockFolder(const std::filesystem::path& folder) {
  struct stat st {};
  if (lstat(folder.c_str(), &st) != 0) return errno == ENOENT ? ELockFolder::Missing : ELockFolder::Unsafe;
  const bool owner = st.st_uid == 0 || st.st_uid == geteuid();
  const bool writers = (st.st_mode & S_IWOTH) || ((st.st_mode & S_IWGRP) && st.st_gid != TarnwickGroup());
  if (!S_ISDIR(st.st_mode) || !owner || writers) {
    errno = EPERM;
    return ELockFolder::Unsafe;
  }
  return ELockFolder::Safe;
}

bool MakePrivateFolder(const std::filesystem::path& folder) {
  if (mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) return false;
  struct stat st {};
  if (lstat(folder.c_str(), &st) != 0) return false;
  if (!S_ISDIR(st.st_mode) || st.st_uid != geteuid()) {
    errno = EPERM;
    return false;
  }
  return (st.st_mode & 07777) == 0700 || chmod(folder.c_str(), 0700) == 0;
}

CInstanceLock::~CInstanceLock() {
  if (m_fd >= 0) close(m_fd);
}

CInstanceLock::EResult CInstanceLock::Take(const std::filesystem::path& file) {
  constexpr int kFlags = O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY;
  int fd = open(file.c_str(), O_RDWR | kFlags);
  if (fd < 0 && errno == ENOENT) {
    fd = open(file.c_str(), O_RDWR | O_CREAT | O_EXCL | kFlags, 0660);
    if (fd >= 0) fchmod(fd, 0660);  // past the umask, for the group's other copies
    // Another copy created it in between.
    else if (errno == EEXIST) fd = open(file.c_str(), O_RDWR | kFlags);
  }
  // A file of another user that is not writable for us still locks read-only.
  if (fd < 0 && errno == EACCES) fd = open(file.c_str(), O_RDONLY | kFlags);
  if (fd < 0) {
    m_error = errno;
    return EResult::Failed;
  }
  struct stat st {};
  const bool statFailed = fstat(fd, &st) != 0;
  if (statFailed || !S_ISREG(st.st_mode)) {
    m_error = statFailed ? errno : EINVAL;
    close(fd);
    return EResult::Failed;
  }
  if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
    m_error = errno;
    close(fd);
    return m_error == EWOULDBLOCK ? EResult::Held : EResult::Failed;
  }
  if (m_fd >= 0) close(m_fd);
  m_fd = fd;
  return EResult::Taken;
}

CInstanceChannel::~CInstanceChannel() { Close(); }

std::optional<int64_t> CInstanceChannel::Send(const std::filesystem::path& socket, const SInstanceRequest& request) {
  // The path must not reach another user: neither through a folder that is
  // not ours nor through a listener that is not us.
  if (!IsPrivateFolder(socket.parent_path())) return std::nullopt;
  int fd = Connect(socket);
  if (fd < 0) return std::nullopt;
  if (!PeerIsUs(fd)) {
    close(fd);
    return std::nullopt;
  }
  if (request.payload.size() > kMaxPayload) {
    close(fd);
    return 0;
  }
  SWireHeader header{request.message, request.dwData, request.wParam, static_cast<uint32_t>(request.payload.size()), 0};
  std::string bytes(reinterpret_cast<const char*>(&header), sizeof(header));
  bytes.append(reinterpret_cast<const char*>(request.payload.data()), request.payload.size());
  int64_t reply = 0;
  if (!SendFully(fd, bytes, 0))
    reply = 0;
  else if (!ReadFully(fd, &reply, sizeof(reply),
                      std::chrono::steady_clock::now() + std::chrono::milliseconds(kReplyWaitMs)))
    reply = kNoReply;
  close(fd);
  return reply;
}

bool CInstanceChannel::Listen(const std::filesystem::path& socket) {
  Close();
  if (!MakePrivateFolder(socket.parent_path())) return false;
  sockaddr_un address;
  if (!MakeAddress(socket, address)) {
    errno = ENAMETOOLONG;
    return false;
  }
  // Under the held lock no live copy listens here.
  unlink(socket.c_str());
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return false;
  mode_t old = umask(0177);
  int rc = bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address));
  umask(old);
  int epoll = rc == 0 && listen(fd, 32) == 0 ? epoll_create1(EPOLL_CLOEXEC) : -1;
  epoll_event event{};
  event.events = EPOLLIN;
  event.data.fd = fd;
  if (epoll < 0 || epoll_ctl(epoll, EPOLL_CTL_ADD, fd, &event) != 0) {
    int error = errno;
    if (epoll >= 0) close(epoll);
    close(fd);
    if (rc == 0) unlink(socket.c_str());
    errno = error;
    return false;
  }
  m_listen = fd;
  m_epoll = epoll;
  m_path = socket;
  return true;
}

void CInstanceChannel::AcceptWaiting() {
  for (;;) {
    int fd = accept4(m_listen, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (!PeerIsUs(fd)) {
      CLogMessage().SetError().Append(LogError, L"Instance request from another user refused.");
      close(fd);
      continue;
    }
    if (m_waiting.size() >= kMaxWaiting) {
      LogBadRequest();
      close(m_waiting.front().fd);
      m_waiting.erase(m_waiting.begin());
    }
    epoll_event event{};
    event.events = EPOLLIN;
    event.data.fd = fd;
    epoll_ctl(m_epoll, EPOLL_CTL_ADD, fd, &event);
    m_waiting.push_back({fd, {}, std::chrono::steady_clock::now() + std::chrono::milliseconds(kRequestWaitMs)});
  }
}

void CInstanceChannel::ServePending(const Handler& handler) {
  // A handler's box runs a nested loop that may call in again.
  if (m_listen < 0 || m_serving) return;
  AcceptWaiting();
  const auto now = std::chrono::steady_clock::now();
  std::vector<std::pair<int, SInstanceRequest>> ready;
  for (auto it = m_waiting.begin(); it != m_waiting.end();) {
    ERead state = ReadSome(it->fd, it->bytes);
    if (state == ERead::More && now < it->deadline) {
      ++it;
      continue;
    }
    epoll_ctl(m_epoll, EPOLL_CTL_DEL, it->fd, nullptr);
    if (state == ERead::Whole) {
      SWireHeader header;
      memcpy(&header, it->bytes.data(), sizeof(header));
      SInstanceRequest request;
      request.message = header.message;
      request.wParam = header.wParam;
      request.dwData = header.dwData;
      request.payload.assign(it->bytes.begin() + sizeof(header), it->bytes.end());
      ready.emplace_back(it->fd, std::move(request));
    } else {
      LogBadRequest();
      close(it->fd);
    }
    it = m_waiting.erase(it);
  }
  m_serving = true;
  for (auto& [fd, request] : ready) {
    int64_t reply = handler(request);
    SendFully(fd, std::string_view(reinterpret_cast<const char*>(&reply), sizeof(reply)), MSG_DONTWAIT);
    close(fd);
  }
  m_serving = false;
}

void CInstanceChannel::Close() {
  if (m_listen < 0) return;
  for (const SWaiting& waiting : m_waiting) close(waiting.fd);
  m_waiting.clear();
  close(m_epoll);
  m_epoll = -1;
  close(m_listen);
  m_listen = -1;
  unlink(m_path.c_str());
}

std::vector<uint8_t> EncodeCopyDataPath(const std::wstring& path) {
  std::vector<uint8_t> out;
  auto put = [&out](uint32_t unit) {
    out.push_back(static_cast<uint8_t>(unit & 0xFF));
    out.push_back(static_cast<uint8_t>(unit >> 8));
  };
  for (wchar_t c : path) {
    auto code = static_cast<uint32_t>(c);
    if (code >= 0x10000) {
      code -= 0x10000;
      put(0xD800 + (code >> 10));
      put(0xDC00 + (code & 0x3FF));
    } else {
      put(code);
    }
  }
  put(0);
  return out;
}

std::wstring DecodeCopyDataPath(const std::vector<uint8_t>& payload) {
  std::wstring out;
  for (size_t i = 0; i + 1 < payload.size(); i += 2) {
    uint32_t unit = payload[i] | (payload[i + 1] << 8);
    if (unit == 0) break;
    if (unit >= 0xD800 && unit < 0xDC00 && i + 3 < payload.size()) {
      uint32_t low = payload[i + 2] | (payload[i + 3] << 8);
      if (low >= 0xDC00 && low < 0xE000) {
        out += static_cast<wchar_t>(0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00));
        i += 2;
        continue;
      }
    }
    out += static_cast<wchar_t>(unit);
  }
  return out;
}
