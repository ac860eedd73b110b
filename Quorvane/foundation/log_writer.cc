#include "Quorvane/foundation/log_writer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include "Quorvane/foundation/log_settings.h"
#include "Quorvane/foundation/run_mode.h"
#include "Quorvane/foundation/text_utils.h"
#include "Quorvane/platform/clock.h"
#include "Quorvane/platform/file_write.h"

namespace {

namespace fs = std::filesystem;

std::string FormatLine(const SLogLine& line) {
  time_t seconds = static_cast<time_t>(line.time);
  tm local{};
  char stamp[64] = "[0000.00.00 00:00:00] ";
  if (localtime_r(&seconds, &local)) strftime(stamp, sizeof(stamp), "[%Y.%m.%d %H:%M:%S] ", &local);
  std::string out = stamp;
  // Every line feed goes to disk as CR LF, also those inside the text.
  for (char c : WideToUtf8(line.text)) {
    if (c == '\n') out += '\r';
    out += c;
  }
  out += "\r\n";
  return out;
}

std::string Numbered(const std::string& path, int n) { return path + "." + std::to_string(n); }

// The live file is moved aside first: when that fails nothing else is
// touched and the caller keeps appending, so no copy is lost to a file that
// cannot be moved.
// Drops the oldest copy, shifts the others up and makes moved the ".1";
// false when moved could not take that name.
bool ShiftCopiesAndPlace(const std::string& path, const std::string& moved) {
  ::unlink(Numbered(path, CLogFileWriter::kRotatedCopies).c_str());
  for (int n = CLogFileWriter::kRotatedCopies - 1; n >= 1; --n)
    ::rename(Numbered(path, n).c_str(), Numbered(path, n + 1).c_str());
  return ::rename(moved.c_str(), Numbered(path, 1).c_str()) == 0;
}

// The live file moves aside first, so that a failure keeps every copy. A
// file left aside by a rotation whose last step failed becomes a copy
// before the name is used again, never overwritten.
void Rotate(const std::string& path) {
  const std::string moved = path + ".rotating";
  struct stat left;
  if (::lstat(moved.c_str(), &left) == 0 && S_ISREG(left.st_mode) && !ShiftCopiesAndPlace(path, moved)) return;
  if (::rename(path.c_str(), moved.c_str()) != 0) return;
  ShiftCopiesAndPlace(path, moved);
}

// The service's copy: the name logrotate's rule gives its own
// (dateext, "-%Y%m%d-%s"), so that both count and expire the same copies.
// A name already taken (two moves in one second) takes the next second.
std::string DatedCopyName(const std::string& path) {
  for (int64_t seconds = platform::WallTime();; ++seconds) {
    const time_t t = static_cast<time_t>(seconds);
    std::tm local{};
    localtime_r(&t, &local);
    char date[16];
    std::strftime(date, sizeof date, "%Y%m%d", &local);
    std::string name = path + "-" + date + "-" + std::to_string(seconds);
    struct stat existing;
    if (::lstat(name.c_str(), &existing) != 0) return name;
  }
}

// Whether name (a file name, no folder) is a dated copy of base:
// base + "-" + 8 digits + "-" + digits, compressed or not.
bool IsDatedCopy(const std::string& name, const std::string& base) {
  if (name.compare(0, base.size() + 1, base + "-") != 0) return false;
  std::string rest = name.substr(base.size() + 1);
  if (rest.size() > 3 && rest.compare(rest.size() - 3, 3, ".gz") == 0) rest.resize(rest.size() - 3);
  const size_t dash = rest.find('-');
  auto digits = [](const std::string& text) {
    return !text.empty() && text.find_first_not_of("0123456789") == std::string::npos;
  };
  return dash == 8 && digits(rest.substr(0, 8)) && digits(rest.substr(9));
}

// Keeps the newest kDatedCopies dated copies; their names sort by time.
void ExpireDatedCopies(const std::string& path) {
  const fs::path file(path);
  const std::string base = file.filename().string();
  std::vector<std::string> copies;
  std::error_code error;
  for (const fs::directory_entry& entry : fs::directory_iterator(file.parent_path(), error))
    if (IsDatedCopy(entry.path().filename().string(), base)) copies.push_back(entry.path().string());
  if (copies.size() <= static_cast<size_t>(CLogFileWriter::kDatedCopies)) return;
  std::sort(copies.begin(), copies.end());
  for (size_t i = 0; i + CLogFileWriter::kDatedCopies < copies.size(); ++i) ::unlink(copies[i].c_str());
}

// In service mode the log's rotation is logrotate's (its rule in the
// package): the file moves to a dated copy as logrotate would move it, and
// the oldest go beyond the rule's count, so that the folder holds what the
// rule says whichever of the two rotated. A file that cannot move stays
// and grows, as on the desktop.
void RotateDated(const std::string& path) {
  if (::rename(path.c_str(), DatedCopyName(path).c_str()) != 0) return;
  ExpireDatedCopies(path);
}

}  // namespace

