#include "Quorvane/foundation/log_writer.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <future>
#include <thread>

#include "Quorvane/foundation/log_settings.h"
#include "Quorvane/foundation/run_mode.h"
#include "Quorvane/platform/clock.h"
#include "tests/support/temp_folder.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testsupport::ReadBytes;
using testsupport::WriteBytes;

// 1'700'000'000 is 2023-11-14 22:13:20 UTC.
constexpr char kStamp[] = "[2023.11.14 22:13:20] ";
constexpr int64_t kLimit = CLogFileWriter::kRotateAfterBytes;

class LogWriter : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("TZ", "UTC", 1);
    tzset();
    platform::SetClockSourceForTesting(&m_clock);
    std::list<SLogLine> drop;
    SwapLogQueue(drop, true);
    SwapLogQueue(drop, false);
    g_LogStopped = false;
    g_LogLevelScreen = LogNormal;
    g_LogLevelFile = LogError;
    SetLogFolder(m_folder.Path().wstring());
    m_log = m_folder.Path() / "Tarnwick Log.txt";
  }
  void TearDown() override {
    g_LogStopped = false;
    g_LogLevelFile = 0;
    SetLogFolder(L"");
    SetRunModeHook(nullptr);
    platform::SetClockSourceForTesting(nullptr);
  }
  static SLogLine Line(const std::wstring& text) { return SLogLine{1'700'000'000, text, false}; }
  static std::string OnDisk(const std::string& text) { return kStamp + text + "\r\n"; }
  fs::path Copy(int n) const { return m_log.string() + "." + std::to_string(n); }
  static void Sparse(const fs::path& path, int64_t size) {
    WriteBytes(path, "");
    ASSERT_EQ(truncate(path.c_str(), size), 0);
  }
  static std::list<SLogLine> Take(bool screen) {
    std::list<SLogLine> out;
    SwapLogQueue(out, screen);
    return out;
  }

  // The writer's error stream (standard error in the program): a pipe, which
  // a file-size limit does not cut.
  struct SPipe {
    SPipe() {
      EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
      ::fcntl(fds[0], F_SETFL, O_NONBLOCK);
    }
    ~SPipe() {
      ::close(fds[0]);
      ::close(fds[1]);
    }
    int fds[2] = {-1, -1};
  };
  // What the writer has said on it so far.
  std::string Said() {
    char buffer[4096];
    ssize_t n;
    while ((n = ::read(m_errors.fds[0], buffer, sizeof buffer)) > 0) m_said.append(buffer, static_cast<size_t>(n));
    return m_said;
  }
  void ForgetSaid() {
    Said();
    m_said.clear();
  }
  // Runs write on a thread; one that still blocks after a while is released
  // by opening the log's FIFO for reading, and the test fails.
  void WithinBoundedTime(const std::function<void()>& write) {
    auto done = std::async(std::launch::async, write);
    if (done.wait_for(5s) == std::future_status::ready) return;
    ADD_FAILURE() << "the writer blocks";
    int reader = ::open(m_log.c_str(), O_RDONLY | O_NONBLOCK);
    done.wait();
    if (reader >= 0) ::close(reader);
  }

  platform::FakeClock m_clock;
  testsupport::TempFolder m_folder;
  fs::path m_log;
  SPipe m_errors;
  std::string m_said;
  CLogFileWriter m_writer{m_errors.fds[1]};
};

TEST_F(LogWriter, StampedUtf8LinesEndInCrLf) {
  m_writer.WriteBatch({Line(L"caf\u00e9 \u20ac \U0001F600"), Line(L"two\nparts\r\n")}, m_folder.Path().wstring());
  m_writer.WriteBatch({Line(L"appended")}, m_folder.Path().wstring());
  EXPECT_EQ(ReadBytes(m_log), OnDisk("caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80") +
                                  OnDisk("two\r\nparts\r\r\n") + OnDisk("appended"));
}

// Each line is 22 + 4 + 2 bytes on disk.
TEST_F(LogWriter, RotatesOnlyPastTheLimitAndGoesOnInAFreshFile) {
  const std::string one = OnDisk("ln-1"), two = OnDisk("ln-2"), three = OnDisk("ln-3");
  Sparse(m_log, kLimit - static_cast<int64_t>(one.size()));
  m_writer.WriteBatch({Line(L"ln-1"), Line(L"ln-2"), Line(L"ln-3")}, m_folder.Path().wstring());

  ASSERT_TRUE(fs::exists(Copy(1)));
  EXPECT_EQ(fs::file_size(Copy(1)), static_cast<uintmax_t>(kLimit) + two.size());  // exactly the limit stayed
  EXPECT_EQ(ReadBytes(m_log), three);
  EXPECT_FALSE(fs::exists(Copy(2)));
  EXPECT_FALSE(fs::exists(m_log.string() + ".rotating"));
}

TEST_F(LogWriter, RotationShiftsNineCopiesAndDropsTheOldest) {
  for (int n = 1; n <= 9; ++n) WriteBytes(Copy(n), "copy " + std::to_string(n));
  Sparse(m_log, kLimit);
  m_writer.WriteBatch({Line(L"last")}, m_folder.Path().wstring());

  EXPECT_EQ(fs::file_size(Copy(1)), static_cast<uintmax_t>(kLimit) + OnDisk("last").size());
  for (int n = 2; n <= 9; ++n) EXPECT_EQ(ReadBytes(Copy(n)), "copy " + std::to_string(n - 1)) << n;
  EXPECT_FALSE(fs::exists(Copy(10)));
  EXPECT_TRUE(fs::exists(m_log));  // opened again after the rotation
  EXPECT_EQ(fs::file_size(m_log), 0u);
}

// The service's copies are logrotate's: the dated name its rule gives, and
// no more than its count of them, whoever made them; the numbered copies
// and other files of the folder are left alone.
TEST_F(LogWriter, InServiceModeTheCopyIsDatedAsLogrotatesAndOnlyItsCountStays) {
  SetRunModeHook([] { return RunModeService; });
  const std::string base = m_log.string();
  const std::vector<std::string> older = {"-20231110-1699600000.gz", "-20231111-1699700000.gz", "-20231112-1699800000",
                                          "-20231113-1699900000.gz"};
  for (const std::string& suffix : older) WriteBytes(base + suffix, suffix);
  for (const char* other : {".1", "-notes", "-2023111-1699900000"}) WriteBytes(base + other, other);
  Sparse(m_log, kLimit);
  m_writer.WriteBatch({Line(L"ln-1"), Line(L"ln-2")}, m_folder.Path().wstring());

  const std::string dated = base + "-20231114-1700000000";
  ASSERT_TRUE(fs::exists(dated));
  EXPECT_EQ(fs::file_size(dated), static_cast<uintmax_t>(kLimit) + OnDisk("ln-1").size());
  EXPECT_EQ(ReadBytes(m_log), OnDisk("ln-2"));
  EXPECT_FALSE(fs::exists(base + older[0])) << "the oldest of five stayed";
  for (size_t i = 1; i < older.size(); ++i) EXPECT_EQ(ReadBytes(base + older[i]), older[i]);
  for (const char* other : {".1", "-notes", "-2023111-1699900000"}) EXPECT_EQ(ReadBytes(base + other), other);
  EXPECT_FALSE(fs::exists(Copy(2)));

  // A second move within the same second takes the next one's name.
  Sparse(m_log, kLimit);
  m_writer.WriteBatch({Line(L"ln-3")}, m_folder.Path().wstring());
  EXPECT_TRUE(fs::exists(base + "-20231114-1700000001"));
  EXPECT_FALSE(fs::exists(base + older[1]));
}

TEST_F(LogWriter, LiveFileThatCannotMoveKeepsEveryCopy) {
  // A non-empty folder under the temporary name: the rename fails even as root.
  const fs::path blocker = m_log.string() + ".rotating";
  fs::create_directories(blocker);
  WriteBytes(blocker / "x", "x");
  WriteBytes(Copy(1), "copy 1");
  WriteBytes(Copy(9), "copy 9");
  Sparse(m_log, kLimit);

  m_writer.WriteBatch({Line(L"ln-1"), Line(L"ln-2")}, m_folder.Path().wstring());
  EXPECT_EQ(ReadBytes(Copy(1)), "copy 1");
  EXPECT_EQ(ReadBytes(Copy(9)), "copy 9");
  EXPECT_FALSE(fs::exists(Copy(2)));
  EXPECT_EQ(fs::file_size(m_log), static_cast<uintmax_t>(kLimit) + 2 * OnDisk("ln-1").size());

  fs::remove_all(blocker);  // the next line tries again and succeeds
  m_writer.WriteBatch({Line(L"ln-3")}, m_folder.Path().wstring());
  EXPECT_EQ(fs::file_size(Copy(1)), static_cast<uintmax_t>(kLimit) + 3 * OnDisk("ln-1").size());
  EXPECT_EQ(ReadBytes(Copy(2)), "copy 1");
  EXPECT_FALSE(fs::exists(Copy(9)));  // dropped; there was no ".8" to take its place
}

TEST_F(LogWriter, LogLeftAsideByAnUnfinishedRotationBecomesACopy) {
  // What a rotation leaves when its rename to ".1" fails.
  WriteBytes(m_log.string() + ".rotating", "left aside");
  WriteBytes(Copy(1), "copy 1");
  Sparse(m_log, kLimit);

  m_writer.WriteBatch({Line(L"ln-1")}, m_folder.Path().wstring());
  EXPECT_EQ(fs::file_size(Copy(1)), static_cast<uintmax_t>(kLimit) + OnDisk("ln-1").size());
  EXPECT_EQ(ReadBytes(Copy(2)), "left aside");
  EXPECT_EQ(ReadBytes(Copy(3)), "copy 1");
  EXPECT_FALSE(fs::exists(m_log.string() + ".rotating"));
}

// A file-size limit makes a write fail as a full disk does, also for root.
TEST_F(LogWriter, FailedWriteLeavesNoPartOfTheLineWhichWaitsForTheNextRound) {
  WriteBytes(m_log, OnDisk("ln-0"));
  rlimit old{};
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old), 0);
  auto oldHandler = signal(SIGXFSZ, SIG_IGN);
  rlimit small = old;
  small.rlim_cur = OnDisk("ln-0").size() * 2 + 10;  // ln-1 fits, part of ln-2
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
  m_writer.WriteBatch({Line(L"ln-1"), Line(L"ln-2"), Line(L"ln-3")}, m_folder.Path().wstring());
  m_writer.WriteBatch({Line(L"ln-4")}, m_folder.Path().wstring());
  setrlimit(RLIMIT_FSIZE, &old);
  signal(SIGXFSZ, oldHandler);

  EXPECT_EQ(ReadBytes(m_log), OnDisk("ln-0") + OnDisk("ln-1"));
  EXPECT_EQ(m_writer.Waiting(), 3u);
  EXPECT_FALSE(fs::exists(Copy(1)));
  EXPECT_TRUE(Take(false).empty());  // not an open failure: nothing to log
  const std::string path = m_log.string();
  EXPECT_EQ(Said(), "Cannot write the log file " + path + ": File too large. Its lines wait and are written when it "
                    "can be.\n");

  m_writer.WriteBatch({}, m_folder.Path().wstring());
  EXPECT_EQ(ReadBytes(m_log), OnDisk("ln-0") + OnDisk("ln-1") + OnDisk("ln-2") + OnDisk("ln-3") + OnDisk("ln-4"));
  EXPECT_EQ(m_writer.Waiting(), 0u);
  EXPECT_EQ(Said().substr(Said().find('\n') + 1), "The log file " + path + " is written again.\n");
}

