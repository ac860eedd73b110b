// The crash reporter in child processes that really crash: each case checks
// how the child ended, the dump, the message on standard error and in the
// log file, and whether the box was started. The log folder and the
// temporary folder are apart, as on a real machine.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/bounded_wait.h"
#include "tests/support/temp_folder.h"

extern char** environ;

namespace {

using testsupport::ReadBytes;
using testsupport::TempFolder;
using testsupport::WriteBytes;

struct SChild {
  int status = 0;
  std::string stderrText;
};

class CrashReporter : public ::testing::Test {
 protected:
  CrashReporter() {
    std::filesystem::create_directories(Tmp());
    std::filesystem::create_directories(Log().parent_path());
  }

  // log: the log file the child names (empty: none, the dump goes to the
  // default folder); home: the child's HOME, with no other hint of where
  // Documents is, when not empty.
  SChild Run(const std::string& mode, const std::string& how, std::optional<std::string> log = std::nullopt,
             const std::string& home = "") {
    auto replaced = [&](const char* entry) {
      for (const char* name : {"TMPDIR=", "HOME=", "XDG_DOCUMENTS_DIR=", "XDG_CONFIG_HOME="})
        if (strncmp(entry, name, strlen(name)) == 0 && (name[0] == 'T' || !home.empty())) return true;
      return false;
    };
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e)
      if (!replaced(*e)) env.emplace_back(*e);
    env.push_back("TMPDIR=" + Tmp().string());
    if (!home.empty()) env.push_back("HOME=" + home);
    env.push_back("CRASH_BOX_RECORD=" + Box().string());
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::string program = CRASH_CHILD, logArgument = log.value_or(Log().string());
    char* argv[] = {program.data(), const_cast<char*>(mode.c_str()), const_cast<char*>(how.c_str()),
                    logArgument.data(), nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    const std::string err = (m_folder.Path() / "stderr.txt").string();
    posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    pid_t pid = -1;
    EXPECT_EQ(posix_spawn(&pid, program.c_str(), &actions, nullptr, argv, envp.data()), 0);
    posix_spawn_file_actions_destroy(&actions);
    SChild child;
    // The report waits 3000 ms; a child still there long after hangs.
    const bool ended = testsupport::WaitUntil([&] { return waitpid(pid, &child.status, WNOHANG) == pid; },
                                              std::chrono::milliseconds(15000));
    if (!ended) {
      ADD_FAILURE() << "the crashed child hangs";
      kill(pid, SIGKILL);
      waitpid(pid, &child.status, 0);
    }
    child.stderrText = ReadBytes(err);
    return child;
  }
  std::filesystem::path Tmp() const { return m_folder.Path() / "tmp"; }
  std::filesystem::path Dump() const { return m_folder.Path() / "logs" / "Tarnwick.dmp"; }
  std::filesystem::path Log() const { return m_folder.Path() / "logs" / "Tarnwick Log.txt"; }
  std::filesystem::path Box() const { return m_folder.Path() / "box.txt"; }
  // The box is a process of its own; give it a moment to write.
  std::string BoxRecord() const {
    for (int i = 0; i < 50 && !std::filesystem::exists(Box()); ++i) usleep(20 * 1000);
    usleep(20 * 1000);
    return ReadBytes(Box());
  }
  TempFolder m_folder;
};

constexpr const char* kHead = "Tarnwick has encountered a critical error! The program will be terminated.\n";

TEST_F(CrashReporter, SignalsDumpLogShowTheBoxAndEndWithTheSignal) {
  struct Case {
    const char* how;
    int signal;
    const char* reason;
  } cases[] = {{"null", SIGSEGV, ""}, {"abort", SIGABRT, "SIGABRT"}, {"throw", SIGABRT, "SIGABRT"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.how);
    std::filesystem::remove(Box());
    std::filesystem::remove(Log());
    SChild child = Run("desktop", c.how);
    ASSERT_TRUE(WIFSIGNALED(child.status)) << child.status;
    EXPECT_EQ(WTERMSIG(child.status), c.signal);
    const std::string message = std::string(kHead) + c.reason + "\n\nThe dump file was saved to:\n\"" + Dump().string() +
                                "\"\n\nPlease email it to support@brevant.example\nThanks!";
    EXPECT_NE(child.stderrText.find(message), std::string::npos) << child.stderrText;
    struct stat st {};
    ASSERT_EQ(lstat(Dump().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    const std::string dump = ReadBytes(Dump());
    EXPECT_NE(dump.find("backtrace:"), std::string::npos);
    EXPECT_NE(dump.find("memory map:"), std::string::npos);
    EXPECT_NE(ReadBytes(Log()).find(message + "\r\n"), std::string::npos);
    EXPECT_EQ(BoxRecord(), Dump().string() + "\n" + message);
  }
}

TEST_F(CrashReporter, FatalErrorEndsWithExitCodeOneAndItsReason) {
  SChild child = Run("desktop", "fatal");
  ASSERT_TRUE(WIFEXITED(child.status));
  EXPECT_EQ(WEXITSTATUS(child.status), 1);
  EXPECT_NE(child.stderrText.find(std::string(kHead) + "Fatal Error: CSafeTimer::CloseTimer() racing condition.\n\n"),
            std::string::npos)
      << child.stderrText;
}

TEST_F(CrashReporter, AFatalErrorWithoutTextHasNoReasonLine) {
  SChild child = Run("desktop", "fatal-empty");
  ASSERT_TRUE(WIFEXITED(child.status));
  EXPECT_EQ(WEXITSTATUS(child.status), 1);
  EXPECT_NE(child.stderrText.find(std::string(kHead) + "\n\nThe dump file was saved to:"), std::string::npos)
      << child.stderrText;
}

TEST_F(CrashReporter, ASecondCrashMeanwhileGivesNoSecondReport) {
  SChild child = Run("desktop", "twice");
  ASSERT_TRUE(WIFSIGNALED(child.status));
  EXPECT_EQ(WTERMSIG(child.status), SIGABRT);
  size_t first = child.stderrText.find(kHead);
  ASSERT_NE(first, std::string::npos);
  EXPECT_EQ(child.stderrText.find(kHead, first + 1), std::string::npos) << child.stderrText;
}

// The shared temporary folder is not used at all: a FIFO or another user's
// file waiting there under the dump's name stays as it was, and the report
// does not hang. Whatever holds the name in the log folder is replaced by a
// new file: a link is not followed, a FIFO is not opened.
TEST_F(CrashReporter, TheDumpIsANewFileInTheLogFolder) {
  const auto victim = m_folder.Path() / "victim.txt";
  WriteBytes(victim, "keep me");
  const auto sharedFifo = Tmp() / "Tarnwick.dmp";
  ASSERT_EQ(mkfifo(sharedFifo.c_str(), 0666), 0);
  struct Case {
    const char* name;
    std::function<void(const std::filesystem::path&)> plant;
  } cases[] = {
      {"nothing", [](const std::filesystem::path&) {}},
      {"old_dump", [](const std::filesystem::path& at) { WriteBytes(at, "an old dump"); }},
      {"symlink", [&](const std::filesystem::path& at) { std::filesystem::create_symlink(victim, at); }},
      {"fifo", [](const std::filesystem::path& at) { ASSERT_EQ(mkfifo(at.c_str(), 0666), 0); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(Dump());
    c.plant(Dump());
    SChild child = Run("service", "null");
    ASSERT_TRUE(WIFSIGNALED(child.status)) << child.status;
    EXPECT_NE(child.stderrText.find("The dump file was saved to:\n<3>\"" + Dump().string() + "\""), std::string::npos)
        << child.stderrText;
    struct stat st {};
    ASSERT_EQ(lstat(Dump().c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_NE(ReadBytes(Dump()).find("backtrace:"), std::string::npos);
    EXPECT_EQ(ReadBytes(victim), "keep me");
    ASSERT_EQ(lstat(sharedFifo.c_str(), &st), 0);
    EXPECT_TRUE(S_ISFIFO(st.st_mode));
  }
}

// A log folder not made yet (file logging off) is made for the dump.
TEST_F(CrashReporter, AMissingLogFolderIsMadeForTheDump) {
  std::filesystem::remove_all(Log().parent_path());
  SChild child = Run("service", "null");
  ASSERT_TRUE(WIFSIGNALED(child.status)) << child.status;
  struct stat st {};
  ASSERT_EQ(stat(Log().parent_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_TRUE(std::filesystem::is_regular_file(Dump()));
}

// The message is appended to a regular log file only: a FIFO at its name
// would hold the report, and the process, for ever.
TEST_F(CrashReporter, AFifoAtTheLogsNameHoldsNothing) {
  ASSERT_EQ(mkfifo(Log().c_str(), 0600), 0);
  SChild child = Run("service", "null");
  ASSERT_TRUE(WIFSIGNALED(child.status)) << child.status;
  EXPECT_NE(child.stderrText.find(kHead), std::string::npos);
  EXPECT_TRUE(std::filesystem::is_regular_file(Dump()));
  struct stat st {};
  ASSERT_EQ(lstat(Log().c_str(), &st), 0);
  EXPECT_TRUE(S_ISFIFO(st.st_mode));
}

// Before the log settings are read the dump goes to Documents/Tarnwick,
// made with its parents where the user has no Documents yet.
TEST_F(CrashReporter, ADumpWithoutDocumentsMakesItsFolders) {
  const auto home = m_folder.Path() / "home";
  std::filesystem::create_directories(home);
  SChild child = Run("desktop", "null", "", home.string());
  ASSERT_TRUE(WIFSIGNALED(child.status)) << child.status;
  const auto dump = home / "Documents" / "Tarnwick" / "Tarnwick.dmp";
  EXPECT_NE(child.stderrText.find("The dump file was saved to:\n\"" + dump.string() + "\""), std::string::npos)
      << child.stderrText;
  EXPECT_NE(ReadBytes(dump).find("backtrace:"), std::string::npos);
  struct stat st {};
  ASSERT_EQ(stat(dump.parent_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

// The service's standard error is the journal: each line of the report is
// an error there ("<3>"), none an empty one; the desktop's has no marks.
TEST_F(CrashReporter, NoBoxInServiceModeAndEveryLineOfTheReportIsAJournalError) {
  SChild child = Run("service", "abort");
  ASSERT_TRUE(WIFSIGNALED(child.status));
  EXPECT_TRUE(std::filesystem::exists(Dump()));
  EXPECT_NE(ReadBytes(Log()).find(kHead), std::string::npos);
  std::istringstream lines(child.stderrText);
  std::vector<std::string> report;
  for (std::string line; std::getline(lines, line);) report.push_back(line);
  ASSERT_GE(report.size(), 3u) << child.stderrText;
  for (const std::string& line : report) EXPECT_EQ(line.rfind("<3>", 0), 0u) << line;
  EXPECT_EQ(report[0], "<3>" + std::string(kHead, strlen(kHead) - 1));
  EXPECT_EQ(report[1], "<3>SIGABRT");
  EXPECT_NE(child.stderrText.find("<3>The dump file was saved to:\n<3>\"" + Dump().string() + "\""), std::string::npos)
      << child.stderrText;
  usleep(300 * 1000);
  EXPECT_FALSE(std::filesystem::exists(Box()));

  SChild desktop = Run("desktop", "abort");
  EXPECT_EQ(desktop.stderrText.rfind(kHead, 0), 0u) << desktop.stderrText;
  EXPECT_EQ(desktop.stderrText.find("<3>"), std::string::npos);
}

}  // namespace
