// The record of a group learnt from another engine's advert: its report
// text is the exact form hosts parse, and a text that cannot be written is
// "{}", never half a document.
#include "config/DiscoveredGroup.hpp"

#include "config/ConfigurationJson.hpp"

#include <gtest/gtest.h>

using ConfigurationObjects::CorvelDiscoveredGroup;

TEST(DiscoveredGroup, ReportIsCompactSortedAndReadsBack)
{
    CorvelDiscoveredGroup group;
    group.id = "{A1B2-ÄÖ}";
    group.type = 2;
    group.rx.address = "239.1.1.1";
    group.rx.port = 5000;
    group.tx.address = "239.1.1.2";
    group.tx.port = 5002;
    const std::string text = ConfigurationObjects::discoveredGroupReportJson(group);
    EXPECT_EQ(text, R"({"id":"{A1B2-ÄÖ}","rx":{"address":"239.1.1.1","port":5000},)"
                    R"("tx":{"address":"239.1.1.2","port":5002},"type":2})");

    CorvelDiscoveredGroup back;
    back.type = 9;
    ConfigurationObjects::from_json(nlohmann::json::parse(text), back);
    EXPECT_EQ(back, group);
    // Missing keys fall back to the defaults, whatever the record held.
    ConfigurationObjects::from_json(nlohmann::json::parse(R"({"id":"X"})"), back);
    EXPECT_EQ(back.type, 0);
    EXPECT_EQ(back.rx.port, 0);
    EXPECT_EQ(back.tx.address, "");
    EXPECT_EQ(ConfigurationObjects::discoveredGroupReportJson(CorvelDiscoveredGroup{}),
              R"({"id":"","rx":{"address":"","port":0},"tx":{"address":"","port":0},"type":0})");
}

TEST(DiscoveredGroup, UnwritableTextGivesAnEmptyObject)
{
    CorvelDiscoveredGroup group;
    group.id = "G";
    group.rx.address = std::string("239.1.1.\xff", 9);
    EXPECT_EQ(ConfigurationObjects::discoveredGroupReportJson(group), "{}");
}
