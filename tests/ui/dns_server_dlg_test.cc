// The DNS Server dialog as a person uses it, offscreen: the protocol list
// chosen through its drop-down, Tab through the fields, addresses and ports
// typed and OK pressed, then what the server and the conf-file hold; and
// where the dialogs open over their parents.
#include <gtest/gtest.h>

#include <QAbstractItemView>
#include <QApplication>
#include <QComboBox>
#include <QGroupBox>
#include <QGuiApplication>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QScreen>
#include <QTest>
#include <QTimer>

#include "Quorvane/config/profile.h"
#include "Quorvane/engine/dns_engine.h"
#include "Quorvane/foundation/address_utils.h"
#include "Quorvane/foundation/text_utils.h"
#include "Quorvane/ui/dns_server_dlg.h"
#include "Quorvane/ui/frame_dialogs.h"
#include "Quorvane/ui/main_frame.h"
#include "Quorvane/ui/message_box_prompt.h"
#include "Quorvane/ui/server_import_dlg.h"
#include "Quorvane/platform/cert_verify.h"
#include "Quorvane/platform/system_dns.h"
#include "tests/app/app_fixture.h"
#include "tests/ngtcp2/doq_test_server.h"
#include "tests/support/log_capture.h"
#include "tests/support/test_ca.h"
#include "tests/support/unbound_server.h"
#include "tests/ui/ui_support.h"

