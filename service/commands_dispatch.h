#pragma once

#include <string>

#include "base/error.h"
#include "service/commands.h"

namespace kelvora {

// A command's file as the service serves it; nothing of it is written to disk.
struct CommandFile {
    std::string bytes;
    std::string name;  // safeFileName of the payload's fileName, else of its gcodePath
};

// The largest command file taken (512 MiB).
inline constexpr size_t kMaxCommandFile = 536870912;

// Asks the person at the PC before a job starts, unless the service marked the command "auto".
// Anything but Yes is the refusal "yerel onay verilmedi".
Status confirmStart(const commandPayload& payload, const std::string& deviceName);

}  // namespace kelvora
