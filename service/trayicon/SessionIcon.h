// The session icon: `QGSvc --tray`, started in each desktop session (an XDG autostart entry),
// shows the installed service's state with the pictures and animation of the program's own icon,
// read once a second from the state file the gateway publishes in its runtime folder. Its menu
// opens the settings program, the accounts program (when installed) and the status page; Quit
// removes the icon only. It tells link changes and failed dials as notifications, unless the
// user's own configuration turns them off. It binds no port and never opens the registry.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/ui/Window.h"
#include "service/gateway/LinkStatus.h"

class TrayIcon;

// A notification the session icon sends: its title and text.
struct SessionNotification {
  std::string title;
  std::string text;
};

// What changed between two readings of the state, as notifications: the link came up, went
// down, or a dial failed. The first reading of a gateway (none before, or another process) tells
// nothing. A failure with the same reason as the one told within the last minute is not told
// again, so a gateway that cannot dial does not flood the desktop.
class LinkNotifier {
 public:
  static constexpr std::int64_t kRepeatSeconds = 60;

  std::vector<SessionNotification> Update(const std::optional<LinkStatus>& status, std::int64_t now);

 private:
  std::optional<LinkStatus> last_;
  std::string lastFailure_;
  std::int64_t lastFailureAt_ = 0;
};

// The tip for a state: "Quillgate: link up (Office DSL), 3 browsers"; without a running gateway
// "Quillgate: the gateway is not running".
std::string SessionTip(const std::optional<LinkStatus>& status);

// The picture for a state at a tick count: as the program's own icon, grey (130) without a
// running gateway.
int SessionIconPicture(const std::optional<LinkStatus>& status, int tickCount);

// The status page the menu opens: the gateway's own port on this machine, which answers without
// proxy settings (the desktop's browser has none); the status host when the port is not known.
std::string StatusPageAddress(const std::optional<LinkStatus>& status);

// Whether the user's configuration lets the session icon notify: the file
// ${XDG_CONFIG_HOME:-$HOME/.config}/quillgate/desktop.conf with the line "notifications=off"
// turns notifications off.
bool NotificationsWanted();
std::string DesktopConfigFile();

class SessionIcon : public Window {
 public:
  static constexpr unsigned kTimerId = 1000;
  static constexpr unsigned kTimerPeriodMs = 1000;
  // The programs it opens live beside it, in the installation folder.

  // `stateFile` is the gateway's state file; `programFolder` the folder of QGAdmin and
  // QGAccounts.
  SessionIcon(std::string stateFile, std::string programFolder);
  ~SessionIcon() override;
  SessionIcon(const SessionIcon&) = delete;
  SessionIcon& operator=(const SessionIcon&) = delete;

  // Opens the window system and shows the icon; false without a display.
  bool Create();
  void OnMessage(UINT message, WPARAM wParam, LPARAM lParam) override;
  // One tick: reads the state, animates, notifies.
  void OnTimer();
  void Quit();

 private:
  struct Item {
    std::string text;
    std::function<void()> action;
  };

  std::optional<LinkStatus> ReadState() const;
  void ShowMenu();
  void Start(const std::string& file) const;

  std::string stateFile_;
  std::string programFolder_;
  std::vector<Item> items_;
  std::unique_ptr<TrayIcon> trayIcon_;
  LinkNotifier notifier_;
  int tickCount_ = 0;
  int icon_ = 0;
  std::string tip_;
  bool menuShown_ = false;
};

// `QGSvc --tray`: the session icon until Quit or SIGTERM; the exit code (1 without a display).
int RunSessionIcon();