namespace {

using testsupport::CScriptedPrompt;
using uitest::Pump;
using uitest::Save;

CDnsServer PlainServer(const char* address) {
  CDnsServer server;
  server.id = 7;
  server.name = L"resolver";
  server.protocol = EDnsProtocol::Plain;
  int family = 0;
  EXPECT_TRUE(TextToAddress(address, family, server.address));
  server.family = static_cast<uint32_t>(family);
  server.addressKnown = true;
  server.port = 53;
  return server;
}

QRect InDialog(const QWidget& dialog, const QWidget& widget) {
  return QRect(widget.mapTo(&dialog, QPoint(0, 0)), widget.size());
}

QLineEdit* Address(const CDnsServerDlg& dialog) { return static_cast<QLineEdit*>(dialog.Control(IDC_ADDRESS)); }

// Shows the dialog and makes it the active window, as a click on it would.
void Open(QDialog& dialog) {
  dialog.show();
  dialog.activateWindow();
  ASSERT_TRUE(QTest::qWaitForWindowActive(&dialog));
}

// Opens the protocol drop-down with a click, walks to the protocol's row
// with the arrow keys and takes it with Return.
void ChooseProtocol(CDnsServerDlg& dialog, EDnsProtocol protocol) {
  QComboBox* list = dialog.ProtocolList();
  QTest::mouseClick(list, Qt::LeftButton);
  QAbstractItemView* view = list->view();
  ASSERT_TRUE(Pump([&] { return view->isVisible(); }));
  const int row = ProtocolDisplayIndex(protocol);
  for (int i = 0; i < list->count() && view->currentIndex().row() != row; ++i)
    QTest::keyClick(view, view->currentIndex().row() < row ? Qt::Key_Down : Qt::Key_Up);
  QTest::keyClick(view, Qt::Key_Return);
  ASSERT_TRUE(Pump([&] { return !view->isVisible(); }));
  ASSERT_EQ(list->currentIndex(), row);
}

// Replaces the field's text as a person does: a click into it, Ctrl+A,
// Delete, the keys.
void Type(QLineEdit* edit, const char* text) {
  QTest::mouseClick(edit, Qt::LeftButton);
  QTest::keyClick(edit, Qt::Key_A, Qt::ControlModifier);
  QTest::keyClick(edit, Qt::Key_Delete);
  QTest::keyClicks(edit, text);
}

void PressOk(CDnsServerDlg& dialog) {
  QTest::mouseClick(static_cast<QPushButton*>(dialog.Control(1)), Qt::LeftButton);
}

class DnsServerDialog : public testsupport::AppTest {
 protected:
  CScriptedPrompt prompt;
};

TEST_F(DnsServerDialog, ANewServerOpensOnThePlainProtocolWithALabelledList) {
  CDnsServer fresh;
  CDnsServerDlg dialog(&fresh);
  Open(dialog);
  QComboBox* list = dialog.ProtocolList();
  EXPECT_EQ(list->currentText(), "Plain");
  EXPECT_EQ(static_cast<QGroupBox*>(dialog.Control(IDC_OPTIONS_GROUP))->title(), "Plain options");
  EXPECT_TRUE(dialog.Control(IDC_USE_TCP)->isVisible());
  EXPECT_FALSE(dialog.Control(IDC_SELECT_PROTOCOL)->isVisible());
  QLabel* label = nullptr;
  for (QLabel* each : dialog.findChildren<QLabel*>())
    if (each->buddy() == list) label = each;
  ASSERT_NE(label, nullptr) << "the protocol list has no label";
  EXPECT_TRUE(label->isVisible());
  EXPECT_EQ(label->text(), "Protocol:");
  Save(dialog, "server_dialog_new.png");

  // Typed and OK as it opened: a plain server, no protocol chosen by hand.
  Type(static_cast<QLineEdit*>(dialog.Control(1009)), "home router");
  Type(Address(dialog), "192.0.2.1");
  PressOk(dialog);
  EXPECT_EQ(dialog.result(), QDialog::Accepted);
  EXPECT_EQ(fresh.protocol, EDnsProtocol::Plain);
  EXPECT_EQ(fresh.port, 53);

  CDnsServer dot = PlainServer("192.0.2.2");
  dot.protocol = EDnsProtocol::Dot;
  dot.port = 853;
  CDnsServerDlg edit(&dot);
  edit.show();
  EXPECT_EQ(edit.ProtocolList()->currentText(), "DNS over TLS");
  EXPECT_EQ(static_cast<QGroupBox*>(edit.Control(IDC_OPTIONS_GROUP))->title(), "DNS over TLS options");
  edit.reject();
}

// For every protocol chosen through the drop-down: each visible field has a
// label on its left, level with it, and Tab from the name walks the fields
// top to bottom, left to right within a row.
TEST_F(DnsServerDialog, LabelsSitLeftOfTheirFieldsAndTabFollowsThem) {
  CDnsServer fresh;
  CDnsServerDlg dialog(&fresh);
  Open(dialog);
  QWidget* name = dialog.Control(1009);
  for (int index = 0; index < dialog.ProtocolList()->count(); ++index) {
    const EDnsProtocol protocol = ProtocolAtDisplayIndex(index);
    const std::string key = GetProtocolNames(protocol).first;
    SCOPED_TRACE(key);
    ChooseProtocol(dialog, protocol);
    ASSERT_TRUE(Pump([&] { return dialog.Control(IDC_OPTIONS_GROUP)->isVisible(); }));
    QApplication::processEvents();
    Save(dialog, ("server_dialog_layout_" + key + ".png").c_str());

    std::map<QWidget*, QLabel*> labels;
    for (QLabel* label : dialog.findChildren<QLabel*>())
      if (label->isVisible() && label->buddy()) labels[label->buddy()] = label;
    std::vector<QWidget*> fields;
    for (QWidget* field : dialog.findChildren<QWidget*>())
      if (field->isVisible() && (qobject_cast<QLineEdit*>(field) || qobject_cast<QComboBox*>(field)))
        fields.push_back(field);
    for (QWidget* field : fields) {
      SCOPED_TRACE(field->objectName().toStdString());
      if (!labels.count(field)) {
        ADD_FAILURE() << "a field without a label";
        continue;
      }
      const QRect at = InDialog(dialog, *field);
      const QRect label = InDialog(dialog, *labels[field]);
      EXPECT_LE(label.right(), at.left()) << "the label is not left of its field";
      EXPECT_GE(label.center().y(), at.top()) << "the label is above its field";
      EXPECT_LE(label.center().y(), at.bottom()) << "the label is below its field";
    }

    // Offscreen, the closed drop-down does not hand the activation back.
    dialog.activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&dialog));
    QTest::mouseClick(name, Qt::LeftButton);
    ASSERT_TRUE(Pump([&] { return QApplication::focusWidget() == name; }));
    std::vector<QWidget*> chain{name};
    for (int i = 0; i < 40; ++i) {
      QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
      QWidget* now = QApplication::focusWidget();
      if (now == name) break;
      if (now != chain.back()) chain.push_back(now);  // a link label takes a Tab for its link
    }
    ASSERT_EQ(QApplication::focusWidget(), name) << "Tab never came back to the name";
    ASSERT_GE(chain.size(), 3u);
    EXPECT_EQ(chain[1], dialog.ProtocolList()) << chain[1]->objectName().toStdString();
    if (protocol != EDnsProtocol::NextDns) {
      EXPECT_EQ(chain[2], Address(dialog));
    }
    for (size_t i = 1; i < chain.size(); ++i) {
      const QRect before = InDialog(dialog, *chain[i - 1]);
      const QRect now = InDialog(dialog, *chain[i]);
      const bool sameRow = now.center().y() >= before.top() && now.center().y() <= before.bottom();
      EXPECT_TRUE(sameRow ? now.left() > before.left() : now.top() > before.center().y())
          << chain[i - 1]->objectName().toStdString() << " then " << chain[i]->objectName().toStdString();
    }
  }
  dialog.reject();
}