TEST_F(LogWriter, UnopenableFileIsReportedOncePerPathAndItsLinesWait) {
  WriteBytes(m_folder.Path() / "file", "x");
  const std::wstring bad = (m_folder.Path() / "file" / "sub").wstring();  // ENOTDIR
  const std::wstring message = L"Could not open log file for writing " + bad + L"/Tarnwick Log.txt";
  auto reports = [&] {
    auto screen = Take(true);
    Take(false);
    size_t n = 0;
    for (const auto& line : screen) n += line.text == message && line.error;
    return n;
  };

  m_writer.WriteBatch({Line(L"waits 1")}, bad);
  m_writer.WriteBatch({Line(L"waits 2")}, bad);
  EXPECT_EQ(reports(), 1u);
  m_writer.WriteBatch({Line(L"kept")}, m_folder.Path().wstring());
  m_writer.WriteBatch({Line(L"waits 3")}, bad);
  EXPECT_EQ(reports(), 1u);  // reported again after an open succeeded
  EXPECT_EQ(ReadBytes(m_log), OnDisk("waits 1") + OnDisk("waits 2") + OnDisk("kept"));
  EXPECT_EQ(m_writer.Waiting(), 1u);
}

// Whatever other than a regular file holds the name is left as it is, and
// nothing blocks: the lines wait until a file can be made there.
TEST_F(LogWriter, OnlyARegularFileIsWrittenNeverThroughALinkOrIntoAFifo) {
  const fs::path victim = m_folder.Path() / "victim.txt";
  int reader = -1;
  struct Case {
    const char* name;
    std::function<void()> plant;
    const char* reason;
  } cases[] = {
      {"symlink", [&] { fs::create_symlink(victim, m_log); }, "it is a symbolic link"},
      {"dangling_symlink", [&] { fs::create_symlink(m_folder.Path() / "new.txt", m_log); }, "it is a symbolic link"},
      {"fifo_nobody_reads", [&] { ASSERT_EQ(mkfifo(m_log.c_str(), 0600), 0); }, "it is not a regular file"},
      {"fifo_with_a_reader",
       [&] {
         ASSERT_EQ(mkfifo(m_log.c_str(), 0600), 0);
         reader = ::open(m_log.c_str(), O_RDONLY | O_NONBLOCK);
       },
       "it is not a regular file"},
      {"folder", [&] { fs::create_directory(m_log); }, "Is a directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WriteBytes(victim, "keep me");
    ForgetSaid();
    CLogFileWriter writer(m_errors.fds[1]);
    c.plant();
    WithinBoundedTime([&] {
      writer.WriteBatch({Line(L"ln-1")}, m_folder.Path().wstring());
      writer.WriteBatch({Line(L"ln-2")}, m_folder.Path().wstring());
    });
    EXPECT_EQ(ReadBytes(victim), "keep me");
    EXPECT_FALSE(fs::exists(m_folder.Path() / "new.txt"));
    EXPECT_EQ(writer.Waiting(), 2u);
    if (reader >= 0) {
      char buffer[64];
      EXPECT_EQ(::read(reader, buffer, sizeof buffer), 0);  // nothing was written
      ::close(reader);
      reader = -1;
    }
    EXPECT_EQ(Said(), "Cannot write the log file " + m_log.string() + ": " + c.reason +
                          ". Its lines wait and are written when it can be.\n");

    fs::remove(m_log);
    writer.WriteBatch({}, m_folder.Path().wstring());
    EXPECT_EQ(ReadBytes(m_log), OnDisk("ln-1") + OnDisk("ln-2"));
    fs::remove(m_log);
    Take(true);
    Take(false);
  }
}

// No folder for long: the oldest lines go, and the file says how many.
TEST_F(LogWriter, WaitingLinesAreBoundedAndTheDroppedOnesCounted) {
  const fs::path folder = m_folder.Path() / "later";
  const size_t limit = CLogFileWriter::kMaxWaitingLines;
  for (size_t sent = 0; sent < limit + 5; sent += 500) {
    std::list<SLogLine> batch;
    for (size_t i = sent; i < std::min(sent + 500, limit + 5); ++i) batch.push_back(Line(L"n" + std::to_wstring(i)));
    m_writer.WriteBatch(std::move(batch), folder.wstring());
  }
  EXPECT_EQ(m_writer.Waiting(), limit);
  const std::string path = (folder / "Tarnwick Log.txt").string();
  EXPECT_EQ(Said(), "Cannot write the log file " + path +
                        ": No such file or directory. Its lines wait and are written when it can be.\n");

  fs::create_directory(folder);
  m_writer.WriteBatch({}, folder.wstring());
  std::string expected = OnDisk("Lines dropped while the log file could not be written: 5.");
  for (size_t i = 5; i < limit + 5; ++i) expected += OnDisk("n" + std::to_string(i));
  EXPECT_EQ(ReadBytes(folder / "Tarnwick Log.txt"), expected);
  EXPECT_EQ(m_writer.Waiting(), 0u);
}

ERunMode ServiceMode() { return RunModeService; }

// The service's errors, warnings and start and stop lines reach the journal
// through standard error, one line each and once, with the priority the
// journal files them under; the file level does not hold them back, and
// neither screen nor file lines of other levels go there. A stream that is
// the log file itself gets nothing twice; a desktop copy's errors stay in
// its log.
TEST_F(LogWriter, InServiceModeEachJournalLineCarriesItsPriority) {
  SetRunModeHook(&ServiceMode);
  for (int fileLevel : {0, int(LogError), int(LogDebug)}) {
    SCOPED_TRACE(fileLevel);
    g_LogLevelFile = fileLevel;
    CLogMessage().Append(LogAlways, L"Tarnwick 1.38 started.");
    CLogMessage().SetError().Append(LogError, L"Could not load configuration. ").Append(LogError, L"Bad");
    CLogMessage().SetWarning().Append(LogWarning, L"(Update Checker) - Could not check for updates. x");
    CLogMessage().Append(LogNormal, L"a query line");
    // Written \DDD by the log, as every control character.
    CLogMessage().SetError().Append(LogError, L"Service message: caf\u00e9\nsecond");
    CLogMessage().Append(LogError, L"unmarked error");
    std::list<SLogLine> journal;
    SwapJournalQueue(journal);
    m_writer.WriteJournal(journal, m_folder.Path().wstring());
    EXPECT_EQ(Said(),
              "<6>Tarnwick 1.38 started.\n<3>Could not load configuration. Bad\n"
              "<4>(Update Checker) - Could not check for updates. x\n<3>Service message: caf\xc3\xa9\\010second\n"
              "<3>unmarked error\n");
    ForgetSaid();
    Take(false);
  }

  int logAsStream = ::open(m_log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  CLogFileWriter writer(logAsStream);
  CLogMessage().SetError().Append(LogError, L"once");
  std::list<SLogLine> journal;
  SwapJournalQueue(journal);
  writer.WriteJournal(journal, m_folder.Path().wstring());
  writer.WriteBatch(Take(false), m_folder.Path().wstring());
  ::close(logAsStream);
  EXPECT_EQ(ReadBytes(m_log), OnDisk("once"));

  SetRunModeHook(nullptr);  // a desktop copy keeps its errors to the log
  CLogMessage().SetError().Append(LogError, L"desktop");
  SwapJournalQueue(journal);
  EXPECT_TRUE(journal.empty());
}

class LogWriterThread : public LogWriter {
 protected:
  void Start() {
    m_control.m_errorFd = m_errors.fds[1];
    m_thread = std::thread([this] { LogFileWriterThread(m_control); });
  }
  void StopAndJoin() {
    StopLogWriter(m_control);
    m_thread.join();
  }
  SLogWriterControl m_control;
  std::thread m_thread;
};

TEST_F(LogWriterThread, WritesEveryPeriodOfTheClock) {
  Start();
  ASSERT_TRUE(m_clock.AwaitWaitsBegun(1, 10s));
  CLogMessage().Append(LogError, L"first");
  m_clock.AdvanceMs(CLogFileWriter::kPeriodMs - 1);
  EXPECT_EQ(m_clock.WaitsBegun(), 1u);  // still in its first wait
  EXPECT_FALSE(fs::exists(m_log));
  m_clock.AdvanceMs(1);
  ASSERT_TRUE(m_clock.AwaitWaitsBegun(2, 10s));  // one round done
  EXPECT_EQ(ReadBytes(m_log), OnDisk("first"));
  StopAndJoin();
}

TEST_F(LogWriterThread, LinesQueuedJustBeforeStopAreWrittenThenTheLogStops) {
  Start();
  ASSERT_TRUE(m_clock.AwaitWaitsBegun(1, 10s));
  CLogMessage().Append(LogError, L"one");
  CLogMessage().Append(LogError, L"two");
  StopAndJoin();
  EXPECT_EQ(ReadBytes(m_log), OnDisk("one") + OnDisk("two"));
  EXPECT_TRUE(g_LogStopped);
  CLogMessage().Append(LogError, L"late");
  EXPECT_TRUE(Take(false).empty());
}

// logrotate moves the file aside while lines keep coming: each line is in
// the moved file or in the new one, once. A reopen request takes its round
// at once, without waiting for the period.
TEST_F(LogWriterThread, ARotationByAnotherProgramLosesNoLine) {
  Start();
  ASSERT_TRUE(m_clock.AwaitWaitsBegun(1, 10s));
  CLogMessage().Append(LogError, L"before");
  RequestLogReopen(m_control);
  ASSERT_TRUE(m_clock.AwaitWaitsBegun(2, 10s));  // no time passed
  EXPECT_EQ(ReadBytes(m_log), OnDisk("before"));
  fs::rename(m_log, Copy(1));
  CLogMessage().Append(LogError, L"after");
  RequestLogReopen(m_control);
  ASSERT_TRUE(m_clock.AwaitWaitsBegun(3, 10s));
  EXPECT_EQ(ReadBytes(Copy(1)), OnDisk("before"));
  EXPECT_EQ(ReadBytes(m_log), OnDisk("after"));
  StopAndJoin();
}

// Until the start is accepted no file is written: released, the lines that
// waited are written; stopped while held (a refused start), a desktop copy
// says them on standard error and the file is never made.
TEST_F(LogWriterThread, HeldLinesWaitForTheStartAndAStopWhileHeldWritesNoFile) {
  for (bool accepted : {true, false}) {
    SCOPED_TRACE(accepted);
    fs::remove(m_log);
    ForgetSaid();
    m_control.m_bStopLogWriter = false;
    m_control.m_bHoldFile = true;
    const uint64_t waits = m_clock.WaitsBegun();
    Start();
    ASSERT_TRUE(m_clock.AwaitWaitsBegun(waits + 1, 10s));
    CLogMessage().Append(LogError, L"Another instance of Tarnwick is already running.");
    m_clock.AdvanceMs(CLogFileWriter::kPeriodMs);
    ASSERT_TRUE(m_clock.AwaitWaitsBegun(waits + 2, 10s));  // a round done
    EXPECT_FALSE(fs::exists(m_log));
    if (accepted) ReleaseLogFile(m_control);
    StopAndJoin();
    g_LogStopped = false;
    EXPECT_EQ(fs::exists(m_log), accepted);
    EXPECT_EQ(Said(), accepted ? "" : "Another instance of Tarnwick is already running.\n");
  }
}

// The last round also takes the journal's lines, and the file level does
// not hold them back.
TEST_F(LogWriterThread, TheServicesLastJournalLinesAreWrittenAtStop) {
  SetRunModeHook(&ServiceMode);
  g_LogLevelFile = 0;
  Start();
  ASSERT_TRUE(m_clock.AwaitWaitsBegun(1, 10s));
  CLogMessage().Append(LogAlways, L"Tarnwick exit.");
  StopAndJoin();
  EXPECT_EQ(Said(), "<6>Tarnwick exit.\n");
  EXPECT_FALSE(fs::exists(m_log));
}

TEST_F(LogWriterThread, AFifoAtTheLogsNameHoldsNeitherARoundNorTheExit) {
  ASSERT_EQ(mkfifo(m_log.c_str(), 0600), 0);
  Start();
  ASSERT_TRUE(m_clock.AwaitWaitsBegun(1, 10s));
  CLogMessage().Append(LogError, L"never written");
  m_clock.AdvanceMs(CLogFileWriter::kPeriodMs);
  EXPECT_TRUE(m_clock.AwaitWaitsBegun(2, 5s));  // the round ended
  WithinBoundedTime([&] { StopAndJoin(); });
  const std::string said = Said();
  EXPECT_NE(said.find(": it is not a regular file."), std::string::npos) << said;
  // The line, and the statement that the file could not be opened.
  EXPECT_NE(said.find("Lines never written to the log file: 2.\n"), std::string::npos) << said;
}

TEST_F(LogWriterThread, FileLevelZeroDropsTheBatchAndCreatesNoFile) {
  CLogMessage().Append(LogError, L"queued while on");
  g_LogLevelFile = 0;
  StopLogWriter(m_control);  // already set: one round, no wait
  Start();
  m_thread.join();
  EXPECT_FALSE(fs::exists(m_log));
  EXPECT_EQ(m_clock.WaitsBegun(), 0u);
  EXPECT_TRUE(Take(false).empty());
}

}  // namespace
