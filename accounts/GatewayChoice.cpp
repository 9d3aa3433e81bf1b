/*
 * Turns the user's choice of gateway into the host and port to connect to, and carries that choice
 * from one run to the next.
 */
#include "accounts/GatewayChoice.h"

#include <QSettings>

#include "admin/QtText.h"
#include "console/AdminClient.h"

namespace {

// Per user, beside the user's other settings (~/.config/Quillgate/QGAccounts.conf): the registry
// holds the gateway's settings, which every user of this computer shares.
QSettings UserSettings() { return QSettings(QStringLiteral("Quillgate"), QStringLiteral("QGAccounts")); }

}  // namespace

std::string GatewayChoice::Host() const { return local ? std::string("127.0.0.1") : host; }

// For another gateway, port 0 means that none was given and the default port is used.
unsigned GatewayChoice::Port() const { return local || port == 0 ? DefaultAdminPort() : port; }

std::string GatewayChoice::Describe() const {
  const std::string where = Host() + ":" + std::to_string(Port());
  return local ? "this computer (" + where + ")" : where;
}

GatewayChoice GatewayChoice::Remembered() {
  QSettings settings = UserSettings();
  GatewayChoice choice;
  choice.local = settings.value(QStringLiteral("local"), true).toBool();
  choice.host = FromQt(settings.value(QStringLiteral("host"), QStringLiteral("127.0.0.1")).toString());
  const unsigned port = settings.value(QStringLiteral("port"), 0).toUInt();
  // Numbers above 65535 are no port: a stored 70000 becomes 0, and Port() then gives the default.
  choice.port = port <= 65535 ? port : 0;
  // With an empty host there would be nothing to connect to, so the local gateway is taken.
  if (choice.host.empty()) choice.local = true;
  return choice;
}

void GatewayChoice::Remember() const {
  QSettings settings = UserSettings();
  settings.setValue(QStringLiteral("local"), local);
  settings.setValue(QStringLiteral("host"), ToQt(host));
  settings.setValue(QStringLiteral("port"), port);
}
