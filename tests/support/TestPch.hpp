#pragma once

// Precompiled once for every test binary of the sanitizer build (see
// tests/CMakeLists.txt): GoogleTest, GoogleMock, the JSON library and the
// standard headers are most of what a test file's compile parses.  Only
// third-party and standard headers belong here, so that a change to the
// project's own headers never rebuilds the image.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>
