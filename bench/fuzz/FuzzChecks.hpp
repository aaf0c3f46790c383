#pragma once

// The checks every fuzz target makes of what it fed: a broken promise aborts,
// which libFuzzer keeps as a crash and the corpus replay reports as a failed
// test.  Header-only; any fuzz target includes it.

#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

namespace FuzzChecks
{

inline void check(bool condition)
{
    if (!condition) {
        std::abort();
    }
}

// Aborts naming what broke and the two texts that disagree (either may be
// empty).
[[noreturn]] inline void fail(const char* what, const std::string& first, const std::string& second)
{
    std::fprintf(stderr, "%s\nfirst:  %s\nsecond: %s\n", what, first.c_str(), second.c_str());
    std::abort();
}

// True when part is empty or lies wholly inside text: a parser's view must
// never point outside the bytes it was given.
inline bool inside(std::string_view part, std::string_view text)
{
    return part.empty() || (part.data() >= text.data() && part.data() + part.size() <= text.data() + text.size());
}

} // namespace FuzzChecks
