// Every page of the sheet and every dialog of the settings program: no two controls on screen at
// once share a mnemonic (Alt plus the letter after '&'), so each Alt key reaches one control.
#include <QAbstractButton>
#include <QApplication>
#include <QGroupBox>
#include <QLabel>
#include <QMap>
#include <QTabBar>

#include "access/IPRange.h"
#include "admin/AboutDialog.h"
#include "admin/IPRangeDialog.h"
#include "tests/unit/admin/AdminTestSupport.h"

namespace {

// The letter after a single '&', lower case; 0 when the text has none.
QChar Mnemonic(const QString& text) {
  for (qsizetype i = 0; i + 1 < text.size(); ++i) {
    if (text[i] != '&') continue;
    if (text[i + 1] == '&') {
      ++i;
      continue;
    }
    return text[i + 1].toLower();
  }
  return {};
}

// The mnemonics of the controls the window shows now, each with the texts that carry it; the
// ones more than one control carries are the collisions.
QStringList Collisions(QWidget* window, int* found = nullptr) {
  QMap<QChar, QStringList> owners;
  auto note = [&](const QString& text) {
    const QChar letter = Mnemonic(text);
    if (!letter.isNull()) owners[letter] << text;
  };
  for (QWidget* widget : window->findChildren<QWidget*>()) {
    if (!widget->isVisible()) continue;
    if (auto* button = qobject_cast<QAbstractButton*>(widget)) note(button->text());
    if (auto* label = qobject_cast<QLabel*>(widget); label && label->buddy()) note(label->text());
    if (auto* box = qobject_cast<QGroupBox*>(widget)) note(box->title());
    if (auto* tabs = qobject_cast<QTabBar*>(widget)) {
      for (int i = 0; i < tabs->count(); ++i) note(tabs->tabText(i));
    }
  }
  QStringList collisions;
  int count = 0;
  for (auto it = owners.begin(); it != owners.end(); ++it) {
    count += static_cast<int>(it.value().size());
    if (it.value().size() > 1) collisions << QString(it.key()) + ": " + it.value().join(" / ");
  }
  if (found != nullptr) *found = count;
  return collisions;
}

using MnemonicTest = AdminTest;

TEST_F(MnemonicTest, EachPageAndDialogHasUniqueMnemonics) {
  QGSheet& sheet = Open(/*ras=*/SimulatedRas());
  const char* pages[] = {"Connection", "Clients", "Access", "Redirection"};
  for (int i = 0; i < 4; ++i) {
    SwitchTo(i);
    QApplication::processEvents();
    int found = 0;
    const QStringList collisions = Collisions(&sheet, &found);
    EXPECT_TRUE(collisions.isEmpty()) << pages[i] << ": " << collisions.join("; ").toStdString();
    EXPECT_GT(found, 0) << pages[i] << " has no mnemonics at all: the walk found no controls";
  }

  // The dialogs, each walked while it is up.
  const auto walk = [this](int fewest) {
    modal_.Then([fewest](QDialog* dialog) {
      int found = 0;
      const QStringList collisions = Collisions(dialog, &found);
      EXPECT_TRUE(collisions.isEmpty()) << dialog->windowTitle().toStdString() << ": "
                                        << collisions.join("; ").toStdString();
      EXPECT_GE(found, fewest) << dialog->windowTitle().toStdString();
      RejectLater(dialog);
    });
  };
  IPRange range;
  IPRangeDialog rangeDialog(range, &sheet);
  walk(8);
  rangeDialog.exec();
  AboutDialog about(&sheet);
  walk(0);
  about.exec();
}

}  // namespace
