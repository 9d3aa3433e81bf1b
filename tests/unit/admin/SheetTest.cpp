// The sheet: its tabs, buttons and About box, and when the pages store what they hold.
#include <QCheckBox>
#include <QComboBox>
#include <QDialogButtonBox>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QTabWidget>
#include <QTest>

#include "admin/AccessPage.h"
#include "admin/ChainingPage.h"
#include "admin/ClientsPage.h"
#include "admin/ConnectionPage.h"
#include "packaging/InstallPaths.h"
#include "settings/Settings.h"
#include "tests/unit/admin/AdminTestSupport.h"

namespace {

using SheetTest = AdminTest;

TEST_F(SheetTest, HasTheFourPagesInOrderAndOnlyOkAndCancel) {
  QGSheet& sheet = Open();
  EXPECT_EQ(sheet.windowTitle(), "Quillgate Administrator");
  ASSERT_EQ(sheet.Tabs()->count(), 4);
  const QStringList expected{"Connection", "Clients", "Access", "Redirection"};
  for (int i = 0; i < 4; ++i) EXPECT_EQ(sheet.Tabs()->tabText(i), expected[i]);
  EXPECT_EQ(sheet.Tabs()->currentIndex(), 0);
  const auto buttons = sheet.Buttons()->buttons();
  ASSERT_EQ(buttons.size(), 2);
  EXPECT_NE(sheet.OkButton(), nullptr);
  EXPECT_NE(sheet.CancelButton(), nullptr);
  EXPECT_EQ(sheet.Buttons()->button(QDialogButtonBox::Apply), nullptr);
  // Only the first page has its widgets; the others get theirs when first shown.
  EXPECT_TRUE(sheet.Connection()->IsCreated());
  EXPECT_FALSE(sheet.Clients()->IsCreated());
  EXPECT_FALSE(sheet.Access()->IsCreated());
  EXPECT_FALSE(sheet.Redirection()->IsCreated());
  SwitchTo(3);
  EXPECT_TRUE(sheet.Redirection()->IsCreated());
  EXPECT_FALSE(sheet.Clients()->IsCreated());
}

TEST_F(SheetTest, AboutEntryShowsTheAboutBox) {
  QGSheet& sheet = Open();
  EXPECT_EQ(sheet.AboutButton()->text(), "About Quillgate...");
  QString caption;
  QString text;
  modal_.Then([&](QDialog* about) {
    caption = about->windowTitle();
    for (const QLabel* label : about->findChildren<QLabel*>()) {
      if (!label->text().isEmpty()) text = label->text();
    }
    AcceptLater(about);
  });
  sheet.AboutButton()->click();
  EXPECT_EQ(caption, "About Quillgate");
  EXPECT_EQ(text, QStringLiteral("Quillgate Version %1").arg(QString::fromLatin1(kProductVersion.data())));
  EXPECT_TRUE(sheet.isVisible());
}

TEST_F(SheetTest, OkAtOnceStoresOnlyWhatTheGatewayWouldNotAssume) {
  Open();
  PressOk();
  EXPECT_FALSE(sheet_->isVisible());
  // Without a provider the page shows LAN, which the gateway assumes anyway; the 120 seconds it
  // shows are not the gateway's 60, so they are stored, in both stores. Nothing else is.
  for (const auto& read : {&AdminTest::EntryInt, &AdminTest::ProfileInt}) {
    EXPECT_EQ(read("Host", "DisconnectSeconds"), 120u);
    EXPECT_EQ(read("Connection", "ConnectionType"), std::nullopt);
    EXPECT_EQ(read("Host", "ForceDisconnect"), std::nullopt);
    EXPECT_EQ(read("Connection", "wwwClientPort"), std::nullopt);
    EXPECT_EQ(read("Connection", "useProxy"), std::nullopt);
  }
  EXPECT_EQ(ProfileText("Host", "DialUpService"), std::nullopt);
  EXPECT_EQ(EntryText("Host", "LoginName"), std::nullopt);
  EXPECT_EQ(EntryText("Host", "LoginPassword"), std::nullopt);
  EXPECT_FALSE(ProfileSectionExists("Access"));
}

// The installed service's settings live in the Entries store, written there by hand; the
// profile store holds none of them. The sheet shows them, looking through every page and
// cancelling writes nothing at all, and OK writes only the one value the user changed.
TEST_F(SheetTest, ShowsTheServicesSettingsAndWritesOnlyWhatTheUserChanged) {
  WritePhonebook(registry_.Folder(), "entry answer Home\nentry answer Office DSL\n");
  ASSERT_TRUE(WriteEntryInt("Connection", "connectionType", 1));
  ASSERT_TRUE(WriteEntryString("Host", "dialUpService", "Office DSL"));
  ASSERT_TRUE(WriteEntryInt("Host", "disconnectSeconds", 8));
  ASSERT_TRUE(WriteEntryInt("Connection", "useProxy", 1));
  ASSERT_TRUE(WriteEntryString("Connection", "ProxyAddress", "upstream.lan"));
  ASSERT_TRUE(WriteProfileInt("Access", "allowAll", 0));
  const auto before = Snapshot();
  const bool ras = SimulatedRas();

  for (const bool ok : {false, true}) {
    QGSheet& sheet = Open(ras);
    ConnectionPage* connection = sheet.Connection();
    EXPECT_TRUE(connection->DialUpButton()->isChecked());
    EXPECT_EQ(connection->EntryBox()->currentText(), "Office DSL");
    EXPECT_EQ(connection->SecondsEdit()->text(), "8");
    for (int tab : {1, 2, 3, 0}) SwitchTo(tab);
    EXPECT_EQ(sheet.Tabs()->currentIndex(), 0);
    EXPECT_TRUE(sheet.Redirection()->UseProxyBox()->isChecked());
    EXPECT_EQ(sheet.Redirection()->AddressEdit()->text(), "upstream.lan");
    EXPECT_TRUE(sheet.Access()->SpecifiedButton()->isChecked());
    if (!ok) {
      PressCancel();
      EXPECT_EQ(Snapshot(), before) << "looking and cancelling wrote something";
      continue;
    }
    connection->LoginNameEdit()->setText("office");
    SwitchTo(2);
    PressOk();
    EXPECT_FALSE(sheet.isVisible());
    auto after = Snapshot();
    const std::string entries = "HKLM\\System\\CurrentControlSet\\Services\\Quillgate\\Entries\\Host\\LoginName";
    const std::string profile = "HKCU\\Software\\Velomar\\Quillgate\\Host\\LoginName";
    EXPECT_EQ(after[entries], std::string("1:office") + '\0');
    EXPECT_EQ(after[profile], std::string("1:office") + '\0');
    after.erase(entries);
    after.erase(profile);
    after.erase("HKCU\\Software\\Velomar\\Quillgate\\Host\\");
    EXPECT_EQ(after, before) << "OK wrote more than the login name";
  }
}

TEST_F(SheetTest, CancelStoresNothingThoughPagesWereLeft) {
  const auto before = Snapshot();
  QGSheet& sheet = Open();
  sheet.Connection()->SecondsEdit()->setText("300");
  sheet.Connection()->LoginNameEdit()->setText("office");
  SwitchTo(1);
  EXPECT_EQ(sheet.Tabs()->currentIndex(), 1);
  sheet.Clients()->PortEdit()->setText("3128");
  SwitchTo(0);
  PressCancel();
  EXPECT_FALSE(sheet.isVisible());
  EXPECT_EQ(Snapshot(), before) << "Cancel stored something";
}

TEST_F(SheetTest, RedirectionStoresOnlyOnOk) {
  QGSheet& sheet = Open();
  SwitchTo(3);
  ChainingPage* page = sheet.Redirection();
  page->UseProxyBox()->click();
  page->AddressEdit()->setText("proxy.example");
  // Leaving the page and coming back stores nothing for it.
  SwitchTo(0);
  SwitchTo(3);
  PressCancel();
  EXPECT_EQ(ProfileInt("Connection", "useProxy"), std::nullopt);
  EXPECT_EQ(EntryText("Connection", "proxyAddress"), std::nullopt);
}

TEST_F(SheetTest, RedirectionOnOkStoresAllFiveWithLineBreaks) {
  QGSheet& sheet = Open();
  SwitchTo(3);
  ChainingPage* page = sheet.Redirection();
  page->UseProxyBox()->click();
  page->AddressEdit()->setText("127.0.0.1");
  page->PortEdit()->setText("8888");
  page->ChoiceButton(1)->click();
  page->ExceptionsEdit()->setFocus();
  QTest::keyClicks(page->ExceptionsEdit(), "intranet;");
  QTest::keyClick(page->ExceptionsEdit(), Qt::Key_Return);
  QTest::keyClicks(page->ExceptionsEdit(), "10.");
  SwitchTo(0);  // the Redirection page is not stored on leaving ...
  EXPECT_EQ(ProfileInt("Connection", "useProxy"), std::nullopt);
  PressOk();  // ... but on OK, though another page is in front
  for (const auto& read : {&AdminTest::EntryInt, &AdminTest::ProfileInt}) {
    EXPECT_EQ(read("Connection", "useProxy"), 1u);
    EXPECT_EQ(read("Connection", "proxyPort"), 8888u);
    EXPECT_EQ(read("Connection", "proxyExceptionChoice"), 1u);
  }
  EXPECT_EQ(EntryText("Connection", "proxyAddress"), "127.0.0.1");
  EXPECT_EQ(ProfileText("Connection", "proxyExceptions"), "intranet;\n10.");
  EXPECT_EQ(EntryText("Connection", "proxyExceptions"), "intranet;\n10.");
}

// A refused field keeps its page in front with the focus on it, whether the user switches tabs
// or presses OK; nothing of that page is stored.
struct Refusal {
  const char* name;
  int tab;
  const char* text;
  const char* message;
};

class RefusalTest : public AdminTest, public ::testing::WithParamInterface<Refusal> {};

QLineEdit* FieldOf(QGSheet& sheet, int tab) {
  switch (tab) {
    case 0: return sheet.Connection()->SecondsEdit();
    case 1: return sheet.Clients()->PortEdit();
    default: return sheet.Redirection()->PortEdit();
  }
}

TEST_P(RefusalTest, KeepsThePageInFront) {
  const Refusal& r = GetParam();
  // With dial-up chosen and the upstream proxy ticked, the fields are enabled and can take the
  // focus.
  WritePhonebook(registry_.Folder(), "entry answer Office\n");
  QGSheet& sheet = Open(SimulatedRas());
  SwitchTo(r.tab);
  if (r.tab == 3) sheet.Redirection()->UseProxyBox()->click();
  QLineEdit* field = FieldOf(sheet, r.tab);
  field->setText(r.text);
  const int other = r.tab == 0 ? 1 : 0;
  SwitchTo(other);
  EXPECT_EQ(sheet.Tabs()->currentIndex(), r.tab);
  EXPECT_EQ(modal_.TakeMessages(), QStringList{r.message});
  EXPECT_EQ(sheet.focusWidget(), field);
  PressOk();
  EXPECT_TRUE(sheet.isVisible());
  EXPECT_EQ(sheet.Tabs()->currentIndex(), r.tab);
  EXPECT_EQ(modal_.TakeMessages(), QStringList{r.message});
  const char* refusedValue[] = {"DisconnectSeconds", "wwwClientPort", "", "proxyPort"};
  EXPECT_EQ(ProfileInt(r.tab == 0 ? "Host" : "Connection", refusedValue[r.tab]), std::nullopt);
}

INSTANTIATE_TEST_SUITE_P(
    Fields, RefusalTest,
    ::testing::Values(Refusal{"SecondsZero", 0, "0", "Please enter an integer between 1 and 1000000."},
                      Refusal{"SecondsAboveMost", 0, "1000001", "Please enter an integer between 1 and 1000000."},
                      Refusal{"SecondsLetters", 0, "abc", "Please enter an integer."},
                      Refusal{"SecondsEmpty", 0, "", "Please enter an integer."},
                      Refusal{"ClientPortEmpty", 1, "", "Please enter an integer."},
                      Refusal{"ProxyPortLetters", 3, "80a", "Please enter an integer."},
                      Refusal{"ProxyPortEmpty", 3, " ", "Please enter an integer."}),
    [](const auto& info) { return std::string(info.param.name); });

class AcceptedSecondsTest : public AdminTest, public ::testing::WithParamInterface<int> {};

TEST_P(AcceptedSecondsTest, IsStored) {
  QGSheet& sheet = Open();
  sheet.Connection()->SecondsEdit()->setText(QString::number(GetParam()));
  PressOk();
  EXPECT_FALSE(sheet.isVisible());
  EXPECT_TRUE(modal_.TakeMessages().isEmpty());
  EXPECT_EQ(ProfileInt("Host", "DisconnectSeconds"), static_cast<std::uint32_t>(GetParam()));
}

// 40000 lies beyond the arrows' top of 32767 but may be typed.
INSTANTIATE_TEST_SUITE_P(Bounds, AcceptedSecondsTest, ::testing::Values(1, 1000000, 40000));

}  // namespace
