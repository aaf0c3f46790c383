// Takes arbitrary bytes as a stored timeline event record (the wrapper form
// an event file or a metadata column holds) and as a host's timeline query.
// The reader never throws; an event it accepts writes back a text that reads
// again into the very same event (a stable fixed point), so what a query
// reports for a row is what the row says.
#include "bench/fuzz/FuzzChecks.hpp"
#include "engine/timeline/TimelineEvent.hpp"
#include "engine/timeline/TimelineQueryParameters.hpp"

#include <cstdint>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string text(reinterpret_cast<const char*>(data), size);
    auto* event = new TimelineEvent();
    event->addRef();
    if (event->fromJsonText(text)) {
        const std::string once = event->toJsonText(true);
        auto* again = new TimelineEvent();
        again->addRef();
        if (!again->fromJsonText(once)) {
            FuzzChecks::fail("an event's own text does not read back", text, once);
        }
        const std::string twice = again->toJsonText(true);
        if (twice != once) {
            FuzzChecks::fail("an event's text changes on a second round", once, twice);
        }
        again->release();
    }
    event->release();

    ConfigurationObjects::TimelineQueryParameters query;
    (void)query.deserialize(text);
    return 0;
}
