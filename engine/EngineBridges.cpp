// Bridges: the registry, the loop check that keeps traffic from circulating,
// and the groups' bridge targets rebuilt after every change.
#include "engine/Engine.hpp"
#include "engine/LogConfigArgs.hpp"
#include "engine/groups/Bridge.hpp"
#include "engine/groups/Group.hpp"
#include "runtime/Logger.hpp"
#include "runtime/TaskExecutor.hpp"
#include "config/EngineResults.hpp"

#include <nlohmann/json.hpp>

#include <exception>
#include <map>
#include <set>
#include <unordered_map>
#include <vector>
#include <utility>

namespace
{

constexpr const char* kTag = "Engine";
// Upper limit on groups in one bridge, inclusive: 128 is accepted and 129 is refused.
constexpr size_t kMaxBridgeGroups = 128;

// Folds only ASCII 'a' to 'z', independent of locale; digits, punctuation and the bytes of
// multi-byte characters pass through unchanged, so "ops-1" becomes "OPS-1".
std::string upperCased(const std::string& text)
{
    std::string out = text;
    for (char& c : out) {
        if (c >= 'a' && c <= 'z') {
            c = static_cast<char>(c - 'a' + 'A');
        }
    }
    return out;
}

// A refused creation: its status and the error line (none when empty).
struct BridgeFailure
{
    int32_t status;
    const char* line;
};

} // namespace

void Engine::createBridge(const char* json)
{
    LogConfigArgs::logConfigArgs("void Engine::createBridge(const char*)", "Bridge", json);
    // The text is copied into the lambda because the caller's pointer need not outlive this call.
    // Null becomes an empty string, which the task refuses as bcsNoJson.
    _mainQ->submit("createBridge", [this, text = std::string(json != nullptr ? json : "")] { createBridgeTask(text); });
}

void Engine::deleteBridge(const char* id)
{
    _mainQ->submit("deleteBridge", [this, id = std::string(id != nullptr ? id : "")] { deleteBridgeTask(id, true); });
}

void Engine::deleteAllBridges()
{
    _mainQ->submit("deleteAllBridges", [this] {
        // Iterates over a copy of the ids, since each deletion erases from _bridges and would
        // invalidate an iterator into it. The copy is taken when the task runs, so it reflects the
        // registry at that moment.
        for (const std::string& id : registeredBridgeIds()) {
            deleteBridgeTask(id, true);
        }
    });
}

std::vector<std::string> Engine::registeredBridgeIds() const
{
    std::vector<std::string> ids;
    ids.reserve(_bridges.size());
    for (const auto& entry : _bridges) {
        ids.push_back(entry.first);
    }
    return ids;
}

bool Engine::bridgeWouldCloseLoop(const std::vector<std::string>& candidate) const
{
    // Group ids are vertices without regard to case here: "abc" and "ABC"
    // name one group as far as a loop is concerned.
    auto folded = [](const std::vector<std::string>& groups) {
        ConfigurationObjects::Bridge copy;
        for (const std::string& id : groups) {
            copy.groups.push_back(upperCased(id));
        }
        return copy;
    };
    std::vector<ConfigurationObjects::Bridge> existing;
    existing.reserve(_bridges.size());
    for (const auto& entry : _bridges) {
        existing.push_back(folded(entry.second->groupIds()));
    }
    // Addresses are taken only once the vector above is full; growing it afterwards could move its
    // elements and leave these pointers dangling.
    std::vector<const ConfigurationObjects::Bridge*> pointers;
    for (const auto& bridge : existing) {
        pointers.push_back(&bridge);
    }
    return Bridge::closesLoop(pointers, folded(candidate));
}

