// The Qt window system of the gateway program, driven directly on the off-screen platform.
#include <QApplication>
#include <QImage>
#include <QMenu>
#include <QTimer>
#include <QtTest>
#include <clocale>
#include <cstdlib>

#include "platform/ui/qt/QtWindowSystem.h"

namespace {

constexpr UINT kMfSeparator = 0x0800;
constexpr UINT kTpmCenterAlign = 0x0004;
constexpr UINT kTpmBottomAlign = 0x0020;

// The values index the counts array in the icon test, and its failure text prints counts 0, 1 and
// 2 as yellow, dark and grey, so the order must stay.
enum class Tone { Yellow, Dark, Grey, Other };

// Sorts a pixel by its colour. Transparency is tested first, so clear and half-clear pixels count
// as Other whatever their colour. The ranges of red keep the other tones apart: 128, 128, 128 is
// Grey, while 100, 100, 100 lies between Dark and Grey and is Other.
Tone ToneOf(QColor c) {
  if (c.alpha() < 200) return Tone::Other;
  if (c.red() > 200 && c.green() > 160 && c.blue() < 90) return Tone::Yellow;
  if (c.red() < 70 && c.green() < 70 && c.blue() < 70) return Tone::Dark;
  if (qAbs(c.red() - c.blue()) < 20 && c.red() > 120 && c.red() < 200) return Tone::Grey;
  return Tone::Other;
}

const char* ToneName(Tone t) {
  switch (t) {
    case Tone::Yellow: return "yellow";
    case Tone::Dark: return "dark";
    case Tone::Grey: return "grey";
    default: return "other";
  }
}

}  // namespace

class QtWindowSystemTest : public QObject {
  Q_OBJECT

 public:
  explicit QtWindowSystemTest(QtWindowSystem& windowSystem) : ws_(windowSystem) {}

 private slots:
  // Each picture, at the sizes panels use, shows its quarters in the colours of its state:
  // upper-right, lower-right, lower-left, upper-left.
  void iconsShowTheirQuarters_data() {
    QTest::addColumn<int>("id");
    QTest::addColumn<QString>("quarters");
    QTest::newRow("128 program") << 128 << "YDYD";
    QTest::newRow("130 created") << 130 << "GGGG";
    QTest::newRow("131 first tick") << 131 << "DDDD";
    QTest::newRow("132 upper right") << 132 << "YDDD";
    QTest::newRow("133 lower right") << 133 << "DYDD";
    QTest::newRow("134 lower left") << 134 << "DDYD";
    QTest::newRow("138 upper left") << 138 << "DDDY";
    QTest::newRow("135 up, black") << 135 << "DDDD";
    QTest::newRow("136 up, yellow") << 136 << "YYYY";
    QTest::newRow("137 paused") << 137 << "GGGG";
  }
  void iconsShowTheirQuarters() {
    QFETCH(int, id);
    QFETCH(QString, quarters);
    HICON__* icon = ws_.LoadIcon(static_cast<UINT>(id));
    QVERIFY(icon != nullptr);
    for (const int size : {16, 22, 24}) {
      // QIcon may return a smaller pixmap than asked for; the width check stops the test before
      // the quarters are read from wrong places.
      const QImage image = icon->icon.pixmap(size, size).toImage();
      QCOMPARE(image.width(), size);
      // Each quarter's pixels, counted by tone: the expected one leads, and a quarter that is
      // not yellow has next to none.
      const int half = size / 2;
      // The quarters' top-left pixels, in the order of the letters. Since y grows downward, the
      // lower-right quarter at size 22 starts at 11, 11.
      const QPoint origins[] = {{size - half, 0}, {size - half, size - half}, {0, size - half}, {0, 0}};
      for (int q = 0; q < 4; ++q) {
        int counts[4] = {};
        for (int y = 0; y < half; ++y) {
          for (int x = 0; x < half; ++x) ++counts[int(ToneOf(image.pixelColor(origins[q] + QPoint(x, y))))];
        }
        const Tone expected = quarters[q] == 'Y' ? Tone::Yellow : quarters[q] == 'D' ? Tone::Dark : Tone::Grey;
        // Yellow leads until another tone has strictly more pixels. Other never competes, so the
        // clear area around the globe cannot win a quarter.
        Tone leading = Tone::Yellow;
        for (const Tone t : {Tone::Dark, Tone::Grey}) {
          if (counts[int(t)] > counts[int(leading)]) leading = t;
        }
        const QString detail = QStringLiteral("size %1 quarter %2: yellow %3 dark %4 grey %5, want %6")
                                   .arg(size)
                                   .arg(q)
                                   .arg(counts[0])
                                   .arg(counts[1])
                                   .arg(counts[2])
                                   .arg(ToneName(expected));
        // Leading could rest on a few pixels, so the expected tone must also fill a fifth of the
        // quarter. At size 16 a quarter has 64 pixels: the expected tone needs at least 13, and
        // yellow may have at most 3 where it is not expected.
        QVERIFY2(leading == expected && counts[int(expected)] * 5 >= half * half, qPrintable(detail));
        if (expected != Tone::Yellow) QVERIFY2(counts[int(Tone::Yellow)] * 20 < half * half, qPrintable(detail));
      }
      // The corners stay clear, so the panel shows through around the globe.
      QCOMPARE(image.pixelColor(0, 0).alpha(), 0);
    }
    ws_.DestroyIcon(icon);
  }

