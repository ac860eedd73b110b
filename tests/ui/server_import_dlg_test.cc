// The import dialogs offscreen against scripted resolver lists on loopback:
// Import Settings' refusals and store, the import's load with its summary,
// marks, Check All through the checker, Import Marked, a close while a list
// is still on its way, a list of 100 000 servers, and an import that one
// conf-file could not hold.
#include "Quorvane/ui/server_import_dlg.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <QApplication>
#include <QCheckBox>
#include <QClipboard>
#include <QHeaderView>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTest>
#include <QTimer>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <set>
#include <thread>

#include "Quorvane/app/message_box.h"
#include "Quorvane/config/conf_file.h"
#include "Quorvane/config/profile.h"
#include "Quorvane/foundation/text_utils.h"
#include "Quorvane/ui/server_list_dlg.h"
#include "tests/support/config_records.h"
#include "tests/support/http_server.h"
#include "tests/support/resolver_list.h"
#include "tests/ui/ui_support.h"

#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace {

struct SBox {
  std::wstring text, caption;
};

// Records every box and answers OK.
class CRecordingPrompt : public CPrompt {
 public:
  CRecordingPrompt() { SetPrompt(this); }
  ~CRecordingPrompt() override { SetPrompt(nullptr); }
  int Ask(const std::wstring& text, const std::wstring& caption, unsigned) override {
    boxes.push_back({text, caption});
    return IDOK;
  }
  std::vector<SBox> boxes;
};

// Every test is refused by the engine, so each check ends as a failure the
// checker posts itself.
class CRefusingEngine : public CServerCheckEngine {
 public:
  bool SendTestRequest(uint8_t*, uint32_t&, const SDnsMessageInfo&, const SServerCheck& check) override {
    sent.push_back(check.server.id);
    return false;
  }
  void OnServerChange(int, const CDnsServer&, const CDnsServer&, bool) override {}
  std::vector<uint32_t> sent;
};


// A loopback port nothing listens on: connections to it are refused.
uint16_t RefusedPort() {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&address), length), 0);
  EXPECT_EQ(getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length), 0);
  close(fd);
  return ntohs(address.sin_port);
}

QPushButton* CancelButton(QWidget& dialog) {
  for (QPushButton* button : dialog.findChildren<QPushButton*>())
    if (button->text() == "Cancel") return button;
  return nullptr;
}

// Is every neighbour pair of the list's rows in the order of its sort?
bool RowsInOrder(const CServerImportDlg& dialog) {
  const CServerListModel& rows = *dialog.List()->Model();
  const int column = rows.SortColumn();
  const bool descending = rows.SortOrder() == Qt::DescendingOrder;
  const std::vector<CDnsServer>& servers = dialog.Model().servers;
  auto key = [&](int row) {
    const int index = dialog.Model().IndexOf(rows.IdAt(row));
    return MakeServerRowKey(index < 0 ? nullptr : &servers[size_t(index)], rows.IdAt(row), column, 3);
  };
  for (int row = 1; row < rows.rowCount(); ++row) {
    const int c = CompareServerRowKeys(key(row - 1), key(row));
    if (descending ? c < 0 : c > 0) return false;
  }
  return true;
}

// The running import settings and conf-file path, restored afterwards.
class CImportDialogs : public ::testing::Test {
 protected:
  CImportDialogs() : m_saved(g_Configuration.checkerSettings), m_savedPath(g_Configuration.path) {
    m_file = std::filesystem::temp_directory_path() / ("import_dlg_" + std::to_string(getpid()) + ".xml");
    g_Configuration.path = m_file.wstring();
  }
  ~CImportDialogs() override {
    g_Configuration.checkerSettings = m_saved;
    g_Configuration.path = m_savedPath;
    std::filesystem::remove(m_file);
  }

  static std::string Stamp(int last) {
    const std::string ip = "192.0.2." + std::to_string(last);
    std::string stamp, error;
    EXPECT_TRUE(testsupport::MakeServer(0, L"", EDnsProtocol::Plain, ip.c_str()).ToStamp(stamp, error)) << error;
    return stamp;
  }

