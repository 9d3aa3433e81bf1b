// The hidden main window of the gateway program: in program mode its one-second timer drives the
// gateway, and it holds the paused state that the notification-area icon's menu toggles.
#pragma once

#include <functional>

#include "platform/wintypes.h"

class CMainFrame {
 public:
  static constexpr UINT kTimerId = 1000;
  static constexpr UINT kTimerPeriodMs = 1000;

  // Icons of the notification area: the link down turns a yellow quarter clockwise, the link up
  // blinks, a paused gateway is grey.
  static constexpr int kIconCreated = 130;
  static constexpr int kIconFirstTick = 131;
  static constexpr int kIconPaused = 137;

  CMainFrame();
  ~CMainFrame();
  CMainFrame(const CMainFrame&) = delete;
  CMainFrame& operator=(const CMainFrame&) = delete;

  // Starts the timer 1000; the id, 0 on failure.
  UINT StartTimer();
  void StopTimer();
  // The timer handler: one gateway tick unless paused, then the animation.
  void OnTimer(UINT id);
  // Pause or Continue from the icon's menu.
  void TogglePause();
  bool IsPaused() const { return paused_; }
  int TickCount() const { return tickCount_; }
  // The icon the animation shows now.
  int CurrentIcon() const { return icon_; }
  // Called with the icon id whenever the animation changes it (the notification-area icon).
  void SetIconSink(std::function<void(int)> sink) { iconSink_ = std::move(sink); }

  // The icon for a tick count and link state.
  static int AnimationIcon(int tickCount, bool linkUp);

 private:
  void UpdateAnimation();
  void ShowIcon(int icon);

  bool paused_ = false;
  int tickCount_ = 0;
  int icon_ = kIconCreated;
  std::function<void(int)> iconSink_;
};