TEST_F(DnsServerDialog, AWrongPortIsNamedAndTheDialogStays) {
  struct Case {
    const char* typed;
    const wchar_t* box;
  } cases[] = {
      {"[::1]:0", L"Invalid port number."},
      {"127.0.0.1:70000", L"Invalid port number."},
      {"127.0.0.1:53abc", L"Invalid port number."},
      {"[2001:db8::1]:99999999999999999999", L"Invalid port number."},
      {"127.0.0.1:0", L"Invalid port number."},
      {"127.0.0.300:53", L"Invalid IP address."},
      {"[::1:53", L"Invalid IP address."},
  };
  CDnsServer server = PlainServer("192.0.2.1");
  CDnsServerDlg dialog(&server);
  Open(dialog);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.typed);
    prompt.boxes.clear();
    prompt.Answer(IDOK);
    Type(Address(dialog), c.typed);
    PressOk(dialog);
    ASSERT_EQ(prompt.boxes.size(), 1u);
    EXPECT_EQ(prompt.boxes[0].text, c.box);
    EXPECT_EQ(prompt.boxes[0].caption, L"DNS Server");
    EXPECT_TRUE(dialog.isVisible());
    EXPECT_EQ(server.address, (std::vector<uint8_t>{192, 0, 2, 1}));
    EXPECT_EQ(server.port, 53);
  }
  dialog.reject();
}

// The checks an imported server passes too, met by typing: an over-long
// name, a host with junk after its port, a hash too many. Each is named in
// one box, the dialog stays and the server keeps what it held.
TEST_F(DnsServerDialog, FieldsAnImportWouldRefuseAreRefusedWhenTyped) {
  const std::string hash(64, 'a');
  std::string hashes = hash;
  for (int i = 0; i < 32; ++i) hashes += "," + hash;
  struct Case {
    const char* what;
    std::string name, host, hashes;
    const wchar_t* box;
  } cases[] = {
      {"a name of 257 characters", std::string(257, 'n'), "dot.example", "",
       L"User friendly name is too long (at most 256 characters)."},
      {"junk after the port", "resolver", "dot.example:853x", "",
       L"Incorrect hostname. Please use hostname only without URL, schema and path."},
      {"33 hashes", "resolver", "dot.example", hashes, L"Too many hashes (at most 32)."},
  };
  CDnsServer server = PlainServer("192.0.2.1");
  CDnsServerDlg dialog(&server);
  Open(dialog);
  ChooseProtocol(dialog, EDnsProtocol::Dot);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    prompt.boxes.clear();
    prompt.Answer(IDOK);
    Type(static_cast<QLineEdit*>(dialog.Control(1009)), c.name.c_str());
    Type(static_cast<QLineEdit*>(dialog.Control(IDC_URL_OR_HOST)), c.host.c_str());
    Type(static_cast<QLineEdit*>(dialog.Control(IDC_HASHES)), c.hashes.c_str());
    PressOk(dialog);
    ASSERT_EQ(prompt.boxes.size(), 1u);
    EXPECT_EQ(prompt.boxes[0].text, c.box);
    EXPECT_TRUE(dialog.isVisible());
    EXPECT_EQ(server.name, L"resolver");
    EXPECT_EQ(server.protocol, EDnsProtocol::Plain);
  }
  dialog.reject();
}

