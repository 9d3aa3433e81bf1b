#include "platform/ui/Shell.h"

#include <dlfcn.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <thread>

#include "platform/msgloop/MessageLoop.h"
#include "platform/ui/WindowSystem.h"

namespace {

// The window system stays loaded once opened: unloading a GUI toolkit's library while its
// process runs is not something such libraries survive.
std::unique_ptr<WindowSystem> windowSystem;
// Set once the display went away (by the loop's thread): the window system is not opened again.
std::atomic<bool> displayGone{false};

bool HasDisplay() {
  for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY"}) {
    const char* value = std::getenv(name);
    if (value != nullptr && *value != '\0') return true;
  }
  return false;
}

// The desktop library beside the running program; empty when the program's path is unknown.
std::string LibraryPath() {
  std::string path(4096, '\0');
  const ssize_t n = readlink("/proc/self/exe", path.data(), path.size());
  if (n <= 0 || static_cast<std::size_t>(n) >= path.size()) return {};
  path.resize(static_cast<std::size_t>(n));
  const auto slash = path.rfind('/');
  if (slash == std::string::npos) return {};
  return path.substr(0, slash + 1) + kWindowSystemLibrary;
}

void DeliverIconMessage(Window* owner, UINT callbackMessage, UINT iconId, UINT mouseMessage) {
  if (owner != nullptr) owner->OnMessage(callbackMessage, iconId, static_cast<LPARAM>(mouseMessage));
}

}  // namespace

bool OpenWindowSystem() {
  if (windowSystem) return true;
  if (displayGone || !HasDisplay()) return false;
  const std::string path = LibraryPath();
  if (path.empty()) return false;
  void* library = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (library == nullptr) return false;
  using Entry = WindowSystem* (*)(WindowSystem::IconMessageSink);
  auto entry = reinterpret_cast<Entry>(dlsym(library, kWindowSystemEntry));
  if (entry == nullptr) return false;
  windowSystem.reset(entry(DeliverIconMessage));
  return windowSystem != nullptr;
}

bool WindowSystemOpen() { return windowSystem != nullptr; }

bool NotifyAreaAvailable() { return windowSystem && windowSystem->NotifyAreaAvailable(); }

namespace {

// On the loop's thread, inside the toolkit's loop: the toolkit is left as it stands.
[[noreturn]] void EndWithoutDisplay(MessageLoop& loop, const std::function<int(int)>& after) {
  displayGone = true;
  static_cast<void>(windowSystem.release());
  int code = 0;
  if (after) code = after(loop.Run());
  std::fflush(nullptr);
  _exit(code);
}

}  // namespace

int RunWindowSystemLoop(MessageLoop& loop, std::function<int(int)> afterDisplayLost) {
  if (!windowSystem) return loop.Run();
  windowSystem->OnDisplayLost([&loop, after = std::move(afterDisplayLost)] {
    if (MessageLoop::CurrentIfAny() == &loop) EndWithoutDisplay(loop, after);
    // Noticed on a thread of the toolkit's: the loop's thread takes it over (unless it already
    // did, noticing it too), and this thread never returns to the toolkit.
    loop.Post([&loop, &after] {
      if (!displayGone) EndWithoutDisplay(loop, after);
    });
    // The loop's thread may itself be held inside the toolkit, behind a lock this thread holds:
    // then nothing orderly is left, and the process ends as the toolkit would have ended it
    // (the accounts as last saved; the status icon has nothing to save).
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!displayGone && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    if (!displayGone) {
      std::fflush(nullptr);
      _exit(after ? 1 : 0);
    }
    for (;;) pause();
  });
  return windowSystem->Run(loop.Fd(), [&loop](int& exitCode) {
    while (loop.PeekMessage()) {
      if (!loop.PumpMessage()) {
        exitCode = loop.QuitCode();
        return false;
      }
    }
    return true;
  });
}

void CloseWindowSystem() { windowSystem.reset(); }

BOOL Shell_NotifyIcon(DWORD message, const NOTIFYICONDATA* data) {
  if (!windowSystem || data == nullptr) return 0;
  if (message == NIM_MODIFY && (data->uFlags & NIF_INFO) != 0) {
    return windowSystem->ShowMessage(
               data->hWnd, data->uID,
               std::string(data->szInfoTitle, strnlen(data->szInfoTitle, sizeof data->szInfoTitle)),
               std::string(data->szInfo, strnlen(data->szInfo, sizeof data->szInfo)))
               ? 1
               : 0;
  }
  const std::string tip =
      (data->uFlags & NIF_TIP) != 0 ? std::string(data->szTip, strnlen(data->szTip, sizeof data->szTip)) : "";
  return windowSystem->NotifyIcon(message, data->hWnd, data->uID,
                                  (data->uFlags & NIF_MESSAGE) != 0 ? data->uCallbackMessage : 0,
                                  (data->uFlags & NIF_ICON) != 0 ? data->hIcon : nullptr, tip)
             ? 1
             : 0;
}

HICON LoadIcon(UINT resourceId) { return windowSystem ? windowSystem->LoadIcon(resourceId) : nullptr; }

BOOL DestroyIcon(HICON icon) {
  if (!windowSystem || icon == nullptr) return 0;
  windowSystem->DestroyIcon(icon);
  return 1;
}

HMENU CreatePopupMenu() { return windowSystem ? windowSystem->CreatePopupMenu() : nullptr; }

BOOL AppendMenu(HMENU menu, UINT flags, UINT itemId, const char* text) {
  if (!windowSystem || menu == nullptr) return 0;
  return windowSystem->AppendMenu(menu, flags, itemId, text != nullptr ? text : "") ? 1 : 0;
}

BOOL TrackPopupMenu(HMENU menu, UINT flags, int x, int y, Window* owner) {
  if (!windowSystem || menu == nullptr) return 0;
  const UINT chosen = windowSystem->TrackPopupMenu(menu, flags, x, y);
  // The command arrives after the menu has gone, as the owner's next message.
  if (chosen != 0 && owner != nullptr) {
    MessageLoop::Current().Post([owner, chosen] { owner->OnMessage(WM_COMMAND, chosen, 0); });
  }
  return 1;
}

BOOL DestroyMenu(HMENU menu) {
  if (!windowSystem || menu == nullptr) return 0;
  windowSystem->DestroyMenu(menu);
  return 1;
}

BOOL GetCursorPos(POINT* point) {
  int x = 0;
  int y = 0;
  if (!windowSystem || point == nullptr || !windowSystem->CursorPos(x, y)) return 0;
  point->x = x;
  point->y = y;
  return 1;
}

BOOL MessageBeep(UINT /*type*/) {
  if (!windowSystem) return 0;
  windowSystem->Beep();
  return 1;
}