void StopLogWriter(SLogWriterControl& control) {
  {
    std::lock_guard lock(control.m_logWriterMutex);
    control.m_bStopLogWriter = true;
  }
  control.m_logWriterCondition.notify_all();
}

void ReleaseLogFile(SLogWriterControl& control) {
  {
    std::lock_guard lock(control.m_logWriterMutex);
    control.m_bHoldFile = false;
    control.m_bReopen = true;
  }
  control.m_logWriterCondition.notify_all();
}

void RequestLogReopen(SLogWriterControl& control) {
  {
    std::lock_guard lock(control.m_logWriterMutex);
    control.m_bReopen = true;
  }
  control.m_logWriterCondition.notify_all();
}

std::string JournalText(int priority, const std::string& utf8Text) {
  std::string out;
  if (CurrentRunMode() == RunModeService) out = "<" + std::to_string(priority) + ">";
  for (char c : utf8Text) out += c == '\r' || c == '\n' ? ' ' : c;
  out += '\n';
  return out;
}

// Non-blocking and without following a link, so that a FIFO, a device or a
// link planted at the name is never opened for writing: only a regular file
// is written to.
int CLogFileWriter::Open(const std::wstring& path, std::string& reason) {
  const std::string narrowPath = ToNarrow(path, false);
  int fd = ::open(narrowPath.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0644);
  struct stat st {};
  if (fd < 0) {
    const int error = errno;
    if (error == ENXIO) reason = "it is not a regular file";  // a FIFO nobody reads, a socket
    else if (error == ELOOP && ::lstat(narrowPath.c_str(), &st) == 0 && S_ISLNK(st.st_mode))
      reason = "it is a symbolic link";
    else reason = std::generic_category().message(error);
  } else if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    reason = "it is not a regular file";
    ::close(fd);
    fd = -1;
  } else {
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  }
  if (fd >= 0) {
    m_lastFailedPath.clear();
  } else if (path != m_lastFailedPath) {
    CLogMessage().SetError().Append(LogError, L"Could not open log file for writing ").Append(LogError, path);
    m_lastFailedPath = path;
  }
  return fd;
}

void CLogFileWriter::Say(int priority, const std::string& text) {
  if (m_errorFd >= 0) platform::WriteWithin(m_errorFd, JournalText(priority, text), kErrorStreamWaitMs);
}

void CLogFileWriter::Failed(const std::string& narrowPath, const std::string& reason) {
  if (m_failing) return;
  m_failing = true;
  Say(JournalWarning,
      "Cannot write the log file " + narrowPath + ": " + reason + ". Its lines wait and are written when it can be.");
}

void CLogFileWriter::WriteJournal(const std::list<SLogLine>& lines, const std::wstring& folder) {
  if (m_errorFd < 0 || lines.empty()) return;
  std::string out;
  for (const SLogLine& line : lines) out += JournalText(JournalPriority(line), WideToUtf8(line.text));
  const std::string narrowPath = ToNarrow(folder + L"/Tarnwick Log.txt", false);
  struct stat stream {}, file {};
  if (::fstat(m_errorFd, &stream) == 0 && ::lstat(narrowPath.c_str(), &file) == 0 && stream.st_dev == file.st_dev &&
      stream.st_ino == file.st_ino)
    return;
  platform::WriteWithin(m_errorFd, out, kErrorStreamWaitMs);
}

