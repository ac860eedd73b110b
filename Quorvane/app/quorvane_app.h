// The application object: the start-up road (command line, single instance,
// service start, main frame, configuration load, driver and engine start),
// the stop road, and the save and import of configuration files that every
// dialog and the main window use. theApp is the one instance.
//
// Start here:
//   InitInstance / ExitInstance   the two roads, in their steps' order
//   RunLoadLoop                   step 15: load, ask, fall back, reset
//   ImportConfigurationFile       a file as the new running configuration
//
// The frame comes from the factory main() installs (the Qt window, or the
// headless frame in service mode and tests). Everything runs on the UI
// thread except the log writer and the service thread.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "Quorvane/app/app_frame.h"
#include "Quorvane/app/auto_run.h"
#include "Quorvane/app/instance_channel.h"
#include "Quorvane/foundation/log_writer.h"
#include "Quorvane/foundation/run_mode.h"
#include "tarnwick_version.h"

class QSocketNotifier;

// The tray icon's state: uID is 146 while the icon is on.
struct STrayIconData {
  uint32_t uID = 0;
  std::wstring szTip;
};

constexpr uint32_t kTrayIconId = 146;
// The service's exit status when another copy runs (desktop or service):
// the unit does not restart on it.
constexpr int kExitAnotherCopyRuns = 3;
// The service's exit status when its conf-file does not load (sysexits'
// EX_CONFIG, which systemd names CONFIG): starting again would only fail
// again, so the unit does not restart on it either.
constexpr int kExitConfigurationFailed = 78;

// True for the uname machine names of 64-bit ARM.
bool IsArm64Machine(std::string_view machine);

class CQuorvaneApp {
 public:
  using FrameFactory = std::function<std::unique_ptr<CAppFrame>(bool service)>;

  CQuorvaneApp();
  ~CQuorvaneApp();

  // The arguments after the program name, before InitInstance.
  void SetArguments(std::vector<std::string> args) { m_arguments = std::move(args); }
  void SetFrameFactory(FrameFactory factory) { m_frameFactory = std::move(factory); }
  // The first-start wizard, run modally by step 20; none in service mode.
  void SetStartWizard(std::function<void()> wizard) { m_startWizard = std::move(wizard); }

  bool InitInstance();
  int ExitInstance();
  // Qt ends the process with exit(1) when the display goes away (an X11
  // logout): stop as a stop does, leave the windows alone and run no
  // destructors of widgets whose display is gone.
  [[noreturn]] void ExitOnLostDisplay();

  bool ParseAppCommandLine();
  bool CheckSingleInstance();
  void ShowTrayIcon(bool show);
  bool UpdateAutoRun(bool forceRead);
  void StartUpdateCheck(bool enable);
  bool UpdateCheckEnabled() const { return m_bUpdateCheck; }
  bool SaveConfiguration(const std::wstring& path);
  static std::wstring GetVersionText() { return kTarnwickVersionText; }

  // Step 15 on its own, for the chosen file of step 14; false ends the start.
  bool RunLoadLoop();
  // Step 20: the wizard for an empty configuration never offered before;
  // "StartWizard" is 1 afterwards in every case.
  void RunStartWizardStep();

  CAppFrame* Frame() const { return m_frame.get(); }
  ERunMode RunMode() const { return m_nRunMode; }
  const STrayIconData& TrayIcon() const { return m_nid; }
  CAutoRun& AutoRun() { return m_autoRun; }
  void SetConfigFromCommandLine(const std::wstring& path) { m_strConfigFromCommandLine = path; }
  // For tests: a run mode without a command line, a frame without the start.
  void SetRunModeForTesting(ERunMode mode) { m_nRunMode = mode; }
  void SetFrameForTesting(std::unique_ptr<CAppFrame> frame) { m_frame = std::move(frame); }

  // The exit status after InitInstance returned false: 0 when the start
  // ended as asked (handed over to the running copy, /ForceExit, a stop),
  // kExitAnotherCopyRuns for a service that met another copy,
  // kExitConfigurationFailed for one whose conf-file did not load, else 1,
  // so that a service manager sees a failed start.
  int FailedStartStatus() const;

  // Where the locks are: SharedLockFolder(), or this user's InstanceFolder()
  // when the shared one is missing; empty (logged) when neither is safe.
  std::filesystem::path LockFolder() const;
  std::filesystem::path InstanceSocket() const;

 private:
  // The stop without the windows: the exit line, the engine, the driver,
  // the instance channel and the log writer.
  void EndRun();
  // The frame was closed, or the service was told to stop.
  bool StopCame() const;
  void StartLogWriter();
  void ChooseConfigurationPath();
  void ListenForInstances();
  void ListenForStopSignals();

  STrayIconData m_nid;
  CAutoRun m_autoRun;
  bool m_bUpdateCheck = false;
  // Read by other threads (the DNS-cache flush) through the run-mode hook.
  std::atomic<ERunMode> m_nRunMode{RunModeNormal};
  std::thread m_logWriterThread;
  bool m_bDriverStarted = false;
  std::wstring m_strConfigFromCommandLine;
  SLogWriterControl m_logWriter;

  std::vector<std::string> m_arguments;
  FrameFactory m_frameFactory;
  std::function<void()> m_startWizard;
  std::unique_ptr<CAppFrame> m_frame;
  CInstanceLock m_runningLock;
  CInstanceLock m_serviceLock;
  std::filesystem::path m_lockFolder;
  bool m_bStartEndedAsAsked = false;
  bool m_bAnotherCopyRuns = false;
  bool m_bConfigurationFailed = false;
  CInstanceChannel m_channel;
  std::unique_ptr<QSocketNotifier> m_channelNotifier;
  std::unique_ptr<QSocketNotifier> m_stopNotifier;
};

extern CQuorvaneApp theApp;

// The run-mode hook the foundation reads.
ERunMode TheAppRunMode();

// Loads path as the new running configuration (see the .cc for the road).
bool ImportConfigurationFile(const std::wstring& path, bool silent);
// The configuration folder with a trailing "/": $XDG_CONFIG_HOME/Tarnwick/,
// the service's ServiceDataFolder()/. Created when missing.
std::wstring GetConfigFolder();
