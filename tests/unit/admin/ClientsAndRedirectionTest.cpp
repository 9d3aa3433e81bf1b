// The Clients page's port and advice, and the Redirection page's defaults and enable rules.
#include <QCheckBox>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QRadioButton>
#include <QTest>

#include "admin/ChainingPage.h"
#include "admin/ClientsMessage.h"
#include "admin/ClientsPage.h"
#include "platform/nameservice/LocalAddress.h"
#include "tests/unit/admin/AdminTestSupport.h"

namespace {

using ClientsPageTest = AdminTest;
using RedirectionPageTest = AdminTest;

TEST(ClientsMessage, NamesAddressAndPortAsTyped) {
  // The port is passed as text, so the leading zero survives into the sentence.
  EXPECT_EQ(BuildClientsMessage("080", "192.168.1.2"),
            "Each Web browser client should be setup to use a proxy server pointing to "
            "192.168.1.2 (this computer's address) and communicating on port 080.");
  // An empty port replaces the closing words with a request for one; an empty address leaves just
  // its two surrounding spaces.
  EXPECT_EQ(BuildClientsMessage("", ""),
            "Each Web browser client should be setup to use a proxy server pointing to  (this "
            "computer's address). You must specify a port for communicating on.");
}

TEST(LocalAddress, IsAnIPv4AddressOutsideLoopbackOrNothing) {
  const std::string address = LookupLocalAddress();
  // A machine with no network is a valid result, so the test is skipped there and does not fail.
  if (address.empty()) GTEST_SKIP() << "no address but loopback here";
  AddressOctets octets{};
  ParseDottedAddress(address, octets);
  EXPECT_NE(octets[0], 127);
  EXPECT_EQ(std::count(address.begin(), address.end(), '.'), 3);
}

TEST_F(ClientsPageTest, AdviceFollowsThePortAsItIsTyped) {
  QGSheet& sheet = Open();
  SwitchTo(1);
  ClientsPage* page = sheet.Clients();
  // Looked up here as well, so the comparisons hold on any machine, even where the lookup finds
  // nothing.
  const std::string address = LookupLocalAddress();
  EXPECT_EQ(page->PortEdit()->text(), "8080");
  EXPECT_EQ(page->Advice()->text().toStdString(), BuildClientsMessage("8080", address));
  page->PortEdit()->clear();
  EXPECT_EQ(page->Advice()->text().toStdString(), BuildClientsMessage("", address));
  // Only digits can be typed; leading zeros show as typed and store as the number.
  page->PortEdit()->setFocus();
  // The x is refused and the other three characters stay, which leaves 080.
  QTest::keyClicks(page->PortEdit(), "0x80");
  EXPECT_EQ(page->PortEdit()->text(), "080");
  EXPECT_EQ(page->Advice()->text().toStdString(), BuildClientsMessage("080", address));
  // Leaving the page comes before the check, to show that a change of tab stores nothing either.
  SwitchTo(0);
  EXPECT_EQ(ProfileInt("Connection", "wwwClientPort"), std::nullopt) << "stored on OK only";
  PressOk();
  // The text 080 is read as decimal, so its leading zero does not make it octal. OK writes the
  // number to both stores.
  EXPECT_EQ(ProfileInt("Connection", "wwwClientPort"), 80u);
  EXPECT_EQ(EntryInt("Connection", "wwwClientPort"), 80u);
}

TEST_F(ClientsPageTest, AnyNumberIsAPort) {
  QGSheet& sheet = Open();
  SwitchTo(1);
  // 70000 is above 65535, the highest TCP port, yet the sheet closes on OK and the number is
  // stored uncut.
  sheet.Clients()->PortEdit()->setText("70000");
  PressOk();
  EXPECT_FALSE(sheet.isVisible());
  EXPECT_EQ(ProfileInt("Connection", "wwwClientPort"), 70000u);
}

TEST_F(RedirectionPageTest, DefaultsAndEnableRules) {
  QGSheet& sheet = Open();
  SwitchTo(3);
  ChainingPage* page = sheet.Redirection();
  EXPECT_FALSE(page->UseProxyBox()->isChecked());
  EXPECT_EQ(page->AddressEdit()->text(), "");
  EXPECT_EQ(page->PortEdit()->text(), "8080");
  EXPECT_TRUE(page->ChoiceButton(0)->isChecked());
  EXPECT_EQ(page->ExceptionsEdit()->toPlainText(), "");
  // Reads the controls afresh at each call, in a fixed order: address, port, first and third
  // choice, then the exceptions and their hint. The expected lists below follow that order.
  const auto enabled = [page] {
    return std::vector<bool>{page->AddressEdit()->isEnabled(),    page->PortEdit()->isEnabled(),
                             page->ChoiceButton(0)->isEnabled(),  page->ChoiceButton(2)->isEnabled(),
                             page->ExceptionsEdit()->isEnabled(), page->ExceptionsHint()->isEnabled()};
  };
  EXPECT_EQ(enabled(), std::vector<bool>(6, false));
  page->UseProxyBox()->click();
  // The first choice is still selected, so the exceptions and their hint stay disabled although
  // the proxy is on.
  EXPECT_EQ(enabled(), (std::vector<bool>{true, true, true, true, false, false}));
  page->ChoiceButton(2)->click();
  EXPECT_EQ(enabled(), std::vector<bool>(6, true));
  // The second choice needs the exceptions just as the third does, so nothing changes between the
  // two.
  page->ChoiceButton(1)->click();
  EXPECT_EQ(enabled(), std::vector<bool>(6, true));
  // Turning the proxy off outranks the choice: the second one is still selected, but the
  // exceptions are disabled with the rest.
  page->UseProxyBox()->click();
  EXPECT_EQ(enabled(), std::vector<bool>(6, false));
}

}  // namespace
