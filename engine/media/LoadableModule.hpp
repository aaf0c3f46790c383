#pragma once

// One external codec module: a shared object named by the operator's policy
// ("externalCodecs"), opened with dlopen and driven only through the function
// table its entry symbol fills (LoadableModuleApi.h).  Loading the module is
// the operator's choice; what we check is that the module filled every entry
// of the table before we call any of it, and the results it hands back (see
// ExternalCodec.hpp).
//
// Thread safety: load, unload and the module-wide entries (initialise,
// descriptor, deinitialise) run on the engine's main queue; the codec entries
// are called by the encoders and decoders over the module on their users'
// threads, on different handles.  The table does not change while loaded.

#include "engine/media/LoadableModuleApi.h"

#include "config/Codecs.hpp"
#include "config/EngineResults.hpp"
#include "runtime/Logger.hpp"
#include "runtime/SmartBuffer.hpp"

#include <cstdint>
#include <memory>
#include <string>

class LoadableModule
{
public:
    static constexpr const char* kTag = "Lm";
    // The process-wide formatting buffer of the module log callback, bytes.
    static constexpr size_t kLogBufferBytes = 32768;

    // The table's entries, copied out of the module's buffer at load.
    struct Functions
    {
        CorvelLmInitializeModule_t initializeModule = nullptr;
        CorvelLmDeinitializeModule_t deinitializeModule = nullptr;
        CorvelLmGetModuleDescriptor_t getModuleDescriptor = nullptr;
        CorvelLmCreateCodec_t createCodec = nullptr;
        CorvelLmDestroyCodec_t destroyCodec = nullptr;
        CorvelLmStartCodec_t startCodec = nullptr;
        CorvelLmResetCodec_t resetCodec = nullptr;
        CorvelLmSetCodecFramingMs_t setCodecFramingMs = nullptr;
        CorvelLmAppendCodecInput_t appendCodecInput = nullptr;
        CorvelLmEncodeCodecFrame_t encodeCodecFrame = nullptr;
        CorvelLmDecodeCodecFrame_t decodeCodecFrame = nullptr;
    };

    // entry: copied (name = the codec's name, file = the path for dlopen).
    explicit LoadableModule(const ConfigurationObjects::ExternalModule& entry);
    // Unloads; does not deinitialise the module (the engine does that first).
    virtual ~LoadableModule();

    LoadableModule(const LoadableModule&) = delete;
    LoadableModule& operator=(const LoadableModule&) = delete;

    // Opens the file, calls its entry with the exchange record and a zeroed
    // table buffer, and takes the table.  False, with one fatal "Lm" line,
    // when the file does not open, has no entry symbol, the entry fails, or
    // a table entry is left 0; the library is then closed again.
    virtual bool load();
    // Closes the library when open, forgets the table and the descriptor.
    virtual void unload();
    bool isLoaded() const { return _handle != nullptr; }

    // The table; every entry is non-null while loaded, all null otherwise.
    const Functions& functions() const { return _functions; }

    const ConfigurationObjects::ExternalModule& entry() const { return _entry; }

    // The module owns the descriptor attached to it until unload.
    void attachDescriptor(std::unique_ptr<ConfigurationObjects::ExternalCodecDescriptor> descriptor);
    const ConfigurationObjects::ExternalCodecDescriptor* descriptor() const { return _descriptor.get(); }

    // The callback every module is handed (CorvelLmLog_t); any thread.
    static void onModuleLog(int level, const char* tag, const char* format, ...)
        CORVEL_PRINTF_FORMAT(3, 4);

private:
    // lent to us: nothing.  owned:
    ConfigurationObjects::ExternalModule _entry;
    SmartBuffer<unsigned char> _tableBuffer;
    std::unique_ptr<ConfigurationObjects::ExternalCodecDescriptor> _descriptor;
    // state
    void* _handle = nullptr;
    // The exchange record lives in the object, so its address stays valid
    // for as long as a module may keep it.
    alignas(8) unsigned char _exchange[CORVEL_LM_EXCHANGE_LENGTH] = {};
    Functions _functions;
};
