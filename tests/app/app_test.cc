// The application object without a window: the command line, the load loop
// with a scripted prompt, the import, the autorun entry, the DNS-cache flush
// and a second copy's requests.
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <chrono>
#include <functional>
#include <future>
#include <thread>

#include "Quorvane/app/auto_run.h"
#include "Quorvane/app/command_line.h"
#include "Quorvane/app/dns_cache_flush.h"
#include "Quorvane/app/instance_channel.h"
#include "Quorvane/app/service_mode.h"
#include "Quorvane/config/hooks.h"
#include "Quorvane/engine/dnssec/dnssec_validation.h"
#include "Quorvane/platform/app_profile.h"
#include "tests/app/app_fixture.h"
#include "tests/support/config_records.h"
#include "tests/support/log_capture.h"

namespace {

using testsupport::AppTest;
using testsupport::CScriptedPrompt;
using testsupport::ConfFile;
using testsupport::ReadBytes;
using testsupport::RuleLine;
using testsupport::ServerLine;
using testsupport::WriteBytes;

// The file queue's lines: the service drops screen lines.
std::vector<std::wstring> TakeFileLines() {
  std::list<SLogLine> lines;
  SwapLogQueue(lines, false);
  std::vector<std::wstring> texts;
  for (const SLogLine& line : lines) texts.push_back(line.text);
  return texts;
}

bool Contains(const std::vector<std::wstring>& lines, const std::wstring& part) {
  for (const auto& line : lines)
    if (line.find(part) != std::wstring::npos) return true;
  return false;
}

// A frame of the application's own for a test, gone again with it; it
// counts how often it was restored and adds its tray icon as told.
class CShownFrame : public CHeadlessFrame {
 public:
  void Restore() override { ++restores; }
  ETrayIcon AddTrayIcon() override { return tray; }
  int restores = 0;
  ETrayIcon tray = ETrayIcon::NoTray;
};

class CScopedFrame {
 public:
  CScopedFrame() {
    auto frame = std::make_unique<CShownFrame>();
    m_frame = frame.get();
    theApp.SetFrameForTesting(std::move(frame));
  }
  ~CScopedFrame() { theApp.SetFrameForTesting(nullptr); }
  CShownFrame* operator->() const { return m_frame; }

