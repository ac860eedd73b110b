// The program tarnwick: a Qt Widgets desktop program, or with /ServiceMode a
// headless service on QCoreApplication.
#include <unistd.h>

#include <QApplication>
#include <QCoreApplication>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "Quorvane/app/command_line.h"
#include "Quorvane/app/crash_reporter.h"
#include "Quorvane/app/message_box.h"
#include "Quorvane/app/quorvane_app.h"
#include "Quorvane/app/service_mode.h"
#include "Quorvane/config/hooks.h"
#include "Quorvane/engine/captive_portal_detector.h"
#include "Quorvane/engine/dns_engine.h"
#include "Quorvane/foundation/fatal_error.h"
#include "Quorvane/foundation/text_utils.h"
#include "Quorvane/ui/dns_server_dlg.h"
#include "Quorvane/ui/frame_dialogs.h"
#include "Quorvane/ui/main_frame.h"
#include "Quorvane/ui/message_box_prompt.h"
#include "Quorvane/ui/server_list_ctrl.h"
#include "Quorvane/ui/service_frame.h"
#include "tarnwick_version.h"

namespace {

// Pool monitoring with members the DNSCrypt library serves waits for its first result.
bool DnsCryptResultSeen() { return g_DnsEngine.DnsCrypt().ResultSeen(); }

bool Unset(const char* name) {
  const char* value = getenv(name);
  return !value || !*value;
}

[[noreturn]] void ExitWithoutDisplay(const std::string& why) {
  std::fprintf(stderr, "Tarnwick: %s; `tarnwick /ServiceMode` runs headless.\n", why.c_str());
  _exit(1);
}

// Qt's messages while it opens the display, held back: where none opens
// Qt explains at length and aborts, which would be reported as a crash.
struct SHeldMessage {
  QtMsgType type;
  std::string category;
  QString text;
};
std::vector<SHeldMessage> g_heldMessages;

void HoldWhileOpening(QtMsgType type, const QMessageLogContext& context, const QString& text) {
  if (type == QtFatalMsg) {
    std::string names;
    for (const char* name : {"QT_QPA_PLATFORM", "DISPLAY", "WAYLAND_DISPLAY"})
      if (!Unset(name)) names += std::string(names.empty() ? "" : ", ") + name + "=" + getenv(name);
    ExitWithoutDisplay("cannot open the display (" + names + ")");
  }
  g_heldMessages.push_back({type, context.category ? context.category : "", text});
}

// The application on the display, or one line and exit 1 where there is
// none (over ssh, on a console).
std::unique_ptr<QApplication> OpenDisplay(int& argc, char** argv) {
  if (Unset("QT_QPA_PLATFORM") && Unset("DISPLAY") && Unset("WAYLAND_DISPLAY"))
    ExitWithoutDisplay("no display (DISPLAY and WAYLAND_DISPLAY are not set)");
  const QtMessageHandler previous = qInstallMessageHandler(HoldWhileOpening);
  auto application = std::make_unique<QApplication>(argc, argv);
  qInstallMessageHandler(previous);
  for (const SHeldMessage& held : g_heldMessages)
    previous(held.type, QMessageLogContext(nullptr, 0, nullptr, held.category.c_str()), held.text);
  g_heldMessages.clear();
  return application;
}

}  // namespace

int main(int argc, char** argv) {
  InitTextLocale();
  std::vector<std::string> args(argv + 1, argv + argc);

  // Before Qt and before a running copy is asked: options work without a
  // display, as packaging checks do, and are never handed over as a file.
  switch (const SProgramOptions options = ParseProgramOptions(args); options.option) {
    case EProgramOption::Run:
      break;
    case EProgramOption::Help:
      std::fputs(UsageText().c_str(), stdout);
      return 0;
    case EProgramOption::Version:
      std::printf("Tarnwick %s\n", kTarnwickVersion);
      return 0;
    case EProgramOption::Unknown:
      std::fprintf(stderr, "tarnwick: unknown option '%s'\nTry 'tarnwick --help'.\n", options.unknownOption.c_str());
      return 2;
    case EProgramOption::CrashBox: {
      auto application = OpenDisplay(argc, argv);
      return RunCrashBox(args[1], args[2]);
    }
  }

  const bool service = ParseAppCommandLine(args).runMode == RunModeService;
  InstallCrashHandlers(!service);
  // Before any thread starts, so that every thread inherits the handlers.
  InstallStopSignals();
  SetRunModeHook(&TheAppRunMode);
  SetConfigEngineHooks(&g_DnsEngine.ConfigHooks());
  SetCaptivePortalHooks(&CCaptivePortalDetector::Hooks());

  std::unique_ptr<QCoreApplication> application;
  CMessageBoxPrompt prompt;
  // Lives past the frame: _exit below runs no destructors anyway.
  static CDesktopDialogs dialogs;
  if (service) {
    application = std::make_unique<QCoreApplication>(argc, argv);
    theApp.SetFrameFactory([](bool) -> std::unique_ptr<CAppFrame> { return std::make_unique<CServiceFrame>(nullptr, DnsCryptResultSeen); });
  } else {
    application = OpenDisplay(argc, argv);
    QApplication::setQuitOnLastWindowClosed(false);
    // Runs before the destructors of the statics made above it.
    std::atexit([] { theApp.ExitOnLostDisplay(); });
    SetPrompt(&prompt);
    // A double-click on an imported server edits it in the server dialog.
    SetServerEditor(EditServerInDialog);
    theApp.SetFrameFactory([](bool) -> std::unique_ptr<CAppFrame> {
      auto frame = std::make_unique<CMainFrame>(&dialogs, DnsCryptResultSeen);
      dialogs.SetFrame(frame.get());
      return frame;
    });
    // At start-up the wizard has no owner.
    theApp.SetStartWizard([] { RunStartWizard(nullptr); });
  }
  theApp.SetArguments(args);

  int status = 0;
  if (!theApp.InitInstance()) status = theApp.FailedStartStatus();
  else if (!theApp.Frame()->IsClosed()) status = application->exec();
  theApp.ExitInstance();
  // No static destructors: the engine's detached threads may still run.
  _exit(status);
}
