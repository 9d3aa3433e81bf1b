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

// Opens a protected form as UnprotectSecret does, but tells a sealed text that cannot be opened
// from a clear one: when the machine key cannot be read (missing, no permission, not a key) or
// the text does not open under it, returns false with `clear` empty and `problem` naming the key
// file and the reason. Text without the prefix, or not shaped as a sealed form, is clear text.
bool OpenProtectedSecret(std::string_view stored, std::string& clear, std::string& problem);

// Path of the machine key file.
std::string MachineKeyFile();
