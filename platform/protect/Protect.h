// Protected form of a secret kept in the registry (the dial-up password): sealed with a key that
// only this machine holds, `machine.key` beside HKLM.db, made on first use.
#pragma once

#include <string>
#include <string_view>

// "qgp1:" followed by base64 of a fresh nonce and the sealed text. Empty when the machine key can
// be neither read nor made (a sealed text is never empty, so callers can tell), so the secret is
// never stored in the clear by mistake.
std::string ProtectSecret(std::string_view clear);

// The clear text of a protected form. Text without the "qgp1:" prefix, or that does not open
// under the machine key, is taken to be the clear text itself and returned unchanged.
std::string UnprotectSecret(std::string_view stored);

// Path of the machine key file.
std::string MachineKeyFile();
