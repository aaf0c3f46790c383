#pragma once

// A group test engine that keeps one timeline for its groups, storing its
// event files in a temporary folder, and records what the timeline reports
// among the engine's other events.

#include "engine/timeline/IGroupTimelineEventNotifier.hpp"
#include "engine/timeline/Timeline.hpp"
#include "tests/engine/groups/GroupTestSupport.hpp"
#include "tests/support/TestSupport.hpp"

#include <nlohmann/json.hpp>

#include <string>
#include <vector>

namespace GroupTest
{

inline constexpr const char* kTimelineNodeId = "{00000000-0000-0000-0000-000000000042}";

template <class Base>
class WithTimeline : public Base, public IGroupTimelineEventNotifier
{
public:
    WithTimeline() : timeline(new Timeline("{group-under-test}", "test group"))
    {
        timeline->addRef();
        timeline->setNotifier(this);
        timeline->setThisNodeId(kTimelineNodeId);
        timeline->setGroupDirectory(folder.path());
    }
    ~WithTimeline() override
    {
        // The groups let their events go before the timeline does.
        this->shutDown();
        this->groups.clear();
        timeline->release();
    }

    Timeline* obtainGroupTimeline(const std::string&, const std::string&) override
    {
        ++obtained;
        return timeline;
    }
    void onGroupTimelineEventStarted(const char*, const char* json, const char*) override
    {
        this->record("onGroupTimelineEventStarted", json);
    }
    void onGroupTimelineEventUpdated(const char*, const char* json, const char*) override
    {
        this->record("onGroupTimelineEventUpdated", json);
    }
    void onGroupTimelineEventEnded(const char*, const char* json, const char*) override
    {
        this->record("onGroupTimelineEventEnded", json);
    }
    void onGroupTimelineGroomed(const char*, const char* json, const char*) override
    {
        this->record("onGroupTimelineGroomed", json);
    }

    // The event JSON of every notification of this name, in order.
    std::vector<nlohmann::json> timelineEvents(const std::string& name)
    {
        std::vector<nlohmann::json> out;
        for (const std::string& text : this->payloads(name))
            out.push_back(nlohmann::json::parse(text));
        return out;
    }

    TestSupport::TempDir folder;
    Timeline* timeline;
    int obtained = 0;
};

} // namespace GroupTest
