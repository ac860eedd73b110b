#include "Quorvane/app/quorvane_app.h"

#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QSocketNotifier>
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <system_error>
#include <thread>

#include "Quorvane/app/command_line.h"
#include "Quorvane/app/crash_reporter.h"
#include "Quorvane/app/dns_cache_flush.h"
#include "Quorvane/app/message_box.h"
#include "Quorvane/app/service_mode.h"
#include "Quorvane/app/update_checker.h"
#include "Quorvane/config/object_id.h"
#include "Quorvane/config/profile.h"
#include "Quorvane/config/rule.h"
#include "Quorvane/engine/dns_engine.h"
#include "Quorvane/engine/dnssec_check.h"
#include "Quorvane/engine/net_filter_processor.h"
#include "Quorvane/foundation/log_settings.h"
#include "Quorvane/foundation/net_interfaces.h"
#include "Quorvane/foundation/text_utils.h"
#include "Quorvane/platform/app_profile.h"
#include "Quorvane/platform/clock.h"
#include "Quorvane/platform/device_io.h"
#include "Quorvane/platform/paths.h"
#include "Quorvane/platform/system_dns.h"
#include "Quorvane/platform/system_errors.h"

CQuorvaneApp theApp;

namespace {

constexpr wchar_t kSettings[] = L"Settings";
int g_nAutoRunState = 0;  // 0 not read yet, 1 absent, 2 present; UI thread

std::string Narrow(const std::wstring& text) { return WideToUtf8(text); }

// A line for whoever started this copy: standard error on the desktop (no
// box: this copy has no window and the running one has its own), the
// journal through the service's message line.
void SayOnStandardError(bool service, const std::wstring& text) {
  if (service)
    AppMessageBox(text, MB_OK);
  else
    std::fprintf(stderr, "%s\n", ToNarrow(EscapeControls(text), false).c_str());
}

// Only a file that is not there counts as missing: a folder or an
// unreadable file at the path is a broken file the user is asked about.
bool IsMissing(const std::wstring& path) {
  struct stat st {};
  return lstat(Narrow(path).c_str(), &st) != 0 && errno == ENOENT;
}

std::filesystem::path EnvFolder(const char* name, const std::filesystem::path& fallback) {
  const char* value = getenv(name);
  return value && *value ? std::filesystem::path(value) : fallback;
}

}  // namespace

ERunMode TheAppRunMode() { return theApp.RunMode(); }

bool IsArm64Machine(std::string_view machine) {
  return machine == "aarch64" || machine == "aarch64_be" || machine == "arm64";
}

int CQuorvaneApp::FailedStartStatus() const {
  // A stop during the start's boxes ends it as asked, whatever failed then.
  if (m_bStartEndedAsAsked || StopCame()) return 0;
  // The service manager must not restart a service that only meets
  // another copy: it would meet it again every time.
  if (m_nRunMode == RunModeService && m_bAnotherCopyRuns) return kExitAnotherCopyRuns;
  if (m_nRunMode == RunModeService && m_bConfigurationFailed) return kExitConfigurationFailed;
  return 1;
}

bool CQuorvaneApp::StopCame() const {
  // The service's STOP waits in the queue as a WM_CLOSE until the loop runs.
  return (m_frame && m_frame->IsClosed()) || (m_nRunMode == RunModeService && ServiceStopRequested());
}

CQuorvaneApp::CQuorvaneApp() : m_autoRun(L"Tarnwick", L"/AutoRun") {}

CQuorvaneApp::~CQuorvaneApp() = default;

std::wstring GetConfigFolder() {
  std::filesystem::path folder;
  if (CurrentRunMode() == RunModeService) {
    folder = platform::ServiceDataFolder();
  } else if (auto user = platform::UserConfigFolder()) {
    folder = *user;
  } else {
    CLogMessage().SetError().Append(LogError, L"Could not get conf-file path: no home folder is known ($HOME).");
    folder = platform::TempFolder() / "Tarnwick";
  }
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  if (ec)
    CLogMessage().SetError().Append(LogError, L"Could not create conf-file directory " + Utf8ToWide(folder.string()) +
                                                  L": " + platform::ErrnoText(ec.value()) + L".");
  std::wstring text = Utf8ToWide(folder.string());
  if (text.empty() || text.back() != L'/') text += L'/';
  return text;
}

