// The file sink's writer: a thread that takes the file queue every 200 ms
// (and once more when told to stop) and appends it to "Tarnwick Log.txt" in
// the log folder, one "[%Y.%m.%d %H:%M:%S] " stamped UTF-8 line per entry
// ending in CR LF, rotating the file into ".1" (newest) .. ".9" (oldest) when
// it grows past 33554431 bytes. In service mode the copy is named as
// logrotate names its own ("Tarnwick Log.txt-YYYYMMDD-SECONDS", see the
// package's rule) and only the newest kDatedCopies of those stay, so the
// program and logrotate keep one set of copies. The file is opened per
// batch, never held.
//
// Only a regular file is written, never through a link, and nothing waits
// on it: lines that cannot be written yet (no folder, no room, a FIFO at the
// name) wait in a bounded queue and are tried again each round; the oldest
// go first when it is full, and their count is written when writing works
// again. Standard error (the journal, for the service) is told once when the
// file cannot be written, and in service mode takes the journal's lines, each
// with its priority ("<3>" an error, "<4>" a warning, "<6>" information).
//
// The file is opened per batch, so a rotation by another program (logrotate)
// loses no line: a batch already open ends in the moved file, the next one
// opens the new name. RequestLogReopen makes that round come at once.
#pragma once

#include <unistd.h>

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <list>
#include <mutex>
#include <string>

#include "Quorvane/foundation/log.h"

// The writer's stop signal, owned by the application object.
struct SLogWriterControl {
  std::mutex m_logWriterMutex;
  std::condition_variable m_logWriterCondition;
  bool m_bStopLogWriter = false;  // set only under m_logWriterMutex
  bool m_bReopen = false;         // a round now; set only under m_logWriterMutex
  // Until the start is accepted the file lines wait in their queue, and a
  // start refused drops them: it writes no file. Under m_logWriterMutex.
  bool m_bHoldFile = false;
  int m_errorFd = STDERR_FILENO;  // where the writer says what the log cannot
};

// Sets the stop flag under the mutex and wakes the writer; the caller joins.
void StopLogWriter(SLogWriterControl& control);
// The start was accepted: the file lines that waited are written.
void ReleaseLogFile(SLogWriterControl& control);
// Wakes the writer for a round now: what was queued goes to the file's
// current name (after a rotation, a new file). Any thread, not a signal
// handler.
void RequestLogReopen(SLogWriterControl& control);

// One line of the journal's stream: in service mode "<N>" + text with its
// line breaks as blanks, else the text alone.
std::string JournalText(int priority, const std::string& utf8Text);

// The thread body. Ends after the round that saw the stop flag; that round
// takes the queue for the last time and stops the log (g_LogStopped).
void LogFileWriterThread(SLogWriterControl& control);

// Appends batches to one folder's log file. Remembers the path of the last
// failed open so that a lasting failure is logged once, not every round.
class CLogFileWriter {
 public:
  static constexpr int64_t kRotateAfterBytes = 0x1FFFFFF;
  static constexpr int kRotatedCopies = 9;
  // The service's dated copies: the "rotate" of packaging/tarnwick.logrotate.
  static constexpr int kDatedCopies = 4;
  static constexpr uint64_t kPeriodMs = 200;
  static constexpr size_t kMaxWaitingLines = 10000;
  // What one message may wait for a full pipe or a stuck journal.
  static constexpr int kErrorStreamWaitMs = 100;

  explicit CLogFileWriter(int errorFd = STDERR_FILENO) : m_errorFd(errorFd) {}

  // Queues batch behind the lines still waiting and writes them all to
  // folder + "/Tarnwick Log.txt" as far as it can. An unopenable file logs
  // one statement per distinct path.
  void WriteBatch(std::list<SLogLine> batch, const std::wstring& folder);
  // Lines not written yet.
  size_t Waiting() const { return m_waiting.size(); }
  // At exit: says on the error stream how many lines were never written.
  void GiveUp();
  // Lines to the error stream as they are, one each.
  void SayLines(const std::list<SLogLine>& lines);
  // Service mode: the journal's lines to the error stream, unless that stream
  // is the log file at path itself.
  void WriteJournal(const std::list<SLogLine>& lines, const std::wstring& folder);

 private:
  int Open(const std::wstring& path, std::string& reason);
  bool WriteWaiting(int fd, const std::wstring& path, const std::string& narrowPath);
  void Failed(const std::string& narrowPath, const std::string& reason);
  void Say(int priority, const std::string& text);

  int m_errorFd;
  std::wstring m_lastFailedPath;
  std::deque<SLogLine> m_waiting;
  uint64_t m_dropped = 0;  // lines dropped that the file has not been told of
  bool m_failing = false;  // the error stream was told; cleared by a write
};
