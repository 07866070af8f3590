#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "base/error.h"
#include "platform/desktop.h"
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

// A command that may wait for the person at the PC (a start without "auto"). The command check
// runs it on a task of its own and goes on with the other commands once its box is shown, or
// once it ended without one; a cancel of the same device takes the question back.
class StartQuestion {
public:
    explicit StartQuestion(std::string device) : device_(std::move(device)) {}
    const std::string& device() const { return device_; }
    ConfirmWithdrawal& withdrawal() { return withdrawal_; }
    // The box is about to be shown / the command ended (its result posted).
    void asking();
    void finished();
    // Until one of the two.
    void waitAskingOrFinished();

private:
    std::string device_;
    ConfirmWithdrawal withdrawal_;
    std::mutex mu_;
    std::condition_variable cv_;
    bool moved_ = false;
};

// The device a command is for, as the questions are kept: "m:" and its machineId, else "p:" and
// its printerId.
std::string commandDevice(const std::string& printerId, const std::string& machineId);
// The open questions, by command id, for the whole process. Open registers one (replacing none:
// an id already open gives nullptr); the others find, close and withdraw.
std::shared_ptr<StartQuestion> openStartQuestion(const std::string& id, const std::string& device);
std::shared_ptr<StartQuestion> startQuestionOf(const std::string& id);
void closeStartQuestion(const std::string& id);
// Takes back every question still open for the device; the number taken back.
int withdrawStartQuestions(const std::string& device);

// Asks the person at the PC before a job starts, unless the service marked the command "auto".
// Anything but Yes is the refusal "yerel onay verilmedi", also a question taken back meanwhile.
Status confirmStart(const commandPayload& payload, const std::string& deviceName, StartQuestion* question = nullptr);

}  // namespace kelvora
