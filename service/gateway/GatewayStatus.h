// What the gateway reports about itself to its operator: the STATUS request's fields and the
// service's status line.
#pragma once

#include <string>
#include <utility>
#include <vector>

class GatewayServer;

// The link's name: "LAN", or the dial-up entry's.
std::string LinkName();

// ("rate", "5"), ("version", "1.0"), ("uptime", seconds), ("link", "up"/"down"/"dialling"),
// ("since", seconds since 1970 the link has been so), ("entry", LinkName()), ("browsers", count),
// ("accounts", count), in that order.
std::vector<std::pair<std::string, std::string>> GatewayStatusFields(GatewayServer& server);

// "link up (Office DSL), 3 browsers, 12 accounts"; during a dial "dialling Office DSL since
// 08:12:03, 1 browser, 12 accounts".
std::string ServiceStatusLine(GatewayServer& server);
