// One setting as the settings program shows it: the stored value the gateway reads, or the
// program's own default while nothing is stored. The sheet writes a setting on OK only when the
// user changed it, or when nothing is stored and the sheet showed another value than the gateway
// assumes (its own default), so that the gateway then does what the sheet showed. A stored
// value the user left alone is never written back.
#pragma once

#include <cstdint>
#include <string>

#include "settings/Setting.h"

template <typename Setting, typename Value>
class ShownSetting {
 public:
  ShownSetting(const Setting& setting, Value shownWhenUnset) : gatewayDefault_(setting.defaultValue) {
    auto stored = ReadStored(setting);
    stored_ = stored.has_value();
    shown_ = stored ? std::move(*stored) : std::move(shownWhenUnset);
  }

  const Value& Shown() const { return shown_; }
  bool Stored() const { return stored_; }
  // What the page first showed, where it is only known once the page is made (a list's choice).
  void SetShown(Value shown) { shown_ = std::move(shown); }

  bool NeedsWrite(const Value& now) const { return now != shown_ || (!stored_ && now != gatewayDefault_); }

 private:
  Value gatewayDefault_;
  Value shown_{};
  bool stored_ = false;
};

using ShownInt = ShownSetting<IntSetting, std::int32_t>;
using ShownText = ShownSetting<TextSetting, std::string>;
