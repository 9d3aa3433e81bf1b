/*
 * Composes the advice on how to set up the browsers from this computer's address and the port
 * text.
 */
#include "admin/ClientsMessage.h"

#include "admin/ResourceText.h"
#include "platform/nameservice/LocalAddress.h"
#include "resources/StringIds.h"

std::string BuildClientsMessage(std::string_view portText, std::string_view address) {
  // Without a port text the other message is used, which takes the address alone.
  return portText.empty() ? FormatResourceString(AdminString::kClientsAdviceNoPort, {address})
                          : FormatResourceString(AdminString::kClientsAdvice, {address, portText});
}

std::string BuildClientsMessage(std::string_view portText) {
  return BuildClientsMessage(portText, LookupLocalAddress());
}
