// The settings snapshot a request takes: read once, and again only after a write to the
// registry, also the first write of a hive that did not exist yet.
#include <memory>

#include "service/gateway/SettingsSource.h"
#include "settings/Settings.h"
#include "tests/unit/gateway/GatewayTestSupport.h"

namespace {

TEST_F(GatewayTest, SettingsSnapshotIsKeptUntilTheRegistryChanges) {
  SettingsSource source;
  // A fresh registry: no hive yet, the defaults.
  const std::shared_ptr<const RequestSettings> first = source.Current();
  EXPECT_EQ(first->statusHost, "quillgate.status");
  EXPECT_EQ(source.Current().get(), first.get()) << "read again with nothing changed";

  ASSERT_TRUE(WriteProfileString("Status", "host", "status.lan"));  // makes the hive
  const std::shared_ptr<const RequestSettings> second = source.Current();
  EXPECT_NE(second.get(), first.get());
  EXPECT_EQ(second->statusHost, "status.lan");
  EXPECT_EQ(source.Current().get(), second.get());

  ASSERT_TRUE(WriteProfileInt("Host", "maxConnections", 7));  // any setting, any write
  EXPECT_EQ(source.Current()->maxConnections, 7);
}

}  // namespace
