#pragma once

// The loop check of bridge definitions: bridges are edges between group
// vertices; a cycle means audio would circulate.  A plain value.

#include <cstddef>
#include <vector>

class UndirectedGraph
{
public:
    // vertexCount empty adjacency lists (any earlier edges are dropped).
    void init(size_t vertexCount);
    // Appends b to a's list and a to b's (a repeated edge is appended again).
    // Vertices out of range are ignored.
    void addEdge(size_t a, size_t b);
    // Depth-first search from every unvisited vertex in ascending order; true
    // as soon as a visited vertex other than the current vertex's parent is
    // met (for a start vertex, any visited neighbour).
    bool isCyclic() const;

private:
    bool hasCycleFrom(size_t vertex, size_t parent, bool hasParent, std::vector<bool>& visited) const;

    std::vector<std::vector<size_t>> _adjacency;
};
