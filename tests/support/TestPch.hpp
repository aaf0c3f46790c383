#pragma once

// Precompiled once for every test binary: GoogleTest, GoogleMock and the JSON
// library are most of what a test file's compile parses, and the sanitizer
// build parses them again for every file otherwise.  Only third-party and
// standard headers belong here, so that a change to the project's own headers
// never rebuilds the image.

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
