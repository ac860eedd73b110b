// Opens the DNS Server dialog, one of its boxes, and the import's Import
// Settings over a parent window on a real display, lets the window manager
// place them, and prints for each "NAME DX DY": how far its centre lies from
// its owner's. A screenshot of the screen for each goes to FOLDER. Exits 1
// when one is more than TOLERANCE pixels off.
//
//   dialog_placement_probe FOLDER TOLERANCE
#include <stdlib.h>
#include <unistd.h>

#include <QApplication>
#include <QElapsedTimer>
#include <QScreen>
#include <QTimer>
#include <cstdio>
#include <filesystem>

#include "Quorvane/platform/app_profile.h"
#include "Quorvane/ui/dns_server_dlg.h"
#include "Quorvane/ui/message_box_prompt.h"
#include "Quorvane/ui/server_import_dlg.h"

namespace {

// Runs the loop until the window has kept its frame for 300 ms (3 s at most):
// the window manager moves it after it is mapped.
void Settle(const QWidget& window) {
  QElapsedTimer total, still;
  total.start();
  still.start();
  QRect last = window.frameGeometry();
  while (total.elapsed() < 3000 && (still.elapsed() < 300 || !window.isVisible())) {
    QApplication::processEvents(QEventLoop::AllEvents, 20);
    usleep(10000);
    if (window.frameGeometry() != last) {
      last = window.frameGeometry();
      still.restart();
    }
  }
}

int g_failures = 0;

void Report(const char* name, const QWidget& parent, const QWidget& dialog, const std::filesystem::path& folder,
            int tolerance) {
  Settle(dialog);
  const QPoint off = dialog.frameGeometry().center() - parent.frameGeometry().center();
  std::printf("%s %d %d\n", name, off.x(), off.y());
  std::fflush(stdout);
  if (std::abs(off.x()) > tolerance || std::abs(off.y()) > tolerance) ++g_failures;
  const std::string file = (folder / (std::string("placement_") + name + ".png")).string();
  dialog.screen()->grabWindow(0).save(QString::fromStdString(file));
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: dialog_placement_probe FOLDER TOLERANCE\n");
    return 2;
  }
  const std::filesystem::path folder = argv[1];
  const int tolerance = std::atoi(argv[2]);
  std::filesystem::create_directories(folder);
  char profile[] = "/tmp/tarnwick-placement-XXXXXX";
  if (mkdtemp(profile)) platform::SetProfilePath(std::filesystem::path(profile) / "Tarnwick.ini");
  alarm(60);  // a dialog left open would hang the run
  QApplication application(argc, argv);

  const QRect screen = QGuiApplication::primaryScreen()->availableGeometry();
  QWidget parent;
  parent.setWindowTitle("Parent");
  parent.setGeometry(screen.left() + 150, screen.top() + 80, 600, 420);
  parent.show();
  Settle(parent);

  CDnsServer server;
  CDnsServerDlg dialog(&server, &parent);
  dialog.show();
  Report("dns_server", parent, dialog, folder, tolerance);
  // The dialog's box, over the dialog.
  dialog.activateWindow();
  Settle(dialog);
  QTimer::singleShot(0, [&] {
    QWidget* box = nullptr;
    for (int i = 0; i < 300 && !(box = QApplication::activeModalWidget()); ++i) {
      QApplication::processEvents(QEventLoop::AllEvents, 10);
      usleep(10000);
    }
    if (!box) return;
    // Qt places its own boxes a title bar higher.
    Report("box", dialog, *box, folder, tolerance + 30);
    static_cast<QDialog*>(box)->reject();
  });
  CMessageBoxPrompt().Ask(L"Invalid port number.", L"DNS Server", MB_OK | MB_ICONEXCLAMATION);
  dialog.reject();

  CServerImportDlg import(&parent);
  QTimer::singleShot(0, [&] {
    QWidget* settings = nullptr;
    for (int i = 0; i < 300 && !(settings = QApplication::activeModalWidget()); ++i) {
      QApplication::processEvents(QEventLoop::AllEvents, 10);
      usleep(10000);
    }
    if (!settings) {
      std::printf("import_settings never opened\n");
      ++g_failures;
      return;
    }
    Report("import_settings", parent, *settings, folder, tolerance);
    static_cast<QDialog*>(settings)->reject();
  });
  import.exec();
  std::filesystem::remove_all(profile);
  return g_failures == 0 ? 0 : 1;
}
