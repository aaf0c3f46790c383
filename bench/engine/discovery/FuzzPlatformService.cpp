// Feeds arbitrary bytes to the platform-service notification reader, as the
// host's corvelPlatformServiceDiscovered text, then to the check that decides
// whether its uri and host may go into a fetch.  A refused text leaves the
// record at its defaults; what was read writes a text that reads back to the
// same record; a value the check passes can never end a request line.

#include "bench/fuzz/FuzzChecks.hpp"
#include "config/ConfigurationJson.hpp"
#include "config/PlatformService.hpp"
#include "engine/discovery/DiscoveryManager.hpp"

#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>

namespace
{
using FuzzChecks::check;
using FuzzChecks::fail;
using ConfigurationObjects::PlatformDiscoveredService;

// The check passes exactly the values without a blank, a control character
// or DEL: anything else could end the request line or a header field.
void checkFits(const std::string& value)
{
    const bool clean = std::none_of(value.begin(), value.end(), [](char c) {
        const auto byte = static_cast<unsigned char>(c);
        return byte <= 0x20 || byte == 0x7F;
    });
    if (DiscoveryManager::fitsHttpRequest(value) != clean) {
        fail(clean ? "a value fit for a request was refused" : "a value that breaks a request line passed the check",
             value, "");
    }
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    PlatformDiscoveredService record;
    record.id = "left over";
    record.address.port = 7;
    if (!record.deserialize(text)) {
        check(record == PlatformDiscoveredService());
        return 0;
    }
    checkFits(record.uri);
    checkFits(record.address.address);

    const std::string first = ConfigurationObjects::serialize(record, -1);
    PlatformDiscoveredService again;
    if (!again.deserialize(first)) {
        fail("a written notification does not read back", first, "");
    }
    if (!(again == record)) {
        fail("a notification does not read back to the same record", first,
             ConfigurationObjects::serialize(again, -1));
    }
    return 0;
}
