// Feeds arbitrary bytes to the blob description's and the lone RTP header
// description's text readers, as a group's send paths do with the host's
// text, then checks that what was read writes a text that reads back to the
// same text.

#include "bench/fuzz/FuzzChecks.hpp"
#include "config/BlobInfo.hpp"
#include "config/ConfigurationJson.hpp"

#include <cstdint>
#include <string>
#include <string_view>

namespace
{
using FuzzChecks::fail;

template <typename T>
void checkStable(std::string_view text)
{
    T record;
    record.initForExample();
    if (!record.deserialize(text)) {
        if (!(record == T())) {
            fail("a refused text left a record that is not at its defaults", "", "");
        }
        return;
    }
    const std::string first = ConfigurationObjects::serialize(record, -1);
    T again;
    // A header without a payload type writes null, which is a document too.
    if (!again.deserialize(first)) {
        fail("a written description does not read back", first, "");
    }
    const std::string second = ConfigurationObjects::serialize(again, -1);
    if (first != second) {
        fail("description text is not stable across a read and a write", first, second);
    }
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    checkStable<ConfigurationObjects::BlobInfo>(text);
    checkStable<ConfigurationObjects::RtpHeader>(text);
    return 0;
}
