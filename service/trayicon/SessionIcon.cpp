/*
 * Polls a state file by timer and turns each reading into a tray picture, a tip and notifications.
 * Every tick reads the file afresh, derives picture and tip from that reading, then hands it to
 * the notifier, which compares it with the one before. Clicks on the icon and commands of its menu
 * come back through OnMessage, which looks up the action in the same item list the menu was built
 * from. Create has to succeed before the message loop runs, and the icon is destroyed before the
 * window system closes.
 */
#include "service/trayicon/SessionIcon.h"

#include <csignal>
#include <cstdlib>
#include <ctime>
#include <fstream>

#include "common/Files.h"
#include "platform/diagnostics/DiagnosticLog.h"
#include "platform/msgloop/MessageLoop.h"
#include "platform/service/RuntimeFolder.h"
#include "platform/ui/Shell.h"
#include "platform/ui/ShellExecute.h"
#include "service/mainframe/CMainFrame.h"
#include "service/trayicon/TrayIcon.h"

namespace {

// The state file is a few short lines; nothing past this is read.
constexpr std::size_t kMostStateBytes = 4096;
constexpr const char* kTipPrefix = "Quillgate: ";
constexpr const char* kNotRunning = "the gateway is not running";

std::string Capitalised(std::string text) {
  // Only ASCII a to z is changed, whatever the locale; an empty text comes back empty.
  if (!text.empty() && text[0] >= 'a' && text[0] <= 'z') text[0] = static_cast<char>(text[0] - 'a' + 'A');
  return text;
}

std::string Linked(const std::string& text, const std::string& entry) {
  return entry.empty() ? text + "." : text + " (" + entry + ").";
}

}  // namespace

std::vector<SessionNotification> LinkNotifier::Update(const std::optional<LinkStatus>& status, std::int64_t now) {
  std::vector<SessionNotification> told;
  // A gateway seen for the first time (or started again) is taken as it is.
  const bool sameGateway = last_ && status && last_->pid == status->pid;
  if (sameGateway) {
    const LinkStatus& before = *last_;
    const LinkStatus& after = *status;
    // The counter shows a new failure, not the text: a rise from 3 to 5 between two readings gives
    // one notification, with the latest reason.
    if (after.dialFailures > before.dialFailures) {
      const bool repeated = after.failure == lastFailure_ && now - lastFailureAt_ < kRepeatSeconds;
      if (!repeated) {
        told.push_back({"Quillgate: dial failed", after.entry.empty()
                                                      ? Capitalised(after.failure) + "."
                                                      : "Dialling " + after.entry + " failed: " + after.failure + "."});
      }
      // Noted for an untold repeat too, so the minute runs from the latest failure: one reason at
      // 0, 50 and 100 seconds is told once, since 100 - 50 is below 60.
      lastFailure_ = after.failure;
      lastFailureAt_ = now;
    }
    // Only entering or leaving Up is told; a move between two other states is silent.
    if (before.link != LinkState::Up && after.link == LinkState::Up) {
      told.push_back({"Quillgate: link up", Linked("The Internet link is up", after.entry)});
    } else if (before.link == LinkState::Up && after.link != LinkState::Up) {
      // The entry comes from the earlier reading, the one in which the link was still up.
      told.push_back({"Quillgate: link down", Linked("The Internet link went down", before.entry)});
    }
  }
  // An empty reading is stored as well, so after a tick without a gateway the next reading counts
  // as a first one and tells nothing.
  last_ = status;
  return told;
}

std::string SessionTip(const std::optional<LinkStatus>& status) {
  return std::string(kTipPrefix) + (status ? DescribeLinkStatus(*status) : kNotRunning);
}

std::string StatusPageAddress(const std::optional<LinkStatus>& status) {
  if (!status || status->port == 0) return "http://quillgate.status/";
  return "http://127.0.0.1:" + std::to_string(status->port) + "/";
}

int SessionIconPicture(const std::optional<LinkStatus>& status, int tickCount) {
  if (!status) return CMainFrame::kIconCreated;
  // Pause is tested before the link, so a paused gateway keeps one fixed picture even while its
  // link is up.
  if (status->paused) return CMainFrame::kIconPaused;
  return CMainFrame::AnimationIcon(tickCount, status->link == LinkState::Up);
}

