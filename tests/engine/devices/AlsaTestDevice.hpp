#pragma once

// The ALSA side of the Linux device tests.  There is no sound card here, so
// the tests bring their own: an ioplug PCM ("paced", built beside this
// binary in alsa-plugin/) whose position follows the monotonic clock, so
// reads and writes block exactly as on a card.  It is named in an .asoundrc
// under a HOME of the test's own, set before libasound first reads its
// configuration (once per process: libasound keeps what it read).
//
// A device name carries its options as ALSA arguments (PacedDeviceConfig).

#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "alsa-plugin/PacedDeviceConfig.hpp"
#include "tests/support/TestSupport.hpp"

namespace AlsaTest
{

// The folder of the running test binary.
inline std::string binaryFolder()
{
    char path[4096] = {};
    const ssize_t n = ::readlink("/proc/self/exe", path, sizeof(path) - 1);
    std::string exe(path, n > 0 ? static_cast<size_t>(n) : 0);
    return exe.substr(0, exe.rfind('/'));
}

// Built beside the device tests; other test folders find it from the build
// root their own binary sits under.
inline std::string pluginFolder()
{
    const std::string folder = binaryFolder();
    const size_t tests = folder.rfind("/tests/engine/");
    return (tests == std::string::npos ? folder : folder.substr(0, tests) + "/tests/engine/devices") +
           "/alsa-plugin";
}

// Makes HOME a folder whose .asoundrc defines "paced"; the same folder for
// the whole process, removed as the process exits (every test case runs in
// a process of its own, so a folder left behind would be one per case).
// Returns it.
inline const std::string& installPacedDevice()
{
    static TestSupport::TempDir home;
    static std::string path;
    if (!path.empty()) {
        return path;
    }
    path = home.path();
    TestSupport::writeFile(path + "/.asoundrc",
                            pacedDeviceConfig(pluginFolder() + "/libasound_module_pcm_corvelpaced.so"));
    ::setenv("HOME", path.c_str(), 1);
    ::unsetenv("ALSA_CONFIG_PATH");
    return path;
}

// The file as 16-bit samples.
inline std::vector<int16_t> readSamples(const std::string& file)
{
    const std::vector<uint8_t> bytes = TestSupport::readBytes(file);
    std::vector<int16_t> samples(bytes.size() / 2);
    for (size_t i = 0; i < samples.size(); ++i) {
        samples[i] = static_cast<int16_t>(bytes[2 * i] | (bytes[2 * i + 1] << 8));
    }
    return samples;
}

inline void writeSamples(const std::string& file, const std::vector<int16_t>& samples)
{
    std::vector<uint8_t> bytes(samples.size() * 2);
    for (size_t i = 0; i < samples.size(); ++i) {
        bytes[2 * i] = static_cast<uint8_t>(samples[i] & 0xff);
        bytes[2 * i + 1] = static_cast<uint8_t>((samples[i] >> 8) & 0xff);
    }
    TestSupport::writeBytes(file, bytes);
}

// The device's report, one call per line.
inline std::vector<std::string> reportLines(const std::string& file)
{
    std::vector<std::string> lines;
    std::ifstream in(file);
    for (std::string line; std::getline(in, line);) {
        lines.push_back(line);
    }
    return lines;
}

// Entries of a /proc/self folder: threads ("task") or descriptors ("fd").
inline size_t countProcEntries(const char* folder)
{
    size_t count = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(std::string("/proc/self/") + folder)) {
        ++count;
    }
    return count;
}

} // namespace AlsaTest
