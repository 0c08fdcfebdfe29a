#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "config/config_test_support.hpp"
#include "vossik/indexer/config/plugins.hpp"
#include "config/user_paths_internal.hpp"

namespace vossik::indexer::config {
namespace {

using testing::ScopedEnv;

// Shaped like the store's update record: only `packages` and `state` matter.
struct PackageUpdate {
  std::string package_id;
  std::string state;
};
// The tests rely on aggregate initialisation, so the order of the members matters.
struct UpdateRecord {
  std::string project;
  std::vector<PackageUpdate> packages;
};

TEST(PendingUpdateRecords, OnlyAvailableAndUnreachableInRecordOrder) {
  // States are matched exactly: "Available" with a capital and "available " with a trailing space
  // are both left out.
  UpdateRecord record{"p",
                      {{"a", "up_to_date"},
                       {"b", "available"},
                       {"c", "unreachable"},
                       {"d", "Available"},
                       {"e", "not_approved"},
                       {"f", "available "},
                       {"g", "available"}}};
  auto pending = pending_update_records(record);
  ASSERT_EQ(pending.size(), 3u);
  // The results are pointers into record.packages, not copies, so the record must outlive them and
  // its vector must not reallocate.
  EXPECT_EQ(pending[0], &record.packages[1]);
  EXPECT_EQ(pending[1], &record.packages[2]);
  EXPECT_EQ(pending[2], &record.packages[6]);
  EXPECT_TRUE(pending_update_records(UpdateRecord{}).empty());
}

TEST(UpdateFromNames, InDeclarationOrder) {
  EXPECT_EQ(to_string(UpdateFrom::url), "url");
  EXPECT_EQ(to_string(UpdateFrom::registry), "registry");
  EXPECT_EQ(UpdateConfig{}.from, UpdateFrom::url);
  EXPECT_FALSE(UpdateConfig{}.auto_apply);
}

TEST(UserStoreRoot, FromVossikHomeElseHome) {
  {
    // Each case has its own block, so its ScopedEnv objects are destroyed before the next case
    // sets the same variables.
    ScopedEnv store("VOSSIK_HOME", "relative/store");
    ScopedEnv home("HOME", "/home/op");
    auto root = resolve_user_store_root();
    ASSERT_TRUE(root.ok());
    EXPECT_EQ(root.value(), "relative/store");  // used unchanged
  }
  {
    // An empty VOSSIK_HOME counts as unset, so the root falls back to .vossik under HOME.
    ScopedEnv store("VOSSIK_HOME", "");
    ScopedEnv home("HOME", "/home/op");
    auto root = resolve_user_store_root();
    ASSERT_TRUE(root.ok());
    EXPECT_EQ(root.value(), "/home/op/.vossik");
  }
  {
    ScopedEnv store("VOSSIK_HOME", std::nullopt);
    // A relative HOME is refused, although a relative VOSSIK_HOME is accepted above.
    ScopedEnv home("HOME", "home/op");
    auto root = resolve_user_store_root();
    ASSERT_FALSE(root.ok());
    EXPECT_EQ(root.error().message(), "home directory home/op is not absolute");
  }
  {
    ScopedEnv store("VOSSIK_HOME", std::nullopt);
    ScopedEnv home("HOME", "");
    auto root = resolve_user_store_root();
    ASSERT_FALSE(root.ok());
    EXPECT_EQ(root.error().message(), "no home directory: neither VOSSIK_HOME nor HOME is set");
    EXPECT_FALSE(home_directory().has_value());
  }
}

}  // namespace
}  // namespace vossik::indexer::config
