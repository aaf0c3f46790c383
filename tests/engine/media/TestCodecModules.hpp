#pragma once

// Where the test codec modules are (built by tests/engine/core, see
// modules/TestCodecModule.c) and what they record of the calls they see.

#include "engine/media/LoadableModule.hpp"
#include "tests/support/TestSupport.hpp"

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

namespace TestCodecModules
{

// The module of one variant ("good", "no_entry", ...); canonical, as the
// process's memory map names it.
inline std::string path(const std::string& variant)
{
    char self[4096] = {};
    const ssize_t length = ::readlink("/proc/self/exe", self, sizeof(self) - 1);
    std::string folder(self, length > 0 ? static_cast<size_t>(length) : 0);
    folder = folder.substr(0, folder.rfind('/') + 1) + "../core/";
    const std::string file = folder + "corvel_test_codec_" + variant + ".so";
    std::error_code error;
    const std::filesystem::path canonical = std::filesystem::canonical(file, error);
    return error ? file : canonical.string();
}

// True while a library of that path is mapped into this process.
inline bool isMapped(const std::string& file)
{
    std::ifstream maps("/proc/self/maps");
    for (std::string line; std::getline(maps, line);) {
        if (line.size() >= file.size() && line.compare(line.size() - file.size(), file.size(), file) == 0) {
            return true;
        }
    }
    return false;
}

// The module of the variant under the codec name, loaded, initialised with
// "null" and given its descriptor, as the engine's start does; null (with a
// test failure) when any step fails.
inline std::unique_ptr<LoadableModule> loadedAndDescribed(const std::string& variant, const std::string& name)
{
    ConfigurationObjects::ExternalModule entry;
    entry.name = name;
    entry.file = path(variant);
    auto module = std::make_unique<LoadableModule>(entry);
    if (!module->load() || module->functions().initializeModule("null") != 0) {
        ADD_FAILURE() << "cannot load and initialise " << entry.file;
        return nullptr;
    }
    auto descriptor = std::make_unique<ConfigurationObjects::ExternalCodecDescriptor>();
    ConfigurationObjects::from_json(nlohmann::json::parse(module->functions().getModuleDescriptor()), *descriptor);
    module->attachDescriptor(std::move(descriptor));
    return module;
}

// Points the modules' call records at file (emptied) for its lifetime.
class CallRecord
{
public:
    explicit CallRecord(std::string file) : _file(std::move(file))
    {
        std::filesystem::remove(_file);
        ::setenv("CORVEL_TEST_MODULE_LOG", _file.c_str(), 1);
    }
    ~CallRecord() { ::unsetenv("CORVEL_TEST_MODULE_LOG"); }

    std::vector<std::string> lines() const
    {
        std::vector<std::string> out;
        std::ifstream in(_file);
        for (std::string line; std::getline(in, line);) {
            out.push_back(line);
        }
        return out;
    }
    // The calls without repeats: a run of the same call counts once.
    std::vector<std::string> calls() const
    {
        std::vector<std::string> out;
        for (const std::string& line : lines()) {
            std::string call = line.substr(0, line.find(' ', line.find(' ') + 1));
            if (out.empty() || out.back() != call) {
                out.push_back(call);
            }
        }
        return out;
    }
    void clear() const { std::filesystem::remove(_file); }

private:
    std::string _file;
};

} // namespace TestCodecModules
