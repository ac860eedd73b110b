#include "Quorvane/foundation/counted_log_line.h"

#include <utility>

#include "Quorvane/foundation/log.h"
#include "Quorvane/platform/clock.h"

CCountedLogLine::CCountedLogLine(int level, bool error, std::wstring prefix, std::wstring suffix)
    : m_level(level), m_error(error), m_prefix(std::move(prefix)), m_suffix(std::move(suffix)) {}

bool CCountedLogLine::DueLocked(uint64_t now) const { return !m_told || now - m_lastLine >= kIntervalMs; }

void CCountedLogLine::WriteSummaryLocked(uint64_t now) {
  CLogMessage message;
  if (m_error) message.SetError();
  message.Append(m_level, m_prefix).Append(m_level, static_cast<unsigned long long>(m_held)).Append(m_level, m_suffix);
  m_held = 0;
  m_lastLine = now;
}

bool CCountedLogLine::Tell() {
  std::lock_guard lock(m_mutex);
  const uint64_t now = platform::GetTickCount64();
  if (!DueLocked(now)) {
    ++m_held;
    return false;
  }
  if (m_held != 0) {
    // The minute is over but its summary not yet written: this one joins it.
    ++m_held;
    WriteSummaryLocked(now);
    return false;
  }
  m_told = true;
  m_lastLine = now;
  return true;
}

void CCountedLogLine::Flush() {
  std::lock_guard lock(m_mutex);
  const uint64_t now = platform::GetTickCount64();
  if (m_held != 0 && DueLocked(now)) WriteSummaryLocked(now);
}
