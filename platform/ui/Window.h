// What a hidden window of ours is to the desktop: the receiver of the messages that the
// notification area and popup menus send to their owner, with the Windows message numbers.
#pragma once

#include <cstdint>

#include "platform/wintypes.h"

using WPARAM = std::uintptr_t;
using LPARAM = std::intptr_t;

inline constexpr UINT WM_COMMAND = 0x0111;
inline constexpr UINT WM_TIMER = 0x0113;
inline constexpr UINT WM_LBUTTONUP = 0x0202;
inline constexpr UINT WM_LBUTTONDBLCLK = 0x0203;
inline constexpr UINT WM_RBUTTONUP = 0x0205;
inline constexpr UINT WM_MBUTTONUP = 0x0208;
inline constexpr UINT WM_APP = 0x8000;

class Window {
 public:
  virtual ~Window() = default;
  // One message: WM_COMMAND carries the command id in wParam; a notification-area icon's
  // callback message carries the icon id in wParam and the mouse message in lParam.
  virtual void OnMessage(UINT message, WPARAM wParam, LPARAM lParam) = 0;
};
