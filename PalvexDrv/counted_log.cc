#include "PalvexDrv/counted_log.h"

#include "PalvexDrv/event_queue.h"
#include "PalvexDrv/kernel/ke.h"

void CCountedLog::Count() {
  constexpr uint64_t kSecond = 10000000;  // in 100 ns
  ++m_unlogged;
  const uint64_t now = KeQueryUnbiasedInterruptTime();
  uint64_t last = m_loggedAt.load();
  const bool due = last == UINT64_MAX || now < last || now - last >= kSecond;
  if (!due || !m_loggedAt.compare_exchange_strong(last, now)) return;
  TvnLogEvent(m_text, STATUS_UNSUCCESSFUL, m_unlogged.exchange(0), false);
}

void CCountedLog::Flush() {
  if (uint64_t unlogged = m_unlogged.exchange(0)) TvnLogEvent(m_text, STATUS_UNSUCCESSFUL, unlogged, false);
  m_loggedAt = UINT64_MAX;
}
