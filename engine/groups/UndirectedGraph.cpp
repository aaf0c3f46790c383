/*
 * Finds loops among undirected edges by depth-first search over adjacency lists; init must run
 * first, since addEdge ignores edges while no vertices exist.
 */
#include "engine/groups/UndirectedGraph.hpp"

void UndirectedGraph::init(size_t vertexCount) { _adjacency.assign(vertexCount, {}); }

void UndirectedGraph::addEdge(size_t a, size_t b)
{
    if (a >= _adjacency.size() || b >= _adjacency.size())
        return;
    _adjacency[a].push_back(b);
    _adjacency[b].push_back(a);
}

bool UndirectedGraph::isCyclic() const
{
    std::vector<bool> visited(_adjacency.size(), false);
    for (size_t vertex = 0; vertex < _adjacency.size(); ++vertex)
    {
        // Vertex 0 is a real index, so false, not the 0, marks a missing parent.
        if (!visited[vertex] && hasCycleFrom(vertex, 0, false, visited))
            return true;
    }
    return false;
}

bool UndirectedGraph::hasCycleFrom(size_t vertex, size_t parent, bool hasParent, std::vector<bool>& visited) const
{
    visited[vertex] = true;
    for (size_t neighbour : _adjacency[vertex])
    {
        if (!visited[neighbour])
        {
            if (hasCycleFrom(neighbour, vertex, true, visited))
                return true;
        }
        else if (!hasParent || neighbour != parent)
        {
            // A doubled edge 0-1 counts too: 1 skips its parent 0 twice, then 0 meets 1 again.
            return true;
        }
    }
    return false;
}
