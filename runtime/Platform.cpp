#include "runtime/Platform.hpp"

#include "runtime/utils/Env.hpp"

#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <string>

namespace
{

// Process-wide platform state.  The flags are atomics: PlatformInitialize
// writes them at start-up, but the engine's queue switches audio
// availability while any thread may read it.
struct PlatformState
{
    std::atomic<int> initCount{0};
    std::atomic<bool> debugOnAbort{false};
    std::atomic<bool> useFileSecrets{false};
    std::atomic<bool> audioAvailable{false};
    // Written once, by the first PlatformInitialize, under firstCall.
    std::once_flag firstCall;
    // Kept whole: ALSA names carry card names and plugin arguments (paths
    // among them), and a name cut short opens another device or none.
    std::string alsaInputDeviceName = "default";
    std::string alsaOutputDeviceName = "default";
};

PlatformState& state()
{
    static PlatformState s;
    return s;
}

void readDeviceName(const char* variable, std::string& name)
{
    const char* value = std::getenv(variable);
    name = value != nullptr ? value : "default";
}

// The application-state changes a host may report.  Only the audio pair has
// an effect on Linux; the others are accepted so hosts may pass their whole
// list.
enum class Change
{
    none,
    audioOffline,
    audioOnline,
};

struct ChangeCode
{
    const char* code;
    Change change;
};

const ChangeCode kChangeCodes[] = {
    {"CORVEL_PLATFORM_CHANGE_APP_ACTIVATED", Change::none},
    {"CORVEL_PLATFORM_CHANGE_APP_DEACTIVATED", Change::none},
    {"CORVEL_PLATFORM_CHANGE_APP_TERMINATING", Change::none},
    {"CORVEL_PLATFORM_CHANGE_APP_PAUSING", Change::none},
    {"CORVEL_PLATFORM_CHANGE_APP_PAUSED", Change::none},
    {"CORVEL_PLATFORM_CHANGE_APP_RESUMING", Change::none},
    {"CORVEL_PLATFORM_CHANGE_APP_RESUMED", Change::none},
    {"CORVEL_PLATFORM_CHANGE_APP_LOW_MEMORY_STATE_ON", Change::none},
    {"CORVEL_PLATFORM_CHANGE_APP_LOW_MEMORY_STATE_OFF", Change::none},
    {"CORVEL_PLATFORM_CHANGE_APP_LOW_POWER_STATE_ON", Change::none},
    {"CORVEL_PLATFORM_CHANGE_APP_LOW_POWER_STATE_OFF", Change::none},
    {"CORVEL_PLATFORM_CHANGE_APP_NETWORK_STATE_ON", Change::none},
    {"CORVEL_PLATFORM_CHANGE_APP_NETWORK_STATE_OFF", Change::none},
    {"CORVEL_PLATFORM_CHANGE_APP_NETWORK_LOW_BANDWIDTH_ON", Change::none},
    {"CORVEL_PLATFORM_CHANGE_APP_NETWORK_LOW_BANDWIDTH_OFF", Change::none},
    {"CORVEL_PLATFORM_CHANGE_APP_ENTERED_BACKGROUND_MODE", Change::none},
    {"CORVEL_PLATFORM_CHANGE_APP_LEFT_BACKGROUND_MODE", Change::none},
    {"CORVEL_PLATFORM_CHANGE_APP_AUDIO_SYSTEM_OFFLINE", Change::audioOffline},
    {"CORVEL_PLATFORM_CHANGE_APP_AUDIO_SYSTEM_ONLINE", Change::audioOnline},
};

// The calling thread's name as last read from the kernel.  The logger reads
// the name for every line; asking the kernel each time costs a system call
// (a /proc read on Linux).  Every rename goes through PlatformSetThreadName,
// which drops the cache so the next read sees the new name.
struct ThreadNameCache
{
    char name[16];
    bool valid;
};

thread_local ThreadNameCache t_threadName = {};

} // namespace

