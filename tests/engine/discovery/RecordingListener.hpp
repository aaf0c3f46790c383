/*
 * Turns discovery callbacks into a list that a test can compare as a whole. Each callback passes
 * its arguments to add() with the kind name chosen at construction, and add() either drops the
 * report or appends a row of strings under the lock. calls() and clear() take the same lock, so
 * reports may arrive on one thread while a test reads or resets the list on another.
 */
#pragma once

// A discovery listener that records what discovery reports, as
// {kind, first text, second text}.  Tests name the kinds they compare
// against; a report whose kind is empty is not recorded.

#include "engine/discovery/DiscoveryManager.hpp"

#include <mutex>
#include <string>
#include <vector>

namespace DiscoveryTest
{

using Calls = std::vector<std::vector<std::string>>;

class RecordingListener : public IDiscoveryListener
{
public:
    struct Kinds
    {
        std::string assetDiscovered, assetRediscovered, assetUndiscovered;
        std::string groupDiscovered, groupRediscovered, groupUndiscovered;
        std::string kestrin, trellisware;
    };
    // Every report, assets as "discovered", "rediscovered", "undiscovered".
    static Kinds assetKinds()
    {
        // The values fill Kinds by position, so their order must follow the order in which its
        // members are declared.
        return {"discovered", "rediscovered", "undiscovered", "groupDiscovered", "groupRediscovered",
                "groupUndiscovered", "kestrin", "trellisware"};
    }
    // Every report, assets as "assetDiscovered" and so on.
    static Kinds prefixedKinds()
    {
        Kinds kinds = assetKinds();
        kinds.assetDiscovered = "assetDiscovered";
        kinds.assetRediscovered = "assetRediscovered";
        kinds.assetUndiscovered = "assetUndiscovered";
        return kinds;
    }
    // Discovered groups alone, as "discovered", "rediscovered", "undiscovered".
    static Kinds groupKinds() { return {"", "", "", "discovered", "rediscovered", "undiscovered", "", ""}; }

    explicit RecordingListener(Kinds kinds = assetKinds()) : _kinds(std::move(kinds)) {}

    void onGroupAssetDiscovered(const char* id, const char* json) override { add(_kinds.assetDiscovered, id, json); }
    void onGroupAssetRediscovered(const char* id, const char* json) override
    {
        add(_kinds.assetRediscovered, id, json);
    }
    void onGroupAssetUndiscovered(const char* id, const char* json) override
    {
        add(_kinds.assetUndiscovered, id, json);
    }
    void onGroupDiscovered(const char* id, const char* json) override { add(_kinds.groupDiscovered, id, json); }
    void onGroupRediscovered(const char* id, const char* json) override { add(_kinds.groupRediscovered, id, json); }
    void onGroupUndiscovered(const char* id, const char* json) override { add(_kinds.groupUndiscovered, id, json); }
    void onForwardKestrinQueryToActiveDiscoveryManager(const char* document) override
    {
        // This report has one text; the empty second one keeps its row three entries long like the
        // others.
        add(_kinds.kestrin, document, "");
    }
    void onForwardTrelliswareQueryToActiveDiscoveryManager(const char* first, const char* second) override
    {
        add(_kinds.trellisware, first, second);
    }
    // Returns a copy made under the lock, so a comparison is not disturbed by reports that come in
    // later.
    Calls calls()
    {
        std::lock_guard<std::mutex> hold(_lock);
        return _calls;
    }
    void clear()
    {
        std::lock_guard<std::mutex> hold(_lock);
        _calls.clear();
    }

private:
    void add(const std::string& kind, const char* a, const char* b)
    {
        // _kinds is const, so it can be read before the lock is taken.
        if (kind.empty()) {
            return;
        }
        std::lock_guard<std::mutex> hold(_lock);
        // A std::string must not be built from a null pointer, so null is recorded as "(null)",
        // which also tells it apart from an empty text.
        _calls.push_back({kind, a != nullptr ? a : "(null)", b != nullptr ? b : "(null)"});
    }
    const Kinds _kinds;
    std::mutex _lock;
    Calls _calls;
};

} // namespace DiscoveryTest
