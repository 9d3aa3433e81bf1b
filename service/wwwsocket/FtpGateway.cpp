// Placeholder until the FTP gateway lands (owned by the FTP work; replace this file whole).
#include "service/wwwsocket/WWWSocket.h"

bool WWWSocket::ServeFtpRequest(const std::string& /*host*/) {
  SendResourcePage(1053);
  return false;
}
