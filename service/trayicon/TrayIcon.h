// The gateway program's icon in the notification area: its picture, tip, menu items and the
// handler of the menu's commands. Owned by the main window, which gives it its messages.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "platform/ui/Shell.h"

class TrayIcon {
 public:
  // Called with (0, command index) for a menu command and with index -1 for a double click.
  using CommandHandler = std::function<void(int, int)>;
  // The callback message the icon sends to its owner.
  static constexpr UINT kCallbackMessage = WM_APP + 100;
  // The notification area shows at most this much of the tip.
  static constexpr std::size_t kTipLength = 63;

  // The icon of resource iconId, for the owner window; not yet shown.
  TrayIcon(Window* owner, UINT iconId, CommandHandler handler, std::string tip);
  ~TrayIcon();
  TrayIcon(const TrayIcon&) = delete;
  TrayIcon& operator=(const TrayIcon&) = delete;

  // Adds the icon to the notification area (true) or removes it (false).
  bool Show(bool visible);
  bool IsShown() const { return shown_; }
  // Replaces the picture by the resource iconId.
  bool SetIcon(UINT iconId);
  // Replaces the tip.
  bool SetTip(std::string tip);
  // A message from the icon (a notification of the desktop); false when it could not be shown.
  bool ShowMessage(const std::string& title, const std::string& text) const;
  // Appends a menu item; an empty text is a separator.
  void AppendItem(std::string text);

  const std::vector<std::string>& MenuItems() const { return items_; }
  const std::string& Tip() const { return tip_; }
  void RunCommand(int index) const;

 private:
  bool Notify(DWORD message) const;

  Window* owner_;
  CommandHandler handler_;
  std::string tip_;
  std::vector<std::string> items_;
  HICON icon_ = nullptr;
  bool shown_ = false;
};
