// Every setting of Quillgate, declared once: section, value name, default, valid range, store.
// The README's settings reference lists exactly these (tests/unit/settings checks it): a new
// setting is declared here, added to kAllSettings and documented there.
#pragma once

#include <cstdint>
#include <limits>

#include "packaging/InstallPaths.h"
#include "settings/Setting.h"

// As an upper bound this accepts the largest number a setting can hold, so a range of 0 to
// kNoLimit turns away negative numbers only.
inline constexpr std::int32_t kNoLimit = std::numeric_limits<std::int32_t>::max();

// --- Connection ---
inline constexpr IntSetting kWwwClientPort{"Connection", "wwwClientPort", 8080};
// No range is given, so Read passes on whatever number is stored, including 0, negatives and
// numbers above 65535.
inline constexpr IntSetting kWwwServerPort{"Connection", "wwwServerPort", 80};
// With an empty default, Read gives "" both for a missing value and for a stored empty one;
// ReadStored tells them apart.
inline constexpr TextSetting kWwwServerAddress{"Connection", "wwwServerAddress", ""};
inline constexpr IntSetting kConnectionType{"Connection", "connectionType", 0};
inline constexpr IntSetting kUseProxy{"Connection", "useProxy", 0};
// The capital differs from the neighbouring names but makes no difference to lookups, which fold
// case.
inline constexpr TextSetting kProxyAddress{"Connection", "ProxyAddress", ""};
inline constexpr IntSetting kProxyPort{"Connection", "ProxyPort", 8080};
inline constexpr TextSetting kProxyExceptions{"Connection", "proxyExceptions", ""};
inline constexpr IntSetting kProxyExceptionChoice{"Connection", "proxyExceptionChoice", 0};
inline constexpr IntSetting kAllowLocalTargets{"Connection", "allowLocalTargets", 0};
// A text, not a DWORD: no range check applies, and making sense of the content is left to whoever
// reads it.
inline constexpr TextSetting kTunnelPorts{"Connection", "tunnelPorts", "443"};

// --- Host ---
inline constexpr TextSetting kDialUpService{"Host", "dialUpService", ""};
inline constexpr IntSetting kDialUpRetries{"Host", "dialUpRetries", 3};
inline constexpr TextSetting kLoginName{"Host", "loginName", ""};
// Read and Write pass this text through unchanged. Applying and removing the protection is up to
// the callers.
inline constexpr TextSetting kLoginPassword{"Host", "loginPassword", ""};  // protected, "qgp1:..."
// 0 lies inside the range and is handed on as stored, while a stored -1 reads as 60. The other
// settings with a minimum of 0 follow the same rule with their own defaults.
inline constexpr IntSetting kDisconnectSeconds{"Host", "disconnectSeconds", 60, 0, kNoLimit};
inline constexpr IntSetting kForceDisconnect{"Host", "ForceDisconnect", 0};
// Half-seconds; the limit in milliseconds must fit 32 bits.
inline constexpr IntSetting kTimeout{"Host", "timeout", 300, 0, 8589934};
inline constexpr IntSetting kRequestSeconds{"Host", "requestSeconds", 60, 0, kNoLimit};
inline constexpr IntSetting kMaxHeaderBytes{"Host", "maxHeaderBytes", 65536, 0, kNoLimit};
inline constexpr IntSetting kMaxConnections{"Host", "maxConnections", 4096, 0, kNoLimit};
// Ranges are checked one value at a time. Nothing ties this limit to maxConnections, so a stored
// pair of 256 here and 100 there is read as it stands.
inline constexpr IntSetting kMaxConnectionsPerMachine{"Host", "maxConnectionsPerMachine", 256, 0, kNoLimit};

// --- Ports: further URL schemes' default ports ---
inline constexpr IntSetting kPortCount{"Ports", "portCount", 0, 0, kNoLimit};
// The outer braces build the Numbered, the inner ones its `each`. Index 0 is the value
// "protocol0", index 1 "protocol1".
inline constexpr Numbered<TextSetting> kPortProtocol{{"Ports", "protocol", ""}};
// An entry that is missing reads as 0, so a gap in the family does not show up as an error.
inline constexpr Numbered<IntSetting> kPortNumber{{"Ports", "port", 0}};

// --- Administration ---
inline constexpr IntSetting kServerPort{"Administration", "serverPort", 4};
// The default is the IPv4 loopback address, which stands for the gateway's own machine. A stored
// empty text replaces it, since the default applies only when nothing can be read.
inline constexpr TextSetting kPermittedPeers{"Administration", "permittedPeers", "127.0.0.1"};
// The minimum is 1, so a stored 0 reads as 64 instead of being passed on. Host has a value of the
// same name; the section keeps the two apart.
inline constexpr IntSetting kMaxAdminConnections{"Administration", "maxConnections", 64, 1, 4096};