// An IPv6 address without brackets is the whole address; a port needs them.
// What is saved, shown again and written to the conf-file is the short form,
// in brackets only beside a port.
TEST_F(DnsServerDialog, Ipv6AddressesAreKeptAndShownInTheirShortForm) {
  struct Case {
    const char* typed;
    const char* address;
    uint16_t port;
    const char* shown;
  } cases[] = {
      {"::1:5301", "::1:5301", 53, "::1:5301"},
      {"[::1]:5301", "::1", 5301, "[::1]:5301"},
      {"[2001:DB8:0:0:0:0:0:53]", "2001:db8::53", 53, "2001:db8::53"},
      {"2001:db8:0:0:1:0:0:1", "2001:db8::1:0:0:1", 53, "2001:db8::1:0:0:1"},
      {"::0.1.83.1", "::1:5301", 53, "::1:5301"},
      {" ::ffff:192.0.2.1 ", "::ffff:192.0.2.1", 53, "::ffff:192.0.2.1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.typed);
    CDnsServer server = PlainServer("192.0.2.1");
    {
      CDnsServerDlg dialog(&server);
      Open(dialog);
      Type(Address(dialog), c.typed);
      PressOk(dialog);
      ASSERT_EQ(dialog.result(), QDialog::Accepted);
    }
    int family = 0;
    std::vector<uint8_t> bytes;
    ASSERT_TRUE(TextToAddress(c.address, family, bytes));
    EXPECT_EQ(server.family, static_cast<uint32_t>(family));
    EXPECT_EQ(server.address, bytes);
    EXPECT_EQ(server.port, c.port);
    EXPECT_EQ(WideToUtf8(server.GetDisplayAddress()), c.shown);
    {
      CDnsServerDlg again(&server);
      again.show();
      EXPECT_EQ(Address(again)->text().toStdString(), c.shown);
      again.reject();
    }

    CProfile profile;
    profile.servers.push_back(server);
    std::string text;
    std::wstring error;
    ASSERT_TRUE(profile.SaveToText(error, text)) << WideToUtf8(error);
    EXPECT_NE(text.find(std::string("ip=\"") + c.address + "\""), std::string::npos) << text;
    CProfile read;
    bool checkVersion = false;
    ASSERT_TRUE(read.LoadFromText(error, checkVersion, text, L"")) << WideToUtf8(error);
    ASSERT_EQ(read.servers.size(), 1u);
    EXPECT_EQ(read.servers[0].address, bytes);
    EXPECT_EQ(read.servers[0].port, c.port);
  }
}

// A conf-file written before keeps reading: the dotted form is the same address.
TEST_F(DnsServerDialog, AnOldConfFilesDottedAddressReadsAsTheSameServer) {
  const std::string text = testsupport::ConfFile(
      "\t<DnsServer id=\"3\" name=\"old\" protocol=\"plain\" af=\"23\" ip=\"::0.1.83.1\" />\n");
  CProfile read;
  std::wstring error;
  bool checkVersion = false;
  ASSERT_TRUE(read.LoadFromText(error, checkVersion, text, L"")) << WideToUtf8(error);
  ASSERT_EQ(read.servers.size(), 1u);
  CDnsServerDlg dialog(&read.servers[0]);
  dialog.show();
  EXPECT_EQ(Address(dialog)->text(), "::1:5301");
  dialog.reject();
}

QPoint Centre(const QWidget& window) { return window.frameGeometry().center(); }

// Over a parent away from the screen's corner, the dialog's centre is the
// parent's, also for Import Settings, which the import asks for before its
// own window is shown.
TEST_F(DnsServerDialog, DialogsOpenCentredOverTheirParent) {
  // Away from the corner, and room around it for the dialogs on the screen.
  const QRect screen = QGuiApplication::primaryScreen()->availableGeometry();
  QWidget parent;
  parent.setGeometry(screen.left() + 150, screen.top() + 100, 600, 450);
  parent.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&parent));
  const QPoint centre = Centre(parent);

  CDnsServer server = PlainServer("192.0.2.1");
  CDnsServerDlg dialog(&server, &parent);
  dialog.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&dialog));
  EXPECT_LE((Centre(dialog) - centre).manhattanLength(), 2) << Centre(dialog).x() << "," << Centre(dialog).y();
  dialog.reject();

  CServerImportDlg import(&parent);
  QPoint settingsCentre;
  QString title;
  QTimer::singleShot(0, [&] {
    Pump([] { return QApplication::activeModalWidget() != nullptr; });
    QWidget* settings = QApplication::activeModalWidget();
    title = settings->windowTitle();
    settingsCentre = Centre(*settings);
    Save(*settings, "import_settings_over_parent.png");
    static_cast<QDialog*>(settings)->reject();
  });
  EXPECT_EQ(import.exec(), QDialog::Rejected);
  EXPECT_EQ(title, "Import Settings");
  EXPECT_LE((settingsCentre - centre).manhattanLength(), 2) << settingsCentre.x() << "," << settingsCentre.y();
}

