// The Clients page's advice to the operator: where each browser's proxy setting must point.
#pragma once

#include <string>
#include <string_view>

// Message 1005 with this computer's address and the port text as typed, or message 1008 when
// the port text is empty.
std::string BuildClientsMessage(std::string_view portText, std::string_view address);
// The same with a fresh lookup of this computer's address.
std::string BuildClientsMessage(std::string_view portText);
