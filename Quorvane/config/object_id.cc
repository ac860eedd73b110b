#include "Quorvane/config/object_id.h"

#include <algorithm>

CObjectIdCounter g_NextObjectId{kFirstObjectId};

namespace {

bool Usable(uint32_t id) { return id >= kFirstObjectId && id != kRefusedObjectId; }

}  // namespace

uint32_t CObjectIdCounter::operator++(int) {
  std::lock_guard lock(m_heldMutex);
  // Of any m_held.size() + 1 usable ids in a row one is free, and usable
  // ids far outnumber the held ones: the search always ends with one.
  uint32_t id = m_next.load();
  for (;;) {
    const uint32_t taken = Usable(id) ? id : kFirstObjectId;
    id = taken + 1 == kRefusedObjectId ? kFirstObjectId : taken + 1;
    if (!std::binary_search(m_held.begin(), m_held.end(), taken)) {
      m_next = id;
      return taken;
    }
  }
}

void CObjectIdCounter::ContinueAfter(std::vector<uint32_t> ids) {
  std::lock_guard lock(m_heldMutex);
  m_held.insert(m_held.end(), ids.begin(), ids.end());
  std::sort(m_held.begin(), m_held.end());
  m_held.erase(std::unique(m_held.begin(), m_held.end()), m_held.end());
  m_next = NextObjectIdAfter(std::move(ids));
}

void CObjectIdCounter::ResetForTesting(uint32_t next) {
  std::lock_guard lock(m_heldMutex);
  m_held.clear();
  m_next = next;
}

uint32_t NextObjectIdAfter(std::vector<uint32_t> ids) {
  const uint32_t highest = ids.empty() ? 0 : *std::max_element(ids.begin(), ids.end());
  if (highest < kRefusedObjectId - 1) return std::max(kFirstObjectId, highest) + 1;
  // The top is taken: go on where the most ids are free, so that new
  // objects meet none of the file's for as long as possible.
  std::sort(ids.begin(), ids.end());
  uint64_t bestStart = kFirstObjectId, bestLength = 0, start = kFirstObjectId;
  for (uint32_t id : ids) {
    if (id < start) continue;
    if (id - start > bestLength) bestStart = start, bestLength = id - start;
    start = uint64_t{id} + 1;
  }
  return static_cast<uint32_t>(bestStart);
}