 private:
  CShownFrame* m_frame;
};

// --- command line -----------------------------------------------------------

struct CommandLineCase {
  const char* name;
  std::vector<std::string> args;
  ERunMode mode;
  const wchar_t* file;
};

class CommandLine : public ::testing::TestWithParam<CommandLineCase> {};

TEST_P(CommandLine, SwitchesAreWholeArgumentsAndABlankHidesThem) {
  const auto& c = GetParam();
  SAppCommandLine parsed = ParseAppCommandLine(c.args);
  EXPECT_EQ(parsed.runMode, c.mode);
  EXPECT_EQ(parsed.configFile, c.file);
}

INSTANTIATE_TEST_SUITE_P(
    Table, CommandLine,
    ::testing::Values(
        CommandLineCase{"none", {}, RunModeNormal, L""},
        CommandLineCase{"show", {"/ShowWnd"}, RunModeShowWindow, L""},
        CommandLineCase{"force_exit", {"/ForceExit"}, RunModeForceExit, L""},
        CommandLineCase{"service", {"/ServiceMode"}, RunModeService, L""},
        CommandLineCase{"autorun", {"/AutoRun"}, RunModeAutoRun, L""},
        CommandLineCase{"switch_inside_a_path", {"/tmp/ShowWnd/ForceExit.xml"}, RunModeNormal, L"/tmp/ShowWnd/ForceExit.xml"},
        CommandLineCase{"file", {"/tmp/a.xml"}, RunModeNormal, L"/tmp/a.xml"},
        CommandLineCase{"path_with_blank_and_show", {"/ShowWnd", "/tmp/a b.xml"}, RunModeNormal, L"/tmp/a b.xml"},
        CommandLineCase{"one_argument_with_blank", {"/tmp/a b/ShowWnd"}, RunModeNormal, L"/tmp/a b/ShowWnd"},
        CommandLineCase{"silent_load", {"/tmp/a.xml", "/SilentLoad"}, RunModeSilentLoad, L"/tmp/a.xml"},
        CommandLineCase{"silent_load_alone", {"/SilentLoad"}, RunModeNormal, L""},
        CommandLineCase{"silent_load_first", {"/SilentLoad", "/tmp/a.xml"}, RunModeNormal, L"/tmp/a.xml"},
        CommandLineCase{"option_is_no_file", {"--help"}, RunModeNormal, L""},
        CommandLineCase{"option_before_a_file", {"--bogus", "/tmp/a.xml"}, RunModeNormal, L"/tmp/a.xml"}),
    [](const auto& i) { return std::string(i.param.name); });

TEST(CommandLineFile, ARelativeFileIsMadeAbsoluteAgainstTheCurrentFolder) {
  const struct {
    std::vector<std::string> args;
    const wchar_t* file;
  } cases[] = {
      {{"./my.xml"}, L"/home/u/work/my.xml"},
      {{"my.xml", "/SilentLoad"}, L"/home/u/work/my.xml"},
      {{"sub/./a b.xml"}, L"/home/u/work/sub/a b.xml"},
      {{"../x.xml"}, L"/home/u/work/../x.xml"},
      {{"/etc/x.xml"}, L"/etc/x.xml"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args[0]);
    EXPECT_EQ(ParseAppCommandLine(c.args, "/home/u/work").configFile, c.file);
  }
  EXPECT_EQ(ParseAppCommandLine({"./my.xml"}).configFile,
            Utf8ToWide((std::filesystem::current_path() / "my.xml").string()));
}

// Every argument that begins with "--" is an option: the first unknown one
// is named, --help wins over --version, and only --crash-box with its two
// arguments is the crash reporter's box.
TEST(CommandLineOptions, AnOptionIsNeverAFile) {
  const struct {
    const char* name;
    std::vector<std::string> args;
    EProgramOption option;
    const char* unknown;
  } cases[] = {
      {"none", {}, EProgramOption::Run, ""},
      {"file_and_switch", {"/tmp/a.xml", "/SilentLoad"}, EProgramOption::Run, ""},
      {"relative_file_of_that_name", {"./--help"}, EProgramOption::Run, ""},
      {"single_dash_is_a_file", {"-help"}, EProgramOption::Run, ""},
      {"help", {"--help"}, EProgramOption::Help, ""},
      {"help_after_a_file", {"/tmp/a.xml", "--help"}, EProgramOption::Help, ""},
      {"help_and_version", {"--version", "--help"}, EProgramOption::Help, ""},
      {"version", {"--version"}, EProgramOption::Version, ""},
      {"unknown", {"--bogus"}, EProgramOption::Unknown, "--bogus"},
      {"unknown_beside_help", {"--help", "--helpx"}, EProgramOption::Unknown, "--helpx"},
      {"bare_double_dash", {"--"}, EProgramOption::Unknown, "--"},
      {"crash_box", {"--crash-box", "/tmp/Tarnwick.dmp", "--odd message"}, EProgramOption::CrashBox, ""},
      {"crash_box_without_its_arguments", {"--crash-box"}, EProgramOption::Unknown, "--crash-box"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const SProgramOptions options = ParseProgramOptions(c.args);
    EXPECT_EQ(options.option, c.option);
    EXPECT_EQ(options.unknownOption, c.unknown);
  }
  EXPECT_EQ(UsageText().rfind("Usage: tarnwick ", 0), 0u);
}

// --- start-up step 20 ------------------------------------------------------

TEST_F(AppTest, TheWizardIsOfferedOnceForAnEmptyConfigurationAndNeverToTheService) {
  struct Case {
    const char* name;
    ERunMode mode;
    bool withServer;
    int startWizard;  // -1: absent
    bool runs;
  } cases[] = {
      {"first_start", RunModeNormal, false, -1, true},
      {"offered_before", RunModeNormal, false, 1, false},
      {"configured", RunModeNormal, true, -1, false},
      {"service", RunModeService, false, 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    theApp.SetRunModeForTesting(c.mode);
    CProfile profile;
    profile.ResetToDefault();
    if (c.withServer) profile.servers.emplace_back();
    CProfile::SetRunning(profile);
    // A profile of the case's own, in the test's XDG folder.
    platform::SetProfilePath(Folder() / (std::string(c.name) + ".ini"));
    if (c.startWizard >= 0) platform::WriteProfileInt(L"Settings", L"StartWizard", c.startWizard);
    CScopedFrame frame;
    int runs = 0;
    int shownBeforeTheWizard = -1;
    theApp.SetStartWizard([&] {
      ++runs;
      shownBeforeTheWizard = frame->restores;
    });
    theApp.RunStartWizardStep();
    EXPECT_EQ(runs, c.runs ? 1 : 0);
    EXPECT_EQ(platform::GetProfileInt(L"Settings", L"StartWizard", 0), 1);
    // The window comes up for the wizard even where the tray icon hid it:
    // the wizard's checks refer to the log, and the user must see afterwards
    // that the program runs.
    EXPECT_EQ(shownBeforeTheWizard, c.runs ? 1 : -1);
    EXPECT_EQ(frame->restores, c.runs ? 1 : 0);
    theApp.RunStartWizardStep();
    EXPECT_EQ(runs, c.runs ? 1 : 0) << "offered once only";
  }
  theApp.SetStartWizard(nullptr);
  platform::SetProfilePath({});
}

// --- load loop --------------------------------------------------------------

class LoadLoop : public AppTest {
 protected:
  LoadLoop() {
    theApp.SetRunModeForTesting(RunModeNormal);
    m_file = Folder() / "Configuration.xml";
    g_Configuration.path = Utf8ToWide(m_file.string());
  }
  // A conf-file in a folder of its own whose first rule reads list.txt
  // beside it.
  std::filesystem::path WriteConfWithAHostsFile() {
    const auto from = Folder() / "from";
    std::filesystem::create_directories(from);
    WriteBytes(from / "list.txt", "listed.example\n");
    WriteBytes(from / "rel.xml",
               ConfFile("\t<Rule name=\"Listed\" enabled=\"1\" hostnames=\"file://list.txt\" action=\"block\" "
                        "action_id=\"0\" />\n"));
    return from / "rel.xml";
  }
  // The saved profile loads again and its first rule has the list's name.
  void ExpectTheSavedProfileFindsItsHostsFile() {
    EXPECT_EQ(ReadBytes(Folder() / "list.txt"), "listed.example\n");
    CProfile next;
    std::wstring error;
    bool openFailed = false;
    bool checkVersion = true;
    ASSERT_TRUE(next.Load(error, openFailed, checkVersion, Utf8ToWide(m_file.string()))) << WideToUtf8(error);
    ASSERT_EQ(next.rules.size(), 2u);
    EXPECT_TRUE(next.rules[0].Match("listed.example"));
  }

  std::filesystem::path m_file;
  const std::string m_saved = ConfFile(ServerLine(1001, "Saved", "127.0.0.1") + RuleLine("Default", 1001));
  testsupport::LogCapture m_log{LogNormal};
};

TEST_F(LoadLoop, MissingFileCreatesAndSavesTheDefaultWithoutAQuestion) {
  CScriptedPrompt prompt;
  ASSERT_TRUE(theApp.RunLoadLoop());
  EXPECT_TRUE(g_Configuration.IsDefault());
  EXPECT_TRUE(std::filesystem::exists(m_file));
  EXPECT_TRUE(Contains(m_log.TakeTexts(), L"A default configuration was created."));
}

// A service's file log is read by nobody: its journal warns that the
// missing file was replaced by one that filters nothing.
TEST_F(LoadLoop, ServiceModeWarnsThatTheMissingFilesDefaultFiltersNothing) {
  theApp.SetRunModeForTesting(RunModeService);
  ASSERT_TRUE(theApp.RunLoadLoop());
  EXPECT_TRUE(std::filesystem::exists(m_file));
  std::list<SLogLine> journal;
  SwapJournalQueue(journal);
  std::vector<SLogLine> warnings;
  for (const SLogLine& line : journal)
    if (line.text.find(L"A default configuration was created") != std::wstring::npos) warnings.push_back(line);
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_TRUE(warnings[0].warning);
  EXPECT_EQ(warnings[0].text, L"A default configuration was created: " + Utf8ToWide(m_file.string()) +
                                  L" was missing. It filters nothing: its one rule lets every query pass.");
}

TEST_F(LoadLoop, BrokenFileAsksToReset) {
  for (int answer : {IDYES, IDNO}) {
    SCOPED_TRACE(answer);
    WriteBytes(m_file, "<?xml version=\"1.0\"?><TarnwickProfile");
    CScriptedPrompt prompt;
    prompt.Answer(answer);
    EXPECT_EQ(theApp.RunLoadLoop(), answer == IDYES);
    ASSERT_EQ(prompt.boxes.size(), 1u);
    EXPECT_EQ(prompt.boxes[0].type, MB_YESNO | MB_ICONEXCLAMATION | MB_DEFBUTTON2);
    const std::wstring& text = prompt.boxes[0].text;
    EXPECT_EQ(text.rfind(L"Could not load configuration. ", 0), 0u) << WideToUtf8(text);
    EXPECT_NE(text.find(L"\n\nDo you want to reset to a default configuration?"), std::wstring::npos);
    // No keeps the broken file for the user to mend.
    EXPECT_EQ(ReadBytes(m_file) == "<?xml version=\"1.0\"?><TarnwickProfile", answer == IDNO);
  }
}

TEST_F(LoadLoop, AFolderAtThePathIsBrokenNotMissing) {
  std::filesystem::create_directory(m_file);
  CScriptedPrompt prompt;
  prompt.Answer(IDNO);
  EXPECT_FALSE(theApp.RunLoadLoop());
  ASSERT_EQ(prompt.boxes.size(), 1u);
  EXPECT_NE(prompt.boxes[0].text.find(L"reset to a default"), std::wstring::npos);
  EXPECT_TRUE(std::filesystem::is_directory(m_file));
}

TEST_F(LoadLoop, NewerFileIsAskedAboutOnce) {
  // Newer, and broken further on: the later failure asks to reset.
  WriteBytes(m_file, ConfFile(RuleLine("Default", 4242), "999999"));
  CScriptedPrompt prompt;
  prompt.Answer(IDYES);
  prompt.Answer(IDNO);
  EXPECT_FALSE(theApp.RunLoadLoop());
  ASSERT_EQ(prompt.boxes.size(), 2u);
  EXPECT_EQ(prompt.boxes[0].text.rfind(L"The conf-file was generated by a newer version", 0), 0u);
  EXPECT_NE(prompt.boxes[1].text.find(L"reset to a default"), std::wstring::npos);
}

TEST_F(LoadLoop, NewerFileLoadsAfterYes) {
  WriteBytes(m_file, ConfFile(ServerLine(1001, "Newer", "127.0.0.1") + RuleLine("Default", 1001), "999999"));
  CScriptedPrompt prompt;
  prompt.Answer(IDYES);
  ASSERT_TRUE(theApp.RunLoadLoop());
  ASSERT_EQ(g_Configuration.Servers().size(), 1u);
  EXPECT_EQ(g_Configuration.Servers()[0].name, L"Newer");
}

TEST_F(LoadLoop, MissingCommandLineFileOffersTheSavedOne) {
  WriteBytes(m_file, m_saved);
  theApp.SetConfigFromCommandLine(Utf8ToWide((Folder() / "absent.xml").string()));
  CScriptedPrompt prompt;
  prompt.Answer(IDYES);
  ASSERT_TRUE(theApp.RunLoadLoop());
  ASSERT_EQ(prompt.boxes.size(), 1u);
  EXPECT_NE(prompt.boxes[0].text.find(L"start with the saved configuration?"), std::wstring::npos);
  ASSERT_EQ(g_Configuration.Servers().size(), 1u);
  EXPECT_EQ(g_Configuration.Servers()[0].name, L"Saved");
  EXPECT_EQ(g_Configuration.path, Utf8ToWide(m_file.string()));
}

TEST_F(LoadLoop, ACommandLineFilesHostsFilesComeBesideTheSavedOne) {
  const std::filesystem::path conf = WriteConfWithAHostsFile();
  theApp.SetConfigFromCommandLine(Utf8ToWide(conf.string()));
  CScriptedPrompt prompt;
  ASSERT_TRUE(theApp.RunLoadLoop());
  std::wstring error;
  ASSERT_TRUE(g_Configuration.Save(error, L"")) << WideToUtf8(error);
  ExpectTheSavedProfileFindsItsHostsFile();
}

// The service asks nobody: a broken file ends its start with the status its
// unit does not restart on, and the line and the service manager's status
// text name the file and the line at fault.
TEST_F(LoadLoop, ServiceModeAsksNobody) {
  theApp.SetRunModeForTesting(RunModeService);
  g_LogLevelFile = LogNormal;
  TakeFileLines();
  const auto notify = Folder() / "notify";
  int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  strcpy(address.sun_path, notify.c_str());
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
  Env().Set("NOTIFY_SOCKET", notify.string());
  CScriptedPrompt prompt;  // any box fails the test
  WriteBytes(m_file, "<?xml version=\"1.0\"?>\n<TarnwickProfile file_format=\"1\"\n");
  EXPECT_FALSE(theApp.RunLoadLoop());
  EXPECT_EQ(theApp.FailedStartStatus(), kExitConfigurationFailed);
  const std::wstring line = L"Could not load configuration. Tag not closed. (file " + Utf8ToWide(m_file.string()) +
                            L", line 2)";
  EXPECT_EQ(TakeFileLines(), std::vector<std::wstring>{line});
  char buffer[512];
  const ssize_t got = recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
  EXPECT_EQ(std::string(buffer, got > 0 ? got : 0), "STATUS=" + WideToUtf8(line));
  close(fd);
  EXPECT_EQ(ReadBytes(m_file), "<?xml version=\"1.0\"?>\n<TarnwickProfile file_format=\"1\"\n");
  std::filesystem::remove(m_file);
  EXPECT_TRUE(theApp.RunLoadLoop());
  EXPECT_TRUE(std::filesystem::exists(m_file));
  g_LogLevelFile = 0;
}

TEST_F(LoadLoop, ServiceModeLogsABoxAsOneLineAndAnswersNo) {
  theApp.SetRunModeForTesting(RunModeService);
  g_LogLevelFile = LogError;
  TakeFileLines();
  CScriptedPrompt prompt;
  EXPECT_EQ(AppMessageBox(L"First line\r\nsecond line\nthird", MB_YESNO), IDNO);
  EXPECT_EQ(TakeFileLines(), std::vector<std::wstring>{L"Service message: First line second line third"});
  g_LogLevelFile = 0;
}

// A validating rule finds no trust anchor: every load says so once, a
// warning per rule that names it (a disabled one and one that only blocks
// validate nothing); with an anchor nothing is said.
TEST_F(LoadLoop, AValidatingRuleWithoutATrustAnchorIsWarnedOfAtEachLoad) {
  const auto anchorFolder = Folder() / "anchors";
  std::filesystem::create_directories(anchorFolder);
  const std::filesystem::path oldCurrent = std::filesystem::current_path();
  std::filesystem::current_path(anchorFolder);
  dnssec::SetProgramFolderForTesting(anchorFolder);
  auto validating = [](std::string line, bool enabled = true) {
    line.replace(line.find("dnssec_local_validation=\"0\""), 27, "dnssec_local_validation=\"1\"");
    if (!enabled) line.replace(line.find("enabled=\"1\""), 11, "enabled=\"0\"");
    return line;
  };
  std::string blocking = validating(RuleLine("Blocked", 1001));
  blocking.replace(blocking.find("process_server"), 14, "block");
  const std::string conf = ConfFile(ServerLine(1001, "Saved", "127.0.0.1") + validating(RuleLine("Checked", 1001)) +
                                    validating(RuleLine("Off", 1001), false) + blocking + RuleLine("Default", 1001));
  const std::wstring warning =
      L"Rule \"Checked\" validates DNSSEC, but no DNSSEC trust anchor (root.key) is in the current folder or beside "
      L"the program: every answer it validates will be dropped";
  // The service's lines go to its file (and the journal), not to a screen.
  auto warnings = [&](bool file = false) {
    std::list<SLogLine> lines;
    SwapLogQueue(lines, !file);
    std::vector<std::wstring> found;
    for (const SLogLine& line : lines) {
      if (line.text.find(L"DNSSEC") != std::wstring::npos) found.push_back((line.warning ? L"warning: " : L"") + line.text);
    }
    return found;
  };
  CScriptedPrompt prompt;
  WriteBytes(m_file, conf);
  ASSERT_TRUE(theApp.RunLoadLoop());
  EXPECT_EQ(warnings(), std::vector<std::wstring>{L"warning: " + warning});

  const auto import = Folder() / "import.xml";
  WriteBytes(import, conf);
  ASSERT_TRUE(ImportConfigurationFile(Utf8ToWide(import.string()), true));
  EXPECT_EQ(warnings(), std::vector<std::wstring>{L"warning: " + warning});

  theApp.SetRunModeForTesting(RunModeService);
  g_LogLevelFile = LogNormal;
  warnings(true);
  ASSERT_TRUE(theApp.RunLoadLoop());
  EXPECT_EQ(warnings(true), std::vector<std::wstring>{warning});  // the file's lines carry no mark
  g_LogLevelFile = 0;

  WriteBytes(anchorFolder / "root.key", "test. 300 IN DS 12345 13 2 " + std::string(64, 'A') + "\n");
  ASSERT_TRUE(theApp.RunLoadLoop());
  ASSERT_TRUE(ImportConfigurationFile(Utf8ToWide(import.string()), true));
  EXPECT_TRUE(warnings().empty());
  dnssec::SetProgramFolderForTesting(std::nullopt);
  std::filesystem::current_path(oldCurrent);
}

// --- import -----------------------------------------------------------------

// Records each change with the running server list's size at that moment.
class CRecordingEngine : public CConfigEngineHooks {
 public:
  CRecordingEngine() { SetConfigEngineHooks(this); }
  ~CRecordingEngine() override { SetConfigEngineHooks(nullptr); }
  void OnServerChange(int kind, const CDnsServer& server, const CDnsServer&, bool) override {
    calls.push_back(std::to_string(kind) + ":" + std::to_string(server.id) + ":" + WideToUtf8(server.name) +
                    " running=" + WideToUtf8(g_Configuration.Servers().empty() ? L"" : g_Configuration.Servers()[0].name));
  }
  std::vector<std::string> calls;
};

class Import : public LoadLoop {};

TEST_F(Import, TellsTheEngineBeforeTheNewServersRun) {
  CProfile running;
  running.path = g_Configuration.path;
  running.servers.push_back(CDnsServer());
  running.servers[0].id = 1001;
  running.servers[0].name = L"Old";
  CProfile::SetRunning(running);
  const auto file = Folder() / "import.xml";
  WriteBytes(file, ConfFile(ServerLine(1001, "New", "127.0.0.2") + RuleLine("Default", 1001)));
  CRecordingEngine engine;
  CScriptedPrompt prompt;
  ASSERT_TRUE(ImportConfigurationFile(Utf8ToWide(file.string()), true));
  ASSERT_FALSE(engine.calls.empty());
  // The old server's state is dropped while the old list still runs.
  EXPECT_EQ(engine.calls[0], "1:1001:Old running=Old");
  EXPECT_EQ(g_Configuration.Servers()[0].name, L"New");
  EXPECT_TRUE(Contains(m_log.TakeTexts(), L"Configuration loaded from file "));
}

TEST_F(Import, AFailedImportNeverLowersTheIdCounter) {
  g_NextObjectId = 5000;
  const auto file = Folder() / "import.xml";
  // The servers read, then a rule names a server that does not exist.
  WriteBytes(file, ConfFile(ServerLine(1001, "A", "127.0.0.2") + RuleLine("Default", 4242)));
  CScriptedPrompt prompt;
  EXPECT_FALSE(ImportConfigurationFile(Utf8ToWide(file.string()), true));
  EXPECT_EQ(g_NextObjectId, 5000u);
  EXPECT_TRUE(Contains(m_log.TakeTexts(), L"Could not load conf-file: "));
}

TEST_F(Import, AskedBeforeAConfigurationIsOverwritten) {
  CProfile running;
  running.servers.push_back(CDnsServer());
  running.servers[0].id = 1001;
  CProfile::SetRunning(running);
  const auto file = Folder() / "import.xml";
  CScriptedPrompt prompt;
  prompt.Answer(IDNO);
  WriteBytes(file, ConfFile(""));
  EXPECT_FALSE(ImportConfigurationFile(Utf8ToWide(file.string()), false));
  ASSERT_EQ(prompt.boxes.size(), 1u);
  EXPECT_EQ(prompt.boxes[0].caption, L"Configuration Import");
  EXPECT_EQ(g_Configuration.Servers().size(), 1u);
}

// The running profile is saved beside its own file: the hosts files its
// rules name must be found there at the next start.
TEST_F(Import, HostsFilesComeAlongSoTheSavedProfileLoadsAgain) {
  const std::filesystem::path conf = WriteConfWithAHostsFile();
  CScriptedPrompt prompt;
  ASSERT_TRUE(ImportConfigurationFile(Utf8ToWide(conf.string()), true));
  ExpectTheSavedProfileFindsItsHostsFile();
}

TEST_F(Import, ABrokenFileShowsItsErrorUnlessSilent) {
  const auto file = Folder() / "import.xml";
  WriteBytes(file, "garbage");
  CScriptedPrompt prompt;
  prompt.Answer(IDOK);
  EXPECT_FALSE(ImportConfigurationFile(Utf8ToWide(file.string()), false));
  ASSERT_EQ(prompt.boxes.size(), 1u);
  EXPECT_EQ(prompt.boxes[0].caption, L"Conf-File Error");
  EXPECT_EQ(prompt.boxes[0].text.rfind(L"An error occurred while loading the configuration:\n", 0), 0u);
  EXPECT_FALSE(ImportConfigurationFile(Utf8ToWide(file.string()), true));  // no box
}

// --- autorun ----------------------------------------------------------------

class AutoRun : public AppTest {
 protected:
  AutoRun() : m_autoRun(L"Tarnwick", L"/AutoRun") {
    m_autoRun.SetProgramForTesting("/usr/lib/tarnwick/tarnwick");
    m_entry = *m_autoRun.EntryPath();
  }
  void WriteEntry(const std::string& exec) {
    std::filesystem::create_directories(m_entry.parent_path());
    WriteBytes(m_entry, "[Desktop Entry]\nType=Application\nName=Tarnwick\n" + exec);
  }
  CAutoRun m_autoRun;
  std::filesystem::path m_entry;
};

TEST_F(AutoRun, QueryTable) {
  struct Case {
    const char* name;
    std::optional<std::string> entry;  // none: no file
    bool exists, equal;
  } cases[] = {
      {"no_file", std::nullopt, false, false},
      {"ours", "Exec=\"/usr/lib/tarnwick/tarnwick\" \"/AutoRun\"\n", true, true},
      {"ours_unquoted", "Exec=/usr/lib/tarnwick/tarnwick /AutoRun\n", true, true},
      {"another_copy", "Exec=\"/opt/tarnwick/tarnwick\" /AutoRun\n", true, false},
      {"no_argument", "Exec=/usr/lib/tarnwick/tarnwick\n", true, false},
      {"no_exec", "Comment=nothing\n", true, false},
      {"broken_quote", "Exec=\"/usr/lib/tarnwick/tarnwick /AutoRun\n", true, false},
      {"too_long", "Exec=/usr/lib/tarnwick/tarnwick /AutoRun" + std::string(260, ' ') + "\n", true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(m_entry);
    if (c.entry) WriteEntry(*c.entry);
    bool exists = true, equal = true;
    ASSERT_TRUE(m_autoRun.Query(exists, equal)) << WideToUtf8(m_autoRun.TakeLastError());
    EXPECT_EQ(exists, c.exists);
    EXPECT_EQ(equal, c.equal);
  }
}

TEST_F(AutoRun, QuotingRoundTripsEveryCharacterTheSpecificationEscapes) {
  m_autoRun.SetProgramForTesting("/opt/my dir/t$a`r\"n\\wick");
  ASSERT_TRUE(m_autoRun.Set(true));
  bool exists = false, equal = false;
  ASSERT_TRUE(m_autoRun.Query(exists, equal));
  EXPECT_TRUE(exists && equal) << ReadBytes(m_entry);
  EXPECT_EQ(SplitExecLine("\"/opt/my dir/t\\$a\\`r\\\"n\\\\wick\" \"/AutoRun\""),
            (std::vector<std::string>{"/opt/my dir/t$a`r\"n\\wick", "/AutoRun"}));
  ASSERT_TRUE(m_autoRun.Set(false));
  EXPECT_FALSE(std::filesystem::exists(m_entry));
}

TEST_F(AutoRun, StartRewritesAnotherCopysEntryAndCreatesNone) {
  theApp.AutoRun().SetProgramForTesting("/usr/lib/tarnwick/tarnwick");
  EXPECT_FALSE(theApp.UpdateAutoRun(true));
  EXPECT_FALSE(std::filesystem::exists(m_entry));
  WriteEntry("Exec=\"/opt/tarnwick/tarnwick\" /AutoRun\n");
  EXPECT_TRUE(theApp.UpdateAutoRun(true));
  bool exists = false, equal = false;
  ASSERT_TRUE(m_autoRun.Query(exists, equal));
  EXPECT_TRUE(equal) << ReadBytes(m_entry);
}

TEST_F(AutoRun, UnwritableAutostartIsReportedNotLost) {
  // A regular file where the folder should be: ENOTDIR even for root.
  WriteBytes(Folder() / "config" / "autostart", "a file");
  bool exists = true, equal = true;
  EXPECT_FALSE(m_autoRun.Query(exists, equal));
  EXPECT_FALSE(exists);
  EXPECT_EQ(m_autoRun.TakeLastError(),
            L"reading the autostart entry " + Utf8ToWide(m_entry.string()) + L" failed: Not a directory (20)");
  EXPECT_FALSE(m_autoRun.Set(true));
  EXPECT_EQ(m_autoRun.TakeLastError().rfind(
                L"making the autostart folder " + Utf8ToWide((Folder() / "config" / "autostart").string()) +
                    L" failed: ",
                0),
            0u);
  EXPECT_EQ(ReadBytes(Folder() / "config" / "autostart"), "a file");
}

TEST_F(AutoRun, AFailedRewriteAtStartSaysWhy) {
  theApp.AutoRun().SetProgramForTesting("/usr/lib/tarnwick/tarnwick");
  WriteEntry("Exec=\"/opt/tarnwick/tarnwick\" /AutoRun\n");
  // The rewrite's temporary file cannot be made: a folder stands there.
  std::filesystem::create_directory(m_entry.string() + ".tmp");
  CScriptedPrompt prompt;
  prompt.Answer(IDOK);
  EXPECT_TRUE(theApp.UpdateAutoRun(true));
  ASSERT_EQ(prompt.boxes.size(), 1u);
  EXPECT_EQ(prompt.boxes[0].text.rfind(L"Cannot update the Tarnwick autostart entry, which starts it at log-in.\n"
                                       L"Error: writing the autostart entry " + Utf8ToWide(m_entry.string()) +
                                       L" failed: Is a directory (21)", 0), 0u);
}

// --- DNS-cache flush --------------------------------------------------------

class Flush : public AppTest {
 protected:
  Flush() {
    m_bin = Folder() / "bin";
    std::filesystem::create_directory(m_bin);
    Env().Set("PATH", m_bin.string());
    SetResolvedSocketForTesting(m_socket);
    ResetFlushErrorLoggedForTesting();
  }
  ~Flush() override {
    if (m_listener >= 0) close(m_listener);
    SetResolvedSocketForTesting({});
    ResetFlushErrorLoggedForTesting();
  }
  // A resolvectl that notes each run in the file "runs".
  void FakeResolvectl(const std::string& body) {
    WriteBytes(m_bin / "resolvectl", "#!/bin/sh\necho \"$@\" >> '" + (Folder() / "runs").string() + "'\n" + body + "\n");
    chmod((m_bin / "resolvectl").c_str(), 0755);
  }
  // systemd-resolved's socket: listened on while it runs, left behind by
  // one that stopped, or not there at all.
  enum class EResolved { Running, Stopped, Missing };
  void SetResolved(EResolved state) {
    if (m_listener >= 0) close(m_listener);
    m_listener = -1;
    std::filesystem::remove(m_socket);
    if (state == EResolved::Missing) return;
    int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    strcpy(address.sun_path, m_socket.c_str());
    ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
    if (state == EResolved::Stopped) {
      close(fd);
      return;
    }
    ASSERT_EQ(listen(fd, 4), 0);
    m_listener = fd;
  }
  std::string Runs() { return std::filesystem::exists(Folder() / "runs") ? ReadBytes(Folder() / "runs") : ""; }

  std::filesystem::path m_bin;
  std::filesystem::path m_socket = Folder() / "io.systemd.Resolve";
  int m_listener = -1;
};

TEST_F(Flush, Table) {
  struct Case {
    const char* name;
    EResolved resolved;
    std::optional<std::string> script;  // none: no resolvectl
    EFlush result;
    const wchar_t* error;
  } cases[] = {
      // No system cache runs: nothing to flush, nothing tried.
      {"no_resolved_no_resolvectl", EResolved::Missing, std::nullopt, EFlush::NoCache, L""},
      {"no_resolved", EResolved::Missing, "exit 0", EFlush::NoCache, L""},
      {"resolved_stopped", EResolved::Stopped, "exit 0", EFlush::NoCache, L""},
      // A cache that runs and cannot be flushed is a failure.
      {"missing", EResolved::Running, std::nullopt, EFlush::Failed,
       L"Could not clear DNS cache. Starting resolvectl failed: No such file or directory (2)"},
      {"exit_3", EResolved::Running, "exit 3", EFlush::Failed,
       L"Could not clear DNS cache. resolvectl failed with exit code 3"},
      {"wrong_arguments", EResolved::Running, "[ \"$1\" = flush-caches ] || exit 9", EFlush::Cleared, L""},
      {"hanging", EResolved::Running, "exec /bin/sleep 30", EFlush::Failed, L"Could not clear DNS cache - timeout"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetResolved(c.resolved);
    std::filesystem::remove(m_bin / "resolvectl");
    std::filesystem::remove(Folder() / "runs");
    if (c.script) FakeResolvectl(*c.script);
    std::wstring error;
    EXPECT_EQ(FlushDnsCacheNow(error), c.result);
    EXPECT_EQ(error, c.error);
    if (c.script) {
      EXPECT_EQ(Runs(), c.result == EFlush::NoCache ? "" : "flush-caches\n");
    }
  }
}

TEST_F(Flush, OnlyTheFirstFailureOfARunIsLoggedAndNoCacheNothing) {
  testsupport::LogCapture log(LogDebug);
  SetResolved(EResolved::Missing);
  FlushDnsCacheThread();
  EXPECT_TRUE(log.TakeTexts().empty());
  SetResolved(EResolved::Running);
  FlushDnsCacheThread();
  FlushDnsCacheThread();
  EXPECT_EQ(log.TakeTexts(), std::vector<std::wstring>{
                                 L"Could not clear DNS cache. Starting resolvectl failed: No such file or directory (2)"});
}

// --- a second copy's requests -----------------------------------------------

class Instance : public AppTest {
 protected:
  // Serves until the request sent on another thread has its answer.
  std::optional<int64_t> Exchange(const SInstanceRequest& request, const CInstanceChannel::Handler& handler) {
    auto reply = std::async(std::launch::async, [&] { return CInstanceChannel::Send(m_socket, request); });
    while (reply.wait_for(std::chrono::milliseconds(10)) != std::future_status::ready) m_channel.ServePending(handler);
    return reply.get();
  }
  std::filesystem::path m_socket = Folder() / "run" / "tarnwick" / "instance.sock";
  CInstanceChannel m_channel;
};

// A file handed over that the running copy refuses (one of its dialogs is
// open) ends the second start with status 1 and a line on standard error;
// one it loads ends it with 0 and nothing said.
TEST_F(Instance, AHandOverTheRunningCopyRefusesSaysSoAndFails) {
  ASSERT_TRUE(m_channel.Listen(m_socket));
  theApp.SetRunModeForTesting(RunModeNormal);
  theApp.SetConfigFromCommandLine(L"/tmp/other.xml");
  auto start = [&](int64_t answer) {
    testing::internal::CaptureStderr();
    auto goesOn = std::async(std::launch::async, [] { return theApp.CheckSingleInstance(); });
    while (goesOn.wait_for(std::chrono::milliseconds(10)) != std::future_status::ready)
      m_channel.ServePending([&](const SInstanceRequest& r) -> int64_t {
        EXPECT_EQ(r.dwData, COPYDATA_LOAD_CONFIG_SHOW);
        return answer;
      });
    EXPECT_FALSE(goesOn.get());
    return testing::internal::GetCapturedStderr();
  };
  EXPECT_EQ(start(0),
            "The running copy of Tarnwick did not take /tmp/other.xml: a dialog may be open there, or the file does "
            "not load (its log says why).\n");
  EXPECT_EQ(theApp.FailedStartStatus(), 1);
  EXPECT_EQ(start(1), "");
  EXPECT_EQ(theApp.FailedStartStatus(), 0);
  // No answer (here the running copy reads the request and goes): said,
  // and not taken for a refusal.
  m_channel.Close();
  const int listener = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  strcpy(address.sun_path, m_socket.c_str());
  unlink(m_socket.c_str());
  ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(listen(listener, 1), 0);
  std::thread goes([listener] {
    pollfd waiting{listener, POLLIN, 0};
    if (poll(&waiting, 1, 5000) != 1) return;
    const int peer = accept(listener, nullptr, nullptr);
    char request[4096];
    (void)!read(peer, request, sizeof request);
    close(peer);
  });
  testing::internal::CaptureStderr();
  const bool goesOn = theApp.CheckSingleInstance();
  goes.join();
  close(listener);
  EXPECT_FALSE(goesOn);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "The running copy of Tarnwick gave no answer about /tmp/other.xml (a box there may wait for its user); "
            "its log says whether it loads the file.\n");
  EXPECT_EQ(theApp.FailedStartStatus(), 0);
}

TEST_F(Instance, TheLockIsHeldUntilItsOwnerLetsGo) {
  const auto file = Folder() / "tarnwick-running.lock";
  auto first = std::make_unique<CInstanceLock>();
  ASSERT_EQ(first->Take(file), CInstanceLock::EResult::Taken);
  struct stat st {};
  ASSERT_EQ(stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0660u);
  CInstanceLock second;
  EXPECT_EQ(second.Take(file), CInstanceLock::EResult::Held);
  first.reset();
  EXPECT_EQ(second.Take(file), CInstanceLock::EResult::Taken);
  CInstanceLock third;
  EXPECT_EQ(third.Take(Folder() / "no-folder" / "x.lock"), CInstanceLock::EResult::Failed);
  EXPECT_EQ(third.Error(), ENOENT);
}

// Runs body in a child process under the uid and gid of nobody; its exit
// status, or -1 when it did not end within 5 s (a hang).
int AsNobody(const std::function<int()>& body) {
  pid_t child = fork();
  if (child == 0) {
    alarm(5);
    if (setresgid(65534, 65534, 65534) != 0 || setresuid(65534, 65534, 65534) != 0) _exit(90);
    _exit(body());
  }
  int status = 0;
  waitpid(child, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The same as nobody, for what body returns: its text, or "" when the
// child failed or hung.
std::string AsNobodyText(const std::function<std::string()>& body) {
  int out[2];
  if (pipe(out) != 0) return "";
  const int status = AsNobody([&] {
    const std::string text = body();
    return write(out[1], text.data(), text.size()) == ssize_t(text.size()) ? 0 : 1;
  });
  close(out[1]);
  std::string text;
  char buffer[1024];
  for (ssize_t got; (got = read(out[0], buffer, sizeof buffer)) > 0;) text.append(buffer, size_t(got));
  close(out[0]);
  return status == 0 ? text : "";
}

// Only another copy holding the lock is "another instance". A lock folder
// that refuses the user (/run/tarnwick-lock to all outside the group,
// until the new login after joining it) gets the group's advice.
TEST_F(Instance, ALockOutOfReachSaysWhyAndAHeldOneThatAnotherCopyRuns) {
  const auto folder = Folder() / "lock";
  ASSERT_TRUE(std::filesystem::create_directory(folder));
  chmod(folder.c_str(), 0700);
  Env().Set("TARNWICK_LOCK_DIR", folder.string());
  const auto file = folder / "tarnwick-running.lock";
  auto ask = [] {
    CScriptedPrompt prompt;
    prompt.Answer(IDOK);
    const bool goesOn = theApp.CheckSingleInstance();
    return goesOn || prompt.boxes.size() != 1 ? std::string("no single box") : WideToUtf8(prompt.boxes[0].text);
  };
  {
    CInstanceLock other;
    ASSERT_EQ(other.Take(file), CInstanceLock::EResult::Taken);
    EXPECT_EQ(ask(), "Another instance of Tarnwick is already running.");
  }
  std::filesystem::remove(file);
  ASSERT_TRUE(std::filesystem::create_directory(file));
  EXPECT_EQ(ask(), "Tarnwick cannot take its lock " + file.string() + ": Is a directory.");
  std::filesystem::remove(file);
  if (geteuid() != 0) GTEST_SKIP() << "needs root to start a copy as another user";
  chmod(Folder().c_str(), 0755);
  EXPECT_EQ(AsNobodyText(ask), "Tarnwick cannot take its lock " + file.string() +
                                   ": Permission denied.\n\n"
                                   "Only members of the group tarnwick may use the Tarnwick driver. Join it (sudo "
                                   "adduser $USER tarnwick), then log out and log in again.");
}

TEST_F(Instance, NoFileAtTheLocksPathHangsOrPassesForTheLock) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to start a copy as another user";
  chmod(Folder().c_str(), 0755);
  const auto fifo = Folder() / "tarnwick-running.lock";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0644), 0);
  // Not writable for that user: the open falls back to reading, where a
  // FIFO would wait for a writer.
  EXPECT_EQ(AsNobody([&] {
              CInstanceLock lock;
              return lock.Take(fifo) == CInstanceLock::EResult::Failed && lock.Error() == EINVAL ? 0 : 1;
            }),
            0);
  CInstanceLock lock;
  EXPECT_EQ(lock.Take(fifo), CInstanceLock::EResult::Failed);
  EXPECT_EQ(lock.Take(Folder()), CInstanceLock::EResult::Failed);
}

TEST_F(Instance, TheLockFolderMustBeRootsOrOursAndClosedToOthers) {
  const auto folder = Folder() / "lock";
  struct Case {
    const char* name;
    std::function<void()> make;
    ELockFolder want;
  } cases[] = {
      {"ours_0700", [&] { std::filesystem::create_directory(folder); }, ELockFolder::Safe},
      {"missing", [] {}, ELockFolder::Missing},
      {"open_to_all_like_run_lock", [&] { mkdir(folder.c_str(), 0); chmod(folder.c_str(), 01777); }, ELockFolder::Unsafe},
      {"group_writable_not_tarnwick", [&] { mkdir(folder.c_str(), 0); chmod(folder.c_str(), 02770); chown(folder.c_str(), -1, 65534); }, ELockFolder::Unsafe},
      {"a_link_to_a_good_one", [&] { std::filesystem::create_directory(Folder() / "good"); std::filesystem::create_directory_symlink(Folder() / "good", folder); }, ELockFolder::Unsafe},
      {"a_file", [&] { WriteBytes(folder, ""); }, ELockFolder::Unsafe},
      {"another_users", [&] { std::filesystem::create_directory(folder); chown(folder.c_str(), 65534, 65534); }, geteuid() == 0 ? ELockFolder::Unsafe : ELockFolder::Safe},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(folder);
    std::filesystem::remove_all(Folder() / "good");
    c.make();
    EXPECT_EQ(CheckLockFolder(folder), c.want);
  }
}

TEST_F(Instance, NoListenerIsNoWindow) {
  EXPECT_FALSE(CInstanceChannel::Send(m_socket, {WM_ACTIVATE_INSTANCE, 0, 0, {}}).has_value());
}

TEST_F(Instance, ALeftoverSocketIsReplacedAndRequestsArrive) {
  // A socket file no copy listens on, as a killed copy leaves it.
  std::filesystem::create_directories(m_socket.parent_path());
  int stale = socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  strcpy(address.sun_path, m_socket.c_str());
  ASSERT_EQ(bind(stale, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
  close(stale);
  EXPECT_FALSE(CInstanceChannel::Send(m_socket, {WM_ACTIVATE_INSTANCE, 0, 0, {}}).has_value());

  ASSERT_TRUE(m_channel.Listen(m_socket));
  struct stat st {};
  ASSERT_EQ(stat(m_socket.parent_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(stat(m_socket.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  std::vector<SInstanceRequest> seen;
  auto reply = Exchange({WM_COPYDATA, 0, COPYDATA_LOAD_CONFIG_SILENT, EncodeCopyDataPath(L"/tmp/ä b.xml")},
                        [&](const SInstanceRequest& r) -> int64_t {
                          seen.push_back(r);
                          return 7;
                        });
  EXPECT_EQ(reply, 7);
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].dwData, COPYDATA_LOAD_CONFIG_SILENT);
  EXPECT_EQ(DecodeCopyDataPath(seen[0].payload), L"/tmp/ä b.xml");
}

TEST_F(Instance, AMuteOrMalformedPeerDoesNotStopTheNextRequest) {
  ASSERT_TRUE(m_channel.Listen(m_socket));
  int peer = socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  strcpy(address.sun_path, m_socket.c_str());
  ASSERT_EQ(connect(peer, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
  const char junk[24] = {9, 9, 9};
  ASSERT_EQ(write(peer, junk, sizeof junk), 24);
  close(peer);
  int handled = 0;
  auto reply = Exchange({WM_ACTIVATE_INSTANCE, 1, 0, {}}, [&](const SInstanceRequest& r) -> int64_t {
    ++handled;
    return r.wParam == 1 ? 1 : 0;
  });
  EXPECT_EQ(reply, 1);
  EXPECT_EQ(handled, 1);
}

TEST_F(Instance, SilentPeersDoNotDelayARequest) {
  ASSERT_TRUE(m_channel.Listen(m_socket));
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  strcpy(address.sun_path, m_socket.c_str());
  std::vector<int> silent;
  for (size_t i = 0; i < CInstanceChannel::kMaxWaiting; ++i) {
    silent.push_back(socket(AF_UNIX, SOCK_STREAM, 0));
    ASSERT_EQ(connect(silent.back(), reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
  }
  // Waiting for each in turn would outlast the sender's patience: it would
  // take no answer as 0.
  auto reply = Exchange({WM_ACTIVATE_INSTANCE, 0, 0, {}}, [](const SInstanceRequest&) -> int64_t { return 7; });
  EXPECT_EQ(reply, 7);
  for (int fd : silent) close(fd);
}

TEST_F(Instance, APathGoesOnlyToAListenerOfOursInAFolderOfOurs) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to listen as another user";
  ASSERT_TRUE(m_channel.Listen(m_socket));
  int handled = 0;
  auto count = [&](const SInstanceRequest&) -> int64_t { return ++handled; };
  const SInstanceRequest request{WM_COPYDATA, 0, COPYDATA_LOAD_CONFIG_SILENT, EncodeCopyDataPath(L"/home/u/my.xml")};
  // A folder that another user owns (as one planted in /tmp would be).
  ASSERT_EQ(chown(m_socket.parent_path().c_str(), 65534, 65534), 0);
  EXPECT_FALSE(CInstanceChannel::Send(m_socket, request).has_value());
  m_channel.ServePending(count);
  EXPECT_EQ(handled, 0);
  ASSERT_EQ(chown(m_socket.parent_path().c_str(), 0, 0), 0);
  m_channel.Close();

  // Our folder, but another user's listener moved into it.
  chmod(Folder().c_str(), 0755);
  const auto foreign = Folder() / "foreign";
  mkdir(foreign.c_str(), 0777);
  chmod(foreign.c_str(), 0777);
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  pid_t child = fork();
  if (child == 0) {
    alarm(10);
    if (setresgid(65534, 65534, 65534) != 0 || setresuid(65534, 65534, 65534) != 0) _exit(90);
    int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un own{};
    own.sun_family = AF_UNIX;
    strcpy(own.sun_path, (foreign / "instance.sock").c_str());
    if (bind(fd, reinterpret_cast<sockaddr*>(&own), sizeof(own)) != 0 || listen(fd, 4) != 0) _exit(91);
    (void)!write(ready[1], "r", 1);
    for (;;) {
      int peer = accept(fd, nullptr, nullptr);
      char header[24];
      if (peer >= 0 && read(peer, header, sizeof header) > 0) (void)!write(ready[1], "g", 1);
      int64_t reply = 1;
      if (peer >= 0) (void)!write(peer, &reply, sizeof reply);
    }
  }
  char byte = 0;
  ASSERT_EQ(read(ready[0], &byte, 1), 1);
  ASSERT_EQ(rename((foreign / "instance.sock").c_str(), m_socket.c_str()), 0);
  EXPECT_FALSE(CInstanceChannel::Send(m_socket, request).has_value());
  kill(child, SIGKILL);
  waitpid(child, nullptr, 0);
  close(ready[1]);
  EXPECT_EQ(read(ready[0], &byte, 1), 0) << "the other user's listener got the request";
  close(ready[0]);
}

TEST(CopyData, ThePathEndsAtItsTerminatorOrThePayload) {
  EXPECT_EQ(DecodeCopyDataPath({'a', 0, 'b', 0, 0, 0, 'c', 0}), L"ab");
  EXPECT_EQ(DecodeCopyDataPath({'a', 0, 'b', 0, 'c'}), L"ab");  // odd byte left out
  EXPECT_EQ(DecodeCopyDataPath({}), L"");
  EXPECT_EQ(DecodeCopyDataPath(EncodeCopyDataPath(L"/x/\U0001F600.xml")), L"/x/\U0001F600.xml");
}

TEST_F(Instance, TheFrameTakesOnlyItsTwoKindsBelow520Bytes) {
  CHeadlessFrame frame;
  CScriptedPrompt prompt;
  const auto file = Folder() / "import.xml";
  WriteBytes(file, ConfFile(ServerLine(1001, "Copied", "127.0.0.2") + RuleLine("Default", 1001)));
  const auto payload = EncodeCopyDataPath(Utf8ToWide(file.string()));
  EXPECT_EQ(frame.OnCopyData(1913, payload), 0);
  std::vector<uint8_t> large = payload;
  large.resize(CAppFrame::kMaxCopyDataBytes, 0);
  EXPECT_EQ(frame.OnCopyData(COPYDATA_LOAD_CONFIG_SILENT, large), 0);
  EXPECT_TRUE(g_Configuration.Servers().empty());
  large.resize(CAppFrame::kMaxCopyDataBytes - 1);
  EXPECT_EQ(frame.OnCopyData(COPYDATA_LOAD_CONFIG_SILENT, large), 1);
  ASSERT_EQ(g_Configuration.Servers().size(), 1u);
  EXPECT_EQ(g_Configuration.Servers()[0].name, L"Copied");
  EXPECT_EQ(frame.OnActivateInstance(0), 1);
  EXPECT_FALSE(frame.IsClosed());
  EXPECT_EQ(frame.OnActivateInstance(1), 1);
  EXPECT_TRUE(frame.IsClosed());
}

}  // namespace

// --- service control --------------------------------------------------------

namespace {

class ServiceControl : public AppTest {
 protected:
  ServiceControl() { ResetServiceStateForTesting(); }
  ~ServiceControl() override { ResetServiceStateForTesting(); }
};

TEST_F(ServiceControl, AStopBeforeTheWindowExistsClosesItOnceItDoes) {
  testsupport::LogCapture log(LogVerbose);
  EXPECT_EQ(ServiceCtrlHandler(SERVICE_CONTROL_STOP), 0u);
  EXPECT_EQ(log.TakeTexts(), (std::vector<std::wstring>{L"ServiceCtrlHandler 1", L"Service stop"}));
  platform::CMessageQueueWindow window;
  OnMainWindowCreated(window.Handle());
  platform::SWindowMessage message;
  ASSERT_TRUE(window.WaitForMessage(message, 1000));
  EXPECT_EQ(message.message, WM_CLOSE);
}

TEST_F(ServiceControl, OnlyStopAndInterrogateAreKnown) {
  platform::CMessageQueueWindow window;
  OnMainWindowCreated(window.Handle());
  EXPECT_EQ(ServiceCtrlHandler(SERVICE_CONTROL_INTERROGATE), 0u);
  EXPECT_EQ(ServiceCtrlHandler(2), ERROR_CALL_NOT_IMPLEMENTED);  // PAUSE
  EXPECT_TRUE(window.TakeAll().empty());
  EXPECT_EQ(ServiceCtrlHandler(SERVICE_CONTROL_STOP), 0u);
  EXPECT_EQ(window.TakeAll().size(), 1u);
}

// READY=1 ends a successful start; a STOP that came first means the start
// does not succeed, and READY must never follow STOPPING. The stop's status
// is the last: no "Filtering" after it.
TEST_F(ServiceControl, ReadyAndStoppingReachTheNotifySocketInTheirOrder) {
  const struct {
    const char* name;
    bool stopFirst;
    std::vector<std::string> sent;
  } cases[] = {
      {"ready_then_stop", false,
       {"READY=1\nSTATUS=Filtering: 1 server, 0 pools, 2 rules", "STOPPING=1\nSTATUS=Stopped: DNS is not filtered"}},
      {"stop_before_ready", true, {"STOPPING=1\nSTATUS=Stopped: DNS is not filtered"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ResetServiceStateForTesting();
    const auto path = Folder() / (std::string("notify-") + c.name);
    int fd = socket(AF_UNIX, SOCK_DGRAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    strcpy(address.sun_path, path.c_str());
    ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
    Env().Set("NOTIFY_SOCKET", path.string());
    CProfile profile;
    profile.ResetToDefault();
    profile.servers.push_back(testsupport::MakeServer(1001, L"One"));
    profile.rules.insert(profile.rules.begin(), profile.rules.back());
    CProfile::SetRunning(profile);
    if (!c.stopFirst) ServiceMain(FilteringStatusText());
    ServiceCtrlHandler(SERVICE_CONTROL_STOP);
    if (c.stopFirst) ServiceMain(FilteringStatusText());
    // palvexdrv coming back after the stop: the stop's status stays.
    ReportServiceStatus(FilteringStatusText());
    std::vector<std::string> sent;
    char buffer[256];
    for (ssize_t got; (got = recv(fd, buffer, sizeof buffer, MSG_DONTWAIT)) > 0;) sent.emplace_back(buffer, got);
    EXPECT_EQ(sent, c.sent);
    close(fd);
  }
}

TEST(ServiceStatus, CountsReadRightForOneOrMany) {
  EXPECT_EQ(CountOf(0, L"pool"), L"0 pools");
  EXPECT_EQ(CountOf(1, L"server"), L"1 server");
  EXPECT_EQ(CountOf(2, L"rule"), L"2 rules");
}

// The start line names the unit from the process's control group; outside
// one, that it runs without a service manager.
TEST(ServiceStartLine, TheUnitComesFromTheUnifiedControlGroup) {
  const struct {
    const char* cgroup;
    const wchar_t* unit;
  } cases[] = {
      {"0::/system.slice/tarnwick.service\n", L"tarnwick.service"},
      {"12:pids:/x\n0::/system.slice/tarnwick.service/sub.service\n", L"sub.service"},
      {"0::/user.slice/user-1000.slice/session-2.scope\n", L""},
      {"1:name=systemd:/system.slice/tarnwick.service\n", L""},
      {"", L""},
  };
  for (const auto& c : cases) EXPECT_EQ(ServiceUnitName(c.cgroup), c.unit) << c.cgroup;
  const std::wstring line = ServiceStartLine();
  EXPECT_TRUE(line.rfind(L"Starting as the service ", 0) == 0 ||
              line.rfind(L"Starting in service mode outside a service manager, user ", 0) == 0)
      << WideToUtf8(line);
  EXPECT_NE(line.find(L"(uid " + std::to_wstring(geteuid()) + L")."), std::wstring::npos) << WideToUtf8(line);
}

TEST(ProcessorLine, OnlySixtyFourBitArmMachinesCount) {
  const struct {
    const char* machine;
    bool arm64;
  } cases[] = {
      {"aarch64", true}, {"aarch64_be", true}, {"arm64", true},    {"armv7l", false},
      {"x86_64", false}, {"i686", false},      {"", false},        {"aarch64x", false},
  };
  for (const auto& c : cases) EXPECT_EQ(IsArm64Machine(c.machine), c.arm64) << c.machine;
}

}  // namespace

namespace {

// A desktop without a tray is no failure: one line in the log and no box
// that the start (and with it DNS diversion) would wait on. A tray that
// refuses the icon is one, in a box. Without an icon the window stays shown.
TEST_F(AppTest, WithoutATrayTheIconStaysOffSoTheWindowShows) {
  const struct {
    const char* name;
    ETrayIcon tray;
    std::vector<std::wstring> boxes, lines;
    uint32_t uID;
  } cases[] = {
      {"no_tray", ETrayIcon::NoTray, {}, {L"No system tray on this desktop: the window stays shown."}, 0},
      {"refused", ETrayIcon::Failed, {L"Cannot display System Tray icon error = 0"}, {}, 0},
      {"added", ETrayIcon::Added, {}, {}, kTrayIconId},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CScopedFrame frame;
    frame->tray = c.tray;
    testsupport::LogCapture log(LogDebug);
    CScriptedPrompt prompt;
    for (size_t i = 0; i < c.boxes.size(); ++i) prompt.Answer(IDOK);
    theApp.ShowTrayIcon(true);
    EXPECT_EQ(prompt.Texts(), c.boxes);
    EXPECT_EQ(log.TakeTexts(), c.lines);
    EXPECT_EQ(theApp.TrayIcon().uID, c.uID);
    theApp.ShowTrayIcon(false);
    EXPECT_EQ(theApp.TrayIcon().uID, 0u);
  }
}

// After a stop that came before the window, nobody is left to answer: a
// box the start would show is answered at once.
TEST_F(AppTest, AfterAnEarlyStopNoBoxWaits) {
  CScriptedPrompt prompt;  // any box fails the test
  EndMessageBoxes();
  EXPECT_EQ(AppMessageBox(L"Another instance of Tarnwick is already running.", MB_OK), IDOK);
  EXPECT_EQ(AppMessageBox(L"Could not load configuration. x", MB_YESNO | MB_DEFBUTTON2), IDNO);
  ResetMessageBoxesForTesting();
}

}  // namespace
