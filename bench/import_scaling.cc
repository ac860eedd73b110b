// What a long resolver list costs the UI thread of the import dialog: the
// real CServerImportDlg, offscreen, loads N servers from K lists on a
// loopback web server (downloads and parsing run on the import threads);
// then a mouse click on each header sorts the rows, and the list is painted
// at its top and its bottom. Figures in milliseconds of the UI thread:
//   merge_max_ms    the longest single event while the lists arrived: the
//                   last list's merge (every server appended, its row added,
//                   all rows sorted) or a paint
//   merge_total_ms  all events while the lists arrived
//   click_<column>_ms  a click on that header, the sort of all rows included
//   paint_ms        the slower of the two paints of a screenful of rows
//
//   build/bench/import_scaling [--servers N] [--lists K] [--timeout S] [--out FILE]
#include <unistd.h>

#include <QApplication>
#include <QHeaderView>
#include <QScrollBar>
#include <QTest>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "Quorvane/app/message_box.h"
#include "Quorvane/config/profile.h"
#include "Quorvane/platform/app_profile.h"
#include "Quorvane/ui/server_import_dlg.h"
#include "tests/support/http_server.h"
#include "tests/support/resolver_list.h"

namespace {

using Clock = std::chrono::steady_clock;

double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// Times every event the UI thread handles at the outermost level.
class CTimedApplication : public QApplication {
 public:
  using QApplication::QApplication;
  bool notify(QObject* receiver, QEvent* event) override {
    if (m_depth++ > 0) {
      const bool handled = QApplication::notify(receiver, event);
      --m_depth;
      return handled;
    }
    const auto start = Clock::now();
    const bool handled = QApplication::notify(receiver, event);
    const double ms = Ms(Clock::now() - start);
    --m_depth;
    maxMs = std::max(maxMs, ms);
    totalMs += ms;
    return handled;
  }
  void Reset() { maxMs = totalMs = 0; }
  double maxMs = 0, totalMs = 0;

 private:
  int m_depth = 0;
};

// A box would wait for a click nobody makes: each one is printed instead.
class CPrintingPrompt : public CPrompt {
 public:
  int Ask(const std::wstring& text, const std::wstring&, unsigned) override {
    std::fprintf(stderr, "import_scaling: box: %ls\n", text.c_str());
    return IDOK;
  }
};

}  // namespace

