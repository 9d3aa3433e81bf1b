/*
 * Keeps one notification-area entry in step with the picture and tip stored here. Changes made
 * while it is hidden are only stored; the next Show sends them, because Notify passes the whole
 * state each time.
 */
#include "service/trayicon/TrayIcon.h"

#include <algorithm>
#include <cstring>

TrayIcon::TrayIcon(Window* owner, UINT iconId, CommandHandler handler, std::string tip)
    : owner_(owner), handler_(std::move(handler)), tip_(std::move(tip)), icon_(LoadIcon(iconId)) {}

TrayIcon::~TrayIcon() {
  // The icon goes with its owner; one left behind would only answer with a dead menu.
  if (shown_) Show(false);
  DestroyIcon(icon_);
}

bool TrayIcon::Notify(DWORD message) const {
  NOTIFYICONDATA data;
  data.hWnd = owner_;
  data.uID = 0;
  data.uFlags = NIF_MESSAGE | NIF_ICON | NIF_TIP;
  data.uCallbackMessage = kCallbackMessage;
  data.hIcon = icon_;
  // The limit counts bytes: an 80-byte tip is cut to 63, and the terminator goes to index 63.
  const std::size_t length = std::min(tip_.size(), kTipLength);
  std::memcpy(data.szTip, tip_.data(), length);
  data.szTip[length] = '\0';
  return Shell_NotifyIcon(message, &data) != 0;
}

bool TrayIcon::Show(bool visible) {
  if (visible == shown_) return true;
  // shown_ changes only after success, so a failed call can be tried again.
  if (!Notify(visible ? NIM_ADD : NIM_DELETE)) return false;
  shown_ = visible;
  return true;
}

bool TrayIcon::SetIcon(UINT iconId) {
  HICON previous = icon_;
  icon_ = LoadIcon(iconId);
  DestroyIcon(previous);
  return !shown_ || Notify(NIM_MODIFY);
}

bool TrayIcon::SetTip(std::string tip) {
  // An unchanged tip costs no call, which matters to an owner that sets it every second.
  if (tip == tip_) return true;
  tip_ = std::move(tip);
  return !shown_ || Notify(NIM_MODIFY);
}

bool TrayIcon::ShowMessage(const std::string& title, const std::string& text) const {
  if (!shown_) return false;
  NOTIFYICONDATA data;
  data.hWnd = owner_;
  data.uID = 0;
  // Only the message is flagged, so picture and tip stay as they are.
  data.uFlags = NIF_INFO;
  std::memcpy(data.szInfoTitle, title.data(), std::min(title.size(), sizeof data.szInfoTitle - 1));
  std::memcpy(data.szInfo, text.data(), std::min(text.size(), sizeof data.szInfo - 1));
  return Shell_NotifyIcon(NIM_MODIFY, &data) != 0;
}

void TrayIcon::AppendItem(std::string text) { items_.push_back(std::move(text)); }

void TrayIcon::RunCommand(int index) const {
  // Without a handler the command is dropped; calling an empty std::function would throw.
  if (handler_) handler_(0, index);
}
