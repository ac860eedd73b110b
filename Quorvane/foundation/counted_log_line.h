// A log line that any sender on the network or process on the machine can
// cause at will (stray datagrams, messages the engine does not resolve): one
// line each would flood the log. The first of a quiet minute is told in full
// by its caller; the rest are counted and told together in one line once the
// minute is over. Any thread; the time is the program's clock.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>

class CCountedLogLine {
 public:
  static constexpr uint64_t kIntervalMs = 60'000;

  // The summary line is prefix + count + suffix, at level (an error line
  // when error is set).
  CCountedLogLine(int level, bool error, std::wstring prefix, std::wstring suffix);
  CCountedLogLine(const CCountedLogLine&) = delete;
  CCountedLogLine& operator=(const CCountedLogLine&) = delete;

  // One more occurrence. True: the caller tells this one in full now (a
  // summary of those held back is written first, when due); false: it is
  // counted for the next summary.
  bool Tell();
  // Writes the summary of those held back once kIntervalMs have passed since
  // the last line; the engine's housekeeping calls it.
  void Flush();

 private:
  // Under m_mutex: whether a minute has passed since the last line (or none
  // was written yet).
  bool DueLocked(uint64_t now) const;
  // Under m_mutex: the summary of m_held, which starts a new minute.
  void WriteSummaryLocked(uint64_t now);

  const int m_level;
  const bool m_error;
  const std::wstring m_prefix;
  const std::wstring m_suffix;
  std::mutex m_mutex;
  uint64_t m_held = 0;     // under m_mutex: counted since the last line
  uint64_t m_lastLine = 0; // under m_mutex: tick of the last line written
  bool m_told = false;     // under m_mutex: any line written yet
};