// --- SpecialRequests ---
inline constexpr IntSetting kSpecialEntries{"SpecialRequests", "entries", 0, 0, kNoLimit};
inline constexpr Numbered<TextSetting> kSpecialRequest{{"SpecialRequests", "request", ""}};
// Numbered on its own, as "responseFile0" and so on; a missing entry reads as "".
inline constexpr Numbered<TextSetting> kSpecialResponseFile{{"SpecialRequests", "responseFile", ""}};

// --- Service ---
inline constexpr IntSetting kDiagnostics{"Service", "diagnostics", 0};
inline constexpr IntSetting kShowIcon{"Service", "showIcon", 1};

// --- Log ---
// The access log; "" turns it off. `make run` sets ./var/log/access.log.
inline constexpr TextSetting kAccessFile{"Log", "accessFile", kInstalledAccessLog};

// --- Status ---
// The special host at which the gateway serves its status page and metrics.
inline constexpr TextSetting kStatusHost{"Status", "host", "quillgate.status"};

// --- Setup ---
inline constexpr TextSetting kSetupDirectory{"Setup", "Directory", kInstallDirectory};

// --- Access (profile store) ---
inline constexpr IntSetting kAllowAll{
    .section = "Access", .name = "allowAll", .defaultValue = 1, .store = SettingStore::Profile};
// Has no store field because the BinarySetting overloads go straight to the profile store. Without
// a default, a missing value shows as a false result from Read.
inline constexpr BinarySetting kAccessRanges{"Access", "ranges"};

// --- Clients: the machine accounts (profile store) ---
inline constexpr IntSetting kClientCount{
    .section = "Clients", .name = "address", .defaultValue = 0, .store = SettingStore::Profile};
// The count above is named "address" and these are "Address0", "Address1" and so on. Names fold
// case, so the index alone keeps an entry from colliding with the count. The store must be spelled
// out here, or the family would follow the gateway's mode.
inline constexpr Numbered<TextSetting> kClientAddress{{"Clients", "Address", "", SettingStore::Profile}};
inline constexpr Numbered<BinarySetting> kClientExpiry{{"Clients", "Expiry"}};
inline constexpr Numbered<BinarySetting> kClientTimeActivated{{"Clients", "TimeActivated"}};

// --- Machines (profile store) ---
inline constexpr RateSetting kHourlyRate{"Machines", "hourlyRate", 5.0};

// Describe flattens the different setting types into one element type, so that a single loop can
// cover them. A numbered family takes one entry, with `numbered` set and the name without its
// index. The ranges are not carried over. A declaration left out of this list still compiles and
// can be read, but code that walks the array will not see it.
inline constexpr SettingInfo kAllSettings[] = {
    Describe(kWwwClientPort),
    Describe(kWwwServerPort),
    Describe(kWwwServerAddress),
    Describe(kConnectionType),
    Describe(kUseProxy),
    Describe(kProxyAddress),
    Describe(kProxyPort),
    Describe(kProxyExceptions),
    Describe(kProxyExceptionChoice),
    Describe(kAllowLocalTargets),
    Describe(kTunnelPorts),
    Describe(kDialUpService),
    Describe(kDialUpRetries),
    Describe(kLoginName),
    Describe(kLoginPassword),
    Describe(kDisconnectSeconds),
    Describe(kForceDisconnect),
    Describe(kTimeout),
    Describe(kRequestSeconds),
    Describe(kMaxHeaderBytes),
    Describe(kMaxConnections),
    Describe(kMaxConnectionsPerMachine),
    Describe(kPortCount),
    Describe(kPortProtocol),
    Describe(kPortNumber),
    Describe(kServerPort),
    Describe(kPermittedPeers),
    Describe(kMaxAdminConnections),
    Describe(kSpecialEntries),
    Describe(kSpecialRequest),
    Describe(kSpecialResponseFile),
    Describe(kDiagnostics),
    Describe(kShowIcon),
    Describe(kAccessFile),
    Describe(kStatusHost),
    Describe(kSetupDirectory),
    Describe(kAllowAll),
    Describe(kAccessRanges),
    Describe(kClientCount),
    Describe(kClientAddress),
    Describe(kClientExpiry),
    Describe(kClientTimeActivated),
    Describe(kHourlyRate),
};
