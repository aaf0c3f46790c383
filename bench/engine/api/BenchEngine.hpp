#pragma once

// The engine as the interface benchmarks start it: through the interface, as
// a host would, in a private folder under /tmp with a certificate made by
// openssl, timelines off so no disk work mixes into the figures.

#include "engine/api/CorvelEngine.h"

#include <nlohmann/json.hpp>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace BenchEngine
{

inline std::string readFile(const std::string& path)
{
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// The engine's folder once it runs; empty (said on stderr) when it does not.
// name: what the folder is called after, e.g. "tick".
inline std::string start(const std::string& name)
{
    std::string folderTemplate = "/tmp/corvel-" + name + "-bench-XXXXXX";
    if (::mkdtemp(folderTemplate.data()) == nullptr) {
        std::perror("mkdtemp");
        return {};
    }
    const std::string base = folderTemplate;
    const std::string command = "openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=corvel-bench -keyout " +
                                base + "/key.pem -out " + base + "/cert.pem 2>/dev/null";
    if (std::system(command.c_str()) != 0) {
        std::fprintf(stderr, "openssl could not make the engine's certificate\n");
        std::filesystem::remove_all(base);
        return {};
    }
    const nlohmann::json policy = {
        {"dataDirectory", base},
        {"networking", {{"defaultNic", "lo"}}},
        {"timelines", {{"enabled", false}}},
        {"security",
         {{"certificate", {{"certificate", readFile(base + "/cert.pem")}, {"key", readFile(base + "/key.pem")}}}}},
    };
    corvelSetLogLevel(1);
    if (corvelInitialize(policy.dump().c_str(), "{}", nullptr) != 0 || corvelStart() != 0) {
        std::fprintf(stderr, "the engine did not start\n");
        corvelShutdown();
        std::filesystem::remove_all(base);
        return {};
    }
    return base;
}

// Shuts the engine down and removes its folder.
inline void stop(const std::string& base)
{
    corvelShutdown();
    std::error_code ignored;
    std::filesystem::remove_all(base, ignored);
}

} // namespace BenchEngine
