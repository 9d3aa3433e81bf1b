#include "platform/ui/qt/QtWindowSystem.h"

#include <unistd.h>
#include <QCursor>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QFile>
#include <QPainter>
#include <QPixmap>
#include <QSocketNotifier>
#include <QSvgRenderer>
#include <QTimer>

#include <clocale>
#include <cstdlib>
#include <string>

namespace {

// The application object keeps references to its arguments for its whole life: the program's
// name and the platforms to try in turn.
int applicationArgc = 3;
char applicationName[] = "QGSvc";
char platformOption[] = "-platform";
std::string platformList;
char* applicationArgv[] = {applicationName, platformOption, nullptr, nullptr};

// What the program does when the display goes; one per process, as the window system is.
std::function<void()> displayLost;

constexpr UINT kTpmRightAlign = 0x0008;
constexpr UINT kTpmVCenterAlign = 0x0010;
constexpr UINT kTpmCenterAlign = 0x0004;
constexpr UINT kTpmBottomAlign = 0x0020;
constexpr UINT kMfSeparator = 0x0800;
constexpr DWORD kNimAdd = 0;
constexpr DWORD kNimModify = 1;
constexpr DWORD kNimDelete = 2;

// Sizes of the notification areas in use: 16 (classic), 22 and 24 (today's panels), and larger
// for high-density screens.
constexpr int kIconSizes[] = {16, 20, 22, 24, 32, 48, 64};

UINT MouseMessage(QSystemTrayIcon::ActivationReason reason) {
  switch (reason) {
    case QSystemTrayIcon::DoubleClick: return WM_LBUTTONDBLCLK;
    case QSystemTrayIcon::Context: return WM_RBUTTONUP;
    case QSystemTrayIcon::Trigger: return WM_LBUTTONUP;
    case QSystemTrayIcon::MiddleClick: return WM_MBUTTONUP;
    default: return 0;
  }
}

}  // namespace

QtWindowSystem::QtWindowSystem(IconMessageSink sink) : sink_(std::move(sink)) {}

QtWindowSystem::~QtWindowSystem() {
  trayIcons_.clear();
  removedIcons_.clear();
  application_.reset();
}

bool QtWindowSystem::Start() {
  // A display that cannot be reached ends in the off-screen platform rather than in the
  // toolkit's fatal error; the program then runs without icon.
  const char* chosen = std::getenv("QT_QPA_PLATFORM");
  platformList = chosen != nullptr && *chosen != '\0' ? chosen : "xcb;wayland";
  const bool offscreenAsked = platformList.find("offscreen") != std::string::npos;
  if (!offscreenAsked) platformList += ";offscreen";
  applicationArgc = 3;
  applicationArgv[2] = platformList.data();
  // The toolkit takes the user's locale for the whole process; the gateway's texts, numbers and
  // times are formatted in the C locale, so that is put back.
  const std::string locale = std::setlocale(LC_ALL, nullptr);
  application_ = std::make_unique<QApplication>(applicationArgc, applicationArgv);
  std::setlocale(LC_ALL, locale.c_str());
  if (!offscreenAsked && QGuiApplication::platformName() == QLatin1String("offscreen")) {
    application_.reset();
    return false;
  }
  // Menus are windows too; closing the last one must not end the program.
  QApplication::setQuitOnLastWindowClosed(false);
  QApplication::setApplicationName(QStringLiteral("Quillgate"));
  QApplication::setWindowIcon(IconResource(128));
  return true;
}

bool QtWindowSystem::NotifyAreaAvailable() { return QSystemTrayIcon::isSystemTrayAvailable(); }

void QtWindowSystem::DrainLoop() {
  if (quit_ || !drain_) return;
  int exitCode = 0;
  if (!drain_(exitCode)) {
    quit_ = true;
    exitCode_ = exitCode;
    QCoreApplication::exit(exitCode);
  }
}

int QtWindowSystem::Run(int loopFd, Drain drain) {
  drain_ = std::move(drain);
  quit_ = false;
  QSocketNotifier notifier(loopFd, QSocketNotifier::Read);
  QObject::connect(&notifier, &QSocketNotifier::activated, [this, &notifier] {
    DrainLoop();
    if (quit_) notifier.setEnabled(false);
  });
  // Tasks posted before the loop started are not visible on the descriptor.
  QTimer::singleShot(0, application_.get(), [this] { DrainLoop(); });
  QApplication::exec();
  drain_ = nullptr;
  return exitCode_;
}

void QtWindowSystem::OnActivated(TrayKey key, QSystemTrayIcon::ActivationReason reason) {
  const auto found = trayIcons_.find(key);
  if (found == trayIcons_.end() || found->second.callbackMessage == 0) return;
  const UINT mouse = MouseMessage(reason);
  if (mouse == 0 || !sink_) return;
  sink_(key.first, found->second.callbackMessage, key.second, mouse);
  // What the owner did may have posted work, or the quit, to the message loop.
  DrainLoop();
}

