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
#include "Quorvane/foundation/address_utils.h"
#include "Quorvane/foundation/text_utils.h"
#include "Quorvane/ui/dns_server_dlg.h"
#include "Quorvane/ui/frame_dialogs.h"
#include "Quorvane/ui/main_frame.h"
#include "Quorvane/ui/message_box_prompt.h"
#include "Quorvane/ui/server_import_dlg.h"
#include "tests/app/app_fixture.h"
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
    if (protocol != EDnsProtocol::NextDns) EXPECT_EQ(chain[2], Address(dialog));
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