bool CQuorvaneApp::ParseAppCommandLine() {
  SAppCommandLine parsed = ::ParseAppCommandLine(m_arguments);
  m_nRunMode = parsed.runMode;
  m_strConfigFromCommandLine = parsed.configFile;
  return true;
}

std::filesystem::path CQuorvaneApp::LockFolder() const {
  const std::filesystem::path shared = platform::SharedLockFolder();
  switch (CheckLockFolder(shared)) {
    case ELockFolder::Safe:
      return shared;
    case ELockFolder::Missing:
      break;
    case ELockFolder::Unsafe: {
      const int error = errno;
      CLogMessage().SetError().Append(LogError, L"The lock folder ").Append(LogError, shared.string())
          .Append(LogError, L" is not safe: " + platform::ErrnoText(error));
      return {};
    }
  }
  // A source tree never installed: copies of this user still see each other.
  const std::filesystem::path own = platform::InstanceFolder(m_nRunMode == RunModeService);
  const bool made = MakePrivateFolder(own);
  const int error = errno;
  CLogMessage().Append(LogNormal, L"No lock folder ").Append(LogNormal, shared.string())
      .Append(LogNormal, L": only copies of this user can be found.");
  if (made) return own;
  CLogMessage().SetError().Append(LogError, L"Cannot make the folder ").Append(LogError, own.string())
      .Append(LogError, L": " + platform::ErrnoText(error));
  return {};
}

std::filesystem::path CQuorvaneApp::InstanceSocket() const {
  return platform::InstanceFolder(m_nRunMode == RunModeService) / "instance.sock";
}

bool CQuorvaneApp::CheckSingleInstance() {
  SInstanceRequest request;
  if (!m_strConfigFromCommandLine.empty()) {
    request.message = WM_COPYDATA;
    request.dwData = m_nRunMode == RunModeSilentLoad ? COPYDATA_LOAD_CONFIG_SILENT : COPYDATA_LOAD_CONFIG_SHOW;
    request.payload = EncodeCopyDataPath(m_strConfigFromCommandLine);
  } else {
    request.message = WM_ACTIVATE_INSTANCE;
    request.wParam = m_nRunMode == RunModeForceExit ? 1 : 0;
  }
  if (std::optional<int64_t> reply = CInstanceChannel::Send(InstanceSocket(), request)) {
    if (request.message == WM_ACTIVATE_INSTANCE && *reply <= 0 && m_nRunMode != RunModeForceExit) {
      m_bAnotherCopyRuns = true;
      AppMessageBox(L"Another copy of Tarnwick is already running.", MB_OK);
    } else if (request.message == WM_COPYDATA && *reply == 0) {
      // The running copy said no (a dialog of it is open, or the file did
      // not load), or the request did not reach it: whoever handed the file
      // over must hear of it.
      SayOnStandardError(m_nRunMode == RunModeService,
                         L"The running copy of Tarnwick did not take " + m_strConfigFromCommandLine +
                             L": a dialog may be open there, or the file does not load (its log says why).");
    } else {
      if (*reply == CInstanceChannel::kNoReply)
        SayOnStandardError(m_nRunMode == RunModeService,
                           L"The running copy of Tarnwick gave no answer about " + m_strConfigFromCommandLine +
                               L" (a box there may wait for its user); its log says whether it loads the file.");
      m_bStartEndedAsAsked = true;
    }
    return false;
  }
  if (m_nRunMode == RunModeForceExit) {
    m_bStartEndedAsAsked = true;
    return false;
  }
  std::wstring refusal = L"Another instance of Tarnwick is already running.";
  m_lockFolder = LockFolder();
  if (!m_lockFolder.empty()) {
    const std::filesystem::path file = m_lockFolder / "tarnwick-running.lock";
    switch (m_runningLock.Take(file)) {
      case CInstanceLock::EResult::Taken:
        return true;
      case CInstanceLock::EResult::Held:
        m_bAnotherCopyRuns = true;
        break;
      case CInstanceLock::EResult::Failed: {
        const int error = m_runningLock.Error();
        CLogMessage().SetError().Append(LogError, L"Cannot take the lock ").Append(LogError, file.string())
            .Append(LogError, L": " + platform::ErrnoText(error));
        // Not another copy: the lock is out of reach. The shared folder is
        // closed to all outside the group tarnwick, and a user added to it
        // gets in from the next login.
        refusal = L"Tarnwick cannot take its lock " + Utf8ToWide(file.string()) + L": " +
                  Utf8ToWide(std::generic_category().message(error)) + L".";
        if (error == EACCES || error == EPERM) refusal += L"\n\n" + CNetFilterProcessor::JoinGroupAdvice();
        break;
      }
    }
  }
  AppMessageBox(refusal, MB_OK);
  return false;
}

