/*
 * Drives the gateway from a timer and shows its state through a tray icon. Messages enter at
 * OnMessage and go to the timer, mouse or command handler. Each tick runs the gateway unless
 * paused, counts, and picks the next icon from the count and the link state; a tick that returns
 * false ends the message loop. Pausing stops the timer as well as telling the gateway. The
 * handlers share paused_, tickCount_ and the icon without a lock.
 */
#include "service/mainframe/CMainFrame.h"

#include <string>

#include "common/Text.h"
#include "packaging/InstallPaths.h"
#include "platform/diagnostics/DiagnosticLog.h"
#include "platform/msgloop/MessageLoop.h"
#include "platform/ui/Shell.h"
#include "platform/ui/ShellExecute.h"
#include "service/app/GatewayHost.h"
#include "service/gateway/GatewayServer.h"
#include "service/trayicon/TrayIcon.h"
#include "settings/SettingsTable.h"

namespace {

// A message loop nested inside a tick would deliver further timer messages.
bool tickInProgress = false;

constexpr const char* kTip = "Quillgate Service";
constexpr const char* kOpenItem = "Open";
constexpr const char* kPauseItem = "Pause";
constexpr const char* kContinueItem = "Continue";
constexpr const char* kShutdownItem = "Shutdown";
constexpr const char* kAdministrator = "/QGAdmin";

}  // namespace

CMainFrame::CMainFrame(GatewayHost* gateway) : gateway_(gateway) {}

// The icon's command handler holds a pointer to this frame, so the icon is destroyed while the
// frame is still whole.
CMainFrame::~CMainFrame() {
  StopTimer();
  trayIcon_.reset();
}

bool CMainFrame::CreateTrayIcon() {
  if (Read(kShowIcon) == 0) return false;
  // Without a display the program runs as without icon.
  if (!OpenWindowSystem()) {
    DiagnosticLog("tray icon: no display; running without icon");
    return false;
  }
  // A desktop whose panel starts after the gateway (both started at login) gets the icon then.
  if (!NotifyAreaAvailable()) DiagnosticLog("tray icon: no notification area yet; the icon shows once one starts");
  auto icon = std::make_unique<TrayIcon>(
      this, kIconCreated, [this](int, int index) { OnTrayCommand(index); }, kTip);
  // The order fixes the command indices: the empty item is a separator and takes no number, so
  // Open is 0, Pause 1 and Shutdown 2, as the kCommand constants expect.
  for (const char* item : {kOpenItem, "", kPauseItem, kShutdownItem}) icon->AppendItem(item);
  if (!icon->Show(true)) {
    icon.reset();
    // Undoes the OpenWindowSystem above; trayIcon_ stays null, so HasTrayIcon tells the truth.
    CloseWindowSystem();
    return false;
  }
  trayIcon_ = std::move(icon);
  return true;
}

void CMainFrame::OnMessage(UINT message, WPARAM wParam, LPARAM lParam) {
  if (message == TrayIcon::kCallbackMessage) {
    OnTrayNotification(static_cast<UINT>(lParam));
  } else if (message == WM_COMMAND) {
    const UINT id = static_cast<UINT>(wParam & 0xFFFF);
    // Turns the menu id back into an index: 32772 - 32771 = 1, Pause. Ids outside the range are
    // ignored.
    if (id >= kFirstTrayCommand && id <= kLastTrayCommand) OnTrayCommand(static_cast<int>(id - kFirstTrayCommand));
  } else if (message == WM_TIMER) {
    OnTimer(static_cast<UINT>(wParam));
  }
}

UINT CMainFrame::StartTimer() {
  return MessageLoop::Current().SetTimer(kTimerId, kTimerPeriodMs, [this](UINT id) { OnTimer(id); });
}

void CMainFrame::StopTimer() {
  // The destructor calls this too, possibly on a thread without a loop; then there is nothing to
  // stop.
  if (MessageLoop* loop = MessageLoop::CurrentIfAny()) loop->KillTimer(kTimerId);
}

void CMainFrame::OnTimer(UINT id) {
  if (id != kTimerId || tickInProgress) return;
  tickInProgress = true;
  // Without a gateway the tick still counts and animates, as link down. The paused test covers a
  // timer message that arrives after the pause.
  if (!paused_ && gateway_ != nullptr && !gateway_->Tick()) {
    StopTimer();
    MessageLoop::Current().PostQuitMessage(0);
  }
  ++tickCount_;
  UpdateAnimation();
  tickInProgress = false;
}

