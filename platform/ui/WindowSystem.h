// The interface between the gateway program and the desktop library it loads at run time
// (libqgui.so). It names no type of the window system, so the program compiles without it.
#pragma once

#include <functional>
#include <string>

#include "platform/ui/Window.h"

struct HICON__;
struct HMENU__;

class WindowSystem {
 public:
  // A notification-area icon's mouse message, for its owner.
  using IconMessageSink = std::function<void(Window* owner, UINT callbackMessage, UINT iconId, UINT mouseMessage)>;
  // Drains the message loop; false (and the exit code) once it reported its quit.
  using Drain = std::function<bool(int& exitCode)>;

  virtual ~WindowSystem() = default;
  virtual bool NotifyAreaAvailable() = 0;
  virtual int Run(int loopFd, Drain drain) = 0;
  virtual bool NotifyIcon(DWORD message, Window* owner, UINT iconId, UINT callbackMessage, HICON__* icon,
                          const std::string& tip) = 0;
  // A message from the icon of owner and iconId: a notification on the session bus when a
  // notification server is there, else a balloon at the icon.
  virtual bool ShowMessage(Window* owner, UINT iconId, const std::string& title, const std::string& text) = 0;
  virtual HICON__* LoadIcon(UINT resourceId) = 0;
  virtual void DestroyIcon(HICON__* icon) = 0;
  virtual HMENU__* CreatePopupMenu() = 0;
  virtual bool AppendMenu(HMENU__* menu, UINT flags, UINT itemId, const std::string& text) = 0;
  // Shows the menu modally; the chosen item's id, 0 when none was chosen.
  virtual UINT TrackPopupMenu(HMENU__* menu, UINT flags, int x, int y) = 0;
  virtual void DestroyMenu(HMENU__* menu) = 0;
  virtual bool CursorPos(int& x, int& y) = 0;
  virtual void Beep() = 0;
  // Called when the display goes away (the X server ends, the compositor goes) on each thread
  // the toolkit notices it on, before the toolkit would end the process. The toolkit is not to
  // be used again; `lost` does not return to it.
  virtual void OnDisplayLost(std::function<void()> lost) = 0;
};

// The library's one entry: a window system on the calling thread, or null when no display can
// be reached. Called once per process.
extern "C" WindowSystem* QgOpenWindowSystem(WindowSystem::IconMessageSink sink);
inline constexpr const char* kWindowSystemEntry = "QgOpenWindowSystem";
inline constexpr const char* kWindowSystemLibrary = "libqgui.so";
