/*
 * Gives each gateway test its own registry folder, and a gateway that is built when first asked
 * for. SetUp points the registry at a new folder and reloads the hives; TearDown destroys the
 * gateway, reloads and deletes the folder. A loopback listener stands in for the upstream side.
 */
#include "tests/unit/gateway/GatewayTestSupport.h"

#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "platform/registry/Registry.h"
#include "settings/Settings.h"

namespace {

std::filesystem::path MakeTemporaryFolder(const char* stem) {
  // mkdtemp replaces the X's in place, so it needs a writable string. A failure gives an empty
  // path.
  std::string pattern = (std::filesystem::temp_directory_path() / stem).string() + "-XXXXXX";
  const char* made = mkdtemp(pattern.data());
  return made != nullptr ? std::filesystem::path(made) : std::filesystem::path();
}

}  // namespace

const std::filesystem::path& TestRoot() {
  static const std::filesystem::path root = MakeTemporaryFolder("qg-gateway-test");
  return root;
}

void GatewayTest::SetUp() {
  // The stem is an absolute path, so joining it to the temporary directory yields the stem itself
  // and the folder lands inside TestRoot().
  folder_ = MakeTemporaryFolder((TestRoot() / "registry").c_str());
  ASSERT_FALSE(folder_.empty());
  setenv("QUILLGATE_REGISTRY", folder_.c_str(), 1);
  RegReloadHives();
}

void GatewayTest::TearDown() {
  DestroyGateway();
  RegReloadHives();
  std::error_code ignored;
  std::filesystem::remove_all(folder_, ignored);
}

GatewayServer& GatewayTest::Gateway() {
  if (!gateway_) gateway_ = std::make_unique<GatewayServer>(Parts().Context());
  return *gateway_;
}

GatewayParts& GatewayTest::Parts() {
  if (!parts_) parts_ = std::make_unique<GatewayParts>();
  return *parts_;
}

void GatewayTest::DestroyGateway() {
  // The gateway was built on the context of the parts, so it goes first.
  gateway_.reset();
  parts_.reset();
}

bool GatewayTest::StartOnFreePorts() {
  WriteProfileInt("Connection", "wwwClientPort", 0);
  WriteProfileInt("Administration", "serverPort", 0);
  return Gateway().Start();
}

void GatewayTest::WriteTimeBlock(const std::string& name, const Time& time) {
  const auto seconds = static_cast<std::uint32_t>(static_cast<std::int32_t>(time.GetTime()));
  std::string block(4, '\0');
  // Lowest byte first: 0x01020304 is stored as 04 03 02 01.
  for (int i = 0; i < 4; ++i) block[i] = static_cast<char>((seconds >> (8 * i)) & 0xFF);
  WriteProfileBinary("Clients", name, block);
}

void GatewayTest::WaitForFreshSecond() {
  const std::int64_t start = Now();
  while (Now() == start) std::this_thread::sleep_for(std::chrono::milliseconds(2));
}

LoopbackListener::LoopbackListener() {
  fd_ = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  // Binding to port 0 lets the system choose, and getsockname tells which port it chose. After any
  // failure port_ stays 0, which tests can check.
  if (fd_ < 0 || bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || listen(fd_, 5) != 0 ||
      getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    return;
  }
  port_ = ntohs(address.sin_port);
}

LoopbackListener::~LoopbackListener() {
  if (fd_ >= 0) close(fd_);
}
