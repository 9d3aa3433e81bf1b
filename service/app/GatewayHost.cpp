/*
 * Makes the gateway and the parts it refers to on the first tick, hands later ticks to its
 * periodic work, and takes both down in reverse order.
 */
#include "service/app/GatewayHost.h"

#include "service/gateway/GatewayServer.h"
#include "settings/SettingsTable.h"

GatewayParts::GatewayParts() {
  accounts_.Load();
  accounts_.SetChangeSink([this] { writer_.RequestSave(); });
  // Makes sure the rate exists in the registry from the first start on.
  writer_.Run([] {
    Read(kHourlyRate, true);
    return true;
  });
}

GatewayParts::~GatewayParts() { writer_.Stop(); }

GatewayContext GatewayParts::Context() {
  return GatewayContext{settings_, accounts_, writer_, link_, connections_, abort_};
}

GatewayHost::GatewayHost() = default;

GatewayHost::~GatewayHost() { Delete(); }

bool GatewayHost::Tick(bool needListeners) {
  AssertOnOwnThread(affinity_);
  if (!gateway_) {
    std::string defaultServer = Read(kWwwServerAddress);
    parts_ = std::make_unique<GatewayParts>();
    gateway_ = std::make_unique<GatewayServer>(parts_->Context());
    gateway_->SetDefaultServerAddress(std::move(defaultServer));
    // A gateway whose start failed is kept, so the next tick goes on to the periodic work without
    // starting it again.
    return gateway_->Start(needListeners) || !needListeners;
  }
  gateway_->CheckIdle();
  gateway_->PublishStatus();
  gateway_->BackUpDaily();
  return true;
}

void GatewayHost::Delete() {
  AssertOnOwnThread(affinity_);
  // The gateway holds references into the parts, so it goes first.
  gateway_.reset();
  parts_.reset();
}
