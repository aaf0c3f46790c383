#include "engine/media/LoadableModule.hpp"

#include "runtime/Logger.hpp"

#include <dlfcn.h>

#include <cstring>

LoadableModule::LoadableModule(const ConfigurationObjects::ExternalModule& entry) : _entry(entry) {}

LoadableModule::~LoadableModule()
{
    unload();
}

bool LoadableModule::load()
{
    if (_handle != nullptr) {
        return true;
    }
    const char* file = _entry.file.c_str();
    if (_entry.file.empty()) {
        LOGE(kTag, "module '%s' names no file", _entry.name.c_str());
        return false;
    }
    // RTLD_LOCAL: two modules may export the same names without one
    // resolving to the other's code.
    _handle = ::dlopen(file, RTLD_NOW | RTLD_LOCAL);
    if (_handle == nullptr) {
        const char* why = ::dlerror();
        LOGE(kTag, "cannot open module '%s': %s", file, why != nullptr ? why : "unknown error");
        return false;
    }
    ::dlerror();
    void* symbol = ::dlsym(_handle, CORVEL_LM_ENTRY_SYMBOL);
    const char* reason = nullptr;
    if (symbol == nullptr) {
        reason = "has no entry symbol " CORVEL_LM_ENTRY_SYMBOL;
    } else {
        CorvelLmFunctionTable table{};
        auto entry = reinterpret_cast<CorvelLmEntry_t>(symbol);
        if (entry(&table) != 0) {
            reason = "entry " CORVEL_LM_ENTRY_SYMBOL " failed";
        } else if (table.version != CORVEL_LM_API_VERSION) {
            LOGE(kTag, "module '%s' refused: interface version %u, expected %u", file, table.version,
                 CORVEL_LM_API_VERSION);
            reason = "";
        } else if (table.size != sizeof(CorvelLmFunctionTable)) {
            LOGE(kTag, "module '%s' refused: function table of %u bytes, expected %zu", file, table.size,
                 sizeof(CorvelLmFunctionTable));
            reason = "";
        } else if (table.initializeModule == nullptr || table.getModuleDescriptor == nullptr ||
                   table.shutdownModule == nullptr) {
            reason = "has a null entry in its function table";
        } else {
            _table = table;
        }
    }
    if (reason != nullptr) {
        if (reason[0] != 0) {
            LOGE(kTag, "module '%s' refused: %s", file, reason);
        }
        ::dlclose(_handle);
        _handle = nullptr;
        _table = CorvelLmFunctionTable{};
        return false;
    }
    return true;
}

void LoadableModule::unload()
{
    if (_handle == nullptr) {
        return;
    }
    _table = CorvelLmFunctionTable{};
    ::dlclose(_handle);
    _handle = nullptr;
}

int LoadableModule::initializeModule(const char* configurationJson)
{
    if (_table.initializeModule == nullptr) {
        return -1;
    }
    return _table.initializeModule(configurationJson != nullptr ? configurationJson : "");
}

const char* LoadableModule::getModuleDescriptor()
{
    return _table.getModuleDescriptor != nullptr ? _table.getModuleDescriptor() : nullptr;
}

void LoadableModule::shutdownModule()
{
    if (_table.shutdownModule != nullptr) {
        _table.shutdownModule();
    }
}

void LoadableModule::attachDescriptor(std::unique_ptr<ConfigurationObjects::ExternalCodecDescriptor> descriptor)
{
    _descriptor = std::move(descriptor);
}
