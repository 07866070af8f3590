#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "service/commands.h"

namespace kelvora {

// A command's file as the service served it. It is kept in a private file without a name (gone
// when this object goes, also when the agent is killed) and mapped read-only: a 512 MiB job is
// not held in the agent's own memory, and the uploads stream it from there.
struct CommandFile {
    std::string_view bytes;  // the mapped content, valid while this object lives
    std::string name;        // safeFileName of the payload's fileName, else of its gcodePath

    CommandFile() = default;
    CommandFile(CommandFile&& o) noexcept;
    CommandFile& operator=(CommandFile&& o) noexcept;
    ~CommandFile();
    // Takes the file open at fd (its whole length) and maps it.
    Status map(int fd);

private:
    void release();
    int fd_ = -1;
    void* map_ = nullptr;
    size_t mapLen_ = 0;
};

// The largest command file taken (512 MiB).
inline constexpr size_t kMaxCommandFile = 536870912;

// Asks the person at the PC before a job starts, unless the service marked the command "auto".
// Anything but Yes is the refusal "yerel onay verilmedi".
Status confirmStart(const commandPayload& payload, const std::string& deviceName);

}  // namespace kelvora
