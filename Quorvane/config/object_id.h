// Ids shared by servers and pools: one counter, one lookup.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <vector>

// Below it ids are never handed out; 0 means "not a configured object".
inline constexpr uint32_t kFirstObjectId = 1000;
// The reader refuses it: the next id after it would wrap to 0.
inline constexpr uint32_t kRefusedObjectId = UINT32_MAX;

// The next free id; whoever creates a server or pool takes it with
// g_NextObjectId++. Never hands out kRefusedObjectId or 0: past the top it
// starts again at kFirstObjectId. Nor an id that a server or pool of a file
// read since the start holds: the counter may go round to them. Writers: the
// thread that edits the configuration, and import threads (under
// g_ServerImportMutex).
class CObjectIdCounter {
 public:
  explicit CObjectIdCounter(uint32_t next) : m_next(next) {}
  CObjectIdCounter(const CObjectIdCounter&) = delete;
  CObjectIdCounter& operator=(const CObjectIdCounter&) = delete;

  CObjectIdCounter& operator=(uint32_t next) {
    m_next = next;
    return *this;
  }
  uint32_t load() const { return m_next; }
  operator uint32_t() const { return m_next; }
  uint32_t operator++(int);

  // After a file is read: ids are held from now on, and the counter goes on
  // at NextObjectIdAfter(ids).
  void ContinueAfter(std::vector<uint32_t> ids);
  // Forgets every held id and goes on at next: for tests.
  void ResetForTesting(uint32_t next);

 private:
  std::atomic<uint32_t> m_next;
  std::mutex m_heldMutex;       // guards m_held and the step of operator++
  std::vector<uint32_t> m_held;  // sorted, unique
};

extern CObjectIdCounter g_NextObjectId;

// Where the counter goes on after a file that holds ids: one past the
// highest (at least kFirstObjectId + 1), or, when that would be the refused
// id, the start of the widest run of ids the file leaves free.
uint32_t NextObjectIdAfter(std::vector<uint32_t> ids);

// Index of the first record whose id matches, or -1 (also for an empty list).
template <class Record>
int FindIndexById(const std::vector<Record>& records, uint32_t id) {
  for (size_t i = 0; i < records.size(); ++i)
    if (records[i].id == id) return static_cast<int>(i);
  return -1;
}