bool QtWindowSystem::NotifyIcon(DWORD message, Window* owner, UINT iconId, UINT callbackMessage, HICON__* icon,
                                const std::string& tip) {
  const TrayKey key{owner, iconId};
  auto found = trayIcons_.find(key);
  switch (message) {
    case kNimAdd: {
      if (found != trayIcons_.end()) return false;
      TrayEntry entry;
      entry.icon = std::make_unique<QSystemTrayIcon>();
      entry.callbackMessage = callbackMessage;
      if (icon != nullptr) entry.icon->setIcon(icon->icon);
      entry.icon->setToolTip(QString::fromLatin1(tip.data(), static_cast<qsizetype>(tip.size())));
      // Queued: the owner may show a menu (a nested event loop) or remove the icon in answer.
      QObject::connect(
          entry.icon.get(), &QSystemTrayIcon::activated, application_.get(),
          [this, key](QSystemTrayIcon::ActivationReason reason) { OnActivated(key, reason); }, Qt::QueuedConnection);
      entry.icon->show();
      trayIcons_.emplace(key, std::move(entry));
      return true;
    }
    case kNimModify:
      if (found == trayIcons_.end()) return false;
      found->second.callbackMessage = callbackMessage;
      found->second.icon->setIcon(icon != nullptr ? icon->icon : QIcon());
      found->second.icon->setToolTip(QString::fromLatin1(tip.data(), static_cast<qsizetype>(tip.size())));
      return true;
    case kNimDelete:
      if (found == trayIcons_.end()) return false;
      found->second.icon->hide();
      removedIcons_.push_back(std::move(found->second.icon));
      trayIcons_.erase(found);
      return true;
    default: return false;
  }
}

QIcon QtWindowSystem::IconResource(UINT resourceId) {
  const QString path = QStringLiteral(":/icons/%1.svg").arg(resourceId);
  if (!QFile::exists(path)) return {};
  QSvgRenderer renderer(path);
  if (!renderer.isValid()) return {};
  QIcon icon;
  for (const int size : kIconSizes) {
    QPixmap pixmap(size, size);
    pixmap.fill(Qt::transparent);
    QPainter painter(&pixmap);
    painter.setRenderHint(QPainter::Antialiasing);
    renderer.render(&painter, QRectF(0, 0, size, size));
    painter.end();
    icon.addPixmap(pixmap);
  }
  return icon;
}

bool QtWindowSystem::ShowMessage(Window* owner, UINT iconId, const std::string& title, const std::string& text) {
  const auto found = trayIcons_.find(TrayKey{owner, iconId});
  if (found == trayIcons_.end()) return false;
  const QString summary = QString::fromUtf8(title.data(), static_cast<qsizetype>(title.size()));
  const QString body = QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
  // The toolkit sends its tray messages as freedesktop notifications only beside a D-Bus tray;
  // beside an XEmbed tray it draws a balloon of its own. A session with a notification server
  // gets the notification either way.
  QDBusConnection bus = QDBusConnection::sessionBus();
  const QString server = QStringLiteral("org.freedesktop.Notifications");
  if (bus.isConnected() && bus.interface() != nullptr && bus.interface()->isServiceRegistered(server).value()) {
    QDBusMessage notify = QDBusMessage::createMethodCall(server, QStringLiteral("/org/freedesktop/Notifications"),
                                                         server, QStringLiteral("Notify"));
    notify << QStringLiteral("Quillgate") << 0u << QStringLiteral("quillgate") << summary << body << QStringList()
           << QVariantMap() << -1;
    return bus.send(notify);
  }
  found->second.icon->showMessage(summary, body, QSystemTrayIcon::Information);
  return true;
}

HICON__* QtWindowSystem::LoadIcon(UINT resourceId) {
  QIcon icon = IconResource(resourceId);
  if (icon.isNull()) return nullptr;
  return new HICON__{std::move(icon)};
}

void QtWindowSystem::DestroyIcon(HICON__* icon) { delete icon; }

HMENU__* QtWindowSystem::CreatePopupMenu() { return new HMENU__; }

bool QtWindowSystem::AppendMenu(HMENU__* menu, UINT flags, UINT itemId, const std::string& text) {
  if ((flags & kMfSeparator) != 0) {
    menu->menu.addSeparator();
    return true;
  }
  QAction* action = menu->menu.addAction(QString::fromLatin1(text.data(), static_cast<qsizetype>(text.size())));
  action->setData(itemId);
  return true;
}

UINT QtWindowSystem::TrackPopupMenu(HMENU__* menu, UINT flags, int x, int y) {
  const QSize size = menu->menu.sizeHint();
  int left = x;
  if ((flags & kTpmCenterAlign) != 0) {
    left = x - size.width() / 2;
  } else if ((flags & kTpmRightAlign) != 0) {
    left = x - size.width();
  }
  int top = y;
  if ((flags & kTpmBottomAlign) != 0) {
    top = y - size.height();
  } else if ((flags & kTpmVCenterAlign) != 0) {
    top = y - size.height() / 2;
  }
  QAction* chosen = menu->menu.exec(QPoint(left, top));
  return chosen != nullptr ? chosen->data().toUInt() : 0;
}

void QtWindowSystem::DestroyMenu(HMENU__* menu) { delete menu; }

bool QtWindowSystem::CursorPos(int& x, int& y) {
  const QPoint position = QCursor::pos();
  x = position.x();
  y = position.y();
  return true;
}

void QtWindowSystem::Beep() { QApplication::beep(); }

void QtWindowSystem::OnDisplayLost(std::function<void()> lost) { displayLost = std::move(lost); }

void QtWindowSystem::DisplayLost() {
  // Each thread that notices it reports it (the toolkit's event thread and then the main thread,
  // on Wayland); the program sorts them out, and none of them comes back.
  if (displayLost) displayLost();
  _exit(0);
}
