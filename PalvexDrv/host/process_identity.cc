#include "PalvexDrv/host/process_identity.h"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

void PutU32(std::vector<uint8_t>& out, uint32_t value) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(value >> (8 * i)));
}

// The inode of a "socket:[N]" link target, else 0.
uint64_t SocketInode(const char* target) {
  constexpr std::string_view prefix = "socket:[";
  if (std::strncmp(target, prefix.data(), prefix.size()) != 0) return 0;
  return std::strtoull(target + prefix.size(), nullptr, 10);
}

// Whether descriptor entry name of an fd folder exists; inode is its
// socket's inode, else 0.
bool ReadEntry(int folder, const char* name, uint64_t& inode) {
  char target[64];
  ssize_t n = readlinkat(folder, name, target, sizeof(target) - 1);
  if (n <= 0) return false;
  target[n] = 0;
  inode = SocketInode(target);
  return true;
}

int64_t SteadyMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// Numbers past this are not kept in a view's bitmap.
constexpr int kMaxMappedFd = 1 << 20;

void SetBit(std::vector<uint64_t>& bits, int fd, bool on) {
  if (fd < 0 || fd >= kMaxMappedFd) return;
  size_t word = static_cast<size_t>(fd) / 64;
  if (word >= bits.size()) {
    if (!on) return;
    bits.resize(word + 1, 0);
  }
  const uint64_t bit = uint64_t{1} << (fd % 64);
  bits[word] = on ? bits[word] | bit : bits[word] & ~bit;
}

// Moves value to the back of list (newest last), keeping at most limit.
template <typename T>
void PushNewest(std::vector<T>& list, T value, size_t limit) {
  std::erase(list, value);
  list.push_back(value);
  if (list.size() > limit) list.erase(list.begin());
}

void PutUtf16(std::vector<uint8_t>& out, uint32_t unit) {
  out.push_back(static_cast<uint8_t>(unit));
  out.push_back(static_cast<uint8_t>(unit >> 8));
}

}  // namespace

std::vector<uint8_t> UnixUserSid(uint32_t uid) {
  std::vector<uint8_t> sid = {1, 2, 0, 0, 0, 0, 0, 22};
  PutU32(sid, 1);
  PutU32(sid, uid);
  return sid;
}

std::vector<uint8_t> Utf16LeWithNul(std::string_view utf8) {
  std::vector<uint8_t> out;
  size_t i = 0;
  while (i < utf8.size()) {
    auto byte = [&](size_t k) { return static_cast<uint8_t>(utf8[k]); };
    uint8_t lead = byte(i);
    size_t count = lead < 0x80 ? 0 : (lead & 0xE0) == 0xC0 ? 1 : (lead & 0xF0) == 0xE0 ? 2 : (lead & 0xF8) == 0xF0 ? 3 : 9;
    uint32_t code = count == 0 ? lead : count == 1 ? lead & 0x1F : count == 2 ? lead & 0x0F : lead & 0x07;
    bool valid = count <= 3;
    for (size_t k = 1; valid && k <= count; ++k) {
      if (i + k >= utf8.size() || (byte(i + k) & 0xC0) != 0x80) valid = false;
      else code = code << 6 | (byte(i + k) & 0x3F);
    }
    static constexpr uint32_t kMin[] = {0, 0x80, 0x800, 0x10000};
    if (valid && (code < kMin[count] || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF))) valid = false;
    if (!valid) {
      PutUtf16(out, 0xFFFD);
      ++i;
      continue;
    }
    i += count + 1;
    if (code >= 0x10000) {
      code -= 0x10000;
      PutUtf16(out, 0xD800 | (code >> 10));
      PutUtf16(out, 0xDC00 | (code & 0x3FF));
    } else {
      PutUtf16(out, code);
    }
  }
  PutUtf16(out, 0);
  return out;
}

std::optional<std::string> ProcessImagePath(pid_t pid, const std::filesystem::path& proc) {
  std::string link = (proc / std::to_string(pid) / "exe").string();
  char target[PATH_MAX];
  ssize_t n = readlink(link.c_str(), target, sizeof(target));
  if (n <= 0 || n == static_cast<ssize_t>(sizeof(target))) return std::nullopt;
  return std::string(target, static_cast<size_t>(n));
}

