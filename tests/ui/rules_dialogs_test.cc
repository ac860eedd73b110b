// The rules dialogs and the interface dialog offscreen, driven through their
// widgets, with screenshots.
#include <arpa/inet.h>
#include <unistd.h>
#include <gtest/gtest.h>

#include <QCheckBox>
#include <QComboBox>
#include <QElapsedTimer>
#include <QFileDialog>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>
#include <QTimer>
#include <QWheelEvent>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <thread>

#include "Quorvane/config/rule_processor.h"
#include "Quorvane/engine/dnssec/dnssec_validation.h"
#include "Quorvane/foundation/net_interfaces.h"
#include "Quorvane/foundation/text_utils.h"
#include "Quorvane/platform/system_dns.h"
#include "Quorvane/engine/dns_engine.h"
#include "Quorvane/foundation/address_utils.h"
#include "Quorvane/ui/filtered_edit.h"
#include "Quorvane/ui/frame_dialogs.h"
#include "Quorvane/ui/main_frame.h"
#include "Quorvane/ui/net_interface_dlg.h"
#include "Quorvane/ui/rule_dlg.h"
#include "Quorvane/ui/rule_list_dlg.h"
#include "tests/app/app_fixture.h"
#include "tests/support/dns_messages.h"
#include "tests/support/log_capture.h"
#include "tests/support/temp_folder.h"
#include "tests/ui/rule_fixtures.h"
#include "tests/ui/ui_support.h"

