#include "config/snapshot_cache.h"

#include <gtest/gtest.h>

#include <atomic>

#include "support/scratch.h"

namespace kestrune::config {
namespace {

// Counts the values it makes; each value is its snapshot's listen address.
struct CountingCache {
  std::atomic<int> made{0};
  std::shared_ptr<SnapshotCache<std::string>> cache =
      std::make_shared<SnapshotCache<std::string>>([this](const std::shared_ptr<const Config>& cfg) {
        ++made;
        return std::make_shared<const std::string>(cfg->Server.Listen);
      });
};

base::Status listenOn(Store& store, std::string address) {
  return store.Update([&](Config& cfg) -> base::Status {
    cfg.Server.Listen = address;
    return {};
  });
}

TEST(SnapshotCache, MakesEachInstalledDocumentsValueBeforeItIsAskedFor) {
  const kestrune::testing::TempDir dir;
  auto store = Store::Open(dir.file("config.json")).value();
  CountingCache counting;
  makeOnInstall(*store, counting.cache);
  EXPECT_EQ(counting.made, 1);  // the current document, at once

  const auto first = store->snapshot();
  ASSERT_TRUE(listenOn(*store, ":9001"));
  EXPECT_EQ(counting.made, 2);
  const auto second = store->snapshot();
  EXPECT_EQ(*counting.cache->of(second), ":9001");
  // A reader that took its snapshot just before the change still finds its value.
  EXPECT_EQ(*counting.cache->of(first), first->Server.Listen);
  EXPECT_EQ(counting.made, 2);

  // A failed change installs nothing.
  EXPECT_FALSE(store->Update([](Config&) { return base::fail("refused"); }));
  EXPECT_EQ(counting.made, 2);

  // Two changes later the oldest is made anew, once, and kept.
  ASSERT_TRUE(listenOn(*store, ":9002"));
  EXPECT_EQ(*counting.cache->of(first), first->Server.Listen);
  EXPECT_EQ(*counting.cache->of(first), first->Server.Listen);
  EXPECT_EQ(counting.made, 4);
}

// A value the cache has let go of lives only as long as its callers hold it, also on
// the thread that found it last.
TEST(SnapshotCache, HoldsNoValueItLetGoOf) {
  const kestrune::testing::TempDir dir;
  auto store = Store::Open(dir.file("config.json")).value();
  CountingCache counting;
  makeOnInstall(*store, counting.cache);
  const auto first = store->snapshot();
  const std::weak_ptr<const std::string> found = counting.cache->of(first);
  EXPECT_EQ(*counting.cache->of(first), first->Server.Listen);  // found again
  EXPECT_EQ(counting.made, 1);

  ASSERT_TRUE(listenOn(*store, ":9001"));
  ASSERT_TRUE(listenOn(*store, ":9002"));
  EXPECT_TRUE(found.expired());
  EXPECT_EQ(*counting.cache->of(first), first->Server.Listen);  // made anew
  EXPECT_EQ(counting.made, 4);
}

}  // namespace
}  // namespace kestrune::config