// The checks run in a fixed order and the first failure decides the reported status: an id already
// registered with only one group listed gives bcsAlreadyExists, not bcsTooFewGroups. Success
// returns from inside the try block; each caught failure falls through to the shared cleanup and
// failure callback.
void Engine::createBridgeTask(const std::string& json)
{
    std::string id;
    ConfigurationObjects::BridgeCreationDetail detail;
    detail.status = 0;
    Bridge* bridge = nullptr;
    try {
        if (json.empty()) {
            throw BridgeFailure{ConfigurationObjects::BridgeCreationDetail::bcsNoJson, "createBridge/empty configuration"};
        }
        ConfigurationObjects::Bridge configuration;
        {
            // The false argument turns off parse exceptions, so malformed text comes back as a
            // discarded value. Valid JSON that is not an object, such as an array, is refused the
            // same way.
            const nlohmann::json parsed = nlohmann::json::parse(json, nullptr, false);
            if (parsed.is_discarded() || !parsed.is_object()) {
                throw BridgeFailure{ConfigurationObjects::BridgeCreationDetail::bcsInvalidConfiguration, nullptr};
            }
            from_json(parsed, configuration);
        }
        // Declared outside the try block so that the failure callback can name the bridge;
        // failures before this assignment report an empty id.
        id = configuration.id;
        if (_bridges.count(id) != 0) {
            throw BridgeFailure{ConfigurationObjects::BridgeCreationDetail::bcsAlreadyExists,
                                "createBridge/duplicate bridge"};
        }
        detail.id = id;
        const std::vector<std::string>& groups = configuration.groups;
        if (groups.size() < 2) {
            throw BridgeFailure{ConfigurationObjects::BridgeCreationDetail::bcsTooFewGroups,
                                "createBridge/insufficient groups"};
        }
        if (groups.size() > kMaxBridgeGroups) {
            throw BridgeFailure{ConfigurationObjects::BridgeCreationDetail::bcsTooManyGroups,
                                "createBridge/too many groups"};
        }
        std::set<std::string> seen;
        for (const std::string& group : groups) {
            // The insert fails when the folded id is already present: with "ops" and "OPS", the
            // second folds to the same key and the bridge is refused.
            if (!seen.insert(upperCased(group)).second) {
                throw BridgeFailure{ConfigurationObjects::BridgeCreationDetail::bcsDuplicateGroup,
                                    "createBridge/duplicate group"};
            }
        }
        if (bridgeWouldCloseLoop(groups)) {
            throw BridgeFailure{ConfigurationObjects::BridgeCreationDetail::bcsWouldFormLoop,
                                "createBridge/local loop detected"};
        }
        bridge = new Bridge();
        // This reference is dropped by the cleanup below if configuration fails, or by
        // deleteBridgeTask once the bridge is registered.
        bridge->addRef();
        int32_t errorCode = 0;
        if (!bridge->configure(configuration, errorCode)) {
            throw BridgeFailure{errorCode, "createBridge/failed configuration"};
        }
        _bridges.emplace(id, bridge);
        // The registry now holds the reference. Clearing the local pointer keeps the cleanup after
        // the catch clauses from releasing a registered bridge.
        bridge = nullptr;
        detail.status = ConfigurationObjects::BridgeCreationDetail::bcsOk;
        LOGD(kTag, "createBridge/created bridge '%s'", id.c_str());
        if (_bridgeSubscriber != nullptr) {
            _bridgeSubscriber->onBridgeCreated(id.c_str(), detail.serialize(-1).c_str());
        }
        rebuildBridgeMemberships();
        return;
    } catch (const BridgeFailure& failure) {
        detail.status = failure.status;
        if (failure.line != nullptr) {
            LOGE(kTag, "%s", failure.line);
        }
    } catch (const std::exception& error) {
        LOGE(kTag, "createBridge/exception: %s", error.what());
    }
    if (bridge != nullptr) {
        bridge->release();
    }
    if (_bridgeSubscriber != nullptr) {
        _bridgeSubscriber->onBridgeCreateFailed(id.c_str(), detail.serialize(-1).c_str());
    }
}

