// The server, stamp and pool dialogs and the server list offscreen, driven
// through their widgets, with screenshots in build/artifacts/screenshots/.
#include <gtest/gtest.h>

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QDialogButtonBox>
#include <QDrag>
#include <QMimeData>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QTest>
#include <QTimer>

#include "Quorvane/config/object_id.h"
#include "Quorvane/config/profile.h"
#include "Quorvane/foundation/text_utils.h"
#include "Quorvane/platform/app_profile.h"
#include "Quorvane/platform/clock.h"
#include "Quorvane/ui/dns_server_dlg.h"
#include "Quorvane/ui/frame_dialogs.h"
#include "Quorvane/ui/main_frame.h"
#include "Quorvane/ui/pool_dlg.h"
#include "Quorvane/ui/server_list_ctrl.h"
#include "Quorvane/ui/server_list_dlg.h"
#include "tests/app/app_fixture.h"
#include "tests/support/config_records.h"
#include "tests/ui/check_engine_double.h"
#include "tests/ui/ui_support.h"

namespace {

using testsupport::CScriptedPrompt;
using uitest::Pump;
using uitest::Save;

CDnsServer Server(uint32_t id, const wchar_t* name, EDnsProtocol protocol) {
  CDnsServer server;
  server.id = id;
  server.name = name;
  server.protocol = protocol;
  server.family = AF_INET;
  server.address = {192, 0, 2, static_cast<uint8_t>(id)};
  server.addressKnown = true;
  server.port = GetDefaultPort(protocol);
  server.doh_host_name = "dns.example";
  server.doh_path = "/dns-query";
  server.dot_host_name = server.doq_host_name = "dot.example";
  server.dnscrypt_public_key.assign(32, 0x5A);
  server.dnscrypt_provider_name = "2.dnscrypt-cert.example";
  server.nextdns_id = "abc123";
  return server;
}

// Runs body once the next modal widget is up.
void WhenModal(std::function<void(QWidget*)> body) {
  QTimer::singleShot(0, [body] {
    Pump([] { return QApplication::activeModalWidget() != nullptr; });
    body(QApplication::activeModalWidget());
  });
}

// A cell of the server list's row for the server.
QString Cell(const CServerListDlg& dialog, uint32_t id, int column) {
  return dialog.List()->Model()->index(dialog.RowOf(id), column).data().toString();
}

// The label edit box open in a view (closed ones wait for their deletion).
QLineEdit* OpenEditor(QAbstractItemView& view) {
  for (QLineEdit* edit : view.viewport()->findChildren<QLineEdit*>())
    if (edit->isVisible()) return edit;
  return nullptr;
}

class ServerDialogs : public testsupport::AppTest {
 protected:
  CScriptedPrompt prompt;
};

TEST_F(ServerDialogs, TheServerDialogShowsEachProtocolsPaneAndWritesOnlyOnOk) {
  const EDnsProtocol protocols[] = {EDnsProtocol::Plain, EDnsProtocol::DnsCrypt, EDnsProtocol::Doh,
                                    EDnsProtocol::Dot,   EDnsProtocol::Doq,      EDnsProtocol::NextDns,
                                    EDnsProtocol::Relay};
  for (EDnsProtocol protocol : protocols) {
    const std::string key = GetProtocolNames(protocol).first;
    SCOPED_TRACE(key);
    CDnsServer server = Server(7, L"edited", protocol);
    CDnsServerDlg dialog(&server);
    dialog.show();
    ASSERT_TRUE(Pump([&] { return dialog.isVisible(); }));
    const SServerPane pane = VisibleControls(protocol, dialog.Form().fields);
    for (int id : PaneControls()) EXPECT_EQ(dialog.Control(id)->isVisible(), pane.visible.count(id) != 0) << id;
    EXPECT_EQ(static_cast<QGroupBox*>(dialog.Control(IDC_OPTIONS_GROUP))->title().toStdWString(), pane.caption);
    Save(dialog, ("server_dialog_" + key + ".png").c_str());
    static_cast<QLineEdit*>(dialog.Control(1009))->setText("typed");
    dialog.reject();
    EXPECT_EQ(server.name, L"edited");
  }

  CDnsServer fresh;
  const uint32_t next = g_NextObjectId;
  CDnsServerDlg dialog(&fresh);
  dialog.show();
  static_cast<QLineEdit*>(dialog.Control(1009))->setText("my resolver");
  dialog.ProtocolList()->setCurrentIndex(ProtocolDisplayIndex(EDnsProtocol::Dot));
  EXPECT_TRUE(dialog.Control(IDC_HOSTNAME_LABEL)->isVisible());
  static_cast<QLineEdit*>(dialog.Control(IDC_URL_OR_HOST))->setText("dot.example");
  static_cast<QLineEdit*>(dialog.Control(IDC_ADDRESS))->setText(":8853");
  QTest::mouseClick(static_cast<QPushButton*>(dialog.Control(1)), Qt::LeftButton);
  EXPECT_EQ(dialog.result(), QDialog::Accepted);
  EXPECT_EQ(fresh.id, next);
  EXPECT_EQ(fresh.dot_host_name, "dot.example");
  EXPECT_EQ(fresh.port, 8853);
  EXPECT_FALSE(fresh.addressKnown);
}

TEST_F(ServerDialogs, ADoubleClickedListServerIsEditedInTheServerDialog) {
  SetServerEditor(EditServerInDialog);
  CDnsServer server = Server(7, L"imported", EDnsProtocol::Plain);
  WhenModal([](QWidget* modal) {
    auto* dialog = dynamic_cast<CDnsServerDlg*>(modal);
    ASSERT_NE(dialog, nullptr);
    static_cast<QLineEdit*>(dialog->Control(1009))->setText("renamed");
    QTest::mouseClick(static_cast<QPushButton*>(dialog->Control(1)), Qt::LeftButton);
  });
  EXPECT_TRUE(EditServer(nullptr, server));
  EXPECT_EQ(server.name, L"renamed");
  EXPECT_EQ(server.id, 7u);
  SetServerEditor(nullptr);
}

TEST_F(ServerDialogs, TheStampDialogOverTheServerDialogKeepsTheTyping) {
  CDnsServer server = Server(7, L"edited", EDnsProtocol::Plain);
  CDnsServerDlg dialog(&server);
  dialog.show();
  static_cast<QCheckBox*>(dialog.Control(IDC_USE_TCP))->setChecked(true);
  static_cast<QLineEdit*>(dialog.Control(IDC_ADDRESS))->setText("192.0.2.99:5353");
  std::string shown;
  WhenModal([&](QWidget* modal) {
    auto* stamp = dynamic_cast<CDnsStampDlg*>(modal);
    ASSERT_NE(stamp, nullptr);
    shown = stamp->StampEdit()->text().toStdString();
    Save(*stamp, "stamp_dialog.png");
    QTest::keyClick(stamp->StampEdit(), Qt::Key_Return);
  });
  QTest::mouseClick(static_cast<QPushButton*>(dialog.Control(IDC_STAMP)), Qt::LeftButton);
  EXPECT_EQ(shown.rfind("sdns://", 0), 0u);
  EXPECT_EQ(static_cast<QLineEdit*>(dialog.Control(IDC_ADDRESS))->text(), "192.0.2.99:5353");
  EXPECT_TRUE(static_cast<QCheckBox*>(dialog.Control(IDC_USE_TCP))->isChecked());
  dialog.reject();
  EXPECT_EQ(server.port, 53);
}

TEST_F(ServerDialogs, TheSingleCheckReportsToTheDialogInGreenOrRed) {
  platform::FakeClock clock;
  platform::SetClockSourceForTesting(&clock);
  uitest::CRecordingCheckEngine engine;
  CDnsServer server = Server(7, L"edited", EDnsProtocol::Plain);
  {
    CDnsServerDlg dialog(&server, nullptr, &engine);
    dialog.show();
    auto* check = static_cast<QPushButton*>(dialog.Control(IDC_CHECK));
    auto* status = static_cast<QLabel*>(dialog.Control(IDC_CHECK_STATUS));
    auto answer = [&] {
      const SServerCheck& sent = engine.sent.back();
      ASSERT_TRUE(PostCheckResult(sent.owner, sent.server, std::nullopt, true, sent.sequence, L"", false));
    };
    QTest::mouseClick(check, Qt::LeftButton);
    ASSERT_EQ(engine.sent.size(), 1u);
    EXPECT_FALSE(check->isEnabled());
    clock.AdvanceMs(31);
    answer();  // one test, timed
    ASSERT_TRUE(Pump([&] { return status->text() == "OK rtt=31 ms"; })) << status->text().toStdString();
    EXPECT_EQ(engine.sent.size(), 1u);
    EXPECT_TRUE(check->isEnabled());
    EXPECT_EQ(status->palette().color(QPalette::WindowText), QColor(0, 200, 0));
    Save(dialog, "server_dialog_check_ok.png");

    QTest::mouseClick(check, Qt::LeftButton);
    clock.AdvanceMs(CDnsServerChecker::kTimeoutMs + 1);
    ASSERT_TRUE(Pump([&] { return status->text() == "Error: Timeout"; })) << status->text().toStdString();
    EXPECT_EQ(status->palette().color(QPalette::WindowText), QColor(200, 0, 0));
    // A check left running when the dialog goes: its time-out finds no window.
    QTest::mouseClick(check, Qt::LeftButton);
    dialog.reject();
  }
  EXPECT_EQ(server.rttMs, -1);
  platform::SetClockSourceForTesting(nullptr);
}

TEST_F(ServerDialogs, PoolTypeEnablesOptionsForRedundancyAndItsOptionsStayAfterCancel) {
  CDnsPool pool;
  pool.name = L"pool";
  CPoolDlg dialog(&pool);
  dialog.show();
  EXPECT_TRUE(dialog.OptionsButton()->isEnabled());
  QTest::mouseClick(dialog.Choice(1), Qt::LeftButton);
  EXPECT_FALSE(dialog.OptionsButton()->isEnabled());
  EXPECT_FALSE(dialog.Choice(0)->isChecked());
  QTest::mouseClick(dialog.Choice(0), Qt::LeftButton);
  EXPECT_TRUE(dialog.OptionsButton()->isEnabled());
  Save(dialog, "pool_type.png");
  WhenModal([&](QWidget* modal) {
    auto* options = dynamic_cast<CPoolRedundancyDlg*>(modal);
    ASSERT_NE(options, nullptr);
    EXPECT_EQ(options->RecheckEdit()->text(), "60");
    options->TestHostEdit()->setText("probe.example");
    options->RecheckEdit()->setText("12ab");
    Save(*options, "pool_redundancy_options.png");
    static_cast<QDialog*>(options)->accept();
  });
  QTest::mouseClick(dialog.OptionsButton(), Qt::LeftButton);
  dialog.reject();
  EXPECT_EQ(pool.testHost, "probe.example");
  EXPECT_EQ(pool.recheckDelaySec, 12);
}

// Types text into a line edit as a user does: click, select all, type.
void TypeInto(QLineEdit* edit, const QString& text) {
  QTest::mouseClick(edit, Qt::LeftButton);
  QTest::keyClick(edit, Qt::Key_A, Qt::ControlModifier);
  QTest::keyClicks(edit, text);
}

QPushButton* OkOf(QDialog* dialog) {
  return dialog->findChild<QDialogButtonBox*>()->button(QDialogButtonBox::Ok);
}

TEST_F(ServerDialogs, PoolOptionsRefuseAHostOfOtherSymbolsOrAnEmptyLabelAndARecheckBeyondTheRange) {
  CDnsPool pool;
  pool.name = L"pool";
  const CDnsPool before = pool;
  CPoolDlg dialog(&pool);
  dialog.show();
  struct Case {
    const char* host;
    const char* recheck;
    const wchar_t* box;
  } cases[] = {{"not a host!!", "30", L"Test domain contains incorrect symbols."},
               {"bad_host.example", "30", L"Test domain contains incorrect symbols."},
               {"a..b", "30", L"Test domain contains incorrect symbols."},
               {".example", "30", L"Test domain contains incorrect symbols."},
               {"probe.example", "99999999999999999999", L"Recheck time should be greater than 0."},
               {"probe.example", "2147483648", L"Recheck time should be greater than 0."}};
  WhenModal([&](QWidget* modal) {
    auto* options = dynamic_cast<CPoolRedundancyDlg*>(modal);
    ASSERT_NE(options, nullptr);
    for (const Case& c : cases) {
      SCOPED_TRACE(c.host + std::string(" ") + c.recheck);
      prompt.Answer(IDOK);
      TypeInto(options->TestHostEdit(), c.host);
      TypeInto(options->RecheckEdit(), c.recheck);
      QTest::mouseClick(OkOf(options), Qt::LeftButton);
      ASSERT_TRUE(options->isVisible());
      EXPECT_EQ(prompt.boxes.back().text, c.box);
      EXPECT_EQ(prompt.boxes.back().caption, L"Redundancy Pool Options");
    }
    Save(*options, "pool_options_refused.png");
    options->reject();
  });
  QTest::mouseClick(dialog.OptionsButton(), Qt::LeftButton);
  EXPECT_EQ(prompt.boxes.size(), std::size(cases));
  EXPECT_EQ(pool.testHost, before.testHost);
  EXPECT_EQ(pool.recheckDelaySec, before.recheckDelaySec);

  // The largest recheck and a host in capitals are taken, the host as the import takes it.
  WhenModal([&](QWidget* modal) {
    auto* options = dynamic_cast<CPoolRedundancyDlg*>(modal);
    ASSERT_NE(options, nullptr);
    TypeInto(options->TestHostEdit(), "Probe.Example");
    TypeInto(options->RecheckEdit(), "2147483647");
    QTest::keyClick(options->RecheckEdit(), Qt::Key_Return);
  });
  QTest::mouseClick(dialog.OptionsButton(), Qt::LeftButton);
  EXPECT_EQ(pool.testHost, "probe.example");
  EXPECT_EQ(pool.recheckDelaySec, 2147483647);
  dialog.reject();
}

class ServerList : public ServerDialogs {
 protected:
  std::vector<CDnsServer> servers{Server(1, L"alpha", EDnsProtocol::Plain), Server(2, L"beta", EDnsProtocol::Doh),
                                  Server(3, L"gamma", EDnsProtocol::Dot)};
  std::vector<CDnsPool> pools;
  std::vector<CRule> rules;
};

TEST_F(ServerList, WithoutPoolsThePaneOpensWithServerPoolsAndAPoolTakesADrop) {
  platform::WriteProfileInt(L"UI", L"classCServerListDlg.width", 0);
  platform::WriteProfileInt(L"UI", L"classCServerListDlg.height", 0);
  CServerListDlg dialog(&servers, &pools, &rules);
  dialog.show();
  ASSERT_TRUE(Pump([&] { return dialog.isVisible(); }));
  EXPECT_FALSE(dialog.PoolPaneShown());
  EXPECT_TRUE(dialog.Button(1020)->isVisible());
  EXPECT_FALSE(dialog.Tree()->isVisible());
  EXPECT_EQ(dialog.List()->Model()->rowCount(), 3);
  const int hiddenHeight = dialog.height();
  Save(dialog, "server_list_no_pools.png");
  {
    // Closed without the pane, the saved height still includes it.
    CServerListDlg other(&servers, &pools, &rules);
    other.show();
    ASSERT_TRUE(Pump([&] { return other.isVisible(); }));
    other.reject();
    EXPECT_GT(platform::GetProfileInt(L"UI", L"classCServerListDlg.height", 0), hiddenHeight);
    platform::WriteProfileInt(L"UI", L"classCServerListDlg.height", 0);
  }

  QTest::mouseClick(dialog.Button(1020), Qt::LeftButton);
  EXPECT_TRUE(dialog.PoolPaneShown());
  EXPECT_FALSE(dialog.Button(1020)->isVisible());
  EXPECT_TRUE(dialog.Tree()->isVisible());
  EXPECT_GT(dialog.height(), hiddenHeight);

  // Create: the new pool's label edit opens; Enter ends it without OK.
  QTest::mouseClick(dialog.Button(6), Qt::LeftButton);
  ASSERT_EQ(pools.size(), 1u);
  ASSERT_TRUE(Pump([&] { return dialog.LabelEditOpen(); }));
  auto* editor = OpenEditor(*dialog.Tree());
  ASSERT_NE(editor, nullptr);
  EXPECT_EQ(editor->text(), "New Pool");
  editor->setText("Office");
  QTest::keyClick(editor, Qt::Key_Return);
  Pump([&] { return !dialog.LabelEditOpen(); });
  EXPECT_TRUE(dialog.isVisible());
  EXPECT_EQ(pools[0].name, L"Office");
  EXPECT_EQ(dialog.PoolItemOf(pools[0].id)->text(0), "Office [Redundancy]");

  // A simulated drop of two selected rows onto the pool.
  dialog.List()->SelectIds({1, 3});
  dialog.DropOn(dialog.PoolItemOf(pools[0].id), dialog.DraggedIds());
  EXPECT_EQ(pools[0].serverIds, (std::vector<uint32_t>{1, 3}));
  EXPECT_EQ(dialog.PoolItemOf(pools[0].id)->childCount(), 2);
  EXPECT_EQ(dialog.PoolItemOf(pools[0].id)->child(0)->text(0), "     alpha [Plain]");
  Save(dialog, "server_list_pool_pane.png");

  // Rename, then Escape: the edit ends and the dialog stays; the next Escape closes it.
  dialog.Tree()->setFocus();
  dialog.Tree()->editItem(dialog.PoolItemOf(pools[0].id), 0);
  ASSERT_TRUE(Pump([&] { return dialog.LabelEditOpen(); }));
  editor = OpenEditor(*dialog.Tree());
  ASSERT_NE(editor, nullptr);
  EXPECT_EQ(editor->text(), "Office");
  editor->setText("Abandoned");
  Save(dialog, "server_list_rename.png");
  QTest::keyClick(editor, Qt::Key_Escape);
  Pump([&] { return !dialog.LabelEditOpen(); });
  EXPECT_TRUE(dialog.isVisible());
  EXPECT_EQ(pools[0].name, L"Office");
  QTest::keyClick(&dialog, Qt::Key_Escape);
  EXPECT_FALSE(dialog.isVisible());
  EXPECT_EQ(dialog.result(), QDialog::Rejected);
  // The size is saved as the dialog's with the pane.
  EXPECT_EQ(platform::GetProfileInt(L"UI", L"classCServerListDlg.height", 0), dialog.height());
}

TEST_F(ServerList, ARowRenamedInPlaceIsSortedAgainAndAnEmptyNameIsRefused) {
  CServerListDlg dialog(&servers, &pools, &rules);
  dialog.show();
  ASSERT_TRUE(Pump([&] { return dialog.isVisible(); }));
  auto rename = [&](const char* text) {
    dialog.List()->edit(dialog.List()->Model()->index(dialog.RowOf(1), 0));
    ASSERT_TRUE(Pump([&] { return dialog.LabelEditOpen(); }));
    QLineEdit* editor = OpenEditor(*dialog.List());
    ASSERT_NE(editor, nullptr);
    EXPECT_EQ(editor->text(), QString::fromStdWString(servers[FindServerIndexById(servers, 1)].name));
    editor->setText(text);
    QTest::keyClick(editor, Qt::Key_Return);
    Pump([&] { return !dialog.LabelEditOpen(); });
  };
  rename("zeta");
  EXPECT_TRUE(dialog.isVisible());  // Enter ended the edit, not the dialog
  EXPECT_EQ(dialog.RowOf(1), 2);
  prompt.Answer(IDOK);
  rename("");
  EXPECT_EQ(prompt.boxes.back().text, L"The name of the server cannot be an empty string.");
  EXPECT_EQ(Cell(dialog, 1, 0), "zeta");
  dialog.reject();
}

// The hint says how the pool in question picks its server, in the Rule
// dialog's words: the selected one's, else that of all pools when they
// share a type; a type changed with Type... changes it.
TEST_F(ServerList, ThePoolHintFollowsThePoolsType) {
  pools.resize(2);
  pools[0].id = 20;
  pools[0].name = L"Office";
  pools[0].serverIds = {1};
  pools[1].id = 21;
  pools[1].name = L"Spread";
  pools[1].serverIds = {2};
  pools[1].type = EPoolType::Balancing;
  const QString drag = "Drag and Drop DNS servers from the list to add them into a pool.";
  const QString best = drag + "\nThe best DNS server from this pool will be used.";
  const QString random = drag + "\nA random DNS server from this pool will be used.";
  CServerListDlg dialog(&servers, &pools, &rules);
  dialog.show();
  ASSERT_TRUE(Pump([&] { return dialog.isVisible(); }));
  ASSERT_TRUE(dialog.Hint()->isVisible());
  EXPECT_EQ(dialog.Hint()->text(), drag) << "two types: neither is said";
  auto click = [&](QTreeWidgetItem* item) {
    QTest::mouseClick(dialog.Tree()->viewport(), Qt::LeftButton, {}, dialog.Tree()->visualItemRect(item).center());
  };
  click(dialog.PoolItemOf(20));
  EXPECT_EQ(dialog.Hint()->text(), best);
  Save(dialog, "server_list_hint_redundancy.png");
  click(dialog.PoolItemOf(21)->child(0));
  EXPECT_EQ(dialog.Hint()->text(), random);
  click(dialog.PoolItemOf(20));
  WhenModal([](QWidget* modal) {
    auto* type = dynamic_cast<CPoolDlg*>(modal);
    ASSERT_NE(type, nullptr);
    QTest::mouseClick(type->Choice(1), Qt::LeftButton);
    QTest::mouseClick(OkOf(type), Qt::LeftButton);
  });
  QTest::mouseClick(dialog.Button(9), Qt::LeftButton);
  EXPECT_EQ(pools[0].type, EPoolType::Balancing);
  EXPECT_EQ(dialog.Hint()->text(), random);
  dialog.Tree()->clearSelection();
  EXPECT_EQ(dialog.Hint()->text(), random) << "one type left: it is said";
  dialog.reject();
}

TEST_F(ServerList, ResultsColourTheTreeAndForwardedOnesStayTheCallers) {
  pools.push_back(CDnsPool());
  pools[0].id = 20;
  pools[0].name = L"p";
  pools[0].serverIds = {1, 2};
  CServerListDlg dialog(&servers, &pools, &rules);
  dialog.show();
  ASSERT_TRUE(Pump([&] { return dialog.isVisible(); }));
  EXPECT_TRUE(dialog.PoolPaneShown());
  EXPECT_FALSE(dialog.Button(1020)->isVisible());

  // The main window's results, forwarded by a send with lParam 1: read, not freed.
  for (uint32_t id : {1u, 2u, 99u}) {
    auto* result = new SServerCheckResult;
    result->serverId = id;
    result->ok = true;
    result->rttMs = 7;
    intptr_t answer = 0;
    ASSERT_TRUE(platform::SendWindowMessage(dialog.Handle(), WM_DNSCHECK_RESULT, reinterpret_cast<uintptr_t>(result),
                                            1, &answer));
    delete result;  // the frame's
  }
  EXPECT_EQ(Cell(dialog, 1, 1), "7");
  QTreeWidgetItem* pool = dialog.PoolItemOf(20);
  EXPECT_EQ(pool->foreground(0).color(), QColor(0, 200, 0));
  EXPECT_EQ(pool->child(0)->text(0), "   7 alpha [Plain]");
  Save(dialog, "server_list_forwarded_result.png");

  // A result of the dialog's own checker that it never handles is freed with the dialog.
  auto* late = new SServerCheckResult;
  late->serverId = 1;
  ASSERT_TRUE(platform::PostWindowMessage(dialog.Handle(), WM_DNSCHECK_RESULT, reinterpret_cast<uintptr_t>(late), 0));
  dialog.reject();
}

TEST_F(ServerList, TenAndElevenDraggedNamesGiveTheSameImage) {
  for (uint32_t id = 4; id <= 11; ++id) servers.push_back(Server(id, L"server", EDnsProtocol::Plain));
  CServerListDlg dialog(&servers, &pools, &rules);
  std::vector<uint32_t> ids;
  for (const CDnsServer& s : servers) ids.push_back(s.id);
  ASSERT_EQ(ids.size(), 11u);
  const QImage eleven = dialog.DragImage(ids).toImage();
  const QImage ten = dialog.DragImage(std::vector<uint32_t>(ids.begin(), ids.begin() + 10)).toImage();
  const QImage nine = dialog.DragImage(std::vector<uint32_t>(ids.begin(), ids.begin() + 9)).toImage();
  EXPECT_EQ(ten, eleven);
  EXPECT_NE(nine, ten);
}

// Shows the dialog as the active window, so that clicks and keys move the focus.
void ShowActive(QDialog& dialog) {
  dialog.show();
  dialog.activateWindow();
  ASSERT_TRUE(QTest::qWaitForWindowActive(&dialog));
}

QPoint CellCentre(const CServerListDlg& dialog, uint32_t id, int column = 0) {
  return dialog.List()->visualRect(dialog.List()->Model()->index(dialog.RowOf(id), column)).center();
}

QPoint ItemCentre(QTreeWidget& tree, QTreeWidgetItem* item) { return tree.visualItemRect(item).center(); }

TEST_F(ServerList, EnterAfterOpeningThePoolPaneNeverThrowsTheEditsAway) {
  // How beta goes (the Delete key or the Remove button), then which focus Enter meets.
  enum class EFocus { AfterServerPools, TabbedOntoCancel };
  struct Case {
    bool removeButton;
    EFocus focus;
  } cases[] = {{false, EFocus::AfterServerPools}, {true, EFocus::AfterServerPools}, {true, EFocus::TabbedOntoCancel}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.removeButton) + " " + std::to_string(int(c.focus)));
    std::vector<CDnsServer> edited = servers;
    std::vector<CDnsPool> editedPools;
    CServerListDlg dialog(&edited, &editedPools, &rules);
    ShowActive(dialog);
    QTest::mouseClick(dialog.List()->viewport(), Qt::LeftButton, {}, CellCentre(dialog, 2));
    ASSERT_EQ(dialog.List()->SelectedIds(), std::vector<uint32_t>{2});
    if (c.removeButton) {
      QTest::mouseClick(dialog.Button(5), Qt::LeftButton);
    } else {
      QTest::keyClick(dialog.List(), Qt::Key_Delete);
    }
    ASSERT_EQ(dialog.RowOf(2), -1);
    QTest::mouseClick(dialog.Button(1020), Qt::LeftButton);
    ASSERT_TRUE(dialog.PoolPaneShown());
    if (c.focus == EFocus::AfterServerPools) {
      EXPECT_EQ(QApplication::focusWidget(), dialog.Tree());
    } else {
      for (int i = 0; i < 20 && QApplication::focusWidget() != dialog.Button(2); ++i)
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
      ASSERT_EQ(QApplication::focusWidget(), dialog.Button(2));
    }
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Return);
    // Enter may press OK; it never discards. Still open, OK ends it.
    if (dialog.isVisible()) QTest::mouseClick(dialog.Button(1), Qt::LeftButton);
    EXPECT_EQ(dialog.result(), QDialog::Accepted);
    std::vector<uint32_t> ids;
    for (const CDnsServer& server : edited) ids.push_back(server.id);
    EXPECT_EQ(ids, (std::vector<uint32_t>{1, 3}));
  }
}

