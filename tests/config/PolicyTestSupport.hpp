#pragma once

// Helpers shared by the policy tests: fixtures from tests/config/fixtures and
// a JSON comparison that shows where two documents differ.

#include "config/ConfigurationJson.hpp"
#include "config/EnginePolicy.hpp"

#include "tests/support/TestSupport.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

namespace PolicyTestSupport
{

inline nlohmann::json loadFixture(const std::string& name)
{
    const std::string path = TestSupport::sourceDir() + "/tests/config/fixtures/" + name;
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return nlohmann::json::parse(text.str());
}

inline nlohmann::json written(const ConfigurationObjects::EnginePolicy& policy)
{
    nlohmann::json out;
    to_json(out, policy);
    return out;
}

inline ConfigurationObjects::EnginePolicy readPolicy(const nlohmann::json& doc)
{
    ConfigurationObjects::EnginePolicy policy;
    from_json(doc, policy);
    return policy;
}

// Equal as text: catches a float written where an integer belongs, a
// boolean for a number, a missing or extra key, and key order.  The JSON
// patch between the two names what differs.
inline testing::AssertionResult sameJsonText(const nlohmann::json& expected, const nlohmann::json& actual)
{
    if (expected.dump() == actual.dump()) {
        return testing::AssertionSuccess();
    }
    return testing::AssertionFailure() << "patch from expected to actual: "
                                       << nlohmann::json::diff(expected, actual).dump(1);
}

} // namespace PolicyTestSupport

namespace ConfigurationObjects
{
// Shows a policy in failure messages by its written text and the one member
// the text leaves out.
inline void PrintTo(const EnginePolicy& policy, std::ostream* os)
{
    *os << serializeEnginePolicy(policy) << " maxStorageMb=" << policy.timelines.maxStorageMb;
}
} // namespace ConfigurationObjects
