// The hidden main window of the gateway program: in program mode its one-second timer drives the
// gateway, it holds the paused state, and it owns the notification-area icon and answers its
// messages (the icon's callback, the menu's command range and the timer).
#pragma once

#include <functional>
#include <memory>

#include "platform/ui/Window.h"
#include "platform/wintypes.h"

class GatewayHost;
class TrayIcon;

class CMainFrame : public Window {
 public:
  static constexpr UINT kTimerId = 1000;
  static constexpr UINT kTimerPeriodMs = 1000;

  // Icons of the notification area: the link down turns a yellow quarter clockwise, the link up
  // blinks, a paused gateway is grey.
  static constexpr int kIconCreated = 130;
  static constexpr int kIconFirstTick = 131;
  static constexpr int kIconPaused = 137;

  // The icon's menu commands: ID_TRAY_ICON_FIRST_COMMAND to ID_TRAY_ICON_LAST_COMMAND.
  static constexpr UINT kFirstTrayCommand = 32771;
  static constexpr UINT kLastTrayCommand = 32791;
  // Command indices of the icon's handler.
  static constexpr int kCommandDoubleClick = -1;
  static constexpr int kCommandOpen = 0;
  static constexpr int kCommandPause = 1;
  static constexpr int kCommandShutdown = 2;

  // `gateway` is what the timer ticks (program mode); null when another thread runs the gateway
  // (service mode).
  explicit CMainFrame(GatewayHost* gateway = nullptr);
  ~CMainFrame() override;
  CMainFrame(const CMainFrame&) = delete;
  CMainFrame& operator=(const CMainFrame&) = delete;

  // Program mode at start-up: the icon with its menu, unless Service\showIcon is 0 or there is
  // no display. True when the icon exists (a desktop without a notification area shows it once
  // one starts).
  bool CreateTrayIcon();
  bool HasTrayIcon() const { return trayIcon_ != nullptr; }

  // The message map: the icon's callback, the command range and the timer.
  void OnMessage(UINT message, WPARAM wParam, LPARAM lParam) override;

  // Starts the timer 1000; the id, 0 on failure.
  UINT StartTimer();
  void StopTimer();
  // The timer handler: one gateway tick unless paused, then the animation.
  void OnTimer(UINT id);
  // The icon's callback: a double click opens the settings program, the right button the menu.
  void OnTrayNotification(UINT mouseMessage);
  // The icon's command handler, by index: 0 and -1 Open, 1 Pause/Continue, 2 Shutdown.
  void OnTrayCommand(int index);
  // Pause or Continue from the icon's menu.
  void TogglePause();
  // Shutdown: the icon goes and the program ends through its exit path with code 0.
  void Shutdown();
  bool IsPaused() const { return paused_; }
  int TickCount() const { return tickCount_; }
  // The icon the animation shows now.
  int CurrentIcon() const { return icon_; }
  // Called with the icon id whenever the animation changes it.
  void SetIconSink(std::function<void(int)> sink) { iconSink_ = std::move(sink); }

  // The icon for a tick count and link state.
  static int AnimationIcon(int tickCount, bool linkUp);

 private:
  void UpdateAnimation();
  void ShowIcon(int icon);
  void ShowMenu();
  void OpenAdministrator();

  GatewayHost* gateway_;
  bool paused_ = false;
  bool menuShown_ = false;
  int tickCount_ = 0;
  int icon_ = kIconCreated;
  std::function<void(int)> iconSink_;
  std::unique_ptr<TrayIcon> trayIcon_;
};