  // Runs act on the next modal dialog once it is open.
  static void OnNextModal(std::function<void(QWidget*)> act) {
    auto* timer = new QTimer;
    auto rounds = std::make_shared<int>(0);
    QObject::connect(timer, &QTimer::timeout, [timer, rounds, act] {
      QWidget* modal = QApplication::activeModalWidget();
      if (!modal && ++*rounds < 400) return;
      timer->stop();
      timer->deleteLater();
      if (modal) act(modal);
    });
    timer->start(5);
  }

  // Runs act on the modal import dialog once it lists rows servers; after
  // 10 s without, closes whatever is modal so that the test goes on.
  static void OnImportDialogWith(int rows, std::function<void(CServerImportDlg&)> act) {
    auto* timer = new QTimer;
    auto rounds = std::make_shared<int>(0);
    QObject::connect(timer, &QTimer::timeout, [timer, rounds, rows, act] {
      QWidget* modal = QApplication::activeModalWidget();
      if (auto* settings = dynamic_cast<CImportSettingsDlg*>(modal)) {
        QTest::mouseClick(settings->OkButton(), Qt::LeftButton);  // Load
        return;
      }
      auto* import = dynamic_cast<CServerImportDlg*>(modal);
      const bool ready = import && import->List()->Model()->rowCount() == rows;
      if (!ready && ++*rounds < 2000) return;
      timer->stop();
      timer->deleteLater();
      if (ready) act(*import);
      else if (auto* dialog = dynamic_cast<QDialog*>(modal)) dialog->reject();
    });
    timer->start(5);
  }

  SDnsCheckerSettings m_saved;
  std::wstring m_savedPath;
  std::filesystem::path m_file;
  CRecordingPrompt m_prompt;
};

TEST_F(CImportDialogs, SettingsRefuseBadFieldsAndStoreGoodOnes) {
  g_Configuration.checkerSettings = {};
  CImportSettingsDlg dialog(false);
  dialog.show();
  EXPECT_EQ(dialog.OkButton()->text(), "OK");
  EXPECT_EQ(dialog.PerTime()->text(), "15");
  EXPECT_TRUE(dialog.Urls()->toPlainText().startsWith("https://brevant.example/"));
  struct Case {
    const char* urls;
    const char* host;
    const char* perTime;
    const wchar_t* refusal;
  } cases[] = {
      {"a.example/list.md", "x.example", "5", L"The URL must start with http:// or https://"},
      {"https://a.example/one.md https://b.example/", "x.example", "5", kUrlCharRefusal},
      {"\n\n", "x.example", "5", L"You did not specify any valid URLs for import."},
      {"https://a.example/", "bad_host", "5", L"Test domain contains incorrect symbols."},
      {"https://a.example/", "bad-host", "5", L"Test domain contains incorrect symbols."},
      {"https://a.example/", "x.example", "many", L"Incorrect number of servers per time."},
      {"https://a.example/", "x.example", "51", L"The number of servers per time should be between 1 and 50."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.refusal);
    dialog.Urls()->setPlainText(c.urls);
    dialog.TestHost()->setText(c.host);
    dialog.PerTime()->setText(c.perTime);
    QTest::mouseClick(dialog.OkButton(), Qt::LeftButton);
    ASSERT_EQ(m_prompt.boxes.size(), 1u);
    EXPECT_EQ(m_prompt.boxes[0].text, c.refusal);
    EXPECT_EQ(m_prompt.boxes[0].caption, L"Import Settings");
    EXPECT_TRUE(dialog.isVisible());
    m_prompt.boxes.clear();
  }
  EXPECT_FALSE(std::filesystem::exists(m_file));
  EXPECT_EQ(g_Configuration.checkerSettings.testsPerTime, 15);
  uitest::Save(dialog, "import_settings.png");

  dialog.Urls()->setPlainText("https://a.example/one.md\r\nhttp://b.example/two.md\n");
  dialog.TestHost()->setText("Check.Example");
  dialog.PerTime()->setText("7 per time");
  QTest::mouseClick(dialog.OkButton(), Qt::LeftButton);
  EXPECT_TRUE(m_prompt.boxes.empty());
  EXPECT_EQ(dialog.result(), QDialog::Accepted);
  EXPECT_EQ(g_Configuration.checkerSettings.importUrls,
            std::vector<std::string>({"https://a.example/one.md", "http://b.example/two.md"}));
  EXPECT_EQ(g_Configuration.checkerSettings.testTarget, "check.example");
  EXPECT_EQ(g_Configuration.checkerSettings.testsPerTime, 7);
  EXPECT_TRUE(std::filesystem::exists(m_file));

  // An empty test host keeps the default; Reset to Defaults refills.
  CImportSettingsDlg again(true);
  EXPECT_EQ(again.OkButton()->text(), "Load");
  EXPECT_EQ(again.TestHost()->text(), "check.example");
  QTest::mouseClick(again.DefaultsButton(), Qt::LeftButton);
  EXPECT_EQ(again.PerTime()->text(), "15");
  again.TestHost()->clear();
  QTest::mouseClick(again.OkButton(), Qt::LeftButton);
  EXPECT_EQ(g_Configuration.checkerSettings.testTarget, SDnsCheckerSettings{}.testTarget);
  EXPECT_EQ(g_Configuration.checkerSettings.importUrls, SDnsCheckerSettings::DefaultImportUrls());
}