void CQuorvaneApp::StartLogWriter() {
  m_logWriterThread = std::thread(LogFileWriterThread, std::ref(m_logWriter));
  if (g_LogLevelFile >= 1) SetCrashLogFile(Narrow(GetLogFolder()) + "/Tarnwick Log.txt");
}

void CQuorvaneApp::ShowTrayIcon(bool show) {
  if (show && m_nid.uID == 0) {
    // Without an icon there would be no way back to a hidden window: uID
    // stays 0, so the window is shown. Many desktops have no tray at all;
    // that is said once in the log and asks nobody, or every start would
    // wait on a box before DNS is diverted.
    switch (m_frame ? m_frame->AddTrayIcon() : ETrayIcon::NoTray) {
      case ETrayIcon::Added:
        break;
      case ETrayIcon::NoTray:
        CLogMessage().Append(LogNormal, L"No system tray on this desktop: the window stays shown.");
        return;
      case ETrayIcon::Failed:
        AppMessageBox(L"Cannot display System Tray icon error = 0", MB_OK);
        return;
    }
    m_nid.uID = kTrayIconId;
    m_nid.szTip = L"Tarnwick";
  } else if (!show && m_nid.uID != 0) {
    if (m_frame) m_frame->RemoveTrayIcon();
    m_nid = STrayIconData();
  }
}

bool CQuorvaneApp::UpdateAutoRun(bool forceRead) {
  if (g_nAutoRunState != 0 && !forceRead) return g_nAutoRunState == 2;
  bool exists = false, equal = false;
  if (!m_autoRun.Query(exists, equal)) {
    CLogMessage().SetError().Append(LogError, m_autoRun.TakeLastError());
    exists = false;
  }
  if (!exists) {
    g_nAutoRunState = 1;
    return false;
  }
  g_nAutoRunState = 2;
  if (!equal && !m_autoRun.Set(true))
    AppMessageBox(AutoRunFailureText(m_autoRun.TakeLastError()), MB_OK);
  return true;
}

void CQuorvaneApp::StartUpdateCheck(bool enable) {
  m_bUpdateCheck = enable;
  platform::WriteProfileInt(kSettings, L"UpdateCheck", enable ? 1 : 0);
  if (!enable) return;
  bool idle = false;
  if (g_bUpdateCheckRunning.compare_exchange_strong(idle, true))
    std::thread(UpdateCheckThread, UpdateSite() + "/last_versions/windows/").detach();
  platform::WriteProfileString(kSettings, L"LastUpdateCheck", std::to_wstring(platform::WallTime()));
}

