// The Connection page: LAN or dial-up, the phone book of the simulated provider, the password's
// protected form and the arrows beside the idle seconds.
#include <QCheckBox>
#include <QComboBox>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QTest>
#include <fstream>
#include <sstream>

#include "admin/ConnectionPage.h"
#include "admin/UpDownControl.h"
#include "platform/protect/Protect.h"
#include "settings/Settings.h"
#include "tests/unit/admin/AdminTestSupport.h"

namespace {

class ConnectionPageTest : public AdminTest {
 protected:
  void Phonebook(const std::string& lines) { WritePhonebook(registry_.Folder(), lines); }
  std::string CallLog() const {
    std::ifstream in(std::filesystem::path(registry_.Folder()) / "sim.log");
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }
  static QStringList Items(const QComboBox* box) {
    QStringList items;
    for (int i = 0; i < box->count(); ++i) items << box->itemText(i);
    return items;
  }
};

TEST_F(ConnectionPageTest, WithoutDialUpShowsLanAndKeepsTheStoredChoice) {
  // A store that says dial-up, on a machine without the provider.
  WriteProfileInt("Connection", "ConnectionType", 1);
  ConnectionPage* page = Open(false).Connection();
  EXPECT_TRUE(page->LanButton()->isChecked());
  EXPECT_FALSE(page->DialUpButton()->isEnabled());
  for (QWidget* w : std::initializer_list<QWidget*>{page->EntryBox(), page->NewButton(), page->LoginNameEdit(),
                                                    page->PasswordEdit(), page->SecondsEdit(), page->ForceBox()}) {
    EXPECT_FALSE(w->isEnabled());
  }
  EXPECT_EQ(page->EntryBox()->count(), 0);
  // The user chose nothing: the stored choice stays for when dial-up networking is back.
  PressOk();
  EXPECT_EQ(EntryInt("Connection", "ConnectionType"), std::nullopt);
  EXPECT_EQ(ProfileInt("Connection", "ConnectionType"), 1u);
}

TEST_F(ConnectionPageTest, FirstRunWithDialUpShowsItsDefaults) {
  Phonebook("entry answer Office\nentry answer Home\n");
  ConnectionPage* page = Open(SimulatedRas()).Connection();
  EXPECT_TRUE(page->DialUpButton()->isChecked());
  EXPECT_TRUE(page->DialUpButton()->isEnabled());
  EXPECT_EQ(page->SecondsEdit()->text(), "120");
  EXPECT_EQ(page->LoginNameEdit()->text(), "");
  EXPECT_FALSE(page->ForceBox()->isChecked());
  EXPECT_EQ(page->PasswordEdit()->echoMode(), QLineEdit::Password);
  // Sorted, and with nothing stored the first entry is chosen.
  EXPECT_EQ(Items(page->EntryBox()), (QStringList{"Home", "Office"}));
  EXPECT_EQ(page->EntryBox()->currentText(), "Home");
  EXPECT_TRUE(page->PropertiesButton()->isEnabled());
  // Choosing LAN disables the dial-up fields, which are still stored where they differ from
  // what the gateway assumes: the entry shown and the name typed, not the empty password.
  page->LanButton()->click();
  EXPECT_FALSE(page->LoginNameEdit()->isEnabled());
  EXPECT_FALSE(page->PropertiesButton()->isEnabled());
  page->LoginNameEdit()->setText("kept");
  PressOk();
  EXPECT_EQ(ProfileInt("Connection", "ConnectionType"), 0u);
  EXPECT_EQ(EntryText("Host", "DialUpService"), "Home");
  EXPECT_EQ(EntryText("Host", "LoginName"), "kept");
  EXPECT_EQ(EntryText("Host", "LoginPassword"), std::nullopt);
  EXPECT_EQ(EntryInt("Host", "ForceDisconnect"), std::nullopt);
}

struct StoredEntry {
  const char* stored;
  const char* selected;  // "" for no selection
};

class StoredEntryTest : public ConnectionPageTest, public ::testing::WithParamInterface<StoredEntry> {};

TEST_P(StoredEntryTest, SelectsTheEntryWithoutRegardToCase) {
  Phonebook("entry answer Office Line\nentry answer Backup\n");
  WriteProfileString("Host", "DialUpService", GetParam().stored);
  ConnectionPage* page = Open(SimulatedRas()).Connection();
  const std::string selected = GetParam().selected;
  EXPECT_EQ(page->EntryBox()->currentIndex() >= 0 ? page->EntryBox()->currentText().toStdString() : std::string(),
            selected);
  // An entry the user did not choose is not stored over the one the store names (which may be
  // a profile that is only missing for now).
  PressOk();
  EXPECT_EQ(EntryText("Host", "DialUpService"), std::nullopt);
  EXPECT_EQ(ProfileText("Host", "DialUpService"), GetParam().stored);
}

INSTANTIATE_TEST_SUITE_P(Entries, StoredEntryTest,
                         ::testing::Values(StoredEntry{"OFFICE line", "Office Line"}, StoredEntry{"Backup", "Backup"},
                                           StoredEntry{"Office", ""}));

TEST_F(ConnectionPageTest, ElevenEntriesAreListedAfterOneRetry) {
  std::string lines;
  for (int i = 0; i < 11; ++i) lines += "entry answer Link " + std::to_string(10 + i) + "\n";
  Phonebook(lines);
  ConnectionPage* page = Open(SimulatedRas()).Connection();
  EXPECT_EQ(page->EntryBox()->count(), 11);
  EXPECT_EQ(page->EntryBox()->itemText(10), "Link 20");
  EXPECT_TRUE(modal_.TakeMessages().isEmpty());
  const std::string log = CallLog();
  EXPECT_NE(log.find("RasEnumEntriesA result=603"), std::string::npos) << log;
  EXPECT_NE(log.find("RasEnumEntriesA result=0"), std::string::npos) << log;
}

// A phone book the provider cannot list: what the page says, and what it offers.
struct Listing {
  const char* name;
  const char* config;
  const char* message;  // "" for none
  bool dialUp;          // the dial-up choice is offered
};

class ListingTest : public ConnectionPageTest, public ::testing::WithParamInterface<Listing> {};

TEST_P(ListingTest, EndsWithAnEmptyList) {
  const Listing& l = GetParam();
  Phonebook(l.config);
  WriteProfileInt("Connection", "ConnectionType", 1);
  ConnectionPage* page = Open(SimulatedRas()).Connection();
  const QStringList messages = modal_.TakeMessages();
  EXPECT_EQ(messages, *l.message ? QStringList{l.message} : QStringList{});
  EXPECT_EQ(page->EntryBox()->count(), 0);
  EXPECT_FALSE(page->PropertiesButton()->isEnabled());
  EXPECT_EQ(page->DialUpButton()->isEnabled(), l.dialUp);
  EXPECT_EQ(page->DialUpButton()->isChecked(), l.dialUp);
}

INSTANTIATE_TEST_SUITE_P(Phonebook, ListingTest,
                         ::testing::Values(
                             // Still too small after the one retry.
                             Listing{"GrowsPastTheRetry",
                                     "entry answer A\nentry answer B\nentry answer C\nentry answer D\n"
                                     "entry answer E\nentry answer F\nentry answer G\nentry answer H\n"
                                     "entry answer I\nentry answer J\nphonebook-growing\n",
                                     "Failed to get the dial-up services", true},
                             Listing{"OutOfMemory", "phonebook-error 8\n",
                                     "Memory error while trying to get the dial-up services", true},
                             Listing{"OtherFailureIsSilent", "phonebook-error 623\n", "", true},
                             // NetworkManager not running: dial-up networking counts as not installed.
                             Listing{"DialUpServiceMissing", "phonebook-error 711\n", "", false},
                             Listing{"PhonebookCannotBeOpened", "phonebook-error 621\n", "", false}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(ConnectionPageTest, NewConnectionWithoutTheProviderSaysSo) {
  ConnectionPage* page = Open(false).Connection();
  page->LanButton()->setEnabled(true);
  // The button is disabled with LAN chosen; a click that reaches it anyway gets the message.
  page->NewButton()->setEnabled(true);
  page->parentWidget()->setEnabled(true);
  QMetaObject::invokeMethod(page->NewButton(), "clicked");
  EXPECT_EQ(modal_.TakeMessages(), QStringList{"Remote Access Services must be installed before you can use dial up "
                                               "services. For more information, consult your windows documentation."});
}

TEST_F(ConnectionPageTest, NewAndPropertiesOpenTheProvidersEditor) {
  Phonebook("entry answer Office\n");
  ConnectionPage* page = Open(SimulatedRas()).Connection();
  page->PropertiesButton()->click();
  page->NewButton()->click();
  const std::string log = CallLog();
  EXPECT_NE(log.find("RasEditPhonebookEntryA phonebook= entry=Office"), std::string::npos) << log;
  EXPECT_NE(log.find("RasCreatePhonebookEntryA phonebook="), std::string::npos) << log;
}

TEST_F(ConnectionPageTest, PasswordIsStoredProtectedAndShownBack) {
  // A password of an earlier installation, stored in the clear, is shown and stored sealed.
  WriteProfileString("Host", "LoginPassword", "old secret");
  ConnectionPage* page = Open().Connection();
  EXPECT_EQ(page->PasswordEdit()->text(), "old secret");
  page->PasswordEdit()->setText("new secret");
  PressOk();
  for (const auto& stored : {EntryText("Host", "LoginPassword"), ProfileText("Host", "LoginPassword")}) {
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->rfind("qgp1:", 0), 0u) << *stored;
    EXPECT_EQ(stored->find("new secret"), std::string::npos);
    EXPECT_EQ(UnprotectSecret(*stored), "new secret");
  }
  sheet_.reset();
  EXPECT_EQ(Open().Connection()->PasswordEdit()->text(), "new secret");
  // Left alone, a sealed password is not written again; a clear one is sealed, unchanged.
  const auto sealed = EntryText("Host", "LoginPassword");
  PressOk();
  EXPECT_EQ(EntryText("Host", "LoginPassword"), sealed);
  WriteEntryString("Host", "LoginPassword", "clear secret");
  Open();
  PressOk();
  const auto resealed = EntryText("Host", "LoginPassword");
  ASSERT_TRUE(resealed);
  EXPECT_EQ(resealed->rfind("qgp1:", 0), 0u) << *resealed;
  EXPECT_EQ(UnprotectSecret(*resealed), "clear secret");
}

TEST_F(ConnectionPageTest, ArrowsStepWithinTheirRange) {
  ConnectionPage* page = Open(SimulatedRas()).Connection();
  UpDownControl* spin = page->SecondsSpin();
  EXPECT_EQ(spin->Lower(), 1);
  EXPECT_EQ(spin->Upper(), 32767);
  QLineEdit* edit = page->SecondsEdit();
  struct Case {
    const char* typed;
    int key;
    const char* shown;
  };
  for (const Case& c : {Case{"120", Qt::Key_Up, "121"}, Case{"1", Qt::Key_Down, "1"},
                        Case{"32767", Qt::Key_Up, "32767"}, Case{"40000", Qt::Key_Down, "32766"}}) {
    edit->setText(c.typed);
    QTest::keyClick(edit, static_cast<Qt::Key>(c.key));
    EXPECT_EQ(edit->text(), c.shown) << c.typed;
  }
}

}  // namespace
