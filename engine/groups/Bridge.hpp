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

private:
    ConfigurationObjects::Bridge _configuration;
};
