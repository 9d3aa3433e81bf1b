// What a gateway is given when it is made: the parts that outlive it and that it shares with the
// program around it. The program builds them (service/app) before the gateway, on the thread the
// gateway runs on, and destroys them after it.
#pragma once

class AbortToken;
class AccountWriter;
class InternetLink;
class MachineAccounts;
class OpenConnections;
class SettingsSource;

struct GatewayContext {
  // The settings, read once per change of the registry.
  SettingsSource& settings;
  // The machine accounts, loaded, and the one thread that commits them.
  MachineAccounts& accounts;
  AccountWriter& writer;
  // The Internet link, with its watchdog.
  InternetLink& link;
  // Every connection open now: browsers and their upstreams.
  OpenConnections& connections;
  // Fired at the gateway's end: every wait of its FTP connections ends.
  AbortToken& abort;
};
