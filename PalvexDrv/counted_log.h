// A log line that any local user can cause at will (a flow past the limit,
// a socket closed before its flow was classified): one line per cause would
// flush the log. It is told at most once a second, its value the number of
// causes since the last line; the first of a run is told at once.
#pragma once

#include <atomic>
#include <cstdint>

class CCountedLog {
 public:
  explicit CCountedLog(const char* text) : m_text(text) {}
  CCountedLog(const CCountedLog&) = delete;
  CCountedLog& operator=(const CCountedLog&) = delete;

  // One more cause; logs the count when a second has passed since the last line.
  void Count();
  // At the end of a run: the causes not yet told, and the next run's first
  // one is told at once.
  void Flush();

 private:
  const char* m_text;
  std::atomic<uint64_t> m_unlogged{0};
  std::atomic<uint64_t> m_loggedAt{UINT64_MAX};  // interrupt time; UINT64_MAX: never
};