bool CQuorvaneApp::SaveConfiguration(const std::wstring& path) {
  if (g_Configuration.settings.clearDnsCache) FlushSystemDnsCache();
  std::wstring error;
  if (g_Configuration.Save(error, path)) return true;
  CLogMessage().SetError().Append(LogError, L"Could not save conf-file: ").Append(LogError, error);
  ShowMessageBox(L"An error occurred while saving the configuration:\n" + error, L"Conf-File Error", MB_ICONEXCLAMATION);
  return false;
}

void CQuorvaneApp::ChooseConfigurationPath() {
  const std::filesystem::path programFolder = platform::ModuleFilePath().parent_path();
  auto exists = [](const std::filesystem::path& file) {
    std::error_code ec;
    return std::filesystem::exists(file, ec);
  };
  std::filesystem::path chosen;
  if (m_nRunMode == RunModeService) {
    if (exists(programFolder / "ServiceConfiguration.xml")) chosen = programFolder / "ServiceConfiguration.xml";
  } else if (exists(programFolder / "Configuration.xml")) {
    chosen = programFolder / "Configuration.xml";
    CLogMessage().Append(LogNormal, L"Global configuration enabled: ").Append(LogNormal, chosen.string());
  }
  g_Configuration.path = chosen.empty() ? GetConfigFolder() + L"Configuration.xml" : Utf8ToWide(chosen.string());
}

bool CQuorvaneApp::RunLoadLoop() {
  for (int attempt = 0;; ++attempt) {
    std::wstring error;
    bool openFailed = false;
    bool checkVersion = attempt == 0;
    const bool pending = !m_strConfigFromCommandLine.empty();
    CProfile profile;
    profile.path = g_Configuration.path;
    SConfLoadFailure failure;
    bool loaded = profile.Load(error, openFailed, checkVersion, m_strConfigFromCommandLine, &failure);
    // The saved profile looks for its hosts files beside its own file.
    if (loaded && pending) loaded = CopyHostsFiles(profile.rules, m_strConfigFromCommandLine, profile.path, error);
    if (loaded) {
      CProfile::SetRunning(profile);
      WarnValidatingRulesWithoutTrustAnchor(profile.rules);
      return true;
    }
    const bool missing = openFailed && IsMissing(pending ? m_strConfigFromCommandLine : g_Configuration.path);
    if (!missing || pending) {
      const std::wstring line = L"Could not load configuration. " + DescribeConfLoadFailure(error, failure);
      CLogMessage().SetError().Append(LogError, line);
      if (m_nRunMode == RunModeService) {
        m_bConfigurationFailed = true;
        ReportServiceStatus(line);
        return false;
      }
      if (attempt == 0 && !checkVersion &&
          AppMessageBox(L"The conf-file was generated by a newer version of the program.\nSome version specific "
                        L"settings may cause errors.\n\nWould you like to continue the load?\n",
                        MB_YESNO | MB_ICONEXCLAMATION) == IDYES)
        continue;
      std::wstring question = L"Could not load configuration. " + error + L"\n\nDo you want to " +
                              (pending ? L"start with the saved" : L"reset to a default") + L" configuration?";
      if (AppMessageBox(question, MB_YESNO | MB_ICONEXCLAMATION | MB_DEFBUTTON2) != IDYES) return false;
    }
    if (pending) {
      m_strConfigFromCommandLine.clear();
      continue;
    }
    if (m_nRunMode == RunModeService) {
      // Nobody sees the file log of a service: the journal says that the
      // machine is no longer filtered, and which file to put back.
      CLogMessage().SetWarning().Append(LogError, L"A default configuration was created: " +
                                                      g_Configuration.path +
                                                      L" was missing. It filters nothing: its one rule lets every "
                                                      L"query pass.");
    } else {
      CLogMessage().Append(LogNormal, L"A default configuration was created.");
    }
    CProfile fresh;
    fresh.path = g_Configuration.path;
    fresh.ResetToDefault();
    CProfile::SetRunning(fresh);
    if (!g_Configuration.Save(error, L"")) CLogMessage().SetError().Append(LogError, error);
    return true;
  }
}

