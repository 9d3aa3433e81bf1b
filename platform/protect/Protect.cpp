/*
 * Seals text with libsodium's secretbox under a key file shared by the whole machine, and opens it
 * again. ProtectSecret and OpenProtectedSecret both get the key through LoadKey, which starts
 * libsodium first, and only sealing may create a missing key file. The key is read from disk for
 * each operation and wiped afterwards. Texts sealed under a key that is lost or replaced can no
 * longer be opened.
 */
#include "platform/protect/Protect.h"

#include "platform/Descriptor.h"

#include <fcntl.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "platform/registry/Registry.h"

namespace {

// Tells sealed texts from clear ones in the registry; with another prefix, forms already stored
// would be taken for clear text.
constexpr std::string_view kPrefix = "qgp1:";
constexpr mode_t kKeyMode = 0640;

using Key = std::array<unsigned char, crypto_secretbox_KEYBYTES>;

// Wipes the key when it goes out of scope.
struct KeyHolder {
  Key bytes{};
  ~KeyHolder() { sodium_memzero(bytes.data(), bytes.size()); }
};

// sodium_init gives 1 when the library was already started, so only a negative result is a
// failure. The static runs it once and keeps the outcome.
bool SodiumReady() {
  static const bool ready = sodium_init() >= 0;
  return ready;
}

// The hive's path up to its last slash: "/a/b/HKLM.db" gives "/a/b", and a bare file name gives
// the current folder.
std::string KeyFolder() {
  const std::string hive = RegHiveFile(HKEY_LOCAL_MACHINE);
  const size_t slash = hive.rfind('/');
  return slash == std::string::npos ? std::string(".") : hive.substr(0, slash);
}

// Missing folders are made private (0700), as the registry makes its own.
bool MakeFolders(const std::string& folder) {
  // Creates the parents first: "/a/b" makes "/a", then "/a/b". Starting at 1 skips the leading
  // slash, which would give an empty name.
  for (size_t at = 1; at <= folder.size(); ++at) {
    if (at == folder.size() || folder[at] == '/') {
      const std::string part = folder.substr(0, at);
      if (mkdir(part.c_str(), 0700) != 0 && errno != EEXIST) return false;
    }
  }
  return true;
}

// Missing is kept apart from Bad because only a missing key may be made. A damaged or unreadable
// file is left in place.
enum class Read { Ok, Missing, Bad };

// Reads the key; on failure `why` says what was wrong with the file.
Read ReadKey(const std::string& file, Key& key, std::string& why) {
  const Descriptor fd(open(file.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) {
    why = std::strerror(errno);
    return errno == ENOENT ? Read::Missing : Read::Bad;
  }
  size_t got = 0;
  while (got < key.size()) {
    const ssize_t n = read(fd.get(), key.data() + got, key.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) why = std::strerror(errno);
    if (n == 0) why = "shorter than a key (" + std::to_string(got) + " bytes)";
    if (n <= 0) return Read::Bad;
    got += static_cast<size_t>(n);
  }
  unsigned char extra = 0;
  // The file must hold exactly one key, so the end of the file has to come right after its last
  // byte.
  if (read(fd.get(), &extra, 1) == 0) return Read::Ok;
  why = "longer than a key";
  return Read::Bad;
}

// Writes a fresh key to a private temporary file and links it into place: link() fails when the
// key already exists, so of two processes making it at once exactly one key survives.
bool MakeKey(const std::string& folder, const std::string& file) {
  if (!MakeFolders(folder)) return false;
  Key fresh{};
  randombytes_buf(fresh.data(), fresh.size());
  std::array<unsigned char, 8> tag{};
  randombytes_buf(tag.data(), tag.size());
  std::string temp = file + ".tmp.";
  for (unsigned char c : tag) temp += "0123456789abcdef"[c & 15];
  bool written = false;
  {
    const Descriptor fd(open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, kKeyMode));
    if (fd.get() >= 0) {
      // The umask may have narrowed the mode given to open (077 turns 0640 into 0600), so it is
      // set again. The fsync comes before the link so that the final name does not appear ahead of
      // the key's bytes.
      written = fchmod(fd.get(), kKeyMode) == 0 &&
                write(fd.get(), fresh.data(), fresh.size()) == static_cast<ssize_t>(fresh.size()) &&
                fsync(fd.get()) == 0;
    }
  }
  sodium_memzero(fresh.data(), fresh.size());
  // EEXIST counts as success: another process's key is in place, and LoadKey then reads that one
  // instead of `fresh`.
  const bool linked = written && (link(temp.c_str(), file.c_str()) == 0 || errno == EEXIST);
  unlink(temp.c_str());
  return linked;
}

bool LoadKey(bool create, Key& key, std::string& why) {
  if (!SodiumReady()) {
    why = "libsodium could not start";
    return false;
  }
  const std::string file = MachineKeyFile();
  Read result = ReadKey(file, key, why);
  // The key is read back from the file even after MakeKey, since the one that survived may not be
  // ours. If making it fails, `why` keeps the reason from the first read.
  if (result == Read::Missing && create && MakeKey(KeyFolder(), file)) result = ReadKey(file, key, why);
  return result == Read::Ok;
}

}  // namespace

