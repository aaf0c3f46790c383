/*
 * Keeps a bridge's definition and decides whether a new bridge would close a loop. The check turns
 * group ids into vertices and bridges into edges, then asks the graph for a cycle; checkForLoop
 * only adds the log line and the status.
 */
#include "engine/groups/Bridge.hpp"

#include "engine/groups/UndirectedGraph.hpp"
#include "runtime/Logger.hpp"

#include <map>

bool Bridge::configure(const ConfigurationObjects::Bridge& configuration, int32_t& errorCode)
{
    _configuration = configuration;
    errorCode = 0;
    return true;
}

bool Bridge::closesLoop(const std::vector<const ConfigurationObjects::Bridge*>& existing,
                        const ConfigurationObjects::Bridge& candidate)
{
    std::vector<const ConfigurationObjects::Bridge*> all(existing);
    all.push_back(&candidate);
    // Vertices numbered in first-seen order, so the search visits them in
    // the order the bridges were defined.
    std::map<std::string, size_t> vertexOf;
    for (const auto* bridge : all) {
        for (const std::string& group : bridge->groups)
            vertexOf.emplace(group, vertexOf.size());
    }
    UndirectedGraph graph;
    graph.init(vertexOf.size());
    for (const auto* bridge : all) {
        // Bridges {A,B} and {B,C} give edges 0-1 and 1-2, so a candidate {C,A} adds 2-0 and closes
        // the cycle. A bridge with fewer than two groups adds no edge.
        for (size_t i = 1; i < bridge->groups.size(); ++i)
            graph.addEdge(vertexOf[bridge->groups[0]], vertexOf[bridge->groups[i]]);
    }
    return graph.isCyclic();
}

int32_t Bridge::checkForLoop(const std::vector<const ConfigurationObjects::Bridge*>& existing,
                             const ConfigurationObjects::Bridge& candidate)
{
    if (!closesLoop(existing, candidate))
        return 0;
    LOGE("Bridge", "%s", kLoopDetectedMessage);
    return kLoopDetectedStatus;
}
