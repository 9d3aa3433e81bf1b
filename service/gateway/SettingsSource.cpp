#include "service/gateway/SettingsSource.h"

std::shared_ptr<const RequestSettings> SettingsSource::Current() {
  // The counter is read before the settings: a change that lands during the read moves it again,
  // and the next request reads anew.
  SettingsSerial now;
  const bool known = ReadSettingsSerial(now);
  {
    std::shared_lock guard(lock_);
    if (kept_ && known && now == serial_) return current_;
  }
  auto read = std::make_shared<const RequestSettings>(RequestSettings::Read());
  std::lock_guard guard(lock_);
  current_ = read;
  serial_ = now;
  // A store that could not be read is asked again by the next request, not trusted until the
  // counter moves.
  kept_ = known && !read->AnyUnread();
  return read;
}
