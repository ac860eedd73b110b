// The interface dialog's refusal of a bad adapter id, typed and entered as a
// user does.
#include <gtest/gtest.h>

#include <QComboBox>
#include <QLineEdit>
#include <QTest>
#include <map>

#include "Quorvane/ui/net_interface_dlg.h"
#include "tests/app/app_fixture.h"

namespace {

TEST(NetInterfaceDlg, ATypedIdThatIsNoGuidIsRefusedInPlainWords) {
  std::vector<SNetInterface> list = BuildRuleActionList({}, {});
  int choice = -1;
  CNetInterfaceModel::SHooks machine;
  machine.scan = [] { return true; };
  machine.ssids = [] { return std::map<std::wstring, bool>(); };
  machine.find = [](ENetInterfaceIdType, const std::wstring&, SNetInterface&) { return false; };
  CNetInterfaceDlg dialog(&list, &choice, nullptr, machine);
  dialog.show();
  dialog.activateWindow();
  ASSERT_TRUE(QTest::qWaitForWindowActive(&dialog));
  QLineEdit* value = dialog.Values()->lineEdit();
  QTest::mouseClick(value, Qt::LeftButton);
  QTest::keyClicks(value, "eth0");
  testsupport::CScriptedPrompt prompt;
  prompt.Answer(IDOK);
  QTest::keyClick(value, Qt::Key_Return);
  EXPECT_EQ(prompt.Texts(), std::vector<std::wstring>{
                                L"Adapter ID should be in GUID format like:\n{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}"});
  EXPECT_TRUE(dialog.isVisible());
  EXPECT_EQ(choice, -1);
}

}  // namespace
