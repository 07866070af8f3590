#pragma once

// A numeric field of this process's /proc status ("Threads:", "VmRSS:", "VmHWM:"); -1 when absent.
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

#include "base/strings.h"

namespace kelvora::bench {

inline long statusField(const char* name) {
    std::ifstream f("/proc/self/status");
    std::string line;
    while (std::getline(f, line))
        if (startsWith(line, name)) return std::strtol(line.c_str() + std::strlen(name), nullptr, 10);
    return -1;
}

}  // namespace kelvora::bench
