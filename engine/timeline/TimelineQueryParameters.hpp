#pragma once

// The host's timeline query (the JSON of corvelQueryGroupTimeline): which of
// a group's stored events a timeline report lists, or a read-only statement
// of the host's own.  Read by the timeline, which the engine hands the text
// to unread.

#include "config/ConfigurationObjectBase.hpp"

#include <cstdint>
#include <string>

namespace ConfigurationObjects
{

class TimelineQueryParameters : public ConfigurationObjectBase
{
public:
    // At most this many rows; 0 or less: no limit.
    int64_t maxCount = 50;
    bool mostRecentFirst = true;
    // Only events started at or after this time, ms since the epoch; 0: any.
    uint64_t startedOnOrAfter = 0;
    // Only events ended at or before this time, ms since the epoch; 0: any.
    uint64_t endedOnOrBefore = 0;
    // Only this direction / event type / transmission id; 0 or less: any.
    int32_t onlyDirection = 0;
    int32_t onlyType = 0;
    bool onlyCommitted = true;
    // Only this talker alias / node id; empty: any.
    std::string onlyAlias;
    std::string onlyNodeId;
    int32_t onlyTxId = 0;
    // When not empty: a read-only statement run instead of the built query.
    std::string sql;

    // Reads text: false when it is not JSON (the record is then unchanged).
    // Empty text changes nothing and is no failure.
    bool deserialize(const std::string& text);
};

// Every key optional, with its own absent value (50 for "maxCount", false
// for "mostRecentFirst", true for "onlyCommitted"); a key of the wrong type
// counts as absent.  A value that is not an object gives those values.
void from_json(const nlohmann::json& j, TimelineQueryParameters& p);

} // namespace ConfigurationObjects
