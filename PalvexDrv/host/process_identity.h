// Who is behind a socket: the process that holds its inode, that process's
// image path as the platform's application id, and the user's SID.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

// The binary SID of a Unix user as the platform writes it: revision 1, two
// sub-authorities, authority 22, then 1 and the uid ("S-1-22-1-uid").
std::vector<uint8_t> UnixUserSid(uint32_t uid);

// UTF-8 as UTF-16LE bytes with a terminating NUL (two zero bytes). A byte
// that starts no valid sequence becomes U+FFFD.
std::vector<uint8_t> Utf16LeWithNul(std::string_view utf8);

// The target of <proc>/<pid>/exe; nothing when the process is gone or the
// link cannot be read.
std::optional<std::string> ProcessImagePath(pid_t pid, const std::filesystem::path& proc = "/proc");

// Finds the process holding a socket inode. What it has read of every
// process's descriptors is kept between lookups, so a lookup reads only the
// few descriptors likely to hold a new socket and its cost does not grow
// with a process's long-lived ones (the program may hold thousands). In
// order, until found:
// 1. the descriptor where the inode was last seen;
// 2. in the hinted process and the last few owners, without listing them:
//    the descriptors that changed lately, the last ones flows were found
//    on, and the lowest free numbers (where the kernel puts a new one);
// 3. every process's new and lately changed descriptors, processes not
//    seen before first (the latest first) and the hinted one last;
// 4. while stillOpen says so, every descriptor of every process (a new
//    socket on a long-lived descriptor's reused number).
// A descriptor seen to change counts as changed lately for stableMs. Where
// several processes hold the socket, any of them may be the answer. Safe
// from any thread.
class CSocketOwnerFinder {
 public:
  static constexpr int64_t kStableMs = 2000;
  static constexpr size_t kHotOwners = 4;   // owners besides the hint probed in step 2
  static constexpr size_t kOwnerSlots = 8;  // descriptors per process that flows were last found on
  static constexpr int kFreeProbes = 2;     // lowest free numbers probed per process

  explicit CSocketOwnerFinder(std::filesystem::path proc = "/proc", int64_t stableMs = kStableMs)
      : m_proc(std::move(proc)), m_stableMs(stableMs) {}
  std::optional<pid_t> Find(uint64_t inode, pid_t hint, const std::function<bool()>& stillOpen = {});
  size_t FullScans() const;      // how often step 4 ran
  size_t LinksRead() const;      // descriptor links read, in all
  size_t Processes() const;      // processes whose descriptors are kept

 private:
  static constexpr size_t kChangedProbes = 64;  // lately changed descriptors kept per process
  static constexpr int64_t kLongAgo = INT64_MIN / 2;

  struct SSeenFd {
    uint64_t inode;  // its socket's inode; 0 for anything else
    int64_t since;   // steady milliseconds since it has held that; kLongAgo when so at the first read
  };
  struct SProcessView {
    std::unordered_map<int, SSeenFd> fds;
    std::vector<uint64_t> present;                   // bit per descriptor number in fds
    std::vector<int> ownerSlots;                     // newest last
    std::vector<std::pair<int, int64_t>> changed;    // descriptor and when, newest last
  };

  // Reads descriptor fd of pid (folder: its open fd folder) into view, a
  // change dated since; whether it holds inode.
  bool ReadFd(pid_t pid, SProcessView& view, int folder, int fd, uint64_t inode, int64_t since);
  void Unindex(uint64_t inode, pid_t pid, int fd);
  void Forget(pid_t pid, SProcessView& view, int fd);
  void Drop(pid_t pid);
  void Owned(pid_t pid, int fd, pid_t hint);
  int OpenFdFolder(pid_t pid) const;
  // Step 2 in one process; the descriptor holding inode.
  std::optional<int> Probe(pid_t pid, uint64_t inode, int64_t now);
  // Lists pid's descriptors, reads the new and lately changed ones (with
  // everything: all) and forgets the closed ones.
  enum class EScan { Found, NotFound, Gone };
  EScan Scan(pid_t pid, uint64_t inode, int64_t now, bool everything, int& foundFd);
  std::vector<pid_t> ListProcesses() const;

  const std::filesystem::path m_proc;
  const int64_t m_stableMs;
  mutable std::mutex m_mutex;  // everything below
  std::unordered_map<pid_t, SProcessView> m_views;
  std::unordered_map<uint64_t, std::pair<pid_t, int>> m_where;  // inode -> process and descriptor last seen
  std::vector<pid_t> m_hotOwners;                               // newest last
  size_t m_fullScans = 0, m_linksRead = 0;
};