std::string MachineKeyFile() { return KeyFolder() + "/machine.key"; }

std::string ProtectSecret(std::string_view clear) {
  KeyHolder key;
  std::string why;
  if (!LoadKey(true, key.bytes, why)) return {};
  // Laid out as nonce (24 bytes), authenticator (16), then the text's own length: a 10-byte
  // password gives 50 bytes, or 68 base64 characters after the prefix.
  std::vector<unsigned char> sealed(crypto_secretbox_NONCEBYTES + crypto_secretbox_MACBYTES + clear.size());
  unsigned char* nonce = sealed.data();
  // Secretbox needs a new nonce for every text sealed under the same key; it is not secret and
  // travels in front of the box.
  randombytes_buf(nonce, crypto_secretbox_NONCEBYTES);
  crypto_secretbox_easy(sealed.data() + crypto_secretbox_NONCEBYTES,
                        reinterpret_cast<const unsigned char*>(clear.data()), clear.size(), nonce, key.bytes.data());
  std::string encoded(sodium_base64_ENCODED_LEN(sealed.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(encoded.data(), encoded.size(), sealed.data(), sealed.size(), sodium_base64_VARIANT_ORIGINAL);
  encoded.resize(encoded.size() - 1);  // the encoder's NUL
  return std::string(kPrefix) + encoded;
}

bool OpenProtectedSecret(std::string_view stored, std::string& clear, std::string& problem) {
  // Set first, so that each early `return true` below hands back the stored text unchanged.
  clear = std::string(stored);
  if (stored.substr(0, kPrefix.size()) != kPrefix) return true;
  const std::string_view encoded = stored.substr(kPrefix.size());
  if (encoded.empty()) return true;
  std::vector<unsigned char> sealed(encoded.size());
  size_t length = 0;
  // With no end pointer given, decoding fails on any character left over, so the whole rest must
  // be base64. It must also reach 40 bytes, the size of a sealed empty text.
  if (sodium_base642bin(sealed.data(), sealed.size(), encoded.data(), encoded.size(), nullptr, &length, nullptr,
                        sodium_base64_VARIANT_ORIGINAL) != 0 ||
      length < crypto_secretbox_NONCEBYTES + crypto_secretbox_MACBYTES) {
    return true;  // not a sealed form: a clear text that happens to begin with the prefix
  }
  // From here the text counts as sealed, and a failure must not leave the sealed form in `clear`
  // to be used as the secret.
  clear.clear();
  KeyHolder key;
  std::string why;
  // Opening never makes a key: without one nothing here can open.
  if (!LoadKey(false, key.bytes, why)) {
    problem = "the machine key " + MachineKeyFile() + " cannot be read: " + why;
    return false;
  }
  const size_t boxLength = length - crypto_secretbox_NONCEBYTES;
  std::string opened(boxLength - crypto_secretbox_MACBYTES, '\0');
  // Checks the authenticator before decrypting, so a changed byte fails just as a wrong key does.
  if (crypto_secretbox_open_easy(reinterpret_cast<unsigned char*>(opened.data()),
                                 sealed.data() + crypto_secretbox_NONCEBYTES, boxLength, sealed.data(),
                                 key.bytes.data()) != 0) {
    sodium_memzero(opened.data(), opened.size());
    problem = "the machine key " + MachineKeyFile() + " does not open it (sealed under another key)";
    return false;
  }
  clear = std::move(opened);
  return true;
}

std::string UnprotectSecret(std::string_view stored) {
  std::string clear;
  std::string problem;
  return OpenProtectedSecret(stored, clear, problem) ? clear : std::string(stored);
}
