#include "engine/groups/Bridge.hpp"

bool Bridge::configure(const ConfigurationObjects::Bridge& configuration, int32_t& errorCode)
{
    _configuration = configuration;
    errorCode = 0;
    return true;
}
