#include "runtime/utils/Files.hpp"

#include <sys/file.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstring>

namespace Utils
{

std::string readTextFile(const std::string& path)
{
    std::FILE* file = std::fopen(path.c_str(), "rb");
    if (file == nullptr) {
        return {};
    }
    std::string text;
    int fd = ::fileno(file);
    if (::flock(fd, LOCK_EX) == 0) {
        struct stat info = {};
        if (::fstat(fd, &info) == 0 && info.st_size >= 0) {
            text.resize(static_cast<size_t>(info.st_size));
            size_t got = text.empty() ? 0 : std::fread(text.data(), 1, text.size(), file);
            if (got != text.size()) {
                text.clear();
            }
        }
        ::flock(fd, LOCK_UN);
    }
    std::fclose(file);
    // Callers treat the text as a C string: what follows a NUL is not theirs.
    size_t nul = text.find('\0');
    if (nul != std::string::npos) {
        text.resize(nul);
    }
    return text;
}

} // namespace Utils