// Returns false, without a callback, when the id is unknown.
bool Engine::deleteBridgeTask(const std::string& id, bool notify)
{
    auto found = _bridges.find(id);
    if (found == _bridges.end()) {
        LOGD(kTag, "deleteBridge/bridge '%s' not found", id.c_str());
        return false;
    }
    LOGD(kTag, "deleteBridge/deleting bridge '%s'", id.c_str());
    Bridge* bridge = found->second;
    // The entry must go before the rebuild, which derives the targets from whatever _bridges still
    // holds. The local pointer keeps the bridge reachable for the release.
    _bridges.erase(found);
    rebuildBridgeMemberships();
    bridge->release();
    if (notify && _bridgeSubscriber != nullptr) {
        _bridgeSubscriber->onBridgeDeleted(id.c_str(), nullptr);
    }
    return true;
}

void Engine::deleteRemainingBridges()
{
    while (!_bridges.empty()) {
        // A copy, not a reference to the map key: the task erases that entry and still uses the id
        // for its callback.
        const std::string id = _bridges.begin()->first;
        deleteBridgeTask(id, true);
    }
}

void Engine::rebuildBridgeMemberships()
{
    // Targets are recomputed from scratch because two groups may stay connected through another
    // bridge after one is removed. Clearing comes before the early return so that deleting the
    // last bridge leaves no group with old targets.
    for (const auto& entry : _groups) {
        entry.second->clearBridgeTargets();
    }
    if (_bridges.empty()) {
        return;
    }
    // Direct sets: the groups that share a bridge with each group (ids that
    // name no registered group are skipped).
    std::unordered_map<Group*, std::set<Group*>> direct;
    for (const auto& entry : _bridges) {
        const std::vector<std::string>& ids = entry.second->groupIds();
        for (size_t a = 0; a < ids.size(); ++a) {
            Group* first = getGroup(ids[a]);
            if (first == nullptr) {
                continue;
            }
            for (size_t b = 0; b < ids.size(); ++b) {
                Group* second = b != a ? getGroup(ids[b]) : nullptr;
                // Two different ids may resolve to the same group, and a group must not become its
                // own target.
                if (second != nullptr && second != first) {
                    direct[first].insert(second);
                    // Inserting both directions keeps the relation symmetric, so every group found
                    // in a set is also a key of the map.
                    direct[second].insert(first);
                }
            }
        }
    }
    // Closure: pass over every group until a pass adds nothing; each pass
    // follows only what the previous pass added.
    std::unordered_map<Group*, std::set<Group*>> closure;
    std::unordered_map<Group*, std::set<Group*>> frontier;
    for (auto& [group, members] : direct) {
        frontier[group] = members;
    }
    bool added = true;
    // With bridges {A,B}, {B,C} and {C,D}, A starts with B. The first pass adds C through B, the
    // second adds D through C, and the third finds nothing new for any group, which ends the loop.
    // The reached sets only grow and the groups are finite, so it terminates.
    while (added) {
        added = false;
        std::unordered_map<Group*, std::set<Group*>> next;
        for (auto& [group, members] : frontier) {
            const std::set<Group*>& own = direct[group];
            std::set<Group*>& reached = closure[group];
            for (Group* member : members) {
                if (member == group) {
                    continue;
                }
                for (Group* x : direct[member]) {
                    // Skips the group itself, its direct neighbours and anything already reached.
                    // This keeps the direct and closure sets disjoint, so the final loop adds each
                    // target once.
                    if (x != group && own.count(x) == 0 && reached.insert(x).second) {
                        next[group].insert(x);
                        added = true;
                    }
                }
            }
        }
        frontier = std::move(next);
    }
    for (const auto& entry : _groups) {
        Group* group = entry.second;
        auto own = direct.find(group);
        // A group on no bridge, or the only registered group on its bridges, stays with the empty
        // target list set at the top.
        if (own == direct.end()) {
            continue;
        }
        for (Group* target : own->second) {
            group->addBridgeTarget(target);
        }
        for (Group* target : closure[group]) {
            group->addBridgeTarget(target);
        }
    }
}
