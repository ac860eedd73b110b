#include "Quorvane/config/object_id.h"

#include <algorithm>

CObjectIdCounter g_NextObjectId{kFirstObjectId};

namespace {

bool Usable(uint32_t id) { return id >= kFirstObjectId && id != kRefusedObjectId; }

}  // namespace

uint32_t CObjectIdCounter::operator++(int) {
  uint32_t id = m_next.load();
  uint32_t taken, next;
  do {
    taken = Usable(id) ? id : kFirstObjectId;
    next = taken + 1 == kRefusedObjectId ? kFirstObjectId : taken + 1;
  } while (!m_next.compare_exchange_weak(id, next));
  return taken;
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