  // The toolkit does not leave the user's locale in force (main asked for C.UTF-8).
  void processLocaleStaysC() { QCOMPARE(QByteArray(std::setlocale(LC_ALL, nullptr)), QByteArray("C")); }

  void unknownIconsAreNull() {
    // 129 lies between ids that have pictures, and 139 is just past the highest of them.
    for (const UINT id : {0u, 129u, 139u, 32771u}) QVERIFY(ws_.LoadIcon(id) == nullptr);
  }

  // Centred on the point, its bottom at the point; Down skips the separator.
  void menuOpensAboveThePointAndReturnsTheChoice() {
    HMENU__* menu = ws_.CreatePopupMenu();
    QVERIFY(ws_.AppendMenu(menu, 0, 32771, "Open"));
    QVERIFY(ws_.AppendMenu(menu, kMfSeparator, 0, ""));
    QVERIFY(ws_.AppendMenu(menu, 0, 32772, "Continue"));
    QVERIFY(ws_.AppendMenu(menu, 0, 32773, "Shutdown"));

    QStringList texts;
    QList<bool> separators;
    QRect shown;
    const QPoint at(300, 400);
    // TrackPopupMenu returns only when the menu has closed, so the keys must come from a timer set
    // beforehand that fires while it waits. The lambda only records what it sees: a failing check
    // inside it would leave the lambda, not the test.
    QTimer::singleShot(50, [&] {
      QWidget* popup = QApplication::activePopupWidget();
      if (popup == nullptr) return;
      shown = popup->geometry();
      for (QAction* action : popup->actions()) {
        texts << action->text();
        separators << action->isSeparator();
      }
      // The first Down reaches Open, the second passes the separator to Continue, and Return
      // chooses that, giving 32772.
      QTest::keyClick(popup, Qt::Key_Down);
      QTest::keyClick(popup, Qt::Key_Down);
      QTest::keyClick(popup, Qt::Key_Return);
    });
    const UINT chosen = ws_.TrackPopupMenu(menu, kTpmCenterAlign | kTpmBottomAlign, at.x(), at.y());
    QCOMPARE(texts, (QStringList{"Open", "", "Continue", "Shutdown"}));
    QCOMPARE(separators, (QList<bool>{false, true, false, false}));
    QVERIFY2(qAbs(shown.center().x() - at.x()) <= 1, qPrintable(QString::number(shown.center().x())));
    // QRect's bottom is the last row inside the rectangle, so one is added to get the edge. The
    // pixel of slack allows for rounding.
    QVERIFY2(qAbs(shown.bottom() + 1 - at.y()) <= 1, qPrintable(QString::number(shown.bottom())));
    QCOMPARE(chosen, 32772u);

    // Dismissed: no command.
    QTimer::singleShot(50, [] {
      if (QWidget* popup = QApplication::activePopupWidget()) QTest::keyClick(popup, Qt::Key_Escape);
    });
    // The menu is used a second time here, so tracking it must not destroy it; 0 stands for no
    // choice and cannot serve as a command id.
    QCOMPARE(ws_.TrackPopupMenu(menu, kTpmCenterAlign | kTpmBottomAlign, at.x(), at.y()), 0u);
    ws_.DestroyMenu(menu);
  }

  // The icon's table: one per owner and id; modify and delete need an icon that was added.
  void notifyIconAddsModifiesAndDeletesOnce() {
    Window* owner = nullptr;
    HICON__* picture = ws_.LoadIcon(130);
    // The calls share one owner and id, so they all concern the same table entry. Here 1 modifies,
    // 2 deletes and 0 adds; the first two are refused until the add, and a repeated add or delete
    // is refused as well.
    QVERIFY(!ws_.NotifyIcon(1, owner, 0, 0x8064, picture, "Quillgate Service"));
    QVERIFY(!ws_.NotifyIcon(2, owner, 0, 0x8064, picture, ""));
    QVERIFY(ws_.NotifyIcon(0, owner, 0, 0x8064, picture, "Quillgate Service"));
    QVERIFY(!ws_.NotifyIcon(0, owner, 0, 0x8064, picture, "Quillgate Service"));
    QVERIFY(ws_.NotifyIcon(1, owner, 0, 0x8064, nullptr, "Quillgate Service"));
    QVERIFY(ws_.NotifyIcon(2, owner, 0, 0x8064, nullptr, ""));
    QVERIFY(!ws_.NotifyIcon(2, owner, 0, 0x8064, nullptr, ""));
    ws_.DestroyIcon(picture);
  }

 private:
  // Not owned: main creates it before this object, so it is destroyed after it.
  QtWindowSystem& ws_;
};

int main(int argc, char** argv) {
  // Set before the window system starts, so that a start that adopted the environment's locale
  // would show in processLocaleStaysC as something other than C.
  setenv("LC_ALL", "C.UTF-8", 1);
  QtWindowSystem windowSystem({});
  if (!windowSystem.Start()) return 1;
  QtWindowSystemTest test(windowSystem);
  // Runs the private slots as tests; the slot ending in _data supplies the rows for the one it is
  // named after.
  return QTest::qExec(&test, argc, argv);
}

#include "QtWindowSystemTest.moc"