// Text that is no stamp at all is told what a stamp looks like, not that
// its data is truncated; the stamp dialog stays for another try.
TEST_F(DnsServerDialog, TextThatIsNoStampIsToldHowAStampBegins) {
  CDnsServer server = PlainServer("192.0.2.1");
  CDnsServerDlg dialog(&server);
  Open(dialog);
  bool stayed = false;
  QTimer::singleShot(0, [&] {
    Pump([] { return dynamic_cast<CDnsStampDlg*>(QApplication::activeModalWidget()) != nullptr; });
    auto* stamp = dynamic_cast<CDnsStampDlg*>(QApplication::activeModalWidget());
    ASSERT_NE(stamp, nullptr);
    Type(stamp->StampEdit(), "hello");
    prompt.Answer(IDOK);
    QTest::keyClick(stamp->StampEdit(), Qt::Key_Return);
    stayed = stamp->isVisible();
    Save(*stamp, "stamp_dialog_not_a_stamp.png");
    QTest::keyClick(stamp->StampEdit(), Qt::Key_Escape);
  });
  QTest::mouseClick(static_cast<QPushButton*>(dialog.Control(IDC_STAMP)), Qt::LeftButton);
  EXPECT_TRUE(stayed);
  ASSERT_EQ(prompt.boxes.size(), 1u);
  EXPECT_EQ(prompt.boxes[0].text, L"Could not load DNS stamp.\nCannot parse stamp: A stamp begins with sdns://");
  EXPECT_EQ(prompt.boxes[0].caption, L"DNS Stamp Error");
  EXPECT_EQ(Address(dialog)->text(), "192.0.2.1");
  dialog.reject();
}

// Check against real peers through the real engine: a DNS-over-TLS server
// (unbound) and a DNS-over-QUIC server with a certificate of a trusted test
// CA, the same servers with a certificate of a CA nobody trusts, and a
// plain server that refuses. Each failure shows its reason under the
// dialog, before the checker's own time-out could; a working server, also
// one whose certificate was never checked, shows "OK" once, asked once; a
// new stamp clears what was shown.
class DnsServerDialogCheck : public DnsServerDialog {
 protected:
  ~DnsServerDialogCheck() override { platform::SetSystemDnsConfig(m_system); }
  const platform::SSystemDnsConfig m_system = platform::SystemDnsConfig();
};

bool Contains(const std::vector<std::wstring>& lines, const std::wstring& part) {
  return std::any_of(lines.begin(), lines.end(), [&](const std::wstring& line) { return line.find(part) != std::wstring::npos; });
}

