// The gateway's own status page (plain HTML that refreshes itself, readable on a phone) and the
// same figures in the Prometheus text format.
#pragma once

#include <string>

#include "service/status/StatusSnapshot.h"

// Seconds between the page's own refreshes.
inline constexpr int kStatusRefreshSeconds = 5;

std::string RenderStatusPage(const StatusSnapshot& snapshot);
std::string RenderMetrics(const StatusSnapshot& snapshot);
