/*
 * Opens a shared library, exchanges a small record for a table of function addresses, and
 * publishes that table only once each expected entry is non-null. The open handle marks the loaded
 * state: load() returns early on it, and each failure after opening goes through unload(), so a
 * later load() starts afresh. Callers reach the module through functions(), which holds nulls
 * until load() succeeds and again after unload(). In the other direction, the module logs through
 * onModuleLog(), whose buffer and lock are shared by all instances in the process.
 */
#include "engine/media/LoadableModule.hpp"

#include <dlfcn.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <mutex>

namespace
{

// The entry's 8-byte address at a 4-byte aligned offset: copied out bytewise,
// never read through a pointer of the function's type.
template <typename F>
F readEntry(const unsigned char* table, uint32_t offset)
{
    // Fails the build where function pointers are not 8 bytes, since the copy below would then
    // take the wrong number of bytes from the table.
    static_assert(sizeof(F) == 8, "the table holds 8-byte addresses");
    F function = nullptr;
    std::memcpy(&function, table + offset, sizeof(function));
    return function;
}

std::mutex gLogLock;
char gLogBuffer[LoadableModule::kLogBufferBytes];

} // namespace

LoadableModule::LoadableModule(const ConfigurationObjects::ExternalModule& entry) : _entry(entry) {}

LoadableModule::~LoadableModule()
{
    unload();
    _tableBuffer.freeStorage();
}

bool LoadableModule::load()
{
    // A repeated load() succeeds without running the module's entry again; the table from the
    // first call stays in place.
    if (_handle != nullptr) {
        return true;
    }
    const char* file = _entry.file.c_str();
    // With RTLD_LAZY, functions the library imports are resolved at first call, so a missing one
    // may surface after load() has succeeded.
    _handle = ::dlopen(file, RTLD_LAZY);
    if (_handle == nullptr) {
        const int error = errno;
        const char* why = ::dlerror();
        LOGF(kTag, "dlopen('%s') failed, errno=%d", file, error);
        LOGD(kTag, "dlopen: %s", why != nullptr ? why : "no reason given");
        return false;
    }
    ::dlerror();
    void* symbol = ::dlsym(_handle, CORVEL_LM_ENTRY_SYMBOL);
    if (symbol == nullptr) {
        LOGF(kTag, "cannot load symbol '%s', errno=%d", CORVEL_LM_ENTRY_SYMBOL, errno);
        unload();
        return false;
    }

    const uint32_t length = CORVEL_LM_EXCHANGE_LENGTH;
    const CorvelLmLog_t log = &LoadableModule::onModuleLog;
    std::memcpy(_exchange, &length, sizeof(length));
    // The address fills bytes 4 to 11 of the 12-byte record. Offset 4 is not 8-byte aligned, hence
    // memcpy instead of a pointer store.
    std::memcpy(_exchange + CORVEL_LM_EXCHANGE_AT_LOG, &log, sizeof(log));

    _tableBuffer.reserve(CORVEL_LM_TABLE_MIN_BYTES);
    // Zeroed, so an entry the module does not write reads as 0 (refused
    // below) rather than as whatever the heap held.
    if (_tableBuffer.data() != nullptr) {
        std::memset(_tableBuffer.data(), 0, _tableBuffer.capacity());
    }
    CorvelLmEntry_t entryPoint = nullptr;
    // dlsym returns an object pointer; copying its bytes avoids a cast to a function pointer,
    // which C++ supports only conditionally.
    std::memcpy(&entryPoint, &symbol, sizeof(entryPoint));
    if (entryPoint(_exchange, _tableBuffer.data(), _tableBuffer.capacity()) != 0) {
        LOGF(kTag, "%s() failed in '%s'", CORVEL_LM_ENTRY_SYMBOL, file);
        unload();
        return false;
    }

    const unsigned char* table = _tableBuffer.data();
    // Filled locally first, so a refused module never shows a partial table through functions().
    Functions functions;
    functions.initializeModule = readEntry<CorvelLmInitializeModule_t>(table, CORVEL_LM_AT_INITIALIZE_MODULE);
    functions.deinitializeModule = readEntry<CorvelLmDeinitializeModule_t>(table, CORVEL_LM_AT_DEINITIALIZE_MODULE);
    functions.getModuleDescriptor =
        readEntry<CorvelLmGetModuleDescriptor_t>(table, CORVEL_LM_AT_GET_MODULE_DESCRIPTOR);
    functions.createCodec = readEntry<CorvelLmCreateCodec_t>(table, CORVEL_LM_AT_CREATE_CODEC);
    functions.destroyCodec = readEntry<CorvelLmDestroyCodec_t>(table, CORVEL_LM_AT_DESTROY_CODEC);
    // Offsets are not contiguous: destroyCodec ends at byte 44 and this entry starts at 52. What a
    // module writes in such gaps is neither read nor checked.
    functions.startCodec = readEntry<CorvelLmStartCodec_t>(table, CORVEL_LM_AT_START_CODEC);
    functions.resetCodec = readEntry<CorvelLmResetCodec_t>(table, CORVEL_LM_AT_RESET_CODEC);
    functions.setCodecFramingMs = readEntry<CorvelLmSetCodecFramingMs_t>(table, CORVEL_LM_AT_SET_CODEC_FRAMING_MS);
    functions.appendCodecInput = readEntry<CorvelLmAppendCodecInput_t>(table, CORVEL_LM_AT_APPEND_CODEC_INPUT);
    functions.encodeCodecFrame = readEntry<CorvelLmEncodeCodecFrame_t>(table, CORVEL_LM_AT_ENCODE_CODEC_FRAME);
    // The last entry, at 116, ends at byte 124, well within the 512 bytes requested.
    functions.decodeCodecFrame = readEntry<CorvelLmDecodeCodecFrame_t>(table, CORVEL_LM_AT_DECODE_CODEC_FRAME);

    // A module built against another layout, or one that skips an entry,
    // would have us jump to address 0 on first use: it is refused here, where
    // nothing of it has run but its entry.
    const struct
    {
        const char* name;
        bool empty;
    } entries[] = {
        {"initializeModule", functions.initializeModule == nullptr},
        {"deinitializeModule", functions.deinitializeModule == nullptr},
        {"getModuleDescriptor", functions.getModuleDescriptor == nullptr},
        {"createCodec", functions.createCodec == nullptr},
        {"destroyCodec", functions.destroyCodec == nullptr},
        {"startCodec", functions.startCodec == nullptr},
        {"resetCodec", functions.resetCodec == nullptr},
        {"setCodecFramingMs", functions.setCodecFramingMs == nullptr},
        {"appendCodecInput", functions.appendCodecInput == nullptr},
        {"encodeCodecFrame", functions.encodeCodecFrame == nullptr},
        {"decodeCodecFrame", functions.decodeCodecFrame == nullptr},
    };
    // Stops at the first empty entry in list order, so a module missing several gets one log line
    // naming only the first.
    for (const auto& e : entries) {
        if (e.empty) {
            LOGF(kTag, "module '%s' left its table entry %s() empty in '%s'", _entry.name.c_str(), e.name, file);
            unload();
            return false;
        }
    }
    _functions = functions;
    return true;
}