bool PlatformInitialize()
{
    PlatformState& s = state();
    std::srand(static_cast<unsigned>(std::time(nullptr)));
    s.debugOnAbort = Utils::getEnvBool("CORVEL_PLATFORM_DEBUG_ON_ABORT", false);
    s.useFileSecrets = Utils::getEnvBool("CORVEL_PLATFORM_USE_FILE_SECRETS", false);
    s.audioAvailable = true;
    s.initCount.fetch_add(1);
    std::call_once(s.firstCall, [&s] {
        // A peer that closes its socket must cost a failed write, not the
        // process.
        std::signal(SIGPIPE, SIG_IGN);
        readDeviceName("CORVEL_ALSA_AUDIO_INPUT_DEVICE_NAME", s.alsaInputDeviceName);
        readDeviceName("CORVEL_ALSA_AUDIO_OUTPUT_DEVICE_NAME", s.alsaOutputDeviceName);
    });
    return true;
}

void PlatformDeinitialize()
{
    std::atomic<int>& count = state().initCount;
    int current = count.load();
    while (current > 0 && !count.compare_exchange_weak(current, current - 1)) {
    }
}

int PlatformGetInitCount()
{
    return state().initCount.load();
}

bool PlatformIsAudioAvailable()
{
    return state().audioAvailable.load();
}

void PlatformNotifyChange(const char* code)
{
    if (code == nullptr) {
        return;
    }
    for (const ChangeCode& entry : kChangeCodes) {
        if (std::strcmp(code, entry.code) != 0) {
            continue;
        }
        if (entry.change == Change::audioOffline) {
            state().audioAvailable = false;
        } else if (entry.change == Change::audioOnline) {
            state().audioAvailable = true;
        }
        return;
    }
}

const char* PlatformGetAlsaInputDeviceName()
{
    return state().alsaInputDeviceName.c_str();
}

const char* PlatformGetAlsaOutputDeviceName()
{
    return state().alsaOutputDeviceName.c_str();
}

bool PlatformIsDebugOnAbort()
{
    return state().debugOnAbort.load();
}

bool PlatformUsesFileSecrets()
{
    return state().useFileSecrets.load();
}

void PlatformSetThreadName(const char* name)
{
    // 15 characters and the terminator is all the kernel stores.
    char shortName[16];
    std::memset(shortName, 0, sizeof(shortName));
    if (name != nullptr) {
        std::strncpy(shortName, name, sizeof(shortName) - 1);
    }
    pthread_setname_np(pthread_self(), shortName);
    t_threadName.valid = false;
}

void PlatformGetThreadName(char* buffer, size_t size)
{
    if (buffer == nullptr || size == 0) {
        return;
    }
    std::memset(buffer, 0, size);
    if (!t_threadName.valid) {
        std::memset(t_threadName.name, 0, sizeof(t_threadName.name));
        if (pthread_getname_np(pthread_self(), t_threadName.name, sizeof(t_threadName.name)) != 0) {
            std::memset(t_threadName.name, 0, sizeof(t_threadName.name));
            return;
        }
        t_threadName.valid = true;
    }
    std::strncpy(buffer, t_threadName.name, size - 1);
}

PlatformLendThreadName::PlatformLendThreadName(const char* name)
{
    std::memcpy(_savedName, t_threadName.name, sizeof(_savedName));
    _savedValid = t_threadName.valid;
    std::memset(t_threadName.name, 0, sizeof(t_threadName.name));
    if (name != nullptr) {
        std::strncpy(t_threadName.name, name, sizeof(t_threadName.name) - 1);
    }
    t_threadName.valid = true;
}

PlatformLendThreadName::~PlatformLendThreadName()
{
    if (!t_threadName.valid) {
        // Renamed during the loan: the next read asks the kernel.
        return;
    }
    std::memcpy(t_threadName.name, _savedName, sizeof(_savedName));
    t_threadName.valid = _savedValid;
}

void PlatformAbort()
{
    if (state().debugOnAbort.load()) {
        ::raise(SIGTRAP);
        return;
    }
    std::abort();
}
