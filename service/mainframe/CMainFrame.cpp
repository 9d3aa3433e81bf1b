#include "service/mainframe/CMainFrame.h"

#include "platform/msgloop/MessageLoop.h"
#include "service/gateway/GatewayServer.h"

namespace {
// A message loop nested inside a tick would deliver further timer messages.
bool tickInProgress = false;
}  // namespace

CMainFrame::CMainFrame() = default;

CMainFrame::~CMainFrame() { StopTimer(); }

UINT CMainFrame::StartTimer() {
  return MessageLoop::Current().SetTimer(kTimerId, kTimerPeriodMs, [this](UINT id) { OnTimer(id); });
}

void CMainFrame::StopTimer() {
  if (MessageLoop* loop = MessageLoop::CurrentIfAny()) loop->KillTimer(kTimerId);
}

void CMainFrame::OnTimer(UINT id) {
  if (id != kTimerId || tickInProgress) return;
  tickInProgress = true;
  if (!paused_ && !GatewayTick()) {
    StopTimer();
    MessageLoop::Current().PostQuitMessage(0);
  }
  ++tickCount_;
  UpdateAnimation();
  tickInProgress = false;
}

void CMainFrame::TogglePause() {
  paused_ = !paused_;
  if (paused_) {
    StopTimer();
    ShowIcon(kIconPaused);
  } else {
    StartTimer();
    UpdateAnimation();
  }
}

int CMainFrame::AnimationIcon(int tickCount, bool linkUp) {
  if (linkUp) return tickCount % 2 == 0 ? 135 : 136;
  if (tickCount == 1) return kIconFirstTick;
  switch (((tickCount % 4) + 4) % 4) {
    case 2:
      return 132;
    case 3:
      return 133;
    case 0:
      return 134;
    default:
      return 138;
  }
}

void CMainFrame::UpdateAnimation() {
  const GatewayServer* gateway = TheGatewayServer();
  ShowIcon(AnimationIcon(tickCount_, gateway != nullptr && gateway->IsLinkUp()));
}

void CMainFrame::ShowIcon(int icon) {
  icon_ = icon;
  if (iconSink_) iconSink_(icon);
}
