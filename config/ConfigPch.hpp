#pragma once

// Precompiled for the config library: the JSON library is by far the largest
// part of every record's compile.
#include <nlohmann/json.hpp>

#include <cstdint>
#include <string>
#include <vector>