void CQuorvaneApp::ListenForStopSignals() {
  if (StopSignalDescriptor() < 0) return;
  m_stopNotifier = std::make_unique<QSocketNotifier>(StopSignalDescriptor(), QSocketNotifier::Read);
  QObject::connect(m_stopNotifier.get(), &QSocketNotifier::activated, [this] {
    unsigned char byte = 0;
    (void)!read(StopSignalDescriptor(), &byte, 1);
    if (IsReopenSignal(byte)) {
      ReopenLog();
      return;
    }
    if (m_frame) {
      // As Exit: WM_CLOSE would only hide the window behind the tray icon.
      platform::PostWindowMessage(g_hMainWnd.load(), WM_ACTIVATE_INSTANCE, 1, 0);
      return;
    }
    // Before the window only a box runs a loop: it ends, and so does the start.
    m_bStartEndedAsAsked = true;
    EndMessageBoxes();
  });
}

void CQuorvaneApp::ListenForInstances() {
  const std::filesystem::path socket = InstanceSocket();
  if (!m_channel.Listen(socket)) {
    const int error = errno;
    CLogMessage().SetError().Append(LogError, L"Cannot listen on ").Append(LogError, socket.string())
        .Append(LogError, L": " + platform::ErrnoText(error));
    return;
  }
  m_channelNotifier = std::make_unique<QSocketNotifier>(m_channel.Descriptor(), QSocketNotifier::Read);
  QObject::connect(m_channelNotifier.get(), &QSocketNotifier::activated, [this] {
    // Off while a handler's box runs its own loop: the next connection
    // would wake that loop again and again.
    m_channelNotifier->setEnabled(false);
    m_channel.ServePending([this](const SInstanceRequest& request) -> int64_t {
      return m_frame ? m_frame->OnInstanceRequest(request) : 0;
    });
    m_channelNotifier->setEnabled(true);
  });
}