std::string DesktopConfigFile() {
  const char* config = std::getenv("XDG_CONFIG_HOME");
  // A relative XDG_CONFIG_HOME is ignored, as the XDG rules ask, and HOME is used instead.
  if (config != nullptr && *config == '/') return std::string(config) + "/quillgate/desktop.conf";
  const char* home = std::getenv("HOME");
  return std::string(home != nullptr ? home : "") + "/.config/quillgate/desktop.conf";
}

bool NotificationsWanted() {
  std::ifstream in(DesktopConfigFile());
  std::string line;
  bool wanted = true;
  // A missing file ends the loop at once and leaves notifications on. Of several matching lines
  // within the first 100 the last one wins.
  for (int lines = 0; lines < 100 && std::getline(in, line); ++lines) {
    while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.pop_back();
    if (line == "notifications=off" || line == "notifications=0") wanted = false;
    if (line == "notifications=on" || line == "notifications=1") wanted = true;
  }
  return wanted;
}

SessionIcon::SessionIcon(std::string stateFile, std::string programFolder)
    : stateFile_(std::move(stateFile)), programFolder_(std::move(programFolder)) {
  // Each item has a key of its own, for a menu opened from the keyboard.
  items_.push_back({"&Open", [this] { Start(programFolder_ + "/QGAdmin"); }});
  // Looked up once, at construction: accounts installed later appear in the menu after a restart
  // of the icon.
  if (FileExists(programFolder_ + "/QGAccounts")) {
    items_.push_back({"&Accounts", [this] { Start(programFolder_ + "/QGAccounts"); }});
  }
  // The state is read at the click, so the address has the port the gateway uses then.
  items_.push_back({"&Status page", [this] { Start(StatusPageAddress(ReadState())); }});
  // The null action is what marks a separator for ShowMenu and OnMessage.
  items_.push_back({"", nullptr});
  items_.push_back({"&Quit", [this] { Quit(); }});
}

SessionIcon::~SessionIcon() {
  // The timer's callback holds `this`, so it must stop before the members go.
  if (MessageLoop* loop = MessageLoop::CurrentIfAny()) loop->KillTimer(kTimerId);
  trayIcon_.reset();
}

bool SessionIcon::Create() {
  if (!OpenWindowSystem()) return false;
  // The menu's commands come back as WM_COMMAND messages (OnMessage), not through a handler.
  auto icon = std::make_unique<TrayIcon>(this, CMainFrame::kIconCreated, nullptr, SessionTip(std::nullopt));
  for (const Item& item : items_) icon->AppendItem(item.text);
  if (!icon->Show(true)) return false;
  // Kept only once it is shown; after a failure the local pointer destroys it.
  trayIcon_ = std::move(icon);
  // The first tick runs right away, or the icon would say "not running" until the timer first
  // fires.
  OnTimer();
  MessageLoop::Current().SetTimer(kTimerId, kTimerPeriodMs, [this](UINT) { OnTimer(); });
  return true;
}

std::optional<LinkStatus> SessionIcon::ReadState() const {
  std::ifstream in(stateFile_, std::ios::binary);
  if (!in) return std::nullopt;
  std::string text(kMostStateBytes, '\0');
  in.read(text.data(), static_cast<std::streamsize>(text.size()));
  // A file shorter than the buffer ends the read early; gcount gives the bytes that came, so no
  // padding NULs reach the parser.
  text.resize(static_cast<std::size_t>(in.gcount()));
  auto status = ParseLinkStatus(text);
  // A file a gateway that ended without removing it left behind.
  if (status && !ProcessRuns(static_cast<long>(status->pid))) return std::nullopt;
  return status;
}

