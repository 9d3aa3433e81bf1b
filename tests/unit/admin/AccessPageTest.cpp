// The Access page's list and buttons, and the IP Range dialog's checks.
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QRadioButton>
#include <QTest>

#include "admin/AccessPage.h"
#include "admin/IPAddressEdit.h"
#include "admin/IPRangeDialog.h"
#include "settings/Settings.h"
#include "tests/unit/admin/AdminTestSupport.h"

namespace {

IPRange Range(AddressOctets from, AddressOctets to, int always = 1, const char* start = "0:0",
              const char* stop = "0:0") {
  IPRange r;
  r.from = from;
  r.to = to;
  r.always = always;
  r.start = ParseTimeOfDay(start);
  r.stop = ParseTimeOfDay(stop);
  return r;
}

void StoreRanges(const std::vector<IPRange>& ranges, int allowAll) {
  AccessList list;
  for (const IPRange& r : ranges) list.push_back(std::make_unique<IPRange>(r));
  ASSERT_TRUE(SaveAccessList(list, allowAll));
}

std::vector<std::string> Stored(int& allowAll) {
  AccessList list;
  LoadAccessList(list, allowAll);
  std::vector<std::string> shown;
  for (const auto& r : list) shown.push_back(r->Format());
  return shown;
}

QStringList Shown(const QListWidget* list) {
  QStringList items;
  for (int i = 0; i < list->count(); ++i) items << list->item(i)->text();
  return items;
}

// Types an address into an octet editor as a user would: digits and full stops.
void TypeAddress(IPAddressEdit* edit, const QString& text) {
  for (int i = 0; i < 4; ++i) edit->Field(i)->clear();
  edit->Field(0)->setFocus();
  for (const QChar c : text) QTest::keyClick(edit->window()->focusWidget(), c.toLatin1());
}

class AccessPageTest : public AdminTest {
 protected:
  AccessPage& OpenAccess() {
    Open();
    sheet_->activateWindow();
    SwitchTo(2);
    return *sheet_->Access();
  }
  // Answers the next IP Range dialog with these texts; an empty address text leaves the field
  // as it is.
  void Answer(QString from, QString to, bool between, QString start, QString stop) {
    modal_.Then([=](QDialog* dialog) {
      auto* d = qobject_cast<IPRangeDialog*>(dialog);
      ASSERT_NE(d, nullptr);
      if (!from.isEmpty()) TypeAddress(d->FromEdit(), from);
      if (!to.isEmpty()) TypeAddress(d->ToEdit(), to);
      (between ? d->BetweenButton() : d->AlwaysButton())->click();
      d->StartEdit()->setText(start);
      d->StopEdit()->setText(stop);
      AcceptLater(d);
    });
  }
};

// With every computer let in, the stored ranges are still shown (the gateway admits outside
// sources by them) and kept: choosing "only specified" without touching the list stores them as
// they were.
TEST_F(AccessPageTest, AllowAllShowsTheStoredRangesAndKeepsThem) {
  StoreRanges({Range({10, 0, 0, 1}, {10, 0, 0, 9})}, 1);
  std::string stored;
  ASSERT_TRUE(GetProfileBinary("Access", "ranges", stored));
  AccessPage& page = OpenAccess();
  EXPECT_TRUE(page.AllButton()->isChecked());
  ASSERT_EQ(page.List()->count(), 1);
  EXPECT_EQ(page.List()->item(0)->text(), "10.0.0.1 - 10.0.0.9");
  for (QWidget* w :
       std::initializer_list<QWidget*>{page.List(), page.AddButton(), page.RemoveButton(), page.PropertiesButton()}) {
    EXPECT_FALSE(w->isEnabled());
  }
  page.SpecifiedButton()->click();
  SwitchTo(0);
  EXPECT_EQ(GetProfileInt("Access", "allowAll", -1), 1) << "stored on OK only";
  PressOk();
  std::string bytes;
  ASSERT_TRUE(GetProfileBinary("Access", "ranges", bytes));
  EXPECT_EQ(bytes, stored);
  EXPECT_EQ(GetProfileInt("Access", "allowAll", -1), 0);
  // The Access page writes the profile store only.
  EXPECT_FALSE(EntriesSectionExists("Access"));
}

TEST_F(AccessPageTest, OnlyListedWithAnEmptyListIsStored) {
  // Nothing stored: every computer may browse.
  AccessPage& page = OpenAccess();
  EXPECT_TRUE(page.AllButton()->isChecked());
  EXPECT_FALSE(page.List()->isEnabled());
  EXPECT_FALSE(page.AddButton()->isEnabled());
  page.SpecifiedButton()->click();
  EXPECT_TRUE(page.List()->isEnabled());
  EXPECT_TRUE(page.AddButton()->isEnabled());
  EXPECT_FALSE(page.RemoveButton()->isEnabled());
  PressOk();
  int allowAll = -1;
  EXPECT_TRUE(Stored(allowAll).empty());
  EXPECT_EQ(allowAll, 0);
}

TEST_F(AccessPageTest, ListShowsSortedAndKeepsStorageOrder) {
  StoreRanges({Range({192, 168, 1, 10}, {192, 168, 1, 99}, 0, "8:30", "17:00"),
               Range({10, 0, 0, 7}, {10, 0, 0, 7}, 0, "22:00", "6:00"), Range({9, 1, 1, 1}, {9, 1, 1, 1})},
              0);
  AccessPage& page = OpenAccess();
  EXPECT_TRUE(page.SpecifiedButton()->isChecked());
  EXPECT_EQ(Shown(page.List()), (QStringList{"10.0.0.7 (22:00-06:00)",
                                             "192.168.1.10 - "
                                             "192.168.1.99 (08:30-17:00)",
                                             "9.1.1.1"}));
  EXPECT_FALSE(page.RemoveButton()->isEnabled());
  EXPECT_FALSE(page.PropertiesButton()->isEnabled());

  // Add: the new item goes to its sorted place; Remove and Properties keep their state.
  Answer("10.0.0.20", "10.0.0.30", false, "", "");
  page.AddButton()->click();
  EXPECT_EQ(Shown(page.List())[0], "10.0.0.20 - 10.0.0.30");
  EXPECT_FALSE(page.RemoveButton()->isEnabled());

  // Properties changes the record in place and selects its new item.
  page.List()->setCurrentRow(3);  // 9.1.1.1
  EXPECT_TRUE(page.RemoveButton()->isEnabled());
  EXPECT_TRUE(page.PropertiesButton()->isEnabled());
  Answer("", "", true, "7", "25:70");
  page.PropertiesButton()->click();
  ASSERT_EQ(page.List()->selectedItems().size(), 1);
  EXPECT_EQ(page.List()->selectedItems().front()->text(), "9.1.1.1 (07:00-23:59)");

  // Remove the 192.168 range: Remove and Properties go off with the selection.
  page.List()->setCurrentRow(2);
  page.RemoveButton()->click();
  EXPECT_FALSE(page.RemoveButton()->isEnabled());
  EXPECT_FALSE(page.PropertiesButton()->isEnabled());
  EXPECT_EQ(page.List()->count(), 3);

  PressOk();
  int allowAll = -1;
  EXPECT_EQ(Stored(allowAll),
            (std::vector<std::string>{"10.0.0.7 (22:00-06:00)", "9.1.1.1 (07:00-23:59)", "10.0.0.20 - 10.0.0.30"}));
  EXPECT_EQ(allowAll, 0);
}

TEST_F(AccessPageTest, CancelledDialogAddsNothing) {
  AccessPage& page = OpenAccess();
  page.SpecifiedButton()->click();
  modal_.Then([](QDialog* d) {
    auto* dialog = qobject_cast<IPRangeDialog*>(d);
    // A new range is open always, its times off and showing midnight in UTC.
    EXPECT_TRUE(dialog->AlwaysButton()->isChecked());
    EXPECT_FALSE(dialog->StartEdit()->isEnabled());
    EXPECT_FALSE(dialog->StopEdit()->isEnabled());
    EXPECT_EQ(dialog->StartEdit()->text(), "00:00");
    EXPECT_EQ(dialog->FromEdit()->FilledFieldCount(), 4);
    dialog->BetweenButton()->click();
    EXPECT_TRUE(dialog->StartEdit()->isEnabled());
    RejectLater(dialog);
  });
  page.AddButton()->click();
  EXPECT_EQ(page.List()->count(), 0);
}

// The dialog's checks: a refused range keeps the dialog open (the test then cancels it) and
// changes nothing.
struct RangeCase {
  const char* name;
  const char* from;
  const char* to;
  const char* message;  // "" when accepted
  const char* shown;
};

class RangeDialogTest : public AdminTest, public ::testing::WithParamInterface<RangeCase> {};

TEST_P(RangeDialogTest, ChecksTheAddresses) {
  const RangeCase& c = GetParam();
  QWidget parent;
  IPRange range = Range({1, 2, 3, 4}, {1, 2, 3, 4});
  IPRangeDialog dialog(range, &parent);
  bool stillOpen = false;
  modal_.Then([&](QDialog* d) {
    TypeAddress(dialog.FromEdit(), c.from);
    TypeAddress(dialog.ToEdit(), c.to);
    QTimer::singleShot(0, d, [&, d] {
      d->accept();
      stillOpen = d->isVisible();
      if (stillOpen) d->reject();
    });
  });
  dialog.exec();
  const QStringList messages = modal_.TakeMessages();
  if (*c.message != '\0') {
    EXPECT_TRUE(stillOpen);
    EXPECT_EQ(messages, QStringList{c.message});
    EXPECT_EQ(range.Format(), "1.2.3.4");
  } else {
    EXPECT_FALSE(stillOpen);
    EXPECT_TRUE(messages.isEmpty()) << messages.join("|").toStdString();
    EXPECT_EQ(range.Format(), c.shown);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Addresses, RangeDialogTest,
    ::testing::Values(RangeCase{"FromThreeOctets", "10.0.0", "10.0.0.1", "You must enter a valid from IP address!", ""},
                      RangeCase{"ToEmpty", "10.0.0.1", "", "You must enter a valid to IP address!", ""},
                      RangeCase{"FromAboveTo", "10.0.0.5", "10.0.0.1",
                                "The from IP address must be less than or equal to the to IP address!", ""},
                      RangeCase{"SingleAddress", "10.0.0.1", "10.0.0.1", "", "10.0.0.1"},
                      RangeCase{"FirstOctetDecides", "9.255.255.255", "10.0.0.0", "", "9.255.255.255 - 10.0.0.0"},
                      RangeCase{"OctetAbove255", "10.0.0.300", "10.0.0.255", "", "10.0.0.255"},
                      // A third digit moves on by itself; the full stop typed after it does not skip a field.
                      RangeCase{"ThreeDigitOctets", "192.168.1.10", "192.168.100.1", "",
                                "192.168.1.10 - 192.168.100.1"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
