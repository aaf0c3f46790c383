#pragma once

// One external codec module: a shared object named by the operator's policy
// ("externalCodecs"), opened with dlopen and driven through the function
// table its entry symbol fills (LoadableModuleApi.h).  Loading the module is
// the operator's choice; what we check is that the module speaks our
// interface before we call any of it: the entry exists, returns 0, fills a
// table of our version and size, and leaves no entry null.
//
// Thread safety: none; the engine loads, calls and unloads a module on its
// main queue.

#include "engine/media/LoadableModuleApi.h"

#include "config/Codecs.hpp"
#include "config/EngineResults.hpp"

#include <memory>
#include <string>

class LoadableModule
{
public:
    static constexpr const char* kTag = "LoadableModule";

    explicit LoadableModule(const ConfigurationObjects::ExternalModule& entry);
    // Unloads.
    ~LoadableModule();

    LoadableModule(const LoadableModule&) = delete;
    LoadableModule& operator=(const LoadableModule&) = delete;

    // Opens the file and takes its table; false, with an error line naming
    // the file and the reason, when the file does not open, has no entry
    // symbol, the entry fails, or the table is of another version or size or
    // has a null entry.  The module is then closed again.
    bool load();
    // Closes the file; the table goes with it.  Nothing when not loaded.
    void unload();
    bool isLoaded() const { return _handle != nullptr; }

    // The table's entries; only while loaded.
    int initializeModule(const char* configurationJson);
    const char* getModuleDescriptor();
    void shutdownModule();

    const ConfigurationObjects::ExternalModule& entry() const { return _entry; }

    // The module owns the descriptor attached to it.
    void attachDescriptor(std::unique_ptr<ConfigurationObjects::ExternalCodecDescriptor> descriptor);
    const ConfigurationObjects::ExternalCodecDescriptor* descriptor() const { return _descriptor.get(); }

private:
    ConfigurationObjects::ExternalModule _entry;
    void* _handle = nullptr;
    CorvelLmFunctionTable _table{};
    std::unique_ptr<ConfigurationObjects::ExternalCodecDescriptor> _descriptor;
};