namespace {

using testsupport::CScriptedPrompt;
using uitest::Pump;
using uitest::Save;

constexpr const wchar_t* kEthId = L"{0A1B2C3D-0000-1111-2222-333344445555}";

SNetInterface Interface(const wchar_t* id, const wchar_t* name, bool up) {
  SNetInterface entry;
  entry.id = id;
  entry.name = name;
  entry.up = up;
  if (up) {
    sockaddr_storage address{};
    auto& in = reinterpret_cast<sockaddr_in&>(address);
    in.sin_family = AF_INET;
    inet_pton(AF_INET, "192.0.2.7", &in.sin_addr);
    entry.addresses.push_back(address);
  }
  return entry;
}

// The rule-action list: the three special entries, eth0 (down), wlan0.
std::vector<SNetInterface> ActionList() {
  std::vector<SNetInterface> list = BuildRuleActionList({}, {});
  list.push_back(Interface(kEthId, L"eth0", false));
  list.push_back(Interface(L"{0A1B2C3D-0000-1111-2222-333344446666}", L"wlan0", true));
  return list;
}

void Show(QWidget& widget) {
  widget.show();
  ASSERT_TRUE(Pump([&] { return widget.isVisible(); }));
}

// --- the interface dialog

CNetInterfaceModel::SHooks FakeMachine(std::map<std::wstring, bool> ssids) {
  CNetInterfaceModel::SHooks hooks;
  hooks.scan = [] { return true; };
  hooks.ssids = [ssids] { return ssids; };
  hooks.find = [](ENetInterfaceIdType, const std::wstring&, SNetInterface&) { return false; };
  return hooks;
}

TEST(NetInterfaceDlg, TheSsidListWaitsThenAnOkPicksOrAppends) {
  std::vector<SNetInterface> list = ActionList();
  int choice = -1;
  CNetInterfaceDlg dialog(&list, &choice, nullptr, FakeMachine({{L"Cafe", true}}));
  Show(dialog);
  EXPECT_EQ(dialog.Values()->count(), 2) << "one adapter-id value per listed adapter";
  EXPECT_EQ(dialog.Values()->itemText(0), QString::fromStdWString(std::wstring(kEthId) + L" eth0 [down]"));

  CScriptedPrompt prompt;
  prompt.Answer(IDOK);
  dialog.Attributes()->setCurrentIndex(InterfaceIdSsid);
  ASSERT_EQ(prompt.boxes.size(), 1u) << "fewer than two networks right after opening";
  EXPECT_EQ(prompt.boxes[0].text, L"Please wait for the update of WiFi network list.");
  EXPECT_EQ(prompt.boxes[0].caption, L"WiFi Networks");
  EXPECT_EQ(prompt.boxes[0].type, MB_ICONINFORMATION);
  ASSERT_EQ(dialog.Values()->count(), 1) << "what is known is still listed";
  EXPECT_EQ(dialog.Values()->itemText(0), "Cafe");
  dialog.Values()->setCurrentIndex(0);
  Save(dialog, "net_interface_dlg_ssid.png");

  // The same SSID twice is appended twice.
  const size_t before = list.size();
  dialog.accept();
  EXPECT_EQ(dialog.result(), QDialog::Accepted);
  EXPECT_EQ(choice, int(before));
  CNetInterfaceDlg again(&list, &choice, nullptr, FakeMachine({{L"Cafe", true}, {L"Home", false}}));
  Show(again);
  again.Attributes()->setCurrentIndex(InterfaceIdSsid);  // two networks: no notice
  again.Values()->setCurrentText("Cafe");
  again.accept();
  EXPECT_EQ(choice, int(before) + 1);
  EXPECT_EQ(list.size(), before + 2);
  EXPECT_EQ(list.back().ssid, L"Cafe");
}

TEST(NetInterfaceDlg, AListedAdapterIsSelectedAndABadIdKeepsTheDialogOpen) {
  std::vector<SNetInterface> list = ActionList();
  const size_t size = list.size();
  int choice = -1;
  CNetInterfaceDlg dialog(&list, &choice, nullptr, FakeMachine({}));
  Show(dialog);
  CScriptedPrompt prompt;
  prompt.Answer(IDOK);
  dialog.Values()->setCurrentText("{0A1B2C3D-0000-1111-2222-33334444555}");
  dialog.accept();
  ASSERT_EQ(prompt.boxes.size(), 1u);
  EXPECT_EQ(prompt.boxes[0].text,
            L"Adapter ID should be in GUID format like:\n{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}");
  EXPECT_EQ(prompt.boxes[0].caption, L"Network Interface");
  EXPECT_EQ(prompt.boxes[0].type, MB_ICONEXCLAMATION);
  EXPECT_TRUE(dialog.isVisible());
  EXPECT_EQ(choice, -1);

  dialog.Values()->setCurrentIndex(0);  // "{guid} eth0 [down]": the GUID is kept
  dialog.accept();
  EXPECT_EQ(dialog.result(), QDialog::Accepted);
  EXPECT_EQ(choice, 3);
  EXPECT_EQ(list.size(), size);
}

// --- the rule dialog

CDnsServer Server(uint32_t id, const wchar_t* name, EDnsProtocol protocol) {
  CDnsServer server = uitest::TestServer(id, name, protocol, true);
  if (protocol == EDnsProtocol::Doh) {
    server.doh_host_name = "doh.example";
    server.doh_path = "/dns-query";
  }
  return server;
}

struct RulesFixture {
  std::vector<CDnsServer> servers{Server(10, L"Plain", EDnsProtocol::Plain), Server(11, L"Secure", EDnsProtocol::Doh)};
  std::vector<CDnsPool> pools;
  std::vector<SNetInterface> list = ActionList();
  SRuleDlgHooks hooks;
  std::vector<std::filesystem::path> shown;
  RulesFixture() {
    CDnsPool pool;
    pool.id = 20;
    pool.name = L"Both";
    pool.serverIds = {10, 11};
    pools.push_back(pool);
    hooks.systemDns = [] { return std::vector<sockaddr_storage>{}; };
    hooks.showInFileManager = [this](const std::filesystem::path& file) { shown.push_back(file); };
    hooks.moreOptions = [](int&) { return false; };
  }
};

CRule Rule(const wchar_t* name, ERuleAction action, uint32_t id, const wchar_t* hostnames) {
  CRule rule;
  rule.name = name;
  rule.action = action;
  rule.action_id = id;
  std::wstring error;
  EXPECT_TRUE(rule.SetHostnames(hostnames, L"", error)) << WideToUtf8(error);
  rule.enabled = true;
  return rule;
}

TEST(RuleDlg, BlockThenADohTargetAndTheRememberedChoice) {
  RulesFixture f;
  CRule rule = Rule(L"Ads", ERuleAction::Block, 0, L"*.ads.example");
  CRuleDlg dialog(&rule, &f.list, &f.servers, &f.pools, false, nullptr, f.hooks);
  Show(dialog);
  EXPECT_EQ(dialog.Action()->currentIndex(), 2);
  EXPECT_EQ(dialog.Action()->itemText(dialog.Action()->count() - 1), "Process via [more options]...");
  EXPECT_FALSE(dialog.Target()->isEnabled());
  EXPECT_EQ(dialog.Target()->currentIndex(), -1);
  EXPECT_TRUE(dialog.BlockZero()->isVisible());
  EXPECT_EQ(dialog.Description(0)->text(), "Hostnames will be resolved as 0.0.0.0");
  EXPECT_EQ(dialog.Description(2)->text(), "No DNS server will be used.");
  Save(dialog, "rule_dlg_block.png");

  // Process through the DoH server; target 0 "Default", 1 the pool, 2 Plain, 3 Secure.
  dialog.Action()->setCurrentIndex(0);
  emit dialog.Action()->activated(0);
  EXPECT_TRUE(dialog.Target()->isEnabled());
  EXPECT_FALSE(dialog.BlockZero()->isVisible());
  dialog.Target()->setCurrentIndex(3);
  emit dialog.Target()->activated(3);
  EXPECT_EQ(dialog.Description(2)->text(), "https://doh.example/dns-query (DNS over HTTPS)");
  Save(dialog, "rule_dlg_doh.png");

  // Bypass remembers the target; Process brings it back.
  emit dialog.Action()->activated(1);
  EXPECT_EQ(dialog.Target()->currentIndex(), 0);
  emit dialog.Action()->activated(0);
  EXPECT_EQ(dialog.Target()->currentIndex(), 3);

  // A cancelled "[more options]" brings the previous choice back.
  const int more = dialog.Action()->count() - 1;
  emit dialog.Action()->activated(more);
  EXPECT_EQ(dialog.Action()->currentIndex(), 0);

  dialog.accept();
  EXPECT_EQ(dialog.result(), QDialog::Accepted);
  EXPECT_EQ(rule.action, ERuleAction::ProcessServer);
  EXPECT_EQ(rule.action_id, 11u);
}

TEST(RuleDlg, RefusalsKeepTheEditsAndTheDefaultRuleKeepsItsNames) {
  RulesFixture f;
  CRule rule = Rule(L"Work", ERuleAction::ProcessServer, 10, L"*.corp.example");
  CRuleDlg dialog(&rule, &f.list, &f.servers, &f.pools, false, nullptr, f.hooks);
  Show(dialog);
  CScriptedPrompt prompt;
  prompt.Answer(IDOK);
  dialog.Name()->setText("Renamed");
  dialog.Hostnames()->setPlainText("");
  dialog.accept();
  ASSERT_EQ(prompt.boxes.size(), 1u);
  EXPECT_EQ(prompt.boxes[0].text, L"Hostnames field cannot be empty.\nPlease put * (asterisk symbol) to match all "
                                  L"hostnames.");
  EXPECT_EQ(prompt.boxes[0].caption, L"Rule");
  EXPECT_EQ(prompt.boxes[0].type, MB_ICONEXCLAMATION);
  EXPECT_TRUE(dialog.isVisible());
  EXPECT_EQ(dialog.Name()->text(), "Renamed") << "earlier edits stay";
  EXPECT_EQ(rule.name, L"Work") << "the caller's rule changes only on OK";

  // The box marks what the list refuses, and the refusal names the entry.
  dialog.Hostnames()->setPlainText("");
  dialog.Hostnames()->setFocus();
  QTest::keyClicks(dialog.Hostnames(), "good.example");
  QTest::keyClick(dialog.Hostnames(), Qt::Key_Return);
  QTest::keyClicks(dialog.Hostnames(), "b%c.example");
  EXPECT_FALSE(dialog.Hostnames()->IsMarked(0));
  EXPECT_TRUE(dialog.Hostnames()->IsMarked(14)) << "the % must be marked";
  prompt.Answer(IDOK);
  dialog.accept();
  ASSERT_EQ(prompt.boxes.size(), 2u);
  EXPECT_EQ(prompt.boxes[1].text, L"Hostname list error:\nIncorrect symbol(s) found in \"b%c.example\".");
  EXPECT_TRUE(dialog.isVisible());

  CRule last = Rule(L"Default", ERuleAction::Bypass, 0, L"*");
  CRuleDlg defaultRule(&last, &f.list, &f.servers, &f.pools, true, nullptr, f.hooks);
  EXPECT_FALSE(defaultRule.Name()->isEnabled());
  EXPECT_FALSE(defaultRule.Hostnames()->isEnabled());
  EXPECT_FALSE(defaultRule.Enabled()->isEnabled());
}

QPushButton* ButtonNamed(QWidget& dialog, const char* text);

// From File copies only when the rule is kept: Cancel leaves the folder as
// it was, OK copies beside the conf-file; the link shows where the copy is.
TEST(RuleDlg, FromFileCopiesBesideTheConfFileAtOkAndTheLinkShowsTheCopy) {
  for (const char* button : {"Cancel", "OK"}) {
    SCOPED_TRACE(button);
    RulesFixture f;
    testsupport::TempFolder conf, source;
    f.hooks.confPath = Utf8ToWide((conf.Path() / "ServiceConfiguration.xml").string());
    const std::filesystem::path picked = source.Path() / "blocklist.txt";
    testsupport::WriteBytes(picked, "tracker.example\n");
    f.hooks.pickHostsFile = [&] { return std::optional<std::wstring>(Utf8ToWide(picked.string())); };
    CRule rule = Rule(L"Lists", ERuleAction::Block, 0, L"*.ads.example");
    CRuleDlg dialog(&rule, &f.list, &f.servers, &f.pools, false, nullptr, f.hooks);
    Show(dialog);
    {
      CScriptedPrompt prompt;
      prompt.Answer(IDOK);
      QTest::mouseClick(dialog.FromFile(), Qt::LeftButton);
      ASSERT_EQ(prompt.boxes.size(), 1u);
      EXPECT_EQ(prompt.boxes[0].caption, L"Rules");
      EXPECT_EQ(prompt.boxes[0].type, MB_ICONINFORMATION);
    }
    const QString text = dialog.Hostnames()->toPlainText();
    EXPECT_EQ(text, "*.ads.example\nfile://blocklist.txt\n");
    EXPECT_TRUE(std::filesystem::is_empty(conf.Path())) << "nothing is copied before OK";

    QTextCursor at(dialog.Hostnames()->document());
    at.setPosition(text.indexOf("file://") + 3);
    QTest::mouseClick(dialog.Hostnames()->viewport(), Qt::LeftButton, {},
                      dialog.Hostnames()->cursorRect(at).center());
    ASSERT_EQ(f.shown.size(), 1u);
    EXPECT_EQ(f.shown[0], conf.Path() / "blocklist.txt");

    QTest::mouseClick(ButtonNamed(dialog, button), Qt::LeftButton);
    if (std::string(button) == "Cancel") {
      EXPECT_EQ(dialog.result(), QDialog::Rejected);
      EXPECT_TRUE(std::filesystem::is_empty(conf.Path()));
      EXPECT_EQ(rule.hostnames, L"*.ads.example");
    } else {
      EXPECT_EQ(dialog.result(), QDialog::Accepted);
      EXPECT_EQ(testsupport::ReadBytes(conf.Path() / "blocklist.txt"), "tracker.example\n");
      EXPECT_NE(rule.hostnames.find(L"file://blocklist.txt"), std::wstring::npos);
      EXPECT_TRUE(rule.Match("tracker.example"));
    }
  }
}

// --- the rule list

struct ListFixture : RulesFixture {
  std::vector<CRule> rules;
  bool ignore = true;
  CRuleListDlg::SHooks listHooks;
  ListFixture() {
    CRule work = Rule(L"Work", ERuleAction::ProcessServer, 10, L"*.corp.example");
    work.interface_id_type = InterfaceIdAdapter;
    work.interface_id = kEthId;
    work.interface_name = L"eth0";
    rules = {work, Rule(L"Ads", ERuleAction::Block, 0, L"*.ads.example"), Rule(L"Default", ERuleAction::Bypass, 0, L"*")};
    listHooks.rule = hooks;
    listHooks.actionList = list;
  }
};

TEST(RuleListDlg, TheDefaultRowIsLockedAndGreyRowsFollowTheCheckBox) {
  ListFixture f;
  CRuleListDlg dialog(&f.rules, &f.servers, &f.pools, &f.ignore, nullptr, f.listHooks);
  Show(dialog);
  CMlListModel& model = *dialog.ListModel();
  ASSERT_EQ(model.rowCount(), 3);
  EXPECT_EQ(model.headerData(3, Qt::Horizontal, Qt::DisplayRole).toString(), "DNS Server");
  EXPECT_FALSE(model.data(model.index(2, 0), Qt::CheckStateRole).isValid()) << "the Default row has no check box";
  EXPECT_FALSE(model.flags(model.index(2, 0)) & Qt::ItemIsEditable);
  EXPECT_EQ(model.data(model.index(1, 3), Qt::DisplayRole).toString(), "None");
  EXPECT_EQ(model.data(model.index(2, 3), Qt::DisplayRole).toString(), "Default");
  EXPECT_TRUE(model.data(model.index(0, 0), Qt::ForegroundRole).isValid()) << "eth0 is down";
  EXPECT_FALSE(model.data(model.index(1, 0), Qt::ForegroundRole).isValid());
  EXPECT_FALSE(dialog.Button(1023)->isEnabled()) << "nothing selected yet";
  QHeaderView& header = *dialog.List()->horizontalHeader();
  ASSERT_TRUE(Pump([&] { return header.sectionSize(1) > header.viewport()->width() / 5; })) << "ratios 0.25 each";
  Save(dialog, "rule_list_dlg.png");

  dialog.IgnoreIfDown()->setChecked(false);
  EXPECT_FALSE(model.data(model.index(0, 0), Qt::ForegroundRole).isValid());
  dialog.IgnoreIfDown()->setChecked(true);
  EXPECT_TRUE(model.data(model.index(0, 0), Qt::ForegroundRole).isValid());

  // Remove, Clone and Down on the Default row: refused with their boxes.
  dialog.List()->selectRow(2);
  EXPECT_TRUE(dialog.Button(1023)->isEnabled());
  CScriptedPrompt prompt;
  for (int i = 0; i < 3; ++i) prompt.Answer(IDOK);
  for (int id : {1023, 1021, 1029}) dialog.Button(id)->click();
  ASSERT_EQ(prompt.boxes.size(), 3u);
  for (const auto& box : prompt.boxes) {
    EXPECT_EQ(box.caption, L"DNS Rules");
    EXPECT_EQ(box.type, MB_ICONINFORMATION);
  }
  EXPECT_EQ(prompt.boxes[0].text.rfind(L"The Default rule cannot be removed.", 0), 0u);
  EXPECT_EQ(dialog.Model().Count(), 3);

  // Up on the first rule and Down above Default do nothing.
  dialog.List()->selectRow(0);
  dialog.Button(1028)->click();
  dialog.List()->selectRow(1);
  dialog.Button(1029)->click();
  EXPECT_EQ(dialog.Model().rules[0].name, L"Work");
  EXPECT_EQ(dialog.Model().rules[1].name, L"Ads");
  dialog.Button(1028)->click();
  EXPECT_EQ(dialog.Model().rules[0].name, L"Ads");
}

TEST(RuleListDlg, OnlyADefaultBypassAsksAndNoStays) {
  ListFixture f;
  f.rules = {Rule(L"Default", ERuleAction::Bypass, 0, L"*")};
  CRuleListDlg dialog(&f.rules, &f.servers, &f.pools, &f.ignore, nullptr, f.listHooks);
  Show(dialog);
  CScriptedPrompt prompt;
  prompt.Answer(IDNO);
  dialog.accept();
  ASSERT_EQ(prompt.boxes.size(), 1u);
  EXPECT_EQ(prompt.boxes[0].caption, L"DNS Rules");
  EXPECT_TRUE(dialog.isVisible());
  EXPECT_NE(dialog.result(), QDialog::Accepted);
}

TEST(RuleListDlg, AddEditsANewRuleThatLandsBeforeDefault) {
  ListFixture f;
  f.listHooks.editRule = [](CRule& rule, bool isDefault) {
    EXPECT_FALSE(isDefault);
    EXPECT_EQ(rule.name, L"New Rule");
    rule.hostnames = L"*.new.example";
    return true;
  };
  CRuleListDlg dialog(&f.rules, &f.servers, &f.pools, &f.ignore, nullptr, f.listHooks);
  Show(dialog);
  dialog.Button(1020)->click();
  ASSERT_EQ(dialog.Model().Count(), 4);
  EXPECT_EQ(dialog.Model().rules[2].name, L"New Rule");
  EXPECT_EQ(dialog.Model().rules[3].name, L"Default");
  EXPECT_TRUE(dialog.List()->selectionModel()->isRowSelected(2, {}));
}


// --- the rule list driven as a person drives it: clicks and keys on the real
// widgets, then what OK hands back

// A click where a person clicks: on whichever widget is there.
void ClickAt(QWidget* area, QPoint point) {
  QWidget* target = area->childAt(point);
  if (!target) target = area;
  QTest::mouseClick(target, Qt::LeftButton, {}, target->mapFrom(area, point));
}

void ClickCell(CMlListCtrl& list, int row, int column) {
  ClickAt(list.viewport(), list.visualRect(list.model()->index(row, column)).center());
}

QPushButton* ButtonNamed(QWidget& dialog, const char* text) {
  for (QPushButton* button : dialog.findChildren<QPushButton*>())
    if (button->text() == text) return button;
  ADD_FAILURE() << "no button " << text;
  return nullptr;
}

enum class EPick { Click, Keys };

// The drop-down is open; item is clicked in its list, or reached with the
// arrow keys and taken with Enter.
void PickInPopup(QComboBox& combo, int item, EPick pick = EPick::Click) {
  QAbstractItemView& view = *combo.view();
  ASSERT_TRUE(Pump([&] { return view.isVisible(); })) << "the drop-down did not open";
  if (pick == EPick::Keys) {
    for (int at = view.currentIndex().row(); at < item; ++at) QTest::keyClick(&view, Qt::Key_Down);
    for (int at = view.currentIndex().row(); at > item; --at) QTest::keyClick(&view, Qt::Key_Up);
    QTest::keyClick(&view, Qt::Key_Return);
  } else {
    const QPoint at = view.visualRect(view.model()->index(item, 0)).center();
    QTest::mouseMove(view.viewport(), at);
    QTest::mouseClick(view.viewport(), Qt::LeftButton, {}, at);
  }
  ASSERT_TRUE(Pump([&] { return !view.isVisible(); })) << "the drop-down stayed open";
}

QComboBox* CellChoice(CMlListCtrl& list, int row, int column) {
  return qobject_cast<QComboBox*>(list.indexWidget(list.model()->index(row, column)));
}

// Clicks the row, then the cell to drop its choices down, then picks.
void ChooseInPlace(CMlListCtrl& list, int row, int column, int item, EPick pick = EPick::Click) {
  ClickCell(list, row, 1);
  ASSERT_TRUE(list.selectionModel()->isRowSelected(row, {}));
  QComboBox* combo = CellChoice(list, row, column);
  ASSERT_NE(combo, nullptr) << "no drop-down in row " << row << " column " << column;
  ClickCell(list, row, column);
  PickInPopup(*combo, item, pick);
}


// Runs the dialog's events for a bounded time; how often the list was rebuilt.
int RebuildsWhileIdle(CRuleListDlg& dialog, int milliseconds) {
  int rebuilds = 0;
  const auto counter = QObject::connect(dialog.ListModel(), &QAbstractItemModel::modelReset, [&] { ++rebuilds; });
  QElapsedTimer clock;
  clock.start();
  while (clock.elapsed() < milliseconds) QApplication::processEvents(QEventLoop::AllEvents, 10);
  QObject::disconnect(counter);
  return rebuilds;
}

// Runs open (which opens a modal dialog of type T and returns once it has
// closed) and body on that dialog once it shows (bounded); ends the dialog
// if body left it open, so that no test waits on it.
template <class T>
void InModal(const std::function<void()>& open, const std::function<void(T&)>& body) {
  bool ran = false;
  QTimer poll;
  int tries = 0;
  QObject::connect(&poll, &QTimer::timeout, [&] {
    auto* dialog = dynamic_cast<T*>(QApplication::activeModalWidget());
    if (!dialog && ++tries < 250) return;
    poll.stop();
    if (!dialog) return;
    ran = true;
    body(*dialog);
    if (dialog->isVisible()) dialog->reject();
  });
  poll.start(20);
  open();
  EXPECT_TRUE(ran) << "no " << typeid(T).name() << " opened";
}

// Clicks the list dialog's button (Add... or Edit...) and runs body on the
// Rule dialog it opens.
void InRuleDialog(CRuleListDlg& list, int button, std::function<void(CRuleDlg&)> body) {
  InModal<CRuleDlg>([&] { QTest::mouseClick(list.Button(button), Qt::LeftButton); }, body);
}

// Edit... on the row, after a click on it.
void InRuleDialogOf(CRuleListDlg& list, int row, std::function<void(CRuleDlg&)> body) {
  ClickCell(*list.List(), row, 1);
  InRuleDialog(list, 1022, std::move(body));
}

// A drop-down of a dialog: a click opens it, a click in its list picks.
void ChooseIn(QComboBox& combo, int item) {
  ClickAt(&combo, combo.rect().center());
  PickInPopup(combo, item);
}

std::string Summary(const CRule& rule) {
  std::string text = WideToUtf8(rule.name) + " " + WideToUtf8(rule.GetActionKey()) + " " +
                     std::to_string(rule.action_id) + " " + WideToUtf8(rule.hostnames);
  if (!rule.interface_id.empty()) text += " via " + WideToUtf8(rule.interface_name);
  if (!rule.enabled) text += " off";
  return text;
}

std::vector<std::string> Summaries(const std::vector<CRule>& rules) {
  std::vector<std::string> out;
  for (const CRule& rule : rules) out.push_back(Summary(rule));
  return out;
}

// Blocked, Bypassed, Hosts file, Default; the servers Plain (10) and Secure
// (11), the pools Both (20) and Spare (21). Action choices: 0 Process, 1
// Bypass, 2 Block, 3 eth0, 4 wlan0; targets: 0 Default, 1 Pool - Both, 2 Pool
// - Spare, 3 Plain, 4 Secure.
struct FourRules : RulesFixture {
  uitest::CHangWatchdog watchdog{"the Rules dialog: no answer after 30 s", std::chrono::seconds(30)};
  std::vector<CRule> rules{Rule(L"Blocked", ERuleAction::Block, 0, L"*.blocked.test"),
                           Rule(L"Bypassed", ERuleAction::Bypass, 0, L"www.bypass.test"),
                           Rule(L"Hosts file", ERuleAction::Block, 0, L"*.hosts.test"),
                           Rule(L"Default", ERuleAction::ProcessServer, 10, L"*")};
  const std::vector<std::string> before = Summaries(rules);
  bool ignore = false;
  CRuleListDlg::SHooks listHooks;
  std::unique_ptr<CRuleListDlg> dialog;  // last: it goes first
  FourRules() {
    CDnsPool spare;
    spare.id = 21;
    spare.name = L"Spare";
    spare.serverIds = {10};
    pools.push_back(spare);
    listHooks.rule = hooks;
    listHooks.actionList = list;
  }
  CRuleListDlg& Open() {
    dialog = std::make_unique<CRuleListDlg>(&rules, &servers, &pools, &ignore, nullptr, listHooks);
    Show(*dialog);
    return *dialog;
  }
  // The rules as they were, with the given ones replaced.
  std::vector<std::string> With(std::map<int, std::string> changed) const {
    std::vector<std::string> out = before;
    for (const auto& [row, summary] : changed) out[row] = summary;
    return out;
  }
};

int SelectedRow(CRuleListDlg& dialog) {
  const QModelIndexList rows = dialog.List()->selectionModel()->selectedRows();
  return rows.isEmpty() ? -1 : rows.front().row();
}

// After a change the list settles: the rebuild it asks for runs once and
// then nothing more; the dialog still answers.
void ExpectSettled(CRuleListDlg& dialog) {
  RebuildsWhileIdle(dialog, 150);
  EXPECT_EQ(RebuildsWhileIdle(dialog, 300), 0) << "the list keeps rebuilding itself";
}

TEST(RuleListInput, AnInPlaceChoiceCommitsOnceToItsRuleAndTheDialogStaysResponsive) {
  struct Case {
    const char* name;
    int row, column, item;
    EPick pick;
    const char* shown;    // the cell's text after the choice
    std::string changed;  // the rule's summary after OK
  } cases[] = {
      {"another action", 0, 2, 1, EPick::Click, "Bypass", "Blocked bypass 0 *.blocked.test"},
      {"the same action", 0, 2, 2, EPick::Click, "Block", "Blocked block 0 *.blocked.test"},
      {"the same action by keys", 2, 2, 2, EPick::Keys, "Block", "Hosts file block 0 *.hosts.test"},
      {"a server for the Default rule", 3, 3, 4, EPick::Click, "Secure", "Default process_server 11 *"},
      {"a pool by keys", 3, 3, 2, EPick::Keys, "Pool - Spare", "Default process_pool 21 *"},
      {"an interface for a Bypass rule", 1, 2, 4, EPick::Click, nullptr,
       "Bypassed process_server 0 www.bypass.test via wlan0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FourRules f;
    CRuleListDlg& dialog = f.Open();
    ChooseInPlace(*dialog.List(), c.row, c.column, c.item, c.pick);
    ExpectSettled(dialog);
    EXPECT_EQ(SelectedRow(dialog), c.row) << "the row stays selected";
    if (c.shown) {
      EXPECT_EQ(dialog.ListModel()->index(c.row, c.column).data().toString(), c.shown);
    }
    QTest::mouseClick(ButtonNamed(dialog, "OK"), Qt::LeftButton);
    EXPECT_EQ(dialog.result(), QDialog::Accepted);
    EXPECT_EQ(Summaries(f.rules), f.With({{c.row, c.changed}}));
  }
}

TEST(RuleListDlg, InPlaceChoicesCommitAndOkWritesBack) {
  uitest::CHangWatchdog watchdog("the Rules dialog: no answer after 30 s", std::chrono::seconds(30));
  ListFixture f;
  int asked = 0;
  f.listHooks.rule.moreOptions = [&](int&) { return ++asked, false; };
  CRuleListDlg dialog(&f.rules, &f.servers, &f.pools, &f.ignore, nullptr, f.listHooks);
  Show(dialog);
  CMlListCtrl& list = *dialog.List();
  ChooseInPlace(list, 0, 3, 3);  // Secure
  ExpectSettled(dialog);
  EXPECT_EQ(dialog.Model().rules[0].action_id, 11u);
  EXPECT_EQ(dialog.Model().rules[0].interface_id, kEthId) << "the interface choice stays";

  // A cancelled "[more options]" leaves the rule as it was, and its cell too.
  QComboBox* action = CellChoice(list, 0, 2);
  ASSERT_NE(action, nullptr);
  ChooseInPlace(list, 0, 2, action->count() - 1);
  ExpectSettled(dialog);
  EXPECT_EQ(asked, 1);
  EXPECT_EQ(dialog.Model().rules[0].action, ERuleAction::ProcessServer);
  EXPECT_EQ(dialog.Model().rules[0].action_id, 11u);
  EXPECT_EQ(list.GetCellSelection(0, 2), 3) << "eth0 again";

  // A Block row switched in place to Process reads no target: none, never an index.
  ChooseInPlace(list, 1, 2, 0);
  ExpectSettled(dialog);
  EXPECT_EQ(dialog.Model().rules[1].action, ERuleAction::ProcessServer);
  EXPECT_EQ(dialog.Model().rules[1].action_id, 0u);

  QCheckBox& ignore = *dialog.IgnoreIfDown();
  QTest::mouseClick(&ignore, Qt::LeftButton, {}, {8, ignore.height() / 2});  // on the box, not beyond its text
  QTest::mouseClick(ButtonNamed(dialog, "OK"), Qt::LeftButton);
  EXPECT_EQ(dialog.result(), QDialog::Accepted);
  EXPECT_EQ(f.rules[0].action_id, 11u);
  EXPECT_FALSE(f.ignore);
}

TEST(RuleListInput, AWheelOverAnUnfocusedChoiceChangesNoRule) {
  FourRules f;
  CRuleListDlg& dialog = f.Open();
  CMlListCtrl& list = *dialog.List();
  ClickCell(list, 3, 1);
  QComboBox* target = CellChoice(list, 3, 3);
  ASSERT_NE(target, nullptr);
  const QPoint at = target->rect().center();
  QWheelEvent wheel(at, target->mapToGlobal(at), {}, {0, -120}, Qt::NoButton, {}, Qt::NoScrollPhase, false);
  QApplication::sendEvent(target, &wheel);
  EXPECT_EQ(target->currentIndex(), 3) << "the drop-down kept its choice";
  ClickCell(list, 0, 1);  // its editor closes
  ExpectSettled(dialog);
  QTest::mouseClick(ButtonNamed(dialog, "OK"), Qt::LeftButton);
  EXPECT_EQ(Summaries(f.rules), f.before);
}

TEST(RuleListInput, UpAndDownSwapTwoRulesAndTheMovedOneStaysSelected) {
  struct Case {
    const char* name;
    int row, button, now;
    std::vector<std::string> order;
  } cases[] = {
      {"Hosts file up", 2, 1028, 1, {"Blocked", "Hosts file", "Bypassed", "Default"}},
      {"Blocked down", 0, 1029, 1, {"Bypassed", "Blocked", "Hosts file", "Default"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FourRules f;
    std::map<std::string, std::string> byName;
    for (const CRule& rule : f.rules) byName[WideToUtf8(rule.name)] = Summary(rule);
    CRuleListDlg& dialog = f.Open();
    ClickCell(*dialog.List(), c.row, 1);
    QTest::mouseClick(dialog.Button(c.button), Qt::LeftButton);
    ExpectSettled(dialog);
    EXPECT_EQ(SelectedRow(dialog), c.now);
    if (c.button == 1028) Save(dialog, "rule_list_dlg_after_up.png");
    QTest::mouseClick(ButtonNamed(dialog, "OK"), Qt::LeftButton);
    EXPECT_EQ(dialog.result(), QDialog::Accepted);
    std::vector<std::string> expected;
    for (const std::string& name : c.order) expected.push_back(byName[name]);
    EXPECT_EQ(Summaries(f.rules), expected) << "no rule takes another's action";
  }
}

TEST(RuleListInput, AnActionChangedInTheRuleDialogComesBackInTheList) {
  FourRules f;
  CRuleListDlg& dialog = f.Open();
  InRuleDialogOf(dialog, 1, [](CRuleDlg& rule) {
    ChooseIn(*rule.Action(), 2);  // Block
    QTest::mouseClick(ButtonNamed(rule, "OK"), Qt::LeftButton);
  });
  ExpectSettled(dialog);
  EXPECT_EQ(dialog.ListModel()->index(1, 2).data().toString(), "Block");
  EXPECT_EQ(SelectedRow(dialog), 1);
  QTest::mouseClick(ButtonNamed(dialog, "OK"), Qt::LeftButton);
  EXPECT_EQ(Summaries(f.rules), f.With({{1, "Bypassed block 0 www.bypass.test"}}));
}

TEST(RuleListInput, ABlockRuleTurnedToProcessAsksForItsServer) {
  FourRules f;
  CRuleListDlg& dialog = f.Open();
  InRuleDialogOf(dialog, 0, [](CRuleDlg& rule) {
    ChooseIn(*rule.Action(), 0);  // Process: no server remembered
    EXPECT_EQ(rule.Target()->currentIndex(), -1);
    {
      CScriptedPrompt prompt;
      prompt.Answer(IDOK);
      QTest::mouseClick(ButtonNamed(rule, "OK"), Qt::LeftButton);
      ASSERT_EQ(prompt.boxes.size(), 1u);
      EXPECT_EQ(prompt.boxes[0].text, L"Please select DNS Server.");
      EXPECT_EQ(prompt.boxes[0].caption, L"Rules");
    }
    ASSERT_TRUE(rule.isVisible());
    ChooseIn(*rule.Target(), 3);  // Plain
    QTest::mouseClick(ButtonNamed(rule, "OK"), Qt::LeftButton);
  });
  QTest::mouseClick(ButtonNamed(dialog, "OK"), Qt::LeftButton);
  EXPECT_EQ(Summaries(f.rules), f.With({{0, "Blocked process_server 10 *.blocked.test"}}));
}

TEST(RuleListInput, ANewRuleHoldsExactlyTheHostNamesTyped) {
  struct Case {
    const char* name;
    bool tab;  // else a click into the field
    const char* typed;
    const char* matched;  // a name the new rule then takes
  } cases[] = {{"Tab in", true, "www.example.test", "www.example.test"},
               {"click in", false, "*.blocked.test", "ads.blocked.test"},
               {"fully qualified", true, "A1.Example.TEST.", "a1.example.test"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FourRules f;
    CRuleListDlg& dialog = f.Open();
    InRuleDialog(dialog, 1020, [&](CRuleDlg& rule) {
      CFilteredEdit& hosts = *rule.Hostnames();
      EXPECT_EQ(hosts.toPlainText(), "") << "a new rule starts without host names";
      EXPECT_EQ(QApplication::focusWidget(), rule.Name());
      EXPECT_EQ(hosts.placeholderText(), "*") << "the cue shows while the field is empty and unfocused";
      if (c.tab) Save(rule, "rule_dlg_new_rule.png");
      if (c.tab) QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
      else ClickAt(hosts.viewport(), hosts.viewport()->rect().center());
      ASSERT_EQ(QApplication::focusWidget(), &hosts);
      EXPECT_EQ(hosts.placeholderText(), "") << "the cue goes when the field takes focus";
      QTest::keyClicks(&hosts, c.typed);
      EXPECT_EQ(hosts.toPlainText(), c.typed);
      // Tab leaves the field and types nothing into it; Shift+Tab comes back.
      QTest::keyClick(&hosts, Qt::Key_Tab);
      EXPECT_EQ(QApplication::focusWidget(), rule.FromFile());
      QTest::keyClick(rule.FromFile(), Qt::Key_Backtab, Qt::ShiftModifier);
      EXPECT_EQ(QApplication::focusWidget(), &hosts);
      QTest::keyClick(&hosts, Qt::Key_Backtab, Qt::ShiftModifier);
      EXPECT_EQ(QApplication::focusWidget(), rule.Name());
      EXPECT_EQ(hosts.toPlainText(), c.typed);
      QTest::mouseClick(ButtonNamed(rule, "OK"), Qt::LeftButton);
    });
    ExpectSettled(dialog);
    EXPECT_EQ(SelectedRow(dialog), 3);
    QTest::mouseClick(ButtonNamed(dialog, "OK"), Qt::LeftButton);
    std::vector<std::string> expected = f.before;
    expected.insert(expected.begin() + 3, std::string("New Rule process_server 0 ") + c.typed);
    EXPECT_EQ(Summaries(f.rules), expected);
    EXPECT_TRUE(f.rules[3].Match(c.matched));
  }
}

TEST(RuleListInput, TheDefaultRuleOffersNoHostsFile) {
  FourRules f;
  int picked = 0;
  f.listHooks.rule.pickHostsFile = [&] { return ++picked, std::optional<std::wstring>(); };
  CRuleListDlg& dialog = f.Open();
  InRuleDialogOf(dialog, 3, [&](CRuleDlg& rule) {
    EXPECT_FALSE(rule.FromFile()->isEnabled());
    EXPECT_FALSE(rule.Hostnames()->isEnabled());
    QTest::mouseClick(rule.FromFile(), Qt::LeftButton);
    QTest::mouseClick(ButtonNamed(rule, "OK"), Qt::LeftButton);
  });
  EXPECT_EQ(picked, 0);
  QTest::mouseClick(ButtonNamed(dialog, "OK"), Qt::LeftButton);
  EXPECT_EQ(Summaries(f.rules), f.before);
}

// --- DNSSEC in the Rule dialog: a conflict with the target is named while
// choosing, with the place to change it; so is a missing trust anchor.

QPoint OnTheBox(const QCheckBox& box) { return {8, box.height() / 2}; }

const QString kPlainNoDnssec =
    "DNSSEC options cannot be set because the selected server does not support DNSSEC.\nTick \"DNSSEC Supported\" "
    "for Plain in Configuration > DNS Servers (Edit...), or choose another server.";
const QString kPoolNoDnssec =
    "DNSSEC options cannot be set because the selected pool contains a server that does not support DNSSEC.\nTick "
    "\"DNSSEC Supported\" for Plain in Configuration > DNS Servers (Edit...), or choose another pool.";

TEST(RuleDlg, ADnssecConflictIsNamedWhileChoosingAndAtOk) {
  RulesFixture f;
  f.servers[0].dnssec_supported = false;  // Plain; targets: 0 Default, 1 Pool - Both, 2 Plain, 3 Secure
  f.hooks.trustAnchorFound = [] { return true; };
  CRule rule = Rule(L"Work", ERuleAction::ProcessServer, 10, L"*.corp.example");
  CRuleDlg dialog(&rule, &f.list, &f.servers, &f.pools, false, nullptr, f.hooks);
  Show(dialog);
  EXPECT_FALSE(dialog.DnssecNote()->isVisible());
  QTest::mouseClick(dialog.RejectUnsigned(), Qt::LeftButton, {}, OnTheBox(*dialog.RejectUnsigned()));
  ASSERT_TRUE(dialog.RejectUnsigned()->isChecked());
  EXPECT_TRUE(dialog.DnssecNote()->isVisible());
  EXPECT_EQ(dialog.DnssecNote()->text(), kPlainNoDnssec);
  Save(dialog, "rule_dlg_dnssec_conflict.png");
  ChooseIn(*dialog.Target(), 3);
  EXPECT_FALSE(dialog.DnssecNote()->isVisible());
  ChooseIn(*dialog.Target(), 1);
  EXPECT_EQ(dialog.DnssecNote()->text(), kPoolNoDnssec);
  {
    CScriptedPrompt prompt;
    prompt.Answer(IDOK);
    QTest::mouseClick(ButtonNamed(dialog, "OK"), Qt::LeftButton);
    ASSERT_EQ(prompt.boxes.size(), 1u);
    EXPECT_EQ(QString::fromStdWString(prompt.boxes[0].text), kPoolNoDnssec);
    EXPECT_EQ(prompt.boxes[0].caption, L"Rule");
  }
  ASSERT_TRUE(dialog.isVisible());
  ChooseIn(*dialog.Target(), 3);
  QTest::mouseClick(dialog.LocalValidation(), Qt::LeftButton, {}, OnTheBox(*dialog.LocalValidation()));
  EXPECT_FALSE(dialog.DnssecNote()->isVisible());
  {
    // Each question names its option as the dialog does.
    CScriptedPrompt prompt;
    prompt.Answer(IDYES);
    prompt.Answer(IDYES);
    QTest::mouseClick(ButtonNamed(dialog, "OK"), Qt::LeftButton);
    ASSERT_EQ(prompt.boxes.size(), 2u);
    EXPECT_EQ(prompt.boxes[0].text.rfind(L"When \"Reject unsigned names\" option is enabled", 0), 0u);
    EXPECT_EQ(prompt.boxes[1].text.rfind(L"When \"Request and validate all signatures\" option is enabled", 0), 0u);
  }
  EXPECT_EQ(dialog.result(), QDialog::Accepted);
  EXPECT_EQ(rule.action_id, 11u);
  EXPECT_TRUE(rule.dnssec_local_validation);
  EXPECT_TRUE(rule.dnssec_reject_unsigned);
}

// The look-up a check makes: the current folder's root.key, then the one
// beside the program. Without either the dialog says so; the program as the
// build leaves it has one beside it.
TEST(RuleDlg, ValidationWithoutATrustAnchorIsNamed) {
  RulesFixture f;
  testsupport::TempFolder current, program;
  const std::filesystem::path before = std::filesystem::current_path();
  std::filesystem::current_path(current.Path());
  dnssec::SetProgramFolderForTesting(program.Path());
  CRule rule = Rule(L"Bank", ERuleAction::ProcessServer, 11, L"*.bank.example");
  {
    CRuleDlg dialog(&rule, &f.list, &f.servers, &f.pools, false, nullptr, f.hooks);
    Show(dialog);
    EXPECT_FALSE(dialog.DnssecNote()->isVisible());
    QCheckBox& validate = *dialog.LocalValidation();
    QTest::mouseClick(&validate, Qt::LeftButton, {}, OnTheBox(validate));
    EXPECT_TRUE(dialog.DnssecNote()->isVisible());
    EXPECT_EQ(dialog.DnssecNote()->text(),
              "No DNSSEC trust anchor (root.key) is in the current folder or beside the program: every answer this "
              "rule validates will be dropped.");
    Save(dialog, "rule_dlg_no_trust_anchor.png");
    QTest::mouseClick(&validate, Qt::LeftButton, {}, OnTheBox(validate));
    EXPECT_FALSE(dialog.DnssecNote()->isVisible());

    dnssec::SetProgramFolderForTesting(std::filesystem::path(TARNWICK_PROGRAM_DIR));
    QTest::mouseClick(&validate, Qt::LeftButton, {}, OnTheBox(validate));
    EXPECT_FALSE(dialog.DnssecNote()->isVisible()) << "no root.key beside " << TARNWICK_PROGRAM_DIR;
  }
  dnssec::SetProgramFolderForTesting(std::nullopt);
  std::filesystem::current_path(before);
}

// A rule without a server of its own: the dialog names the servers of the
// resolv.conf the program is pointed at (as the tests and the demo point
// it), and the rule evaluation sends to the first of them, never to the
// machine's resolver.
TEST(RuleDlg, TheSystemsServersAreThoseOfThePointedAtResolvConf) {
  RulesFixture f;
  f.hooks.systemDns = nullptr;  // the interface table's
  testsupport::TempFolder folder;
  const platform::SSystemDnsConfig before = platform::SystemDnsConfig();
  platform::SSystemDnsConfig pointed = before;
  pointed.resolvConf = folder.Path() / "resolv.conf";
  testsupport::WriteBytes(pointed.resolvConf, "nameserver 192.0.2.53\n");
  platform::SetSystemDnsConfig(pointed);
  RefreshNetInterfaces();
  CRule rule = Rule(L"Corp", ERuleAction::Block, 0, L"*.corp.example");
  {
    CRuleDlg dialog(&rule, &f.list, &f.servers, &f.pools, false, nullptr, f.hooks);
    Show(dialog);
    ChooseIn(*dialog.Action(), 0);
    ChooseIn(*dialog.Target(), 0);
    EXPECT_EQ(dialog.Description(2)->text(), "System default DNS server will be used.");
    EXPECT_EQ(dialog.Description(3)->text(), "(192.0.2.53)");
    Save(dialog, "rule_dlg_system_server.png");
    QTest::mouseClick(ButtonNamed(dialog, "OK"), Qt::LeftButton);
    EXPECT_EQ(dialog.result(), QDialog::Accepted);
  }
  CRule last;
  last.InitDefault();
  CRuleProcessor processor;
  processor.host = "mail.corp.example";
  processor.rules = {rule, last};
  std::vector<sockaddr_storage> local;
  CDnsServer server;
  std::optional<CDnsServer> relay;
  CRule decided;
  bool block = false, fromRedundancyPool = false;
  EXPECT_TRUE(processor.Process(local, server, relay, decided, block, fromRedundancyPool));
  EXPECT_FALSE(block);
  EXPECT_EQ(decided.name, L"Corp");
  EXPECT_EQ(server.GetDisplayAddress(), L"192.0.2.53");
  platform::SetSystemDnsConfig(before);
  RefreshNetInterfaces();
}

// --- hosts files through the main window's Rules command, as a person
// picks them: the real file dialog, then OK; after a new start the engine
// blocks each rule's own names.

class RulesCommand : public testsupport::AppTest {
 protected:
  RulesCommand() {
    g_Configuration.path = (Folder() / "conf.xml").wstring();
    g_Configuration.settings.clearDnsCache = false;  // the flush would run on the machine
  }

  // Rules > Add...: a rule named name that blocks the hosts file picked at
  // path; then, with ok, the Rules dialog's OK, else its Cancel.
  void AddRules(const std::vector<std::pair<std::string, std::filesystem::path>>& picks, bool ok) {
    CDesktopDialogs dialogs;
    CMainFrame frame(&dialogs);
    InModal<CRuleListDlg>([&] { frame.Controller().OnCommand(ID_RULES); }, [&](CRuleListDlg& list) {
      for (const auto& [name, path] : picks) {
        // By the keyboard: offscreen, QTest's clicks are lost in dialogs
        // opened by a click once a file dialog has run inside them.
        InModal<CRuleDlg>([&] {
          list.Button(1020)->setFocus();
          QTest::keyClick(list.Button(1020), Qt::Key_Space);
        }, [&](CRuleDlg& rule) {
          QTest::keyClick(rule.Name(), Qt::Key_A, Qt::ControlModifier);
          QTest::keyClicks(rule.Name(), name.c_str());
          m_prompt.Answer(IDOK);  // the box that names the copy
          InModal<QFileDialog>([&] {
                                 QTest::keyClick(rule.Name(), Qt::Key_Tab);
                                 QTest::keyClick(rule.Hostnames(), Qt::Key_Tab);
                                 QTest::keyClick(rule.FromFile(), Qt::Key_Space);
                               },
                               [&](QFileDialog& files) {
                                 auto* field = files.findChild<QLineEdit*>("fileNameEdit");
                                 ASSERT_NE(field, nullptr);
                                 // Typed whole: the dialog's own completion may take a
                                 // typed "/" as a change of folder and drop what came before.
                                 field->setText(QString::fromStdString(path.string()));
                                 QTest::keyClick(field, Qt::Key_Return);
                               });
          // Action "Block", OK.
          rule.Action()->setFocus();
          QTest::keyClick(rule.Action(), Qt::Key_Down, Qt::AltModifier);
          PickInPopup(*rule.Action(), 2, EPick::Keys);
          ButtonNamed(rule, "OK")->setFocus();
          QTest::keyClick(ButtonNamed(rule, "OK"), Qt::Key_Space);
          EXPECT_FALSE(rule.isVisible()) << name;
        });
      }
      QTest::mouseClick(ButtonNamed(list, ok ? "OK" : "Cancel"), Qt::LeftButton);
    });
  }

  std::set<std::string> FolderFiles() const {
    std::set<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(Folder()))
      if (entry.is_regular_file()) names.insert(entry.path().filename().string());
    return names;
  }

  testsupport::CScriptedPrompt m_prompt;
};

TEST_F(RulesCommand, HostsFilesOfOneNameFromTwoFoldersEachBlockTheirOwnNamesAfterANewStart) {
  testsupport::TempFolder one, two, three;
  testsupport::WriteBytes(one.Path() / "hosts.txt", "0.0.0.0 evil.test\n0.0.0.0 www.evil.test\n");
  testsupport::WriteBytes(two.Path() / "hosts.txt", "tracker.test\n");
  testsupport::WriteBytes(three.Path() / "hosts.txt", "never.test\n");
  AddRules({{"Evil", one.Path() / "hosts.txt"}, {"Tracker", two.Path() / "hosts.txt"}}, true);
  ASSERT_EQ(m_prompt.boxes.size(), 2u);
  EXPECT_NE(m_prompt.boxes[1].text.find(L"as hosts-2.txt, because a different file of that name is there"),
            std::wstring::npos);
  EXPECT_EQ(testsupport::ReadBytes(Folder() / "hosts.txt"), "0.0.0.0 evil.test\n0.0.0.0 www.evil.test\n");
  EXPECT_EQ(testsupport::ReadBytes(Folder() / "hosts-2.txt"), "tracker.test\n");
  const std::string saved = testsupport::ReadBytes(Folder() / "conf.xml");

  // A rule picked and kept, then the Rules dialog cancelled: its copy goes.
  const std::set<std::string> before = FolderFiles();
  AddRules({{"Never", three.Path() / "hosts.txt"}}, false);
  EXPECT_EQ(FolderFiles(), before);
  EXPECT_EQ(testsupport::ReadBytes(Folder() / "conf.xml"), saved);

  // A new start: the saved conf-file, read as the start reads it, in the engine.
  CProfile loaded;
  std::wstring error;
  bool openFailed = false, checkVersion = true;
  ASSERT_TRUE(loaded.Load(error, openFailed, checkVersion, (Folder() / "conf.xml").wstring())) << WideToUtf8(error);
  CProfile::SetRunning(loaded);
  testsupport::LogCapture log;
  CDnsEngine engine;
  struct Case {
    const char* name;
    EInterceptResult result;
    const char* rule;
  } cases[] = {{"evil.test", InterceptAnswered, "Evil"},
               {"www.evil.test", InterceptAnswered, "Evil"},
               {"tracker.test", InterceptAnswered, "Tracker"},
               {"other.test", InterceptBypass, "Default"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const dnstest::Bytes query = dnstest::Query(7, std::string(c.name) + ".");
    dnstest::Bytes packet(kInterceptBufferSize, 0);
    std::copy(query.begin(), query.end(), packet.begin());
    uint32_t length = static_cast<uint32_t>(query.size());
    sockaddr_storage client = TextToSockaddr("10.0.0.2"), server = TextToSockaddr("10.0.0.1");
    EXPECT_EQ(engine.ProcessInterceptedQuery(packet.data(), length, DatagramContext{}, client, server, L"app", 42),
              c.result);
    const std::vector<std::wstring> lines = log.TakeTexts();
    const std::wstring rule = L"rule=" + Utf8ToWide(c.rule);
    EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [&](const std::wstring& line) {
      return line.rfind(Utf8ToWide(c.name) + L" - ", 0) == 0 && line.find(rule) != std::wstring::npos;
    })) << "no line names " << c.rule;
  }
}

}  // namespace
