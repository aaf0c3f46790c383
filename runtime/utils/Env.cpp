/*
 * Reads and sets environment variables, parses decimal numbers strictly and answers a few
 * questions about the process and its host. Failures come back as a return value or as the
 * caller's default. The integer getter and the toInt and toUInt helpers rest on the two parse
 * functions, which accept a number only when nothing follows it.
 */
#include "runtime/utils/Env.hpp"

#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <thread>

namespace Utils
{

// True tells that the variable exists, even when there is no buffer or the value was cut. A buffer
// of 4 receives "hel" from "hello", always terminated.
bool getEnv(const char* name, char* buffer, size_t bufferSize)
{
    if (name == nullptr) {
        return false;
    }
    const char* value = std::getenv(name);
    if (value == nullptr) {
        return false;
    }
    if (buffer != nullptr && bufferSize > 0) {
        size_t length = std::strlen(value);
        if (length > bufferSize - 1) {
            length = bufferSize - 1;
        }
        std::memcpy(buffer, value, length);
        buffer[length] = 0;
    }
    return true;
}

int setEnv(const char* name, const char* value)
{
    if (name == nullptr || value == nullptr) {
        return -1;
    }
    // The 1 replaces an existing value. The environment belongs to the whole process, and setenv
    // is not synchronised with getenv calls in other threads.
    return ::setenv(name, value, 1) == 0 ? 0 : -1;
}

std::string getEnvString(const char* name, const char* defaultValue)
{
    const char* value = name != nullptr ? std::getenv(name) : nullptr;
    if (value != nullptr) {
        // A variable set to empty text counts as set and does not give the default.
        return value;
    }
    return defaultValue != nullptr ? defaultValue : "";
}

int getEnvInt(const char* name, int defaultValue)
{
    const char* value = name != nullptr ? std::getenv(name) : nullptr;
    if (value == nullptr) {
        return defaultValue;
    }
    // Text that does not parse, such as "12x", gives the default just like a missing variable.
    return toInt(value, defaultValue);
}

namespace
{
// Looks at the first character alone: "yes" and "10" are true, "on" and empty text are false.
bool textIsTrue(const char* value)
{
    switch (value[0]) {
    case 'Y':
    case 'y':
    case 'T':
    case 't':
    case '1':
        return true;
    default:
        return false;
    }
}
}

bool getEnvBool(const char* name, bool defaultValue)
{
    const char* value = name != nullptr ? std::getenv(name) : nullptr;
    // The default applies only when the variable is missing; an unrecognised value is false even
    // if the default is true.
    return textIsTrue(value != nullptr ? value : (defaultValue ? "Y" : "N"));
}

bool parseInt32(const char* text, int32_t* out)
{
    if (text == nullptr || out == nullptr) {
        return false;
    }
    char* end = nullptr;
    // strtol reports overflow through errno but never clears it, so an old ERANGE would reject a
    // good number.
    errno = 0;
    long value = std::strtol(text, &end, 10);
    // Leading white space passes, trailing does not. The range test matters where long has 64
    // bits. *out is written only on success.
    if (end == text || *end != 0 || errno == ERANGE || value < INT32_MIN || value > INT32_MAX) {
        return false;
    }
    *out = static_cast<int32_t>(value);
    return true;
}

bool parseUInt32(const char* text, uint32_t* out)
{
    if (text == nullptr || out == nullptr) {
        return false;
    }
    const char* p = text;
    // Skips what strtoul would skip itself, so that the sign test sees the first real character.
    while (*p == ' ' || (*p >= '\t' && *p <= '\r')) {
        ++p;
    }
    // strtoul would negate "-5" into a huge value; a sign is never a count.
    if (*p == '-') {
        return false;
    }
    char* end = nullptr;
    errno = 0;
    unsigned long value = std::strtoul(p, &end, 10);
    if (end == p || *end != 0 || errno == ERANGE || value > UINT32_MAX) {
        return false;
    }
    *out = static_cast<uint32_t>(value);
    return true;
}

int toInt(const char* text, int defaultValue)
{
    int32_t value;
    return parseInt32(text, &value) ? value : defaultValue;
}

uint32_t toUInt(const char* text, uint32_t defaultValue)
{
    uint32_t value;
    return parseUInt32(text, &value) ? value : defaultValue;
}

int getPid()
{
    return static_cast<int>(::getpid());
}

int killProcessGroup()
{
    // Process id 0 addresses the caller's whole group, the caller included, and SIGKILL leaves no
    // chance for cleanup.
    return ::kill(0, SIGKILL);
}

bool isRoot()
{
    // This is the real user id, not the effective one.
    return ::getuid() == 0;
}

std::string getHostName()
{
    char name[256];
    // Zero filling and the size less one keep the name terminated even if gethostname truncates
    // it.
    std::memset(name, 0, sizeof(name));
    if (::gethostname(name, sizeof(name) - 1) != 0) {
        return std::string();
    }
    return name;
}

uint32_t maxOpenFiles()
{
    struct rlimit limit;
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) {
        return 1;
    }
    // The soft limit; unlimited or oversized values are clamped to fit the result.
    if (limit.rlim_cur == RLIM_INFINITY || limit.rlim_cur > UINT32_MAX) {
        return UINT32_MAX;
    }
    return static_cast<uint32_t>(limit.rlim_cur);
}

int cpuCount()
{
    unsigned count = std::thread::hardware_concurrency();
    // hardware_concurrency gives 0 when the count is unknown.
    return count == 0 ? -1 : static_cast<int>(count);
}

int getOsVersion(int* major, int* minor, int* patch)
{
    if (major != nullptr) {
        *major = 0;
    }
    if (minor != nullptr) {
        *minor = 0;
    }
    if (patch != nullptr) {
        *patch = 0;
    }
    return 0;
}

bool isBeingDebugged()
{
    return false;
}

int prepareWorkerThread()
{
    return 0;
}

int lastErrno()
{
    // errno is per thread and later calls may change it, so read it directly after the failing
    // call.
    return errno;
}

} // namespace Utils
