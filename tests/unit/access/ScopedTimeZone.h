// Sets TZ for the life of a test, so local-time results do not depend on the machine.
#pragma once

#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>

class ScopedTimeZone {
 public:
  explicit ScopedTimeZone(const char* zone) {
    if (const char* old = std::getenv("TZ")) saved_ = old;
    Set(zone);
  }
  ~ScopedTimeZone() {
    if (saved_) {
      Set(saved_->c_str());
    } else {
      unsetenv("TZ");
      tzset();
    }
  }
  ScopedTimeZone(const ScopedTimeZone&) = delete;
  ScopedTimeZone& operator=(const ScopedTimeZone&) = delete;

  static void Set(const char* zone) {
    setenv("TZ", zone, 1);
    tzset();
  }

 private:
  std::optional<std::string> saved_;
};

// POSIX zone strings, so no tz database is needed. Three hours east of UTC keeps local and UTC
// hours apart; the second zone is five hours west.
inline constexpr const char* kZoneEast = "QGE-3";
inline constexpr const char* kZoneWest = "QGW+5";
