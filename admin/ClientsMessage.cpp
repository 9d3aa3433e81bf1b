#include "admin/ClientsMessage.h"

#include "admin/ResourceText.h"
#include "platform/nameservice/LocalAddress.h"

namespace {
constexpr unsigned kWithPort = 1005;
constexpr unsigned kWithoutPort = 1008;
}  // namespace

std::string BuildClientsMessage(std::string_view portText, std::string_view address) {
  return portText.empty() ? FormatResourceString(kWithoutPort, {address})
                          : FormatResourceString(kWithPort, {address, portText});
}

std::string BuildClientsMessage(std::string_view portText) {
  return BuildClientsMessage(portText, LookupLocalAddress());
}