TEST_F(DnsServerDialogCheck, EachRefusalIsNamedAtOnceAndAWorkingServerIsAskedOnce) {
  static testsupport::CTestCa* trusted = [] {
    auto* made = new testsupport::CTestCa("Tarnwick Dialog Check CA");
    std::string error;
    EXPECT_TRUE(platform::AddTrustedCertificates(made->Certificate().certificatePem, error)) << error;
    return made;
  }();
  testsupport::CTestCa untrusted("Tarnwick Untrusted CA");
  testsupport::SLeafOptions names;
  names.dnsNames = {"check.tarnwick.test"};
  names.ipAddresses = {"127.0.0.1"};
  const testsupport::SIssued good = trusted->IssueLeaf(names);
  const testsupport::SIssued stranger = untrusted.IssueLeaf(names);

  testsupport::SUnboundOptions working;
  working.localZones = {"tarnwick.test. static"};
  working.localData = {"probe.tarnwick.test. 300 IN A 192.0.2.9"};
  working.tlsChainPem = good.certificatePem + trusted->Certificate().certificatePem;
  working.tlsKeyPem = good.keyPem;
  testsupport::CUnboundServer dot(working);
  // It refuses every name, those under test. too.
  testsupport::SUnboundOptions refusing;
  refusing.localZones = {"test. refuse"};
  refusing.tlsChainPem = stranger.certificatePem + untrusted.Certificate().certificatePem;
  refusing.tlsKeyPem = stranger.keyPem;
  testsupport::CUnboundServer strangerDot(refusing);
  ASSERT_TRUE(dot.Running() && strangerDot.Running());
  auto doqServer = [](const testsupport::SIssued& leaf, const testsupport::CTestCa& ca) {
    testsupport::SDoqServerOptions options;
    options.certificatePem = leaf.certificatePem + ca.Certificate().certificatePem;
    options.keyPem = leaf.keyPem;
    options.answer = [](const std::vector<uint8_t>& query) {
      std::vector<uint8_t> answer = query;
      answer[2] |= 0x80;
      answer[7] = 1;  // one address after the question
      const uint8_t record[] = {0xc0, 0x0c, 0, 1, 0, 1, 0, 0, 0, 60, 0, 4, 192, 0, 2, 9};
      answer.insert(answer.end(), record, record + sizeof record);
      return answer;
    };
    auto server = std::make_unique<testsupport::CDoqTestServer>(std::move(options));
    std::string error;
    EXPECT_TRUE(server->Start("127.0.0.1", 0, error)) << error;
    return server;
  };
  const auto doq = doqServer(good, *trusted);
  const auto strangerDoq = doqServer(stranger, untrusted);
  g_Configuration.checkerSettings.testTarget = "probe.tarnwick.test";
  // Server host names are looked up in unbound, which does not know them.
  platform::SSystemDnsConfig system;
  system.resolvConf = dot.WriteResolvConf();
  system.port = dot.Port();
  platform::SetSystemDnsConfig(system);

  CDnsEngine engine;
  ASSERT_TRUE(engine.Start());
  CEngineCheckTarget target(engine);
  testsupport::LogCapture log(LogNormal);
  auto at = [](uint16_t port) { return "127.0.0.1:" + std::to_string(port); };
  const std::string wrongPin(64, '1');
  struct SCase {
    const char* name;
    EDnsProtocol protocol;
    std::string address, host, hashes;
    std::string status;  // what the status line begins with
  };
  const SCase cases[] = {
      {"dot_working", EDnsProtocol::Dot, at(dot.TlsPort()), "check.tarnwick.test", "", "OK rtt="},
      {"dot_wrong_pin", EDnsProtocol::Dot, at(dot.TlsPort()), "check.tarnwick.test", wrongPin,
       "Error: Connection to server Checked (" + at(dot.TlsPort()) + ") failed with error: TLS certificate does not match provided hash"},
      {"dot_wrong_name", EDnsProtocol::Dot, at(dot.TlsPort()), "wrong.tarnwick.test", "",
       "Error: Connection to server Checked (" + at(dot.TlsPort()) +
           ") failed with error: TLS certificate for wrong.tarnwick.test is invalid: it was issued for another name"},
      {"dot_untrusted", EDnsProtocol::Dot, at(strangerDot.TlsPort()), "check.tarnwick.test", "",
       "Error: Connection to server Checked (" + at(strangerDot.TlsPort()) +
           ") failed with error: TLS certificate for check.tarnwick.test is invalid: it is not issued by a trusted "
           "authority"},
      // The first query to a server whose certificate was never checked.
      {"doq_working", EDnsProtocol::Doq, at(doq->Port()), "check.tarnwick.test", "", "OK rtt="},
      {"doq_wrong_pin", EDnsProtocol::Doq, at(doq->Port()), "check.tarnwick.test", wrongPin,
       "Error: TLS certificate does not match provided hash"},
      {"doq_wrong_name", EDnsProtocol::Doq, at(doq->Port()), "wrong.tarnwick.test", "",
       "Error: TLS certificate for wrong.tarnwick.test is invalid: it was issued for another name"},
      {"doq_untrusted", EDnsProtocol::Doq, at(strangerDoq->Port()), "check.tarnwick.test", "",
       "Error: TLS certificate for check.tarnwick.test is invalid: it is not issued by a trusted authority"},
      {"unresolvable_host", EDnsProtocol::Dot, "", "missing.tarnwick.test", "",
       "Error: server hostname resolution failed with error 9003. "},
      {"refusing", EDnsProtocol::Plain, at(strangerDot.Port()), "", "", "Error: REFUSED"},
  };
  CDnsServer server;
  CDnsServerDlg dialog(&server, nullptr, &target);
  Open(dialog);
  Type(static_cast<QLineEdit*>(dialog.Control(1009)), "Checked");
  auto* check = static_cast<QPushButton*>(dialog.Control(IDC_CHECK));
  auto* status = static_cast<QLabel*>(dialog.Control(IDC_CHECK_STATUS));
  // Longer than the checker's 3 s: a late reason would lose to "Timeout".
  auto waitForStatus = [&] {
    for (int i = 0; i < 1000 && (status->text().isEmpty() || !check->isEnabled()); ++i) {
      QApplication::processEvents(QEventLoop::AllEvents, 10);
      usleep(5000);
    }
    return status->text().toStdString();
  };
  for (const SCase& c : cases) {
    SCOPED_TRACE(c.name);
    ChooseProtocol(dialog, c.protocol);
    Type(Address(dialog), c.address.c_str());
    if (c.protocol != EDnsProtocol::Plain) {
      Type(static_cast<QLineEdit*>(dialog.Control(IDC_URL_OR_HOST)), c.host.c_str());
      Type(static_cast<QLineEdit*>(dialog.Control(IDC_HASHES)), c.hashes.c_str());
    }
    status->clear();
    QTest::mouseClick(check, Qt::LeftButton);
    const std::string shown = waitForStatus();
    EXPECT_EQ(shown.rfind(c.status, 0), 0u) << shown;
    EXPECT_EQ(status->palette().color(QPalette::WindowText),
              c.status.rfind("OK", 0) == 0 ? QColor(0, 200, 0) : QColor(200, 0, 0));
    Save(dialog, ("server_dialog_check_" + std::string(c.name) + ".png").c_str());
  }
  // The working server: one result in the log, one query at the server.
  const std::vector<std::wstring> lines = log.TakeTexts();
  int okLines = 0;
  for (const std::wstring& line : lines) okLines += line.find(L"DNS Server Checker: Server Checked (") == 0 &&
                                                    line.find(L": OK, rtt=") != std::wstring::npos;
  EXPECT_EQ(okLines, 2);
  EXPECT_EQ(doq->Records().streams.size(), 1u);
  EXPECT_TRUE(Contains(lines, L"DNS Server Checker: Server Checked (Plain): REFUSED"));
  EXPECT_EQ(dot.QueryCount("probe.tarnwick.test. A IN"), 1u) << dot.QueryLog();

  // A new stamp clears the last result.
  ASSERT_FALSE(status->text().isEmpty());
  std::string stamp;
  CDnsServer plain = PlainServer("127.0.0.1");
  plain.port = dot.Port();
  std::string error;
  ASSERT_TRUE(plain.ToStamp(stamp, error)) << error;
  QTimer::singleShot(0, [&] {
    Pump([] { return dynamic_cast<CDnsStampDlg*>(QApplication::activeModalWidget()) != nullptr; });
    auto* stampDialog = dynamic_cast<CDnsStampDlg*>(QApplication::activeModalWidget());
    ASSERT_NE(stampDialog, nullptr);
    Type(stampDialog->StampEdit(), stamp.c_str());
    QTest::keyClick(stampDialog->StampEdit(), Qt::Key_Return);
  });
  QTest::mouseClick(static_cast<QPushButton*>(dialog.Control(IDC_STAMP)), Qt::LeftButton);
  EXPECT_EQ(Address(dialog)->text().toStdString(), at(dot.Port()));
  EXPECT_TRUE(status->text().isEmpty()) << status->text().toStdString();
  EXPECT_TRUE(check->isEnabled());
  Save(dialog, "server_dialog_check_cleared_by_stamp.png");
  dialog.reject();
  EXPECT_TRUE(engine.Stop());
}

