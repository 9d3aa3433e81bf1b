// The desktop side of the gateway program: the notification area, icons and popup menus, in the
// shape of the Windows calls. The window system behind them is a library loaded at run time, and
// only once OpenWindowSystem found a display, so a program that never opens it (service mode, no
// display, no icon wanted) maps none of the desktop's libraries.
#pragma once

#include <string>

#include "platform/ui/Window.h"

#include <functional>

class MessageLoop;

struct HICON__;
using HICON = HICON__*;
struct HMENU__;
using HMENU = HMENU__*;

struct POINT {
  LONG x = 0;
  LONG y = 0;
};

// Shell_NotifyIcon messages and flags.
inline constexpr DWORD NIM_ADD = 0;
inline constexpr DWORD NIM_MODIFY = 1;
inline constexpr DWORD NIM_DELETE = 2;
inline constexpr UINT NIF_MESSAGE = 0x1;
inline constexpr UINT NIF_ICON = 0x2;
inline constexpr UINT NIF_TIP = 0x4;
// A message beside the icon: a freedesktop notification where the session has a notification
// server, else the toolkit's balloon at the icon.
inline constexpr UINT NIF_INFO = 0x10;

struct NOTIFYICONDATA {
  Window* hWnd = nullptr;
  UINT uID = 0;
  UINT uFlags = 0;
  UINT uCallbackMessage = 0;
  HICON hIcon = nullptr;
  char szTip[64] = {};
  char szInfo[256] = {};
  char szInfoTitle[64] = {};
};

// Menu item flags and TrackPopupMenu flags.
inline constexpr UINT MF_STRING = 0x0000;
inline constexpr UINT MF_SEPARATOR = 0x0800;
inline constexpr UINT TPM_RIGHTBUTTON = 0x0002;
inline constexpr UINT TPM_CENTERALIGN = 0x0004;
inline constexpr UINT TPM_BOTTOMALIGN = 0x0020;

// Loads the window system when this process has a display (DISPLAY or WAYLAND_DISPLAY) and the
// desktop library beside the program can reach it. Without one nothing is loaded. Call it on the
// thread whose message loop the window system will serve; true when it is open.
bool OpenWindowSystem();
bool WindowSystemOpen();
// Whether the desktop has a notification area to put an icon in.
bool NotifyAreaAvailable();
// The desktop's event loop on this thread, serving the message loop's descriptor as well, until
// the message loop's quit; the quit's exit code. Timers, sockets and posted tasks of the message
// loop run exactly as under MessageLoop::Run.
//
// When the display goes away while this runs, the window system is dropped for good (the
// toolkit cannot be used, nor even torn down, without it; it is not opened again) and the
// process ends from there, never returning to the toolkit: with `afterDisplayLost` set, the
// message loop serves on without the window system until its quit, then `afterDisplayLost` gets
// the quit's exit code and returns the process's; without it the process ends at once, exit 0.
// The toolkit may notice the loss on a thread of its own just as the loop quits: then this
// returns the quit's exit code as usual, the calls below act as without window system, and
// CloseWindowSystem ends the process with that code.
int RunWindowSystemLoop(MessageLoop& loop, std::function<int(int)> afterDisplayLost = nullptr);
// Ends the window system (icons and menus must be gone); after RunWindowSystemLoop returned,
// this is the program's last step. Safe when it was never opened. When the display went away
// after the loop's end, the toolkit is left as it stands and the process ends here, with the
// exit code RunWindowSystemLoop returned (the exit handlers would run under the toolkit's
// threads).
void CloseWindowSystem();

// The notification-area icon of owner and uID: add, modify or delete. The callback message goes
// to owner with uID as wParam and WM_LBUTTONDBLCLK, WM_RBUTTONUP (or another mouse message) as
// lParam. NIM_MODIFY with NIF_INFO shows szInfoTitle and szInfo as a message (and changes
// nothing else). Fails without a window system.
BOOL Shell_NotifyIcon(DWORD message, const NOTIFYICONDATA* data);

// The icon resource of that id, or null when there is none or no window system.
HICON LoadIcon(UINT resourceId);
BOOL DestroyIcon(HICON icon);

HMENU CreatePopupMenu();
BOOL AppendMenu(HMENU menu, UINT flags, UINT itemId, const char* text);
// Shows the menu at (x, y) until the user chooses or dismisses it; a chosen item is posted to
// owner as WM_COMMAND with its id, through the calling thread's message loop.
BOOL TrackPopupMenu(HMENU menu, UINT flags, int x, int y, Window* owner);
BOOL DestroyMenu(HMENU menu);
BOOL GetCursorPos(POINT* point);
BOOL MessageBeep(UINT type);