bool CQuorvaneApp::InitInstance() {
  // 1. Command line.
  if (!ParseAppCommandLine()) return false;
  const bool service = m_nRunMode == RunModeService;

  // Where the driver and the system resolver are, for runs with folders of
  // their own (the demo, tests).
  if (const char* socket = getenv("TARNWICK_CONTROL_SOCKET"); socket && *socket)
    platform::SetControlDeviceSocket(socket);
  if (const char* resolvConf = getenv("TARNWICK_RESOLV_CONF"); resolvConf && *resolvConf) {
    platform::SSystemDnsConfig dns = platform::SystemDnsConfig();
    dns.resolvConf = resolvConf;
    platform::SetSystemDnsConfig(dns);
  }

  // 2. Profile, log settings, log writer.
  if (service) {
    platform::SetProfilePath(platform::DefaultProfilePath(true));
    // The unit's LogsDirectory= unless the profile names another folder.
    SetLogFolder(Utf8ToWide(EnvFolder("LOGS_DIRECTORY", "/var/log/Tarnwick").string()));
  }
  // Nothing is written until the start is accepted (step 5): a copy that
  // meets another, started by hand as root, must leave the running one's
  // files, log and profile as they were.
  ReadLogSettings();
  m_logWriter.m_bHoldFile = true;
  StartLogWriter();

  // 3. Tray flag.
  bool tray = platform::GetProfileInt(kSettings, L"SysTryIcon", 1) != 0;

  // 4. The service's unit and account.
  if (service) {
    CLogMessage().Append(LogAlways, ServiceStartLine());
    tray = false;
  }

  // SIGTERM, SIGHUP and SIGINT act as Exit. Before the single-instance
  // check: its box must end on a stop too, and nothing else could read the
  // signal then.
  if (!service) ListenForStopSignals();

  // 5. Single instance: the lock is taken here and held. A stop during its
  // box ends the start as asked.
  if (!CheckSingleInstance() || m_bStartEndedAsAsked) return false;
  StoreLogSettings();
  ReleaseLogFile(m_logWriter);
  SetLogReopen([this] { RequestLogReopen(m_logWriter); });

  // 6. The service's own lock, which nobody waits for (a failure is
  // ignored), and the service thread.
  if (service) {
    m_serviceLock.Take(m_lockFolder / "tarnwick-service-running.lock");
    std::thread(ServiceMainThread).detach();
  }

  // 8. The main frame, and the window a second copy finds.
  m_frame = m_frameFactory ? m_frameFactory(service) : nullptr;
  if (!m_frame) m_frame = std::make_unique<CHeadlessFrame>();
  g_hLogWnd = m_frame->Handle();
  OnMainWindowCreated(m_frame->Handle());
  ListenForInstances();

  // A stop or an exit that came during a box (or before the loop runs)
  // ends the start there: nothing after it would be used, and the driver
  // must not be opened and the engine started only to be stopped again.

  // 9. Tray icon and the frame's first show.
  ShowTrayIcon(tray);
  if (StopCame()) return false;
  if (!service) m_frame->ShowFrame(!(m_nid.uID != 0 && m_nRunMode != RunModeShowWindow));

  // 10.
  CLogMessage().Append(LogAlways, L"Tarnwick ").Append(LogAlways, GetVersionText()).Append(LogAlways, L" started.");
  if (utsname machine{}; uname(&machine) == 0 && IsArm64Machine(machine.machine))
    CLogMessage().Append(LogAlways, L"Running on ARM.");

  // 12. The About box at start, once the user has unticked "Don't show on startup".
  if (!platform::HasProfileValue(kSettings, L"NotShowAbout")) platform::WriteProfileInt(kSettings, L"NotShowAbout", 1);
  if (!service && platform::GetProfileInt(kSettings, L"NotShowAbout", 0) == 0)
    platform::PostWindowMessage(m_frame->Handle(), WM_COMMAND, kAboutCommand, 0);

  // 13. Interface changes, and the first snapshot that fills the tables.
  if (!IsNetInterfaceChangeNotificationRegistered()) RegisterNetInterfaceChangeNotification();
  {
    SNetInterfacesSnapshot snapshot;
    GetNetInterfacesSnapshot(snapshot);
  }

  // 14, 15. The configuration.
  ChooseConfigurationPath();
  if (!RunLoadLoop() || StopCame()) return false;

  // 11. The update check, only once the configuration has loaded: a start
  // that fails on it reaches no network.
  m_bUpdateCheck = platform::GetProfileInt(kSettings, L"UpdateCheck", 1) != 0;
  if (m_bUpdateCheck) StartUpdateCheck(true);

  // 16. The service has no autorun entry: it starts with the system.
  if (!service) UpdateAutoRun(false);
  if (StopCame()) return false;

  // 18. The driver; the engine starts on the driver client's thread.
  std::wstring error;
  if (!g_NetFilterProcessor.Open(error)) {
    CLogMessage().SetError().Append(LogError, error);
    AppMessageBox(error + L"\n\n" + g_NetFilterProcessor.OpenAdvice(), MB_ICONERROR);
    return false;
  }
  if (service) InstallServiceMonitor();
  m_bDriverStarted = g_NetFilterProcessor.Configure(g_Configuration.settings.blockTcpPort53,
                                                    g_Configuration.settings.interceptOthers) &&
                     g_NetFilterProcessor.Start();
  // A desktop copy runs on with the driver idle and says so in its log; a
  // service that filters nothing fails, so that its manager restarts it
  // rather than take it for running.
  if (service && !m_bDriverStarted) return false;

  // 19.
  if (g_Configuration.settings.clearDnsCache) FlushSystemDnsCache();

  // 20.
  RunStartWizardStep();
  // Running, for the service manager: the configuration is loaded and the
  // engine runs.
  if (service) ServiceMain(FilteringStatusText());
  return true;
}