TEST_F(ServerList, SelectedRowsAndMembersDrawTheirTextInTheHighlightsTextColour) {
  servers[0].status = EServerStatus::Ok;      // alpha, selected
  servers[1].status = EServerStatus::Failed;  // beta, selected
  servers[2].status = EServerStatus::Ok;      // gamma, not selected
  pools.push_back(testsupport::MakePool(20, L"p", EPoolType::Redundancy, {1, 2}, {}));
  CServerListDlg dialog(&servers, &pools, &rules);
  ShowActive(dialog);
  QTest::mouseClick(dialog.List()->viewport(), Qt::LeftButton, {}, CellCentre(dialog, 1));
  QTest::mouseClick(dialog.List()->viewport(), Qt::LeftButton, Qt::ControlModifier, CellCentre(dialog, 2));
  QTreeWidgetItem* pool = dialog.PoolItemOf(20);
  QTest::mouseClick(dialog.Tree()->viewport(), Qt::LeftButton, {}, ItemCentre(*dialog.Tree(), pool->child(0)));
  QTest::mouseClick(dialog.Tree()->viewport(), Qt::LeftButton, Qt::ControlModifier,
                    ItemCentre(*dialog.Tree(), pool->child(1)));
  ASSERT_EQ(dialog.List()->SelectedIds(), (std::vector<uint32_t>{1, 2}));
  ASSERT_TRUE(pool->child(1)->isSelected());
  Save(dialog, "server_list_selected_status.png");

  // Pixels of a status colour and of the highlight's text colour in a rectangle of a view.
  const QColor highlightText = dialog.palette().color(QPalette::HighlightedText);
  struct SCount {
    int status = 0, highlight = 0;
  };
  auto count = [&](QAbstractItemView* view, QRect rect) {
    const QImage image = view->viewport()->grab(rect).toImage();
    SCount counted;
    auto near = [](QColor a, QColor b) {
      return std::abs(a.red() - b.red()) + std::abs(a.green() - b.green()) + std::abs(a.blue() - b.blue()) < 60;
    };
    for (int y = 0; y < image.height(); ++y)
      for (int x = 0; x < image.width(); ++x) {
        const QColor pixel = image.pixelColor(x, y);
        counted.status += near(pixel, QColor(0, 200, 0)) || near(pixel, QColor(200, 0, 0));
        counted.highlight += near(pixel, highlightText);
      }
    return counted;
  };
  auto row = [&](uint32_t id) {
    const QRect first = dialog.List()->visualRect(dialog.List()->Model()->index(dialog.RowOf(id), 0));
    return QRect(0, first.top(), dialog.List()->viewport()->width(), first.height());
  };
  for (uint32_t id : {1u, 2u}) {
    SCOPED_TRACE(id);
    const SCount selected = count(dialog.List(), row(id));
    EXPECT_EQ(selected.status, 0);
    EXPECT_GT(selected.highlight, 20);
  }
  EXPECT_GT(count(dialog.List(), row(3)).status, 20);  // an unselected row keeps its status colour
  for (int member : {0, 1}) {
    SCOPED_TRACE(member);
    const SCount selected = count(dialog.Tree(), dialog.Tree()->visualItemRect(pool->child(member)));
    EXPECT_EQ(selected.status, 0);
    EXPECT_GT(selected.highlight, 20);
  }
  dialog.reject();
}