int main(int argc, char** argv) {
  uint32_t servers = 100000, lists = 4;
  int timeoutS = 1800;
  const char* outPath = nullptr;
  for (int i = 1; i < argc; ++i) {
    if (!std::strcmp(argv[i], "--servers") && i + 1 < argc) servers = std::strtoul(argv[++i], nullptr, 10);
    else if (!std::strcmp(argv[i], "--lists") && i + 1 < argc) lists = std::strtoul(argv[++i], nullptr, 10);
    else if (!std::strcmp(argv[i], "--timeout") && i + 1 < argc) timeoutS = std::atoi(argv[++i]);
    else if (!std::strcmp(argv[i], "--out") && i + 1 < argc) outPath = argv[++i];
    else {
      std::fprintf(stderr, "usage: import_scaling [--servers N] [--lists K] [--timeout S] [--out FILE]\n");
      return 2;
    }
  }
  if (servers < 1) servers = 1;
  if (lists < 1 || lists > servers) lists = 1;

  setenv("QT_QPA_PLATFORM", "offscreen", 1);
  // The dialog keeps its size in a profile of the bench's own.
  char folder[] = "/tmp/import_scaling-XXXXXX";
  if (!mkdtemp(folder)) return 1;
  platform::SetProfilePath(std::filesystem::path(folder) / "Tarnwick.ini");
  CTimedApplication application(argc, argv);
  CPrintingPrompt prompt;
  SetPrompt(&prompt);

  // A list holds at most 5000000 bytes: the servers are shared among K lists.
  testsupport::CHttpServer web;
  g_Configuration.checkerSettings.importUrls.clear();
  for (uint32_t k = 0; k < lists; ++k) {
    const uint32_t first = servers / lists * k;
    const uint32_t count = k + 1 == lists ? servers - first : servers / lists;
    const std::string path = "/list" + std::to_string(k) + ".md";
    std::string body = testsupport::ResolverList(first, count);
    if (body.empty() || body.size() > 5000000) {
      std::fprintf(stderr, "import_scaling: list %u cannot be served (%zu bytes); use more lists\n", k, body.size());
      return 1;
    }
    testsupport::SHttpRoute route;
    route.body = std::move(body);
    web.SetRoute(path, std::move(route));
    g_Configuration.checkerSettings.importUrls.push_back(web.Origin() + path);
  }

  CServerImportDlg dialog;
  dialog.resize(900, 600);
  dialog.show();
  QApplication::processEvents();
  CServerListModel& rows = *dialog.List()->Model();

  application.Reset();
  const auto deadline = Clock::now() + std::chrono::seconds(timeoutS);
  dialog.Reload();
  while (web.Requests().size() < lists || rows.rowCount() < int(servers)) {
    if (Clock::now() > deadline) {
      std::fprintf(stderr, "import_scaling: %d of %u rows after %d s\n", rows.rowCount(), servers, timeoutS);
      return 1;
    }
    QApplication::processEvents(QEventLoop::AllEvents, 10);
    usleep(1000);
  }
  // The paint that follows the last merge.
  for (int i = 0; i < 20; ++i) QApplication::processEvents(QEventLoop::AllEvents, 5);
  const double mergeMax = application.maxMs, mergeTotal = application.totalMs;

  struct SClick {
    const char* name;
    int column;
  };
  const SClick clicks[] = {{"name", 0}, {"protocol", 1}, {"address", 2}, {"status", 3}, {"name_again", 0}};
  QHeaderView* header = dialog.List()->horizontalHeader();
  std::vector<std::pair<std::string, double>> figures;
  for (const SClick& click : clicks) {
    const QPoint at(header->sectionViewportPosition(click.column) + header->sectionSize(click.column) / 2,
                    header->height() / 2);
    const auto start = Clock::now();
    QTest::mouseClick(header->viewport(), Qt::LeftButton, {}, at);
    figures.emplace_back(std::string("click_") + click.name + "_ms", Ms(Clock::now() - start));
    if (rows.SortColumn() != click.column) {
      std::fprintf(stderr, "import_scaling: the click on column %d did not sort by it\n", click.column);
      return 1;
    }
  }

  double paint = 0;
  for (bool bottom : {false, true}) {
    QScrollBar* bar = dialog.List()->verticalScrollBar();
    bar->setValue(bottom ? bar->maximum() : 0);
    const auto start = Clock::now();
    dialog.List()->viewport()->repaint();
    paint = std::max(paint, Ms(Clock::now() - start));
  }
  figures.emplace_back("paint_ms", paint);
  SetPrompt(nullptr);
  std::filesystem::remove_all(folder);

  std::string kv = "servers=" + std::to_string(servers) + "\nlists=" + std::to_string(lists) +
                   "\nrows=" + std::to_string(rows.rowCount()) + "\n";
  char line[128];
  std::snprintf(line, sizeof line, "merge_max_ms=%.1f\nmerge_total_ms=%.1f\n", mergeMax, mergeTotal);
  kv += line;
  for (const auto& [key, ms] : figures) {
    std::snprintf(line, sizeof line, "%s=%.1f\n", key.c_str(), ms);
    kv += line;
  }
  std::fputs(kv.c_str(), stdout);
  if (outPath) {
    std::ofstream out(outPath);
    out << kv;
    if (!out) {
      std::fprintf(stderr, "import_scaling: cannot write %s\n", outPath);
      return 1;
    }
  }
  return 0;
}