void LoadableModule::unload()
{
    // Cleared before the library closes, because these addresses point into its code and may be
    // unmapped by dlclose.
    _functions = Functions{};
    _descriptor.reset();
    if (_handle == nullptr) {
        return;
    }
    ::dlclose(_handle);
    // Makes a second unload() harmless, such as the destructor's after an explicit one, and lets
    // load() open the file again.
    _handle = nullptr;
}

void LoadableModule::attachDescriptor(std::unique_ptr<ConfigurationObjects::ExternalCodecDescriptor> descriptor)
{
    _descriptor = std::move(descriptor);
}

void LoadableModule::onModuleLog(int level, const char* tag, const char* format, ...)
{
    if (format == nullptr) {
        return;
    }
    const char* lineTag = tag != nullptr ? tag : kTag;
    // Held until the line is logged, not just formatted; otherwise another thread could overwrite
    // the shared buffer in between.
    std::lock_guard<std::mutex> hold(gLogLock);
    va_list args;
    va_start(args, format);
    std::vsnprintf(gLogBuffer, sizeof(gLogBuffer), format, args);
    va_end(args);
    // The module's text is an argument, never a format of ours.
    switch (level) {
    case 2:
    case 4:
        LOGD(lineTag, "%s", gLogBuffer);
        break;
    case 3:
        LOGI(lineTag, "%s", gLogBuffer);
        break;
    default:
        LOGE(lineTag, "%s", gLogBuffer);
        break;
    }
}