void CQuorvaneApp::RunStartWizardStep() {
  // Only the UI thread writes the lists, so it reads them without the lock.
  if (m_nRunMode != RunModeService && m_startWizard && g_Configuration.IsDefault() &&
      platform::GetProfileInt(kSettings, L"StartWizard", 0) == 0) {
    // Shown even where the tray icon hides it at start: a first start must
    // show that the program runs, and the wizard's checks refer to the log.
    if (m_frame) m_frame->Restore();
    m_startWizard();
  }
  platform::WriteProfileInt(kSettings, L"StartWizard", 1);
}

void CQuorvaneApp::EndRun() {
  CLogMessage().Append(LogAlways, L"Tarnwick exit.");
  g_DnsEngine.Stop();
  if (m_bDriverStarted) g_NetFilterProcessor.Stop();
  m_channelNotifier.reset();
  m_stopNotifier.reset();
  m_channel.Close();
  if (m_logWriterThread.joinable()) {
    StopLogWriter(m_logWriter);
    m_logWriterThread.join();
  }
}

void CQuorvaneApp::ExitOnLostDisplay() {
  CLogMessage().SetError().Append(LogError, L"The display closed.");
  EndRun();
  _exit(1);
}

int CQuorvaneApp::ExitInstance() {
  EndRun();
  ShowTrayIcon(false);
  if (IsNetInterfaceChangeNotificationRegistered()) CancelNetInterfaceChangeNotification();
  g_hLogWnd = 0;
  m_frame.reset();
  return 0;
}

bool ImportConfigurationFile(const std::wstring& path, bool silent) {
  // The reader sets the id counter before it reads the rules: a file that
  // fails after that must not lower it, or a new server would reuse an id.
  const uint32_t keptNextId = g_NextObjectId;
  for (int attempt = 0;; ++attempt) {
    CProfile profile;
    std::wstring error;
    bool openFailed = false;
    bool checkVersion = attempt == 0 && !silent;
    const bool wasChecking = checkVersion;
    SConfLoadFailure failure;
    bool loaded = profile.Load(error, openFailed, checkVersion, path, &failure);
    g_NextObjectId = std::max(keptNextId, g_NextObjectId.load());
    if (loaded) {
      if (!silent && !g_Configuration.IsDefault() &&
          ShowMessageBox(L"Your current configuration will be overwritten.\nContinue?", L"Configuration Import",
                         MB_YESNO | MB_ICONEXCLAMATION | MB_DEFBUTTON2) != IDYES)
        return false;
      // The saved profile looks for its hosts files beside its own file.
      loaded = CopyHostsFiles(profile.rules, path, g_Configuration.path, error);
    }
    if (loaded) {
      CLogMessage().Append(LogNormal, L"Configuration loaded from file ").Append(LogNormal, path);
      // The engine drops the old servers' state before ids can be reused.
      CProfile::NotifyServerChanges(profile.servers);
      CProfile::NotifyPoolChanges(profile.pools);
      CProfile::SetRunning(profile);
      WarnValidatingRulesWithoutTrustAnchor(profile.rules);
      if (!g_Configuration.Save(error, L"")) CLogMessage().SetError().Append(LogError, error);
      std::vector<CDnsServer> servers;
      std::vector<CDnsPool> pools;
      CProfile::GetServersAndPools(servers, pools);
      if (CAppFrame* frame = theApp.Frame()) frame->RestartPoolMonitoring(servers, pools);
      return true;
    }
    if (wasChecking && !checkVersion) {
      if (ShowMessageBox(L"The conf-file was generated by a newer version of the program.\nSome version specific "
                         L"settings may cause errors.\n\nWould you like to continue the load?\n",
                         L"Conf-File Error", MB_YESNO | MB_ICONEXCLAMATION) == IDYES)
        continue;
      return false;
    }
    CLogMessage().SetError().Append(LogError, L"Could not load conf-file: ")
        .Append(LogError, DescribeConfLoadFailure(error, failure));
    if (!silent)
      ShowMessageBox(L"An error occurred while loading the configuration:\n" + error, L"Conf-File Error",
                     MB_ICONEXCLAMATION);
    return false;
  }
}
