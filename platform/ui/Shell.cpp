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
// process runs is not something such libraries survive. Only the loop's thread touches it.
std::unique_ptr<WindowSystem> windowSystem;

// Where the window system stands. The toolkit may notice a lost display on a thread of its own,
// which then never returns to it; tearing the toolkit down waits for that thread. So the loop's
// thread and a reporting thread agree here, once, on who ends what.
enum class DisplayState : int {
  kUsable,   // open (or never opened)
  kLost,     // a thread of the toolkit's reported the loss; the loop's thread has not seen it yet
  kDropped,  // the loop's thread has dropped the window system for good; it is not opened again
  kClosing,  // the loop's thread is tearing the window system down at the program's end
};
std::atomic<DisplayState> displayState{DisplayState::kUsable};
// The loop's quit, once taken (the toolkit's loop may still run a moment after it), and whether
// RunWindowSystemLoop has returned since.
std::atomic<bool> quitTaken{false};
std::atomic<int> quitCode{0};
std::atomic<bool> loopReturned{false};
// How long a reporting thread waits for the loop's thread to see the loss.
constexpr int kHeldLoopSeconds = 10;

bool Usable() { return windowSystem && displayState.load() == DisplayState::kUsable; }

// The loop's thread has seen the loss: the toolkit is left as it stands, never used again.
void Drop() {
  displayState = DisplayState::kDropped;
  static_cast<void>(windowSystem.release());
}

[[noreturn]] void EndProcess(int code) {
  std::fflush(nullptr);
  _exit(code);
}

void TakeQuit(int code) {
  quitCode = code;
  quitTaken = true;
}

// The code a process ends with whose loop's thread is tearing the toolkit down.
int ClosingCode() { return quitTaken.load() ? quitCode.load() : 1; }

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
  if (windowSystem) return Usable();
  if (displayState.load() != DisplayState::kUsable || !HasDisplay()) return false;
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

bool WindowSystemOpen() { return Usable(); }

bool NotifyAreaAvailable() { return Usable() && windowSystem->NotifyAreaAvailable(); }

namespace {

// On the loop's thread, inside the toolkit's loop: the toolkit is left as it stands.
[[noreturn]] void EndWithoutDisplay(MessageLoop& loop, const std::function<int(int)>& after) {
  // Lost while this thread tore the toolkit down: the program's end is done but for that.
  if (displayState.load() == DisplayState::kClosing) EndProcess(ClosingCode());
  Drop();
  // The quit may have been taken already, the toolkit's loop not yet left: then it is not waited
  // for again.
  int code = 0;
  if (after) code = after(quitTaken.load() ? quitCode.load() : loop.Run());
  EndProcess(code);
}

// On a thread of the toolkit's, which never returns to it: the loop's thread takes the loss over.
[[noreturn]] void ReportedOffTheLoop(MessageLoop& loop, const std::function<int(int)>& after) {
  DisplayState seen = DisplayState::kUsable;
  if (displayState.compare_exchange_strong(seen, DisplayState::kLost)) {
    // The loop's thread sees it at the latest when it next runs a task, when its loop ends, or
    // when it closes the window system.
    loop.Post([&loop, &after] {
      if (displayState.load() == DisplayState::kLost) EndWithoutDisplay(loop, after);
    });
    // Should the loop's thread be held somewhere before its loop's end and see none of those,
    // nothing orderly is left: the process ends as the toolkit would have ended it (the accounts
    // as last saved; the status icon has nothing to save). After the loop's end the program's
    // own end is under way (closing, joining, saving) and is waited for.
    const int heldCode = after ? 1 : 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(kHeldLoopSeconds);
    while (displayState.load() == DisplayState::kLost &&
           (quitTaken.load() || std::chrono::steady_clock::now() < deadline)) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    seen = displayState.load();
    if (seen == DisplayState::kLost) EndProcess(heldCode);
  }
  // The loop's thread is tearing the toolkit down, which waits for this thread: everything else
  // of the program's end is done.
  if (seen == DisplayState::kClosing) EndProcess(ClosingCode());
  // Dropped: the loop's thread ends the process; this thread stays out of the toolkit.
  for (;;) pause();
}

}  // namespace

