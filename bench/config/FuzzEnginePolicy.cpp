// Feeds arbitrary bytes to the engine policy reader the way the daemon and the
// engine interface do (parse, read, write compact text), then takes the text
// through two more hops, as the engine interface and the engine do.  The
// first hop may still change (a policy that never read a discovery section
// gains the SSDP and SAP well-known addresses on its next read); from the
// second hop on the text must be a fixed point.

#include "bench/fuzz/FuzzChecks.hpp"
#include "config/ConfigurationJson.hpp"
#include "config/EnginePolicy.hpp"

#include <cstdint>
#include <string>

namespace
{
using FuzzChecks::fail;
using ConfigurationObjects::EnginePolicy;

// One hop: the written text parsed and read again, then written.
std::string hop(const std::string& text)
{
    const nlohmann::json doc = nlohmann::json::parse(text, nullptr, false);
    if (doc.is_discarded()) {
        fail("written policy text does not parse", text, "");
    }
    EnginePolicy policy;
    from_json(doc, policy);
    return ConfigurationObjects::serializeEnginePolicy(policy);
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    // Text that does not parse never reaches the readers; its loader refuses it.
    const nlohmann::json doc = nlohmann::json::parse(data, data + size, nullptr, false);
    if (doc.is_discarded()) {
        return 0;
    }

    EnginePolicy policy;
    from_json(doc, policy);
    const std::string first = ConfigurationObjects::serializeEnginePolicy(policy);
    if (first == "{}") {
        fail("a parsed document gave a policy that cannot be written", first, "");
    }

    const std::string second = hop(first);
    const std::string third = hop(second);
    if (second != third) {
        fail("policy text is not stable across a read and a write", second, third);
    }
    return 0;
}