// Writes the waiting lines from the oldest on, after the count of those
// dropped, and closes fd. A line that does not fit is cut off the file
// again and waits with those after it.
bool CLogFileWriter::WriteWaiting(int fd, const std::wstring& path, const std::string& narrowPath) {
  off_t position = ::lseek(fd, 0, SEEK_END);
  auto write = [&](const SLogLine& line) {
    if (platform::WriteFully(fd, FormatLine(line))) return true;
    const int error = errno;
    if (position >= 0) (void)::ftruncate(fd, position);
    ::close(fd);
    Failed(narrowPath, std::generic_category().message(error));
    return false;
  };
  if (m_dropped != 0) {
    const std::wstring text =
        L"Lines dropped while the log file could not be written: " + std::to_wstring(m_dropped) + L".";
    if (!write(SLogLine{m_waiting.front().time, text, false})) return false;
    m_dropped = 0;
  }
  while (!m_waiting.empty()) {
    if (!write(m_waiting.front())) return false;
    m_waiting.pop_front();
    position = ::lseek(fd, 0, SEEK_CUR);
    if (position <= kRotateAfterBytes) continue;
    ::close(fd);
    if (CurrentRunMode() == RunModeService)
      RotateDated(narrowPath);
    else
      Rotate(narrowPath);
    std::string reason;
    fd = Open(path, reason);
    if (fd < 0) {
      Failed(narrowPath, reason);
      return false;
    }
    position = ::lseek(fd, 0, SEEK_END);
  }
  ::close(fd);
  return true;
}

void CLogFileWriter::WriteBatch(std::list<SLogLine> batch, const std::wstring& folder) {
  const std::wstring path = folder + L"/Tarnwick Log.txt";
  const std::string narrowPath = ToNarrow(path, false);
  for (SLogLine& line : batch) m_waiting.push_back(std::move(line));
  for (; m_waiting.size() > kMaxWaitingLines; ++m_dropped) m_waiting.pop_front();
  if (m_waiting.empty()) return;
  std::string reason;
  int fd = Open(path, reason);
  if (fd < 0) {
    Failed(narrowPath, reason);
    return;
  }
  if (WriteWaiting(fd, path, narrowPath) && m_failing) {
    m_failing = false;
    Say(JournalInformation, "The log file " + narrowPath + " is written again.");
  }
}

void CLogFileWriter::SayLines(const std::list<SLogLine>& lines) {
  for (const SLogLine& line : lines) Say(JournalPriority(line), WideToUtf8(line.text));
}

void CLogFileWriter::GiveUp() {
  if (m_waiting.empty() && m_dropped == 0) return;
  Say(JournalError, "Lines never written to the log file: " + std::to_string(m_waiting.size() + m_dropped) + ".");
  m_waiting.clear();
  m_dropped = 0;
}

void LogFileWriterThread(SLogWriterControl& control) {
  CLogFileWriter writer(control.m_errorFd);
  for (bool last = false; !last;) {
    bool hold;
    {
      std::unique_lock lock(control.m_logWriterMutex);
      if (!control.m_bStopLogWriter && !control.m_bReopen)
        platform::WaitFor(control.m_logWriterCondition, lock, CLogFileWriter::kPeriodMs,
                          [&] { return control.m_bStopLogWriter || control.m_bReopen; });
      last = control.m_bStopLogWriter;
      hold = control.m_bHoldFile;
      control.m_bReopen = false;
    }
    std::list<SLogLine> batch, journal;
    if (last)
      SwapLogQueueAndStop(batch, journal);
    else {
      if (!hold) SwapLogQueue(batch, false);
      SwapJournalQueue(journal);
    }
    const std::wstring folder = GetLogFolder();
    writer.WriteJournal(journal, folder);
    // A refused desktop copy has no journal: what it would have logged goes
    // to standard error, not to a file of the copy that runs.
    if (hold && last && CurrentRunMode() != RunModeService) writer.SayLines(batch);
    if (hold) continue;
    if (g_LogLevelFile != 0 && (!batch.empty() || writer.Waiting() != 0)) writer.WriteBatch(std::move(batch), folder);
  }
  writer.GiveUp();
}