bool CSocketOwnerFinder::ReadFd(pid_t pid, SProcessView& view, int folder, int fd, uint64_t inode, int64_t since) {
  char name[16];
  std::snprintf(name, sizeof(name), "%d", fd);
  ++m_linksRead;
  uint64_t held = 0;
  if (!ReadEntry(folder, name, held)) {
    Forget(pid, view, fd);
    return false;
  }
  auto [it, added] = view.fds.try_emplace(fd, SSeenFd{held, since});
  if (!added && it->second.inode != held) {
    if (it->second.inode) Unindex(it->second.inode, pid, fd);
    it->second = {held, since};
    added = true;
  }
  if (added) {
    SetBit(view.present, fd, true);
    if (held) m_where[held] = {pid, fd};
    if (since != kLongAgo) {
      std::erase_if(view.changed, [&](const auto& c) { return c.first == fd; });
      view.changed.emplace_back(fd, since);
      if (view.changed.size() > kChangedProbes) view.changed.erase(view.changed.begin());
    }
  }
  return held == inode;
}

void CSocketOwnerFinder::Unindex(uint64_t inode, pid_t pid, int fd) {
  auto where = m_where.find(inode);
  if (where != m_where.end() && where->second == std::pair{pid, fd}) m_where.erase(where);
}

void CSocketOwnerFinder::Forget(pid_t pid, SProcessView& view, int fd) {
  auto it = view.fds.find(fd);
  if (it == view.fds.end()) return;
  if (it->second.inode) Unindex(it->second.inode, pid, fd);
  view.fds.erase(it);
  SetBit(view.present, fd, false);
}

void CSocketOwnerFinder::Drop(pid_t pid) {
  auto view = m_views.find(pid);
  if (view == m_views.end()) return;
  for (const auto& [fd, seen] : view->second.fds)
    if (seen.inode) Unindex(seen.inode, pid, fd);
  m_views.erase(view);
  std::erase(m_hotOwners, pid);
}

void CSocketOwnerFinder::Owned(pid_t pid, int fd, pid_t hint) {
  PushNewest(m_views[pid].ownerSlots, fd, kOwnerSlots);
  if (pid != hint) PushNewest(m_hotOwners, pid, kHotOwners);
}

