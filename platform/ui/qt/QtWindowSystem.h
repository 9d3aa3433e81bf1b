// The window system of the gateway program on Qt: the application object, the notification-area
// icons (QSystemTrayIcon), popup menus (QMenu) and the event loop that also serves the message
// loop's epoll descriptor (QSocketNotifier). Built into libqgui.so, which the program loads only
// in program mode with a display.
#pragma once

#include <QApplication>
#include <QIcon>
#include <QMenu>
#include <QSystemTrayIcon>
#include <map>
#include <memory>
#include <utility>
#include <vector>

#include "platform/ui/WindowSystem.h"

struct HICON__ {
  QIcon icon;
};

struct HMENU__ {
  QMenu menu;
};

class QtWindowSystem final : public WindowSystem {
 public:
  explicit QtWindowSystem(IconMessageSink sink);
  ~QtWindowSystem() override;
  QtWindowSystem(const QtWindowSystem&) = delete;
  QtWindowSystem& operator=(const QtWindowSystem&) = delete;

  // Makes the application on a real display; false when none could be reached.
  bool Start();

  bool NotifyAreaAvailable() override;
  int Run(int loopFd, Drain drain) override;
  bool NotifyIcon(DWORD message, Window* owner, UINT iconId, UINT callbackMessage, HICON__* icon,
                  const std::string& tip) override;
  bool ShowMessage(Window* owner, UINT iconId, const std::string& title, const std::string& text) override;
  HICON__* LoadIcon(UINT resourceId) override;
  void DestroyIcon(HICON__* icon) override;
  HMENU__* CreatePopupMenu() override;
  bool AppendMenu(HMENU__* menu, UINT flags, UINT itemId, const std::string& text) override;
  UINT TrackPopupMenu(HMENU__* menu, UINT flags, int x, int y) override;
  void DestroyMenu(HMENU__* menu) override;
  bool CursorPos(int& x, int& y) override;
  void Beep() override;
  void OnDisplayLost(std::function<void()> lost) override;

  // The toolkit said that its display connection broke: runs what OnDisplayLost was given, and
  // ends the process quietly if that returns.
  static void DisplayLost();

  // The picture of an icon resource at the sizes panels ask for; null when there is none.
  static QIcon IconResource(UINT resourceId);

 private:
  struct TrayEntry {
    std::unique_ptr<QSystemTrayIcon> icon;
    UINT callbackMessage = 0;
  };
  using TrayKey = std::pair<Window*, UINT>;

  void OnActivated(TrayKey key, QSystemTrayIcon::ActivationReason reason);
  void DrainLoop();

  IconMessageSink sink_;
  std::unique_ptr<QApplication> application_;
  std::map<TrayKey, TrayEntry> trayIcons_;
  // Removed icons go away with the window system: one may be removed from inside its own signal.
  std::vector<std::unique_ptr<QSystemTrayIcon>> removedIcons_;
  Drain drain_;
  bool quit_ = false;
  int exitCode_ = 0;
};
