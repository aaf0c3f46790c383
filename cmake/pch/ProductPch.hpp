#pragma once

// Precompiled once for every library of the sanitizer build (see
// CMakeLists.txt): the JSON library and the standard headers are a large part
// of what a source file's compile parses.  Only third-party and standard
// headers belong here, so that a change to the project's own headers never
// rebuilds the image.

#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>
