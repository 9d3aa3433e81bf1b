// A registry of its own for each test, and the helpers the gateway tests share.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

#include "common/Time.h"
#include "service/app/GatewayHost.h"
#include "service/gateway/GatewayServer.h"

// Made by the test program's main before any registry use: the parent of every test registry
// and the MIME type list that HKEY_CLASSES_ROOT reads.
const std::filesystem::path& TestRoot();

// A fresh registry folder per test; the gateway's settings are read from the profile store.
class GatewayTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // A gateway object on this test's registry, with parts of its own (their construction loads
  // the machine accounts).
  GatewayServer& Gateway();
  // The parts the gateway was given.
  GatewayParts& Parts();
  void DestroyGateway();
  // Start with the browser and administration listeners on free ports chosen by the system.
  bool StartOnFreePorts();

  static void WriteTimeBlock(const std::string& name, const Time& time);
  static std::int64_t Now() { return Time::GetCurrentTime().GetTime(); }
  // Waits for the start of a new second, so that what follows runs within one second.
  static void WaitForFreshSecond();

 private:
  std::filesystem::path folder_;
  std::unique_ptr<GatewayParts> parts_;
  std::unique_ptr<GatewayServer> gateway_;
};

// A listener on loopback for the upstream side; connections wait in its backlog.
class LoopbackListener {
 public:
  LoopbackListener();
  ~LoopbackListener();
  LoopbackListener(const LoopbackListener&) = delete;
  LoopbackListener& operator=(const LoopbackListener&) = delete;
  std::uint16_t Port() const { return port_; }

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
};