void SessionIcon::OnTimer() {
  const std::optional<LinkStatus> status = ReadState();
  ++tickCount_;
  const int picture = SessionIconPicture(status, tickCount_);
  std::string tip = SessionTip(status);
  if (picture != icon_ || tip != tip_) {
    DiagnosticLog("session icon %d: %s", picture, tip.c_str());
  }
  if (trayIcon_) {
    // SetIcon reloads the picture at every call, so it is called only on a change; SetTip makes
    // that check itself.
    if (picture != icon_) trayIcon_->SetIcon(static_cast<UINT>(picture));
    trayIcon_->SetTip(tip);
  }
  icon_ = picture;
  tip_ = std::move(tip);
  // The notifier is updated before the user's setting is looked at, so turning notifications on
  // later does not bring up old changes.
  const auto told = notifier_.Update(status, static_cast<std::int64_t>(std::time(nullptr)));
  if (told.empty() || !NotificationsWanted()) return;
  for (const SessionNotification& n : told) {
    DiagnosticLog("notification: %s - %s", n.title.c_str(), n.text.c_str());
    if (trayIcon_) trayIcon_->ShowMessage(n.title, n.text);
  }
}

void SessionIcon::OnMessage(UINT message, WPARAM wParam, LPARAM lParam) {
  if (message == TrayIcon::kCallbackMessage) {
    const auto mouse = static_cast<UINT>(lParam);
    if (mouse == WM_LBUTTONDBLCLK) {
      // Relies on Open being the first item the constructor adds.
      items_.front().action();  // Open
    } else if (mouse == WM_RBUTTONUP) {
      ShowMenu();
    }
  } else if (message == WM_COMMAND) {
    // Menu ids count the items that are not separators, from the first command id on.
    const auto id = static_cast<UINT>(wParam & 0xFFFF);
    // With the accounts item present, offset 3 passes Open, Accounts and Status page, skips the
    // separator and runs Quit. An id below the first command gives a negative index, which matches
    // nothing.
    int index = static_cast<int>(id) - static_cast<int>(CMainFrame::kFirstTrayCommand);
    for (const Item& item : items_) {
      if (!item.action) continue;
      if (index-- == 0) {
        item.action();
        return;
      }
    }
  }
}

void SessionIcon::ShowMenu() {
  // The flag keeps a second menu from opening while TrackPopupMenu has not yet returned.
  if (menuShown_ || !trayIcon_) return;
  HMENU menu = CreatePopupMenu();
  if (menu == nullptr) return;
  menuShown_ = true;
  POINT cursor;
  GetCursorPos(&cursor);
  UINT id = CMainFrame::kFirstTrayCommand;
  for (const Item& item : items_) {
    if (item.action) {
      // Only items with an action use up an id; OnMessage counts the same way, so the two must
      // change together.
      AppendMenu(menu, MF_STRING, id++, item.text.c_str());
    } else {
      AppendMenu(menu, MF_SEPARATOR, 0, nullptr);
    }
  }
  TrackPopupMenu(menu, TPM_CENTERALIGN | TPM_BOTTOMALIGN | TPM_RIGHTBUTTON, cursor.x, cursor.y, this);
  DestroyMenu(menu);
  menuShown_ = false;
}

void SessionIcon::Start(const std::string& file) const {
  // What cannot be started is not said: the menu stays as it was.
  ShellExecute(nullptr, nullptr, file.c_str(), nullptr, programFolder_.c_str(), SW_SHOW);
}

void SessionIcon::Quit() {
  // The icon disappears at once, before the loop has ended; the destructor then finds it already
  // hidden.
  if (trayIcon_) trayIcon_->Show(false);
  MessageLoop::Current().PostQuitMessage(0);
}

int RunSessionIcon() {
  MessageLoop& loop = MessageLoop::Current();
  const std::string state = RuntimeFolder(false) + "/" + LinkStatusPublisher::kFileName;
  auto icon = std::make_unique<SessionIcon>(state, RunningProgramFolder());
  SessionIcon* raw = icon.get();
  loop.WatchSignals({SIGINT, SIGTERM}, [raw](int) { raw->Quit(); });
  if (!icon->Create()) {
    loop.UnwatchSignals();
    return 1;
  }
  const int code = RunWindowSystemLoop(loop);
  // Destroying the icon takes it out of the notification area, which has to happen while the
  // window system is still open.
  icon.reset();
  CloseWindowSystem();
  loop.UnwatchSignals();
  return code;
}
