/*
 * Opens the ALSA library at run time and fills one function pointer per entry point. Loading is
 * all or nothing: the handle is kept only once each lookup has succeeded, so a non-null handle
 * means the pointers are usable. Callers must check the result of load before calling through
 * them, and must stop calling once unload has run.
 */
#include "engine/devices/AlsaBinding.hpp"

#include <dlfcn.h>

#include <atomic>
#include <cerrno>
#include <cstring>

#include "runtime/Logger.hpp"

namespace
{
constexpr const char* kTag = "AlsaBinding";
constexpr const char* kLibrary = "libasound.so.2";

// Holds the pointer, not a copy of the text, so the caller's string must outlive its use here.
std::atomic<const char*> gDefaultPath{nullptr};

// Looks one entry point up into its slot; false (and the fatal line) when
// the library lacks it.
template <typename Fn>
bool bindEntry(void* library, const char* name, Fn& slot)
{
    // dlsym need not set errno on failure; clearing it keeps an older error out of the log.
    errno = 0;
    void* found = ::dlsym(library, name);
    if (found == nullptr) {
        LOGF(kTag, "cannot load symbol '%s', errno=%d", name, errno);
        return false;
    }
    static_assert(sizeof(slot) == sizeof(found));
    // Copying the bytes avoids a cast from an object pointer to a function pointer, which C++
    // supports only conditionally. On failure the slot is left as it was.
    std::memcpy(&slot, &found, sizeof(slot));
    return true;
}
} // namespace

AlsaBinding::AlsaBinding() = default;

AlsaBinding::~AlsaBinding()
{
    unload();
}

void AlsaBinding::setDefaultLibraryPath(const char* path)
{
    gDefaultPath.store(path);
}

bool AlsaBinding::load(const char* path)
{
    // Closes an earlier handle first, which would otherwise be overwritten and stay open.
    unload();
    if (path == nullptr) {
        path = gDefaultPath.load();
    }
    errno = 0;
    void* library = ::dlopen(path != nullptr ? path : kLibrary, RTLD_LAZY);
    if (library == nullptr) {
        LOGW(kTag, "dlopen() failed, errno=%d", errno);
        return false;
    }
    // The order is the library's contract with its callers' logs: a test
    // library missing several entry points is named by the first of these,
    // with snd_strerror after snd_pcm_recover.
#define CORVEL_BIND(name) bindEntry(library, #name, name) &&
    // The && chain stops at the first missing name, so one failure is logged per load. The closing
    // true completes the last &&.
    const bool bound = CORVEL_BIND(snd_pcm_hw_params_any) CORVEL_BIND(snd_pcm_hw_params_set_access)
        CORVEL_BIND(snd_pcm_hw_params_set_format) CORVEL_BIND(snd_pcm_hw_params_set_channels)
        CORVEL_BIND(snd_pcm_hw_params_set_rate_near) CORVEL_BIND(snd_pcm_hw_params_set_buffer_size_near)
        CORVEL_BIND(snd_pcm_hw_params_set_period_size_near) CORVEL_BIND(snd_pcm_hw_params)
        CORVEL_BIND(snd_pcm_prepare) CORVEL_BIND(snd_pcm_start) CORVEL_BIND(snd_pcm_resume)
        CORVEL_BIND(snd_pcm_drop) CORVEL_BIND(snd_pcm_drain) CORVEL_BIND(snd_pcm_open) CORVEL_BIND(snd_pcm_close)
        CORVEL_BIND(snd_pcm_poll_descriptors) CORVEL_BIND(snd_pcm_poll_descriptors_revents)
        CORVEL_BIND(snd_pcm_writei) CORVEL_BIND(snd_pcm_readi) CORVEL_BIND(snd_pcm_nonblock)
        CORVEL_BIND(snd_pcm_poll_descriptors_count) CORVEL_BIND(snd_pcm_hw_params_sizeof)
        CORVEL_BIND(snd_pcm_hw_params_malloc) CORVEL_BIND(snd_pcm_hw_params_free)
        CORVEL_BIND(snd_pcm_hw_params_set_periods) CORVEL_BIND(snd_pcm_sw_params_malloc)
        CORVEL_BIND(snd_pcm_sw_params_current) CORVEL_BIND(snd_pcm_sw_params_set_avail_min)
        CORVEL_BIND(snd_pcm_sw_params_set_start_threshold) CORVEL_BIND(snd_pcm_sw_params)
        CORVEL_BIND(snd_pcm_sw_params_free) CORVEL_BIND(snd_pcm_state)
        CORVEL_BIND(snd_pcm_hw_params_set_period_time_near) CORVEL_BIND(snd_pcm_hw_params_get_period_size)
        CORVEL_BIND(snd_pcm_recover) CORVEL_BIND(snd_strerror) CORVEL_BIND(snd_device_name_hint)
        CORVEL_BIND(snd_device_name_get_hint) CORVEL_BIND(snd_device_name_free_hint) true;
#undef CORVEL_BIND
    if (!bound) {
        ::dlclose(library);
        return false;
    }
    // Stored last, so isLoaded stays false after a failed load.
    _library = library;
    return true;
}

void AlsaBinding::unload()
{
    // Clearing the handle makes a second call harmless, as when the destructor follows an explicit
    // unload. The entry pointers keep their old values.
    if (_library != nullptr) {
        ::dlclose(_library);
        _library = nullptr;
    }
}