int RunWindowSystemLoop(MessageLoop& loop, std::function<int(int)> afterDisplayLost) {
  quitTaken = false;
  loopReturned = false;
  if (!windowSystem) {
    const int code = loop.Run();
    TakeQuit(code);
    loopReturned = true;
    return code;
  }
  windowSystem->OnDisplayLost([&loop, after = std::move(afterDisplayLost)] {
    if (MessageLoop::CurrentIfAny() == &loop) EndWithoutDisplay(loop, after);
    ReportedOffTheLoop(loop, after);
  });
  const int code = windowSystem->Run(loop.Fd(), [&loop](int& exitCode) {
    while (loop.PeekMessage()) {
      if (!loop.PumpMessage()) {
        exitCode = loop.QuitCode();
        TakeQuit(exitCode);
        return false;
      }
    }
    return true;
  });
  loopReturned = true;
  // The loss was reported after the quit, before its task ran: the program ends as after any
  // quit, without the toolkit (CloseWindowSystem then ends the process).
  DisplayState seen = DisplayState::kLost;
  if (displayState.compare_exchange_strong(seen, DisplayState::kDropped)) Drop();
  return code;
}

void CloseWindowSystem() {
  if (!windowSystem) {
    // Dropped after the loop's end: the toolkit's threads are still there, and the exit
    // handlers would run under them. This is the program's last step, so it ends here.
    if (displayState.load() == DisplayState::kDropped && loopReturned.load()) EndProcess(quitCode.load());
    return;
  }
  DisplayState seen = DisplayState::kUsable;
  if (displayState.compare_exchange_strong(seen, DisplayState::kClosing)) {
    windowSystem.reset();
    displayState = DisplayState::kUsable;
    return;
  }
  // Lost: the reporting thread holds on to the toolkit, which cannot be torn down.
  Drop();
  if (loopReturned.load()) EndProcess(quitCode.load());
}

BOOL Shell_NotifyIcon(DWORD message, const NOTIFYICONDATA* data) {
  if (!Usable() || data == nullptr) return 0;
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

HICON LoadIcon(UINT resourceId) { return Usable() ? windowSystem->LoadIcon(resourceId) : nullptr; }

BOOL DestroyIcon(HICON icon) {
  if (!Usable() || icon == nullptr) return 0;
  windowSystem->DestroyIcon(icon);
  return 1;
}

HMENU CreatePopupMenu() { return Usable() ? windowSystem->CreatePopupMenu() : nullptr; }

BOOL AppendMenu(HMENU menu, UINT flags, UINT itemId, const char* text) {
  if (!Usable() || menu == nullptr) return 0;
  return windowSystem->AppendMenu(menu, flags, itemId, text != nullptr ? text : "") ? 1 : 0;
}

BOOL TrackPopupMenu(HMENU menu, UINT flags, int x, int y, Window* owner) {
  if (!Usable() || menu == nullptr) return 0;
  const UINT chosen = windowSystem->TrackPopupMenu(menu, flags, x, y);
  // The command arrives after the menu has gone, as the owner's next message.
  if (chosen != 0 && owner != nullptr) {
    MessageLoop::Current().Post([owner, chosen] { owner->OnMessage(WM_COMMAND, chosen, 0); });
  }
  return 1;
}

BOOL DestroyMenu(HMENU menu) {
  if (!Usable() || menu == nullptr) return 0;
  windowSystem->DestroyMenu(menu);
  return 1;
}

BOOL GetCursorPos(POINT* point) {
  int x = 0;
  int y = 0;
  if (!Usable() || point == nullptr || !windowSystem->CursorPos(x, y)) return 0;
  point->x = x;
  point->y = y;
  return 1;
}

BOOL MessageBeep(UINT /*type*/) {
  if (!Usable()) return 0;
  windowSystem->Beep();
  return 1;
}
