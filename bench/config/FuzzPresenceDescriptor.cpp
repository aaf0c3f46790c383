// Feeds arbitrary bytes to the presence descriptor's text reader, as a
// presence group does with every packet it receives, then checks that what
// was read writes a text that reads back to the same text: the reader never
// crashes and what it accepts survives a relay through another node.

#include "bench/fuzz/FuzzChecks.hpp"
#include "config/ConfigurationJson.hpp"
#include "config/Presence.hpp"

#include <cstdint>
#include <string>
#include <string_view>

using FuzzChecks::fail;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    using ConfigurationObjects::PresenceDescriptor;
    const std::string_view text(reinterpret_cast<const char*>(data), size);

    PresenceDescriptor received;
    received.initForExample();
    const PresenceDescriptor before = received;
    if (!received.deserialize(text)) {
        if (!(received == before)) {
            fail("a refused descriptor changed the record", "", "");
        }
        return 0;
    }

    const std::string first = ConfigurationObjects::serialize(received, -1);
    PresenceDescriptor relayed;
    if (!relayed.deserialize(first)) {
        fail("a written descriptor does not read back", first, "");
    }
    const std::string second = ConfigurationObjects::serialize(relayed, -1);
    if (first != second) {
        fail("descriptor text is not stable across a read and a write", first, second);
    }
    return 0;
}