void ClickIntoUrlsAndSelectAll(CImportSettingsDlg& dialog) {
  dialog.show();
  dialog.activateWindow();
  EXPECT_TRUE(QTest::qWaitForWindowActive(&dialog));
  QWidget* area = dialog.Urls()->viewport();
  QTest::mouseClick(area, Qt::LeftButton, {}, area->rect().center());
  QTest::keyClick(dialog.Urls(), Qt::Key_A, Qt::ControlModifier);
}

// Typed and pasted as a person does: Tab leaves the URL box for the next
// field, and what surrounds a URL (blanks, a pasted Tab) is never saved.
TEST_F(CImportDialogs, TabLeavesTheUrlBoxAndBlanksAroundAUrlAreNotSaved) {
  g_Configuration.checkerSettings = {};
  CImportSettingsDlg dialog(false);
  QPlainTextEdit& urls = *dialog.Urls();
  ClickIntoUrlsAndSelectAll(dialog);
  ASSERT_EQ(QApplication::focusWidget(), &urls);
  QTest::keyClicks(&urls, "https://a.example/one.md");
  QTest::keyClick(&urls, Qt::Key_Tab);
  EXPECT_EQ(QApplication::focusWidget(), dialog.TestHost()) << "Tab moves on to the test host";
  EXPECT_EQ(urls.toPlainText(), "https://a.example/one.md");
  QTest::keyClick(QApplication::focusWidget(), Qt::Key_Backtab);
  EXPECT_EQ(QApplication::focusWidget(), &urls) << "Shift+Tab comes back";

  // Lines with blanks around the URL, one of blanks only, and a URL pasted
  // with Tabs around it.
  QTest::keyClick(&urls, Qt::Key_End, Qt::ControlModifier);
  QTest::keyClick(&urls, Qt::Key_Return);
  QTest::keyClicks(&urls, "   http://b.example/two.md  ");
  QTest::keyClick(&urls, Qt::Key_Return);
  QTest::keyClicks(&urls, "    ");
  QTest::keyClick(&urls, Qt::Key_Return);
  QApplication::clipboard()->setText("\thttps://c.example/three.md\t");
  QTest::keyClick(&urls, Qt::Key_V, Qt::ControlModifier);
  ASSERT_TRUE(urls.toPlainText().contains('\t')) << "the paste brought its Tabs";
  uitest::Save(dialog, "import_settings_typed.png");
  QTest::mouseClick(dialog.OkButton(), Qt::LeftButton);
  EXPECT_TRUE(m_prompt.boxes.empty()) << (m_prompt.boxes.empty() ? "" : WideToUtf8(m_prompt.boxes[0].text));
  EXPECT_EQ(dialog.result(), QDialog::Accepted);
  EXPECT_EQ(g_Configuration.checkerSettings.importUrls,
            std::vector<std::string>(
                {"https://a.example/one.md", "http://b.example/two.md", "https://c.example/three.md"}));
  std::ifstream in(m_file);
  const std::string saved((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const size_t at = saved.find("importUrls=\"");
  ASSERT_NE(at, std::string::npos);
  const std::string attribute = saved.substr(at, saved.find('"', at + 12) - at);
  EXPECT_NE(attribute.find("https://c.example/three.md"), std::string::npos) << attribute;
  EXPECT_EQ(attribute.find_first_of("\t "), std::string::npos) << attribute;
  EXPECT_EQ(attribute.find("&#9;"), std::string::npos) << attribute;
  EXPECT_EQ(attribute.find("&#x9;"), std::string::npos) << attribute;

  // A Tab pasted inside a URL is refused, not saved.
  CImportSettingsDlg again(false);
  ClickIntoUrlsAndSelectAll(again);
  QApplication::clipboard()->setText("https://d.example/\tfour.md");
  QTest::keyClick(again.Urls(), Qt::Key_V, Qt::ControlModifier);
  QTest::mouseClick(again.OkButton(), Qt::LeftButton);
  ASSERT_EQ(m_prompt.boxes.size(), 1u);
  EXPECT_EQ(m_prompt.boxes[0].text, kUrlCharRefusal);
  EXPECT_TRUE(again.isVisible());
  EXPECT_EQ(g_Configuration.checkerSettings.importUrls.size(), 3u);
}

TEST_F(CImportDialogs, LoadsMarksChecksAndImportsTheMarkedServers) {
  testsupport::CHttpServer web;
  web.SetRoute("/a.md", {.body = "# list a\n## gamma\n" + Stamp(3) + "\n## alpha\n" + Stamp(1) + "\n"});
  web.SetRoute("/b.md", {.body = "## alpha again\r\n" + Stamp(1) + "\r\n## beta\r\n" + Stamp(2), .delayMs = 200});
  web.SetRoute("/gone.md", {.status = 404, .body = "no"});
  g_Configuration.checkerSettings.importUrls = {web.Origin() + "/a.md", web.Origin() + "/b.md",
                                                web.Origin() + "/gone.md"};
  CRefusingEngine engine;
  CServerImportDlg dialog(nullptr, &engine);
  OnNextModal([](QWidget* settings) {
    auto* dlg = dynamic_cast<CImportSettingsDlg*>(settings);
    ASSERT_NE(dlg, nullptr);
    QTest::mouseClick(dlg->OkButton(), Qt::LeftButton);  // Load
  });
  ASSERT_TRUE(dialog.Start());
  dialog.show();
  ASSERT_TRUE(uitest::Pump([&] { return !m_prompt.boxes.empty(); }));
  EXPECT_EQ(m_prompt.boxes[0].text,
            L"Some URLs were not successfully loaded. Please examine log output for more info.");
  EXPECT_EQ(m_prompt.boxes[0].caption, L"Server Import");
  m_prompt.boxes.clear();
  CServerListModel& rows = *dialog.List()->Model();
  ASSERT_EQ(rows.rowCount(), 3);  // the shared stamp once
  EXPECT_EQ(rows.index(0, 0).data().toString(), "alpha");
  EXPECT_EQ(rows.index(2, 0).data().toString(), "gamma");
  EXPECT_EQ(rows.index(0, 1).data().toString(), "Plain");

  QTest::mouseClick(dialog.ImportButton(), Qt::LeftButton);
  ASSERT_EQ(m_prompt.boxes.size(), 1u);
  EXPECT_EQ(m_prompt.boxes[0].caption, L"DNS Server Import");
  EXPECT_TRUE(m_prompt.boxes[0].text.starts_with(L"You have not marked any servers."));
  m_prompt.boxes.clear();

  EXPECT_EQ(dialog.CheckButton()->text(), "Check All");
  rows.setData(rows.index(1, 0), Qt::Checked, Qt::CheckStateRole);  // beta
  EXPECT_EQ(dialog.CheckButton()->text(), "Check Marked");
  QTest::mouseClick(dialog.CheckButton(), Qt::LeftButton);
  EXPECT_EQ(engine.sent.size(), 1u);
  ASSERT_TRUE(uitest::Pump([&] { return rows.index(1, 3).data().toString() == "Bad"; }));
  EXPECT_EQ(rows.index(0, 3).data().toString(), "");
  EXPECT_EQ(rows.index(1, 0).data(Qt::ForegroundRole).value<QColor>(), QColor(200, 0, 0));
  uitest::Save(dialog, "server_import_dialog.png");
  // A result no running check expects (a stopped run's) changes nothing.
  auto* stale = new SServerCheckResult;
  stale->serverId = rows.IdAt(0);
  stale->ok = true;
  stale->rttMs = 5;
  stale->sequence = g_ServerCheckSequence + 1000;
  ASSERT_TRUE(platform::PostWindowMessage(dialog.Handle(), WM_DNSCHECK_RESULT, reinterpret_cast<uintptr_t>(stale), 0));
  int rounds = 0;
  uitest::Pump([&] { return ++rounds > 20; });
  EXPECT_EQ(rows.index(0, 3).data().toString(), "");

  dialog.MarkAllBox()->click();
  EXPECT_EQ(dialog.Model().marked, 3);
  dialog.List()->SelectIds({dialog.List()->Model()->IdAt(2)});  // gamma
  QTest::keyClick(dialog.List(), Qt::Key_Space);
  EXPECT_EQ(dialog.Model().marked, 2);
  QTest::keyClick(dialog.List(), Qt::Key_Delete);  // gamma, unmarked: the count stays
  EXPECT_EQ(rows.rowCount(), 2);
  EXPECT_EQ(dialog.Model().marked, 2);
  QTest::mouseClick(dialog.ImportButton(), Qt::LeftButton);
  EXPECT_TRUE(m_prompt.boxes.empty());
  EXPECT_EQ(dialog.result(), QDialog::Accepted);
  ASSERT_EQ(dialog.m_result.size(), 2u);
  EXPECT_NE(dialog.m_result[0].id, dialog.m_result[1].id);
}

TEST_F(CImportDialogs, CancelledSettingsLoadNothingAndAClosedDialogHearsNothing) {
  testsupport::CHttpServer web;
  web.SetRoute("/slow.md", {.body = "## late\n" + Stamp(9) + "\n", .delayMs = 300});
  g_Configuration.checkerSettings.importUrls = {web.Origin() + "/slow.md"};
  {
    CServerImportDlg dialog;
    OnNextModal([](QWidget* settings) { static_cast<QDialog*>(settings)->reject(); });
    EXPECT_EQ(dialog.exec(), QDialog::Rejected);
  }
  EXPECT_TRUE(web.Requests().empty());
  {
    CServerImportDlg dialog;
    OnNextModal([](QWidget* settings) { static_cast<QDialog*>(settings)->accept(); });
    ASSERT_TRUE(dialog.Start());
    ASSERT_TRUE(web.WaitForRequests(1));
  }
  // The list arrives after the dialog has gone: its thread drops it.
  uitest::Pump([] { return false; });
  EXPECT_TRUE(m_prompt.boxes.empty());
}

TEST_F(CImportDialogs, AHundredThousandServersShowAndAHeaderClickSortsThem) {
  constexpr uint32_t kServers = 100000, kLists = 4;  // a list holds at most 5 MB
  testsupport::CHttpServer web;
  g_Configuration.checkerSettings.importUrls.clear();
  for (uint32_t k = 0; k < kLists; ++k) {
    testsupport::SHttpRoute route;
    route.body = testsupport::ResolverList(k * (kServers / kLists), kServers / kLists);
    ASSERT_FALSE(route.body.empty());
    const std::string path = "/long" + std::to_string(k) + ".md";
    web.SetRoute(path, std::move(route));
    g_Configuration.checkerSettings.importUrls.push_back(web.Origin() + path);
  }
  CServerImportDlg dialog;
  dialog.resize(800, 500);
  OnNextModal([](QWidget* settings) {
    QTest::mouseClick(dynamic_cast<CImportSettingsDlg*>(settings)->OkButton(), Qt::LeftButton);
  });
  CServerListModel& rows = *dialog.List()->Model();
  // Loading, sorting and painting the rows took minutes while every lookup
  // walked the list; a minute is far beyond what they need.
  uitest::CHangWatchdog watchdog("FAILED: the UI thread was still busy with the long list after 60 s",
                                std::chrono::seconds(60));
  ASSERT_TRUE(dialog.Start());
  dialog.show();
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (rows.rowCount() < int(kServers) && std::chrono::steady_clock::now() < deadline)
    QApplication::processEvents(QEventLoop::AllEvents, 20);
  ASSERT_EQ(rows.rowCount(), int(kServers));
  EXPECT_TRUE(m_prompt.boxes.empty());
  EXPECT_EQ(std::set<uint32_t>(rows.Ids().begin(), rows.Ids().end()).size(), kServers);
  EXPECT_EQ(rows.SortColumn(), 0);
  EXPECT_TRUE(RowsInOrder(dialog));

  // A click on "Address or URL" sorts by it, a second click turns the order.
  QHeaderView* header = dialog.List()->horizontalHeader();
  const QPoint address(header->sectionViewportPosition(2) + header->sectionSize(2) / 2, header->height() / 2);
  for (Qt::SortOrder order : {Qt::AscendingOrder, Qt::DescendingOrder}) {
    QTest::mouseClick(header->viewport(), Qt::LeftButton, {}, address);
    EXPECT_EQ(rows.SortColumn(), 2);
    EXPECT_EQ(rows.SortOrder(), order);
    EXPECT_TRUE(RowsInOrder(dialog));
  }
  // Descending: DoH servers first, by URL; the cells painted at the bottom
  // are the last rows' servers.
  EXPECT_TRUE(rows.index(0, 2).data().toString().startsWith("https://"));
  // A click on the first row, then Ctrl+End to the last.
  QTest::mouseClick(dialog.List()->viewport(), Qt::LeftButton, {},
                    dialog.List()->visualRect(rows.index(0, 1)).center());
  QTest::keyClick(dialog.List(), Qt::Key_End, Qt::ControlModifier);
  ASSERT_EQ(dialog.List()->currentIndex().row(), int(kServers) - 1);
  uitest::Save(dialog, "server_import_long_list_bottom.png");
  const QModelIndex last = rows.index(int(kServers) - 1, 0);
  EXPECT_TRUE(dialog.List()->viewport()->rect().intersects(dialog.List()->visualRect(last)));
  const int lastIndex = dialog.Model().IndexOf(rows.IdAt(int(kServers) - 1));
  ASSERT_GE(lastIndex, 0);
  const CDnsServer* lastServer = &dialog.Model().servers[size_t(lastIndex)];
  EXPECT_EQ(last.data().toString().toStdWString(), lastServer->name);
  EXPECT_EQ(lastServer->family, AF_INET);  // IPv4 addresses sort first, so come last here

  // Ctrl+A and Space mark every row; Delete takes them all away.
  QTest::keyClick(dialog.List(), Qt::Key_A, Qt::ControlModifier);
  QTest::keyClick(dialog.List(), Qt::Key_Space);
  EXPECT_EQ(dialog.Model().marked, int(kServers));
  EXPECT_EQ(dialog.CheckButton()->text(), "Check Marked");
  QTest::keyClick(dialog.List(), Qt::Key_Delete);
  EXPECT_EQ(rows.rowCount(), 0);
  EXPECT_TRUE(dialog.Model().servers.empty());
  EXPECT_EQ(dialog.Model().marked, 0);
}

// Waits (10 s at most) without running the UI loop until every list of the
// dialog's run has reported: their posts then wait, all of them, unread.
bool RunFinished(const CServerImportDlg& dialog) {
  for (int i = 0; i < 1000; ++i) {
    if (dialog.Importer().Snapshot().finished) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

// Delivers every event posted so far.
void DeliverPosted() {
  QCoreApplication::sendPostedEvents();
  QApplication::processEvents();
}

TEST_F(CImportDialogs, AFailedImportShowsOneBox) {
  testsupport::CHttpServer web;
  web.SetRoute("/gone.md", {.status = 404, .body = "no"});
  web.SetRoute("/broken.md", {.status = 500, .body = "no"});
  g_Configuration.checkerSettings.importUrls = {web.Origin() + "/gone.md", web.Origin() + "/broken.md",
                                                "http://127.0.0.1:" + std::to_string(RefusedPort()) + "/x.md"};
  CServerImportDlg dialog;
  OnNextModal([](QWidget* settings) {
    QTest::mouseClick(dynamic_cast<CImportSettingsDlg*>(settings)->OkButton(), Qt::LeftButton);
  });
  ASSERT_TRUE(dialog.Start());
  // Every list fails before the dialog reads the first of their posts, so
  // each post it reads says the run has finished.
  ASSERT_TRUE(RunFinished(dialog));
  dialog.show();
  ASSERT_TRUE(uitest::Pump([&] { return !m_prompt.boxes.empty(); }));
  DeliverPosted();
  ASSERT_EQ(m_prompt.boxes.size(), 1u);
  EXPECT_EQ(m_prompt.boxes[0].text, L"No URLs were successfully loaded. Please examine log output for more info.");
  EXPECT_EQ(m_prompt.boxes[0].caption, L"Server Import");
  EXPECT_EQ(dialog.List()->Model()->rowCount(), 0);

  // Reload is a new run, with its own one box.
  QTest::mouseClick(dialog.ReloadButton(), Qt::LeftButton);
  ASSERT_TRUE(RunFinished(dialog));
  ASSERT_TRUE(uitest::Pump([&] { return m_prompt.boxes.size() > 1; }));
  DeliverPosted();
  EXPECT_EQ(m_prompt.boxes.size(), 2u);
}

TEST_F(CImportDialogs, AnImportThatOneConfFileCouldNotHoldIsRefusedFirst) {
  // 20 listed servers, of which the caller holds the first 5 already under
  // other names: marking all adds 15.
  testsupport::CHttpServer web;
  web.SetRoute("/list.md", {.body = testsupport::ResolverList(0, 20)});
  g_Configuration.checkerSettings.importUrls = {web.Origin() + "/list.md"};
  std::vector<CRule> rules(1);
  rules[0].InitDefault();
  std::vector<CDnsPool> pools;
  const size_t room = kConfMaxEntries - rules.size();  // for servers
  std::vector<CDnsServer> servers;
  for (uint32_t n = 0; n < 5; ++n) {
    servers.push_back(testsupport::ListServer(n));
    servers.back().name = L"mine " + std::to_wstring(n);
  }
  for (uint32_t n = 1000; servers.size() < room - 15 + 1; ++n) servers.push_back(testsupport::ListServer(n));
  for (CDnsServer& server : servers) server.id = g_NextObjectId++;
  const std::vector<CDnsServer> before = servers;

  CServerListDlg list(&servers, &pools, &rules);
  list.show();
  // Every row marked: one server too many. The box names the limit and how
  // many new servers still fit; the caller's servers stay as they were.
  OnImportDialogWith(20, [](CServerImportDlg& import) {
    QTest::mouseClick(import.MarkAllBox(), Qt::LeftButton, {}, QPoint(6, import.MarkAllBox()->height() / 2));
    QTest::mouseClick(import.ImportButton(), Qt::LeftButton);
    EXPECT_TRUE(import.isVisible());
    if (import.isVisible()) QTest::mouseClick(CancelButton(import), Qt::LeftButton);
  });
  QTest::mouseClick(list.Button(8), Qt::LeftButton);
  ASSERT_EQ(m_prompt.boxes.size(), 1u);
  EXPECT_EQ(m_prompt.boxes[0].caption, L"DNS Server Import");
  EXPECT_EQ(m_prompt.boxes[0].text,
            L"A conf-file holds at most 9998 servers, pools and rules together. With the marked servers this "
            L"configuration would hold 9999, so none were imported. Please mark no more than 14 new servers.");
  EXPECT_EQ(servers.size(), before.size());
  EXPECT_TRUE(std::equal(servers.begin(), servers.end(), before.begin(), before.end(),
                         [](const CDnsServer& a, const CDnsServer& b) { return a.IsEqual(b, false, false); }));

  // One new server unmarked (Space on its row): the import fits exactly,
  // and the conf-file it gives saves and loads.
  m_prompt.boxes.clear();
  OnImportDialogWith(20, [](CServerImportDlg& import) {
    QTest::mouseClick(import.MarkAllBox(), Qt::LeftButton, {}, QPoint(6, import.MarkAllBox()->height() / 2));
    const std::wstring name = testsupport::ListServer(19).name;
    for (const CDnsServer& server : import.Model().servers)
      if (server.name == name) import.List()->SelectIds({server.id});
    QTest::keyClick(import.List(), Qt::Key_Space);
    QTest::mouseClick(import.ImportButton(), Qt::LeftButton);
    if (import.isVisible()) QTest::mouseClick(CancelButton(import), Qt::LeftButton);
  });
  QTest::mouseClick(list.Button(8), Qt::LeftButton);
  EXPECT_TRUE(m_prompt.boxes.empty());
  ASSERT_EQ(servers.size(), room);
  CProfile profile;
  profile.servers = servers;
  profile.rules = rules;
  std::wstring error;
  ASSERT_TRUE(profile.Save(error, m_file.wstring())) << WideToUtf8(error);
  CProfile loaded;
  bool openFailed = false, checkVersion = true;
  const uint32_t nextId = g_NextObjectId;
  ASSERT_TRUE(loaded.Load(error, openFailed, checkVersion, m_file.wstring())) << WideToUtf8(error);
  g_NextObjectId = nextId;
  EXPECT_EQ(loaded.servers.size(), room);
}

TEST_F(CImportDialogs, ASelectedRowOfACheckedServerStaysReadable) {
  testsupport::CHttpServer web;
  web.SetRoute("/a.md", {.body = "## checked one\n" + Stamp(1) + "\n## checked two\n" + Stamp(2) + "\n"});
  g_Configuration.checkerSettings.importUrls = {web.Origin() + "/a.md"};
  CRefusingEngine engine;
  CServerImportDlg dialog(nullptr, &engine);
  dialog.resize(600, 300);
  OnNextModal([](QWidget* settings) {
    QTest::mouseClick(dynamic_cast<CImportSettingsDlg*>(settings)->OkButton(), Qt::LeftButton);
  });
  ASSERT_TRUE(dialog.Start());
  dialog.show();
  CServerListModel& rows = *dialog.List()->Model();
  ASSERT_TRUE(uitest::Pump([&] { return rows.rowCount() == 2; }));
  QTest::mouseClick(dialog.CheckButton(), Qt::LeftButton);
  ASSERT_TRUE(uitest::Pump(
      [&] { return rows.index(0, 3).data().toString() == "Bad" && rows.index(1, 3).data().toString() == "Bad"; }));
  const QColor red = rows.index(0, 0).data(Qt::ForegroundRole).value<QColor>();
  EXPECT_EQ(red, QColor(200, 0, 0));

  // A click selects the first row: its name is drawn in the highlight's
  // text colour, not in red on the highlight.
  const QRect cell = dialog.List()->visualRect(rows.index(0, 2));
  QTest::mouseClick(dialog.List()->viewport(), Qt::LeftButton, {}, cell.center());
  ASSERT_EQ(dialog.List()->SelectedIds(), std::vector<uint32_t>{rows.IdAt(0)});
  const QImage image = dialog.List()->viewport()->grab().toImage();
  uitest::Save(dialog, "server_import_selected_failed_row.png");
  const QPalette::ColorGroup group = dialog.List()->isActiveWindow() ? QPalette::Active : QPalette::Inactive;
  const QColor highlightedText = dialog.List()->palette().color(group, QPalette::HighlightedText);
  auto near = [](QColor a, QColor b) {
    return std::abs(a.red() - b.red()) + std::abs(a.green() - b.green()) + std::abs(a.blue() - b.blue()) < 60;
  };
  int redPixels = 0, textPixels = 0;
  for (int y = cell.top(); y <= cell.bottom(); ++y)
    for (int x = cell.left(); x <= cell.right(); ++x) {
      const QColor pixel = image.pixelColor(x, y);
      redPixels += near(pixel, red);
      textPixels += near(pixel, highlightedText);
    }
  EXPECT_EQ(redPixels, 0);
  EXPECT_GT(textPixels, 0);
}

}  // namespace