void CMainFrame::OnTrayNotification(UINT mouseMessage) {
  if (!trayIcon_) return;
  if (mouseMessage == WM_LBUTTONDBLCLK) {
    trayIcon_->RunCommand(kCommandDoubleClick);
  } else if (mouseMessage == WM_RBUTTONUP && !trayIcon_->MenuItems().empty()) {
    ShowMenu();
  }
}

void CMainFrame::ShowMenu() {
  // The menu runs a loop of its own; a second right click arriving in it opens no second menu.
  if (menuShown_) return;
  HMENU menu = CreatePopupMenu();
  if (menu == nullptr) return;
  menuShown_ = true;
  POINT cursor;
  GetCursorPos(&cursor);
  // Only real items use up an id, which keeps the ids in step with the command indices.
  UINT id = kFirstTrayCommand;
  for (const std::string& item : trayIcon_->MenuItems()) {
    if (item.empty()) {
      AppendMenu(menu, MF_SEPARATOR, 0, nullptr);
      continue;
    }
    const bool pauseItem = EqualsIgnoringCase(item, kPauseItem);
    // Only the label changes while paused; the id stays, and TogglePause handles both directions.
    AppendMenu(menu, MF_STRING, id++, pauseItem && paused_ ? kContinueItem : item.c_str());
  }
  TrackPopupMenu(menu, TPM_CENTERALIGN | TPM_BOTTOMALIGN | TPM_RIGHTBUTTON, cursor.x, cursor.y, this);
  DestroyMenu(menu);
  menuShown_ = false;
}

void CMainFrame::OnTrayCommand(int index) {
  switch (index) {
    case kCommandDoubleClick:
    case kCommandOpen: OpenAdministrator(); break;
    case kCommandPause: TogglePause(); break;
    case kCommandShutdown: Shutdown(); break;
    default: MessageBeep(0); break;
  }
}

void CMainFrame::OpenAdministrator() {
  // A missing or wrong folder leaves nothing started, and nothing is said.
  const std::string directory = Read(kSetupDirectory);
  const std::string program = directory + kAdministrator;
  ShellExecute(this, nullptr, program.c_str(), nullptr, directory.c_str(), SW_SHOW);
}

void CMainFrame::Shutdown() {
  // Hides the icon at once, since the quit message only asks the loop to end and the frame may
  // live a while longer.
  if (trayIcon_) trayIcon_->Show(false);
  MessageLoop::Current().PostQuitMessage(0);
}

void CMainFrame::TogglePause() {
  paused_ = !paused_;
  // Gateway() may give null, so the paused state is kept here even when there is no server to
  // tell.
  if (GatewayServer* gateway = gateway_ != nullptr ? gateway_->Gateway() : nullptr) gateway->SetPaused(paused_);
  if (paused_) {
    StopTimer();
    ShowIcon(kIconPaused);
  } else {
    StartTimer();
    // Replaces the paused icon now rather than at the next tick, a second later. The count was
    // kept, so the animation goes on where it stopped.
    UpdateAnimation();
  }
}

int CMainFrame::AnimationIcon(int tickCount, bool linkUp) {
  if (linkUp) return tickCount % 2 == 0 ? 135 : 136;
  if (tickCount == 1) return kIconFirstTick;
  // Adding 4 keeps the remainder in 0 to 3 even for a negative count: -1 gives 3. Counts 1 to 6
  // show 131, 132, 133, 134, 138, 132, so 131 appears only at the first tick.
  switch (((tickCount % 4) + 4) % 4) {
    case 2: return 132;
    case 3: return 133;
    case 0: return 134;
    default: return 138;
  }
}

void CMainFrame::UpdateAnimation() {
  const GatewayServer* gateway = gateway_ != nullptr ? gateway_->Gateway() : nullptr;
  ShowIcon(AnimationIcon(tickCount_, gateway != nullptr && gateway->IsLinkUp()));
}

void CMainFrame::ShowIcon(int icon) {
  // Recorded before the tray icon is looked at, so CurrentIcon and the sink follow the state even
  // when no icon is shown.
  icon_ = icon;
  if (trayIcon_) {
    DiagnosticLog("tray icon %d", icon);
    trayIcon_->SetIcon(static_cast<UINT>(icon));
  }
  if (iconSink_) iconSink_(icon);
}
