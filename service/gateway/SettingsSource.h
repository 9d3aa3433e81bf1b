// The gateway's settings as one snapshot, read again only when the registry's change counter has
// moved since it was read: a request takes the snapshot current at its start, and every setting
// it reads comes from it. Any thread may ask.
#pragma once

#include <memory>
#include <mutex>
#include <shared_mutex>

#include "service/gateway/RequestSettings.h"
#include "settings/Settings.h"

class SettingsSource {
 public:
  // The snapshot of the stores as they stand now.
  std::shared_ptr<const RequestSettings> Current();

 private:
  // Every request asks, on every worker at once: while the snapshot stands they share the lock.
  std::shared_mutex lock_;
  std::shared_ptr<const RequestSettings> current_;
  SettingsSerial serial_;
  bool kept_ = false;  // current_ was read at serial_ and may be given while it stands
};