int CSocketOwnerFinder::OpenFdFolder(pid_t pid) const {
  return open((m_proc / std::to_string(pid) / "fd").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
}

std::optional<int> CSocketOwnerFinder::Probe(pid_t pid, uint64_t inode, int64_t now) {
  auto view = m_views.find(pid);
  if (view == m_views.end()) return std::nullopt;
  SProcessView& v = view->second;
  int folder = OpenFdFolder(pid);
  if (folder < 0) {
    Drop(pid);
    return std::nullopt;
  }
  std::erase_if(v.changed, [&](const auto& c) { return now - c.second >= m_stableMs; });
  // Newest first: the last slots flows were found on and the lately changed
  // ones, then where the kernel would put a new descriptor.
  std::vector<int> slots;
  for (auto it = v.ownerSlots.rbegin(); it != v.ownerSlots.rend(); ++it) slots.push_back(*it);
  for (auto it = v.changed.rbegin(); it != v.changed.rend(); ++it) slots.push_back(it->first);
  for (size_t word = 0; slots.size() < v.ownerSlots.size() + v.changed.size() + kFreeProbes; ++word) {
    const uint64_t free = word < v.present.size() ? ~v.present[word] : ~uint64_t{0};
    for (int bit = 0; bit < 64 && free; ++bit)
      if ((free >> bit & 1) && slots.size() < v.ownerSlots.size() + v.changed.size() + kFreeProbes)
        slots.push_back(static_cast<int>(word * 64) + bit);
  }
  std::optional<int> found;
  std::vector<int> read;
  for (int fd : slots) {
    if (std::find(read.begin(), read.end(), fd) != read.end()) continue;
    read.push_back(fd);
    // A free number now taken is new; a known one read again, new if changed.
    if (ReadFd(pid, v, folder, fd, inode, now)) {
      found = fd;
      break;
    }
  }
  close(folder);
  return found;
}

CSocketOwnerFinder::EScan CSocketOwnerFinder::Scan(pid_t pid, uint64_t inode, int64_t now, bool everything,
                                                   int& foundFd) {
  int folder = OpenFdFolder(pid);
  DIR* listing = folder >= 0 ? fdopendir(folder) : nullptr;
  if (!listing) {
    if (folder >= 0) close(folder);
    Drop(pid);
    return EScan::Gone;
  }
  auto [view, first] = m_views.try_emplace(pid);
  SProcessView& v = view->second;
  // What a process holds when first read is of unknown age, so long-lived.
  const int64_t since = first ? kLongAgo : now;
  std::vector<uint64_t> listed;
  EScan result = EScan::NotFound;
  while (dirent* entry = readdir(listing)) {
    if (entry->d_name[0] < '0' || entry->d_name[0] > '9') continue;
    const int fd = std::atoi(entry->d_name);
    SetBit(listed, fd, true);
    auto known = v.fds.find(fd);
    if (!everything && known != v.fds.end() && now - known->second.since >= m_stableMs) continue;
    // A first read goes through to the end, so that all the process holds
    // now is known as there from before.
    if (ReadFd(pid, v, folder, fd, inode, since) && result != EScan::Found) {
      foundFd = fd;
      result = EScan::Found;
      if (!first) break;
    }
  }
  if (result == EScan::NotFound) {
    // Whatever the listing lacked is closed.
    std::vector<int> closed;
    for (const auto& [fd, seen] : v.fds)
      if (fd < kMaxMappedFd && (static_cast<size_t>(fd) / 64 >= listed.size() || !(listed[fd / 64] >> (fd % 64) & 1)))
        closed.push_back(fd);
    for (int fd : closed) Forget(pid, v, fd);
  }
  closedir(listing);
  return result;
}

std::vector<pid_t> CSocketOwnerFinder::ListProcesses() const {
  std::vector<pid_t> pids;
  DIR* proc = opendir(m_proc.c_str());
  if (!proc) return pids;
  while (dirent* entry = readdir(proc)) {
    char* end = nullptr;
    long pid = std::strtol(entry->d_name, &end, 10);
    if (*end == 0 && pid > 0) pids.push_back(static_cast<pid_t>(pid));
  }
  closedir(proc);
  return pids;
}

std::optional<pid_t> CSocketOwnerFinder::Find(uint64_t inode, pid_t hint, const std::function<bool()>& stillOpen) {
  if (!inode) return std::nullopt;
  std::lock_guard lock(m_mutex);
  const int64_t now = SteadyMs();

  // Where it was last seen.
  if (auto where = m_where.find(inode); where != m_where.end()) {
    auto [pid, fd] = where->second;
    int folder = OpenFdFolder(pid);
    if (folder < 0) {
      Drop(pid);
    } else {
      const bool holds = ReadFd(pid, m_views[pid], folder, fd, inode, now);
      close(folder);
      if (holds) {
        Owned(pid, fd, hint);
        return pid;
      }
    }
  }

  // The likely places of the likely owners.
  std::vector<pid_t> hot;
  if (hint > 0) hot.push_back(hint);
  for (auto it = m_hotOwners.rbegin(); it != m_hotOwners.rend(); ++it)
    if (*it != hint) hot.push_back(*it);
  for (pid_t pid : hot) {
    if (auto fd = Probe(pid, inode, now)) {
      Owned(pid, *fd, hint);
      return pid;
    }
  }

  // Every process's new descriptors: new processes first, the hint last.
  std::vector<pid_t> pids = ListProcesses();
  std::sort(pids.begin(), pids.end());
  std::vector<pid_t> gone;
  for (const auto& [pid, view] : m_views)
    if (!std::binary_search(pids.begin(), pids.end(), pid)) gone.push_back(pid);
  for (pid_t pid : gone) Drop(pid);
  // Of the new ones the latest first: a program that asks once and exits
  // has just started.
  std::reverse(pids.begin(), pids.end());
  std::stable_partition(pids.begin(), pids.end(), [&](pid_t pid) { return !m_views.count(pid); });
  if (auto h = std::find(pids.begin(), pids.end(), hint); h != pids.end()) std::rotate(h, h + 1, pids.end());
  for (bool everything : {false, true}) {
    if (everything) {
      if (stillOpen && !stillOpen()) return std::nullopt;
      ++m_fullScans;
      // The hint first: a long-lived number it reused is the likely place.
      if (!pids.empty() && pids.back() == hint) std::rotate(pids.begin(), pids.end() - 1, pids.end());
    }
    for (pid_t pid : pids) {
      int fd = -1;
      if (Scan(pid, inode, now, everything, fd) == EScan::Found) {
        Owned(pid, fd, hint);
        return pid;
      }
    }
  }
  return std::nullopt;
}

size_t CSocketOwnerFinder::FullScans() const {
  std::lock_guard lock(m_mutex);
  return m_fullScans;
}

size_t CSocketOwnerFinder::LinksRead() const {
  std::lock_guard lock(m_mutex);
  return m_linksRead;
}

size_t CSocketOwnerFinder::Processes() const {
  std::lock_guard lock(m_mutex);
  return m_views.size();
}
