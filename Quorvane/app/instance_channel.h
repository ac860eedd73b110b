// One running copy, service or desktop, and the way a second copy of the
// same user reaches it: in place of the named mutex, FindWindow and
// SendMessage/WM_COPYDATA.
//
// The lock is flock(LOCK_EX|LOCK_NB) on a file that stays open for the life
// of the process, so the kernel drops it when the process dies, however it
// dies. Every copy takes it in one shared folder (SharedLockFolder()), which
// must be a real folder of root or of ours that no one outside the group
// tarnwick may write into; the group's setgid folder makes the file the
// group's. The file is opened without O_CREAT first: with
// fs.protected_regular the kernel refuses O_CREAT on another user's file in
// a sticky folder, even when the file would open. Only ENOENT creates it
// (O_EXCL, mode 0660). Every open is O_NONBLOCK and only a regular file
// counts, so a FIFO or a device there cannot hang a start.
//
// The "window" is a Unix socket "instance.sock" in a folder of mode 0700
// that the user owns; the socket is 0600. Both ends check the other's uid,
// and a sender first checks the folder, so a path never goes to a socket
// another user planted. One request per connection: a fixed header and at
// most kMaxPayload bytes, answered with the handler's result. A client that
// gets no answer within 5 s takes it as 0. The server binds only while it
// holds the lock, so a socket file it finds there is a leftover of a copy
// that died: it is unlinked first. The server never waits for a peer: it
// keeps up to kMaxWaiting connections and serves each once its request is
// whole; one that says nothing within kRequestWaitMs is dropped. Server
// calls run on the UI thread; the client on any.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

constexpr unsigned WM_COPYDATA = 0x4A;
constexpr unsigned WM_ACTIVATE_INSTANCE = 0x400 + 0x6E;
constexpr uint32_t COPYDATA_LOAD_CONFIG_SHOW = 1911;
constexpr uint32_t COPYDATA_LOAD_CONFIG_SILENT = 1912;

// What a folder offers the shared lock: Safe (a real folder, not a link,
// owned by root or by us, writable for nobody else but the group
// tarnwick), Missing, or Unsafe (anything else, with errno).
enum class ELockFolder { Safe, Missing, Unsafe };
ELockFolder CheckLockFolder(const std::filesystem::path& folder);

// Makes folder (0700) when missing; true when it is a real folder of ours,
// then set to 0700. False with errno (EPERM: not ours).
bool MakePrivateFolder(const std::filesystem::path& folder);

class CInstanceLock {
 public:
  enum class EResult { Taken, Held, Failed };

  CInstanceLock() = default;
  ~CInstanceLock();
  CInstanceLock(const CInstanceLock&) = delete;
  CInstanceLock& operator=(const CInstanceLock&) = delete;

  // Failed leaves the errno in Error(); EINVAL when file is no regular
  // file.
  EResult Take(const std::filesystem::path& file);
  int Error() const { return m_error; }

 private:
  int m_fd = -1;
  int m_error = 0;
};

// A request as the receiving window sees it.
struct SInstanceRequest {
  uint32_t message = 0;  // WM_ACTIVATE_INSTANCE or WM_COPYDATA
  uint64_t wParam = 0;
  uint32_t dwData = 0;           // WM_COPYDATA only
  std::vector<uint8_t> payload;  // WM_COPYDATA only: cbData bytes
};

class CInstanceChannel {
 public:
  static constexpr uint32_t kMaxPayload = 65536;
  static constexpr int kReplyWaitMs = 5000;
  static constexpr size_t kMaxWaiting = 8;
  static constexpr int kRequestWaitMs = 2000;

  using Handler = std::function<int64_t(const SInstanceRequest&)>;

  ~CInstanceChannel();

  // Sends one request. No value when no copy of ours listens on socket (no
  // such "window": also a folder or a listener of another user); else its
  // reply, 0 when the request could not be sent, or kNoReply when no reply
  // came within kReplyWaitMs (the handler may still be at work).
  static constexpr int64_t kNoReply = -1;
  static std::optional<int64_t> Send(const std::filesystem::path& socket, const SInstanceRequest& request);

  // Makes the folder (MakePrivateFolder), unlinks a leftover socket and
  // listens. False with errno on failure.
  bool Listen(const std::filesystem::path& socket);
  // Readable while a connection or a request waits, for the UI loop's
  // notifier; -1 when not listening.
  int Descriptor() const { return m_epoll; }
  // Accepts what waits, reads what has come and serves the requests that
  // are whole; never waits. Does nothing when called from inside handler.
  void ServePending(const Handler& handler);
  void Close();

 private:
  struct SWaiting {
    int fd;
    std::string bytes;
    std::chrono::steady_clock::time_point deadline;
  };
  void AcceptWaiting();

  int m_listen = -1;
  int m_epoll = -1;
  std::vector<SWaiting> m_waiting;
  bool m_serving = false;
  std::filesystem::path m_path;
};

// The wide path as WM_COPYDATA carries it: UTF-16LE with its terminator.
std::vector<uint8_t> EncodeCopyDataPath(const std::wstring& path);
// The text up to its terminator within payload (all of it when none).
std::wstring DecodeCopyDataPath(const std::vector<uint8_t>& payload);
