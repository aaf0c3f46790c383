#pragma once

// A live bridge: a copy of its definition, read by the engine when it
// rebuilds the groups' bridge targets.  A ReferenceCountedObject created with
// one reference by the engine; engine main queue only.

#include "runtime/ReferenceCountedObject.hpp"

#include "config/EngineResults.hpp"

#include <cstdint>
#include <string>
#include <vector>

class Bridge : public ReferenceCountedObject
{
public:
    Bridge() = default;

    // Copies the definition; true with errorCode 0.
    virtual bool configure(const ConfigurationObjects::Bridge& configuration, int32_t& errorCode);

    const std::string& id() const { return _configuration.id; }
    const std::vector<std::string>& groupIds() const { return _configuration.groups; }
    const ConfigurationObjects::Bridge& configuration() const { return _configuration; }

    // Status and error text of a bridge refused because it would close a
    // loop between groups.
    static constexpr int32_t kLoopDetectedStatus = ConfigurationObjects::BridgeCreationDetail::bcsWouldFormLoop;
    static constexpr const char* kLoopDetectedMessage = "createBridge/local loop detected";

    // The loop check of a new bridge against the existing ones (in the
    // engine's bridge order): each bridge is a star from its first group to
    // its others; group ids are compared exactly.  True when the bridges
    // together would form a cycle, which includes a second bridge over the
    // same two groups and a bridge that names one group twice.
    static bool closesLoop(const std::vector<const ConfigurationObjects::Bridge*>& existing,
                           const ConfigurationObjects::Bridge& candidate);
    // closesLoop as the engine's createBridge applies it: 0 when the bridge
    // may be created; otherwise logs kLoopDetectedMessage and returns
    // kLoopDetectedStatus.
    static int32_t checkForLoop(const std::vector<const ConfigurationObjects::Bridge*>& existing,
                                const ConfigurationObjects::Bridge& candidate);

private:
    ConfigurationObjects::Bridge _configuration;
};