// Runs body on the next modal widget once it is up, then closes it.
void WhenModal(std::function<void(QWidget*)> body) {
  QTimer::singleShot(0, [body] {
    Pump([] { return QApplication::activeModalWidget() != nullptr; });
    QWidget* modal = QApplication::activeModalWidget();
    body(modal);
    if (auto* dialog = qobject_cast<QDialog*>(modal)) dialog->reject();
  });
}

// Within 20 pixels: the file dialog settles its width after Qt placed it;
// the middle of the screen lies farther off.
void ExpectOver(const QWidget& owner, const QWidget* dialog, const char* what) {
  ASSERT_NE(dialog, nullptr) << what;
  const QPoint off = Centre(*dialog) - Centre(owner);
  EXPECT_LE(std::max(std::abs(off.x()), std::abs(off.y())), 20) << what << " " << off.x() << "," << off.y();
}

// The boxes of a dialog, and the dialogs the main window's commands open,
// come up over the window they belong to, not in the middle of the screen.
TEST_F(DnsServerDialog, BoxesAndTheMainWindowsDialogsOpenOverTheirOwner) {
  const QRect screen = QGuiApplication::primaryScreen()->availableGeometry();
  CMainFrame frame;
  frame.ShowFrame(true);
  frame.setGeometry(screen.left() + 20, screen.top() + 20, 560, 440);
  ASSERT_GE((Centre(frame) - screen.center()).manhattanLength(), 100);
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&frame));

  CDnsServer server = PlainServer("192.0.2.1");
  CDnsServerDlg dialog(&server, &frame);
  Open(dialog);
  CMessageBoxPrompt boxes;
  SetPrompt(&boxes);
  QString text;
  WhenModal([&](QWidget* box) {
    text = static_cast<QMessageBox*>(box)->text();
    ExpectOver(dialog, box, "box");
  });
  Type(Address(dialog), "[::1]:0");
  PressOk(dialog);
  SetPrompt(&prompt);
  EXPECT_EQ(text, "Invalid port number.");
  dialog.reject();

  CDesktopDialogs dialogs;
  dialogs.SetFrame(&frame);
  WhenModal([&](QWidget* about) { ExpectOver(frame, about, "About"); });
  dialogs.RunAbout();
  WhenModal([&](QWidget* advanced) { ExpectOver(frame, advanced, "Advanced Settings"); });
  dialogs.RunAdvanced();
  WhenModal([&](QWidget* files) { ExpectOver(frame, files, "Save"); });
  frame.SaveConfiguration();
  WhenModal([&](QWidget* files) { ExpectOver(frame, files, "Open"); });
  frame.OpenConfiguration();
}

}  // namespace