TEST_F(ServerList, ADragFromTheListShowsASmallImageOfTheNamesAndFillsThePool) {
  pools.push_back(testsupport::MakePool(20, L"p", EPoolType::Redundancy, {2}, {}));
  CServerListDlg dialog(&servers, &pools, &rules);
  ShowActive(dialog);
  QPixmap image;
  QPoint hotSpot;
  dialog.runDrag = [&](QDrag& drag) {
    image = drag.pixmap();
    hotSpot = drag.hotSpot();
    // Carried over the pool and dropped there, as the platform's drag would.
    QWidget* target = dialog.Tree()->viewport();
    const QPoint at = ItemCentre(*dialog.Tree(), dialog.PoolItemOf(20));
    QDragEnterEvent enter(at, Qt::CopyAction, drag.mimeData(), Qt::LeftButton, {});
    QApplication::sendEvent(target, &enter);
    QDragMoveEvent move(at, Qt::CopyAction, drag.mimeData(), Qt::LeftButton, {});
    QApplication::sendEvent(target, &move);
    QDropEvent drop(at, Qt::CopyAction, drag.mimeData(), Qt::LeftButton, {});
    QApplication::sendEvent(target, &drop);
  };
  QWidget* list = dialog.List()->viewport();
  QTest::mouseClick(list, Qt::LeftButton, {}, CellCentre(dialog, 1));
  QTest::mouseClick(list, Qt::LeftButton, Qt::ControlModifier, CellCentre(dialog, 3));
  const QPoint start = CellCentre(dialog, 1);
  QTest::mousePress(list, Qt::LeftButton, {}, start);
  for (int step = 1; step <= 4; ++step) {
    QMouseEvent moved(QEvent::MouseMove, start + QPoint(0, 10 * step), list->mapToGlobal(start + QPoint(0, 10 * step)),
                      Qt::NoButton, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(list, &moved);
  }
  QTest::mouseRelease(list, Qt::LeftButton, {}, start + QPoint(0, 40));
  ASSERT_FALSE(image.isNull());
  image.save(QString(TARNWICK_BUILD_DIR) + "/artifacts/screenshots/server_list_drag_image.png");
  // Two short names: about two lines of them, not a box of 50 by 15 letters.
  const QFontMetrics metrics(dialog.List()->font());
  const QSizeF size = image.deviceIndependentSize();
  EXPECT_LE(size.width(), metrics.horizontalAdvance("gamma") + 16);
  EXPECT_LE(size.height(), 2 * metrics.lineSpacing() + 16);
  EXPECT_TRUE(image.hasAlphaChannel());
  EXPECT_EQ(hotSpot, QPoint(8, 8));
  EXPECT_EQ(pools[0].serverIds, (std::vector<uint32_t>{2, 1, 3}));
  EXPECT_EQ(dialog.PoolItemOf(20)->childCount(), 3);
  dialog.reject();
}

// Unticking "DNSSEC Supported" of a server whose rules request DNSSEC
// through it (by itself or in a pool) names those rules and asks; No keeps
// the tick; a rule that requests nothing of DNSSEC is not named.
TEST_F(ServerList, UntickingDnssecSupportedNamesTheRulesThatNeedIt) {
  servers[0].dnssec_supported = servers[2].dnssec_supported = true;  // alpha (1), gamma (3)
  pools.push_back(testsupport::MakePool(20, L"Office", EPoolType::Redundancy, {3, 1}, {}));
  auto rule = [](const wchar_t* name, ERuleAction action, uint32_t id, bool dnssec) {
    CRule r;
    r.name = name;
    r.action = action;
    r.action_id = id;
    r.dnssec_local_validation = dnssec;
    return r;
  };
  rules = {rule(L"Direct", ERuleAction::ProcessServer, 1, true), rule(L"Plain", ERuleAction::ProcessServer, 1, false),
           rule(L"Office use", ERuleAction::ProcessPool, 20, true), rule(L"Beta", ERuleAction::ProcessServer, 2, true)};
  rules.back().dnssec_local_validation = false;
  rules.back().dnssec_reject_unsigned = true;
  CRule last;
  last.InitDefault();
  rules.push_back(last);
  CServerListDlg dialog(&servers, &pools, &rules);
  ShowActive(dialog);
  auto untick = [&](uint32_t id, std::function<void(CDnsServerDlg&, QCheckBox&)> body) {
    QTest::mouseClick(dialog.List()->viewport(), Qt::LeftButton, {}, CellCentre(dialog, id));
    WhenModal([&](QWidget* modal) {
      auto* server = dynamic_cast<CDnsServerDlg*>(modal);
      ASSERT_NE(server, nullptr);
      auto& box = *static_cast<QCheckBox*>(server->Control(IDC_DNSSEC));
      ASSERT_TRUE(box.isChecked());
      body(*server, box);
      if (server->isVisible()) QTest::mouseClick(static_cast<QPushButton*>(server->Control(1)), Qt::LeftButton);
    });
    QTest::mouseClick(dialog.Button(4), Qt::LeftButton);  // Edit...
  };
  untick(1, [&](CDnsServerDlg& server, QCheckBox& box) {
    prompt.Answer(IDNO);
    QTest::mouseClick(&box, Qt::LeftButton, {}, {8, box.height() / 2});
    ASSERT_EQ(prompt.boxes.size(), 1u);
    EXPECT_EQ(prompt.boxes[0].text,
              L"The rules \"Direct\" and \"Office use\" request DNSSEC through this server. Without \"DNSSEC "
              L"Supported\" they can no longer be saved until their DNSSEC options are turned off or they use another "
              L"server.\nUntick \"DNSSEC Supported\" anyway?");
    EXPECT_EQ(prompt.boxes[0].caption, L"DNS Server");
    EXPECT_EQ(prompt.boxes[0].type, MB_YESNO | 0x20u | MB_DEFBUTTON2);
    EXPECT_TRUE(box.isChecked()) << "No keeps the tick";
    Save(server, "server_dialog_dnssec_kept.png");
    prompt.Answer(IDYES);
    QTest::mouseClick(&box, Qt::LeftButton, {}, {8, box.height() / 2});
    EXPECT_FALSE(box.isChecked());
  });
  EXPECT_FALSE(servers[FindServerIndexById(servers, 1)].dnssec_supported);
  untick(3, [&](CDnsServerDlg&, QCheckBox& box) {
    prompt.Answer(IDYES);
    QTest::mouseClick(&box, Qt::LeftButton, {}, {8, box.height() / 2});
    ASSERT_EQ(prompt.boxes.size(), 3u);
    EXPECT_EQ(prompt.boxes[2].text.rfind(L"The rule \"Office use\" requests DNSSEC through this server.", 0), 0u);
  });
  dialog.reject();
}

TEST_F(ServerList, ARenameEditBoxCoversTheNameCellNotTheRow) {
  pools.push_back(testsupport::MakePool(20, L"Office", EPoolType::Redundancy, {1}, {}));
  CServerListDlg dialog(&servers, &pools, &rules);
  ShowActive(dialog);
  // The list: a click on the name, F2.
  QTest::mouseClick(dialog.List()->viewport(), Qt::LeftButton, {}, CellCentre(dialog, 2));
  QTest::keyClick(dialog.List(), Qt::Key_F2);
  ASSERT_TRUE(Pump([&] { return dialog.LabelEditOpen(); }));
  QLineEdit* editor = OpenEditor(*dialog.List());
  ASSERT_NE(editor, nullptr);
  const QRect nameCell = dialog.List()->visualRect(dialog.List()->Model()->index(dialog.RowOf(2), 0));
  EXPECT_TRUE(nameCell.contains(editor->geometry())) << editor->geometry().width() << " " << nameCell.width();
  QTest::keyClick(editor, Qt::Key_Escape);
  Pump([&] { return !dialog.LabelEditOpen(); });

  // The tree: a click on the pool, F2. Its one column spans the row; the box covers the label.
  QTreeWidgetItem* pool = dialog.PoolItemOf(20);
  QTest::mouseClick(dialog.Tree()->viewport(), Qt::LeftButton, {}, ItemCentre(*dialog.Tree(), pool));
  QTest::keyClick(dialog.Tree(), Qt::Key_F2);
  ASSERT_TRUE(Pump([&] { return dialog.LabelEditOpen(); }));
  editor = OpenEditor(*dialog.Tree());
  ASSERT_NE(editor, nullptr);
  EXPECT_EQ(editor->text(), "Office");
  const QRect itemRect = dialog.Tree()->visualItemRect(pool);
  EXPECT_TRUE(itemRect.contains(editor->geometry()));
  const int label = editor->fontMetrics().horizontalAdvance(pool->text(0));
  EXPECT_LE(editor->width(), label + 6 * editor->fontMetrics().horizontalAdvance('W'));
  EXPECT_GE(editor->width(), label);
  Save(dialog, "server_list_rename_box.png");
  QTest::keyClick(editor, Qt::Key_Escape);
  Pump([&] { return !dialog.LabelEditOpen(); });
  EXPECT_TRUE(dialog.isVisible());
  dialog.reject();
}

TEST_F(ServerList, DnsServersFromTheMainWindowOkWithOneServerAndYesMakesItTheDefault) {
  g_Configuration.path = (Folder() / "conf.xml").wstring();
  CDesktopDialogs dialogs;
  CMainFrame frame(&dialogs);
  uint32_t added = 0;
  dialogs.onServerListShown = [&](CServerListDlg& dialog) {
    EXPECT_EQ(dialogs.ServerListWindow(), dialog.Handle());
    dialog.serverDialog = [&](CDnsServer& server) {
      server = Server(0, L"only", EDnsProtocol::Plain);
      server.id = added = g_NextObjectId++;
      return true;
    };
    QTest::mouseClick(dialog.Button(3), Qt::LeftButton);
    QTest::mouseClick(dialog.Button(1), Qt::LeftButton);
  };
  prompt.Answer(IDYES);
  frame.Controller().OnCommand(ID_DNS_SERVERS);
  EXPECT_EQ(dialogs.ServerListWindow(), 0u);
  ASSERT_EQ(prompt.boxes.size(), 1u);
  EXPECT_NE(prompt.boxes[0].text.find(L"set server only as the default"), std::wstring::npos);
  std::vector<CRule> rules;
  std::vector<CDnsServer> running;
  std::vector<CDnsPool> runningPools;
  CProfile::GetRulesServersAndPools(rules, running, runningPools);
  ASSERT_EQ(running.size(), 1u);
  EXPECT_EQ(running[0].id, added);
  EXPECT_EQ(rules.back().action, ERuleAction::ProcessServer);
  EXPECT_EQ(rules.back().action_id, added);
}

TEST_F(ServerList, AResultTheMainWindowForwardsIsShownAndFreedByTheFrame) {
  g_Configuration.path = (Folder() / "conf.xml").wstring();
  CProfile::SetServers({Server(5, L"running", EDnsProtocol::Plain)});
  CDesktopDialogs dialogs;
  CMainFrame frame(&dialogs);
  QString shown;
  dialogs.onServerListShown = [&](CServerListDlg& dialog) {
    auto* result = new SServerCheckResult;
    result->serverId = 5;
    result->ok = true;
    result->rttMs = 9;
    EXPECT_TRUE(frame.Controller().OnServerCheckResult(result));  // forwards, then frees
    shown = Cell(dialog, 5, 1);
    dialog.reject();
  };
  prompt.Answer(IDNO);  // the frame's question about the Default rule, after Cancel too
  frame.Controller().OnCommand(ID_DNS_SERVERS);
  EXPECT_EQ(shown, "9");
}

}  // namespace
