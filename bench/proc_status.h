#pragma once

// A numeric field of the /proc status of this process or of another one ("Threads:", "VmRSS:",
// "VmHWM:"); -1 when absent.
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

#include "base/strings.h"

namespace kelvora::bench {

inline long statusField(const char* name, const std::string& process = "self") {
    std::ifstream f("/proc/" + process + "/status");
    std::string line;
    while (std::getline(f, line))
        if (startsWith(line, name)) return std::strtol(line.c_str() + std::strlen(name), nullptr, 10);
    return -1;
}

}  // namespace kelvora::bench
