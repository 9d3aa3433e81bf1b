// Which gateway the accounts program talks to: the one on this computer (its administration port
// read from the registry) or another by host and port, remembered for the user.
#pragma once

#include <string>

struct GatewayChoice {
  bool local = true;
  std::string host = "127.0.0.1";
  unsigned port = 0;  // of another gateway; the local one's comes from the registry

  // The host and port to connect to now.
  std::string Host() const;
  unsigned Port() const;
  // "this computer (127.0.0.1:4)" or "gateway.lan:4".
  std::string Describe() const;

  // The user's remembered choice (the local gateway when none).
  static GatewayChoice Remembered();
  void Remember() const;
};
