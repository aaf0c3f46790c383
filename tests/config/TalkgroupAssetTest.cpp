// The talk-group asset record: defaults and what a copy carries.
#include "config/TalkgroupAsset.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace
{

// Checks that a new asset has an empty id and a default group, and that copy construction carries
// the id, the nested group, the attached JSON and the example mark.
TEST(TalkgroupAsset, StartsEmptyWithTheGroupDefaultsAndCopiesWhole)
{
    ConfigurationObjects::TalkgroupAsset asset;
    EXPECT_EQ(asset.id, "");
    EXPECT_EQ(asset.group, ConfigurationObjects::Group());

    asset.id = "dev-1";
    asset.group.id = "g1";
    asset.group.name = "Ops";
    asset._attached = nlohmann::json{{"k", 1}};
    // Sets the mark that the copy must carry.
    asset.initForExample();
    const ConfigurationObjects::TalkgroupAsset copy(asset);
    EXPECT_EQ(copy, asset);
    EXPECT_EQ(copy.id, "dev-1");
    EXPECT_EQ(copy.group.name, "Ops");
    EXPECT_TRUE(copy._example);
    EXPECT_EQ(copy._attached.get(), (nlohmann::json{{"k", 1}}));
}

} // namespace
