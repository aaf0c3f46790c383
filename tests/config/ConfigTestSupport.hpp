#pragma once

// Helpers shared by the configuration record tests: fixtures from
// tests/config/fixtures, a record as its writer writes it, readers of the
// group definition and the engine policy, and a JSON comparison that shows
// where two documents differ.

#include "config/ConfigurationJson.hpp"
#include "config/EnginePolicy.hpp"
#include "config/GroupDefinition.hpp"

#include "tests/support/TestSupport.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <ostream>
#include <sstream>
#include <string>

namespace ConfigTestSupport
{

inline nlohmann::json loadFixture(const std::string& name)
{
    const std::string path = TestSupport::sourceDir() + "/tests/config/fixtures/" + name;
    std::ifstream in(path);
    EXPECT_TRUE(in.good()) << "cannot read " << path;
    std::stringstream text;
    text << in.rdbuf();
    return nlohmann::json::parse(text.str());
}

// The record as its writer writes it.
template <typename T>
nlohmann::json writtenJson(const T& record)
{
    nlohmann::json out;
    to_json(out, record);
    return out;
}

// The minimal group definition with extra keys merged in.
inline nlohmann::json definitionWith(const nlohmann::json& extra)
{
    nlohmann::json doc{{"type", 1}, {"id", "g1"}};
    doc.update(extra);
    return doc;
}

// Reads a group definition that must be accepted.
inline ConfigurationObjects::Group readGroup(const nlohmann::json& doc)
{
    ConfigurationObjects::Group group;
    EXPECT_NO_THROW(from_json(doc, group)) << doc.dump();
    return group;
}

inline ConfigurationObjects::EnginePolicy readPolicy(const nlohmann::json& doc)
{
    ConfigurationObjects::EnginePolicy policy;
    from_json(doc, policy);
    return policy;
}

// Equal as text: catches a float written where an integer belongs, a
// boolean for a number, a missing or extra key, key order and a value that
// differs.  The JSON patch between the two names what differs.
inline testing::AssertionResult sameJson(const nlohmann::json& expected, const nlohmann::json& actual)
{
    if (expected.dump() == actual.dump()) {
        return testing::AssertionSuccess();
    }
    return testing::AssertionFailure() << "patch from expected to actual: "
                                       << nlohmann::json::diff(expected, actual).dump(1);
}

} // namespace ConfigTestSupport

namespace ConfigurationObjects
{
// Shows a definition in failure messages by its written text.
inline void PrintTo(const Group& group, std::ostream* os)
{
    *os << serialize(group, -1) << " hasRtpProfile=" << group.hasRtpProfile
        << " outputGain=" << group.audio.outputGain;
}

// Shows a policy in failure messages by its written text and the one member
// the text leaves out.
inline void PrintTo(const EnginePolicy& policy, std::ostream* os)
{
    *os << serializeEnginePolicy(policy) << " maxStorageMb=" << policy.timelines.maxStorageMb;
}
} // namespace ConfigurationObjects
