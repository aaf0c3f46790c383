// Platform services the host reports: handed to the discovery manager on
// engineMainQ, which fetches their configuration documents.
#include "engine/Engine.hpp"

#include "engine/discovery/DiscoveryManager.hpp"

#include "runtime/TaskExecutor.hpp"

#include <string>

namespace
{
// Passes the host's reports of services found, found again or lost to the discovery manager. Each
// call copies its C strings through textOf, where null becomes an empty string, and submits a task
// to _mainQ, so the caller's buffers need not outlive the call.
std::string textOf(const char* text)
{
    return text != nullptr ? text : "";
}
} // namespace

void Engine::platformServiceDiscovered(const char* id, const char* serviceJson)
{
    _mainQ->submit("platformServiceDiscovered", [this, id = textOf(id), json = textOf(serviceJson)] {
        // Tested when the task runs, not when the host calls: a report that finds no manager then
        // is dropped.
        if (_discoveryManager != nullptr) {
            _discoveryManager->platformServiceDiscovered(id.c_str(), json.c_str());
        }
    });
}

void Engine::platformServiceRediscovered(const char* id, const char* serviceJson)
{
    _mainQ->submit("platformServiceRediscovered", [this, id = textOf(id), json = textOf(serviceJson)] {
        if (_discoveryManager != nullptr) {
            _discoveryManager->platformServiceRediscovered(id.c_str(), json.c_str());
        }
    });
}

void Engine::platformServiceUndiscovered(const char* id)
{
    _mainQ->submit("platformServiceUndiscovered", [this, id = textOf(id)] {
        if (_discoveryManager != nullptr) {
            _discoveryManager->platformServiceUndiscovered(id.c_str());
        }
    });
}
