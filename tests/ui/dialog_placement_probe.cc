// Opens dialogs over a parent window on a real display as the program does
// (the DNS Server dialog, one of its boxes, DNS Stamp from its sdns://
// button, Import Settings of the import, Pool Type and Redundancy Pool
// Options from its Options... button), lets the window manager place them,
// and prints for each "NAME DX DY MATCH": how far its centre lies from its
// owner's, and the share of the screen's pixels over its client area that
// are the ones the dialog drew. A screenshot of the screen for each goes to
// FOLDER. Exits 1 when one is more than TOLERANCE pixels off or the screen
// does not show it as drawn.
//
//   dialog_placement_probe FOLDER TOLERANCE
#include <stdlib.h>
#include <unistd.h>

#include <QApplication>
#include <QElapsedTimer>
#include <QImage>
#include <QLabel>
#include <QPushButton>
#include <QScreen>
#include <QTimer>
#include <QVBoxLayout>
#include <QWindow>
#include <cstdio>
#include <filesystem>
#include <functional>

#include "Quorvane/platform/app_profile.h"
#include "Quorvane/ui/dns_server_dlg.h"
#include "Quorvane/ui/message_box_prompt.h"
#include "Quorvane/ui/pool_dlg.h"
#include "Quorvane/ui/server_import_dlg.h"

namespace {

// A few pixels may differ (a blinking caret); a window the screen does not
// show as drawn differs over most of its area.
constexpr double kDrawnShare = 0.98;

// Runs the loop until the window manager has framed the window and the
// window has kept its frame for 300 ms (3 s at most): the window manager
// moves it after it is mapped, and a busy one may take longer than that.
void Settle(const QWidget& window) {
  QElapsedTimer total, still;
  total.start();
  still.start();
  QRect last = window.frameGeometry();
  const auto framed = [&] {
    return window.windowHandle() && window.windowHandle()->isExposed() && window.frameGeometry() != window.geometry();
  };
  while (total.elapsed() < 3000 && (still.elapsed() < 300 || !framed())) {
    QApplication::processEvents(QEventLoop::AllEvents, 20);
    usleep(10000);
    if (window.frameGeometry() != last) {
      last = window.frameGeometry();
      still.restart();
    }
  }
}

// The screen's pixels over the window's client area, read from the display
// server as a screen reader or a remote desktop does: a window that is not
// drawn there shows black or what lay below it.
QImage ScreenOver(const QWidget& window) {
  const QRect area = window.geometry();
  return window.screen()
      ->grabWindow(0, area.x(), area.y(), area.width(), area.height())
      .toImage()
      .convertToFormat(QImage::Format_RGB32);
}

// The share of the screen's pixels that equal what the window draws itself.
double DrawnShare(const QImage& screen, QWidget& window) {
  const QImage own = window.grab().toImage().convertToFormat(QImage::Format_RGB32);
  if (screen.size() != own.size() || own.isNull()) return 0;
  long same = 0;
  for (int y = 0; y < own.height(); ++y)
    for (int x = 0; x < own.width(); ++x) same += screen.pixel(x, y) == own.pixel(x, y);
  return double(same) / (double(own.width()) * own.height());
}

int g_failures = 0;

void Report(const char* name, const QWidget& parent, QWidget& dialog, const std::filesystem::path& folder,
            int tolerance) {
  Settle(dialog);
  const QPoint off = dialog.frameGeometry().center() - parent.frameGeometry().center();
  const double drawn = DrawnShare(ScreenOver(dialog), dialog);
  std::printf("%s %d %d %.3f\n", name, off.x(), off.y(), drawn);
  std::fflush(stdout);
  if (std::abs(off.x()) > tolerance || std::abs(off.y()) > tolerance || drawn < kDrawnShare) ++g_failures;
  const std::string file = (folder / (std::string("placement_") + name + ".png")).string();
  dialog.screen()->grabWindow(0).save(QString::fromStdString(file));
}

// Runs act on the next modal dialog once whatever opens it runs its loop;
// a dialog that never opens counts as a failure.
void WhenModal(const char* name, std::function<void(QDialog&)> act) {
  QWidget* before = QApplication::activeModalWidget();
  QTimer::singleShot(0, [=] {
    QWidget* modal = nullptr;
    for (int i = 0; i < 300; ++i) {
      modal = QApplication::activeModalWidget();
      if (modal && modal != before) break;
      modal = nullptr;
      QApplication::processEvents(QEventLoop::AllEvents, 10);
      usleep(10000);
    }
    if (!modal) {
      std::printf("%s never opened\n", name);
      ++g_failures;
      return;
    }
    act(*static_cast<QDialog*>(modal));
  });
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
  WhenModal("box", [&](QDialog& box) {
    // Qt places its own boxes a title bar higher.
    Report("box", dialog, box, folder, tolerance + 30);
    box.reject();
  });
  CMessageBoxPrompt().Ask(L"Invalid port number.", L"DNS Server", MB_OK | MB_ICONEXCLAMATION);
  // DNS Stamp, from the dialog's sdns:// button.
  WhenModal("dns_stamp", [&](QDialog& stamp) {
    Report("dns_stamp", dialog, stamp, folder, tolerance);
    stamp.reject();
  });
  static_cast<QPushButton*>(dialog.Control(IDC_STAMP))->click();
  dialog.reject();

  CServerImportDlg import(&parent);
  WhenModal("import_settings", [&](QDialog& settings) {
    Report("import_settings", parent, settings, folder, tolerance);
    settings.reject();
  });
  import.exec();

  // Pool Type, and its Redundancy Pool Options from the Options... button.
  CDnsPool pool;
  CPoolDlg type(&pool, &parent);
  WhenModal("pool_type", [&](QDialog&) {
    Report("pool_type", parent, type, folder, tolerance);
    WhenModal("pool_options", [&](QDialog& options) {
      Report("pool_options", type, options, folder, tolerance);
      options.reject();
    });
    type.OptionsButton()->click();
    type.reject();
  });
  type.DoModal();

  // The comparison tells a window the screen does not show as drawn: this
  // one paints only after the screen was read.
  {
    QWidget blank(&parent, Qt::Dialog);
    blank.setWindowTitle("Never drawn");
    auto* layout = new QVBoxLayout(&blank);
    layout->addWidget(new QLabel("This text is not on the screen.", &blank));
    layout->addWidget(new QPushButton("Nor this button", &blank));
    blank.setUpdatesEnabled(false);
    blank.show();
    Settle(blank);
    const QImage screen = ScreenOver(blank);
    blank.setUpdatesEnabled(true);
    const double drawn = DrawnShare(screen, blank);
    std::printf("never_drawn %.3f\n", drawn);
    if (drawn >= kDrawnShare) {
      std::printf("the screen comparison does not tell a window that was never drawn\n");
      ++g_failures;
    }
  }
  std::filesystem::remove_all(profile);
  return g_failures == 0 ? 0 : 1;
}
