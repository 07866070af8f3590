#pragma once

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "devices/state.h"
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

// The cancel's own words for what it took back, before what the device said to the cancel itself.
inline constexpr const char* kCancelTookBackStart = "bekleyen başlatma geri alındı (baskı başlatılmadı)";

// A command that starts a job ("start", and "upload" with "startAfter"), from its hand-over until
// it ends. One without "auto" asks the person at the PC on a task of its own, outside every lane,
// and once answered Yes takes its turn in its device's lane; one with "auto" runs in the lane
// straight away. A cancel of the same device, when it is handed over, takes back every start of
// the device that has not reached it: a box closes, a start that waits for its turn or is on its way
// (downloading, uploading, dialling) ends unstarted; a start already at the device is left alone,
// and the cancel runs after it in the lane, on the job it started.
class PendingStart {
public:
    explicit PendingStart(std::string device) : device_(std::move(device)) {}
    const std::string& device() const { return device_; }
    ConfirmWithdrawal& withdrawal() { return withdrawal_; }

    // The box is about to be shown / the command ended (its result posted).
    void asking();
    void finished();
    // Until one of the two.
    void waitAskingOrFinished();

    // How a start that asks first takes its turn: set by the command check, called by confirmStart
    // once the person has said Yes; it returns when the turn has come.
    void setLaneEntry(std::function<void()> enter);
    void takeTurn();
    // Until beginTurn / finished.
    void waitTurn();
    void waitFinished();
    // Its turn in the lane has begun: from here a cancel cannot know at once whether it will stop
    // the start in time, and the start's own end tells.
    void beginTurn();
    // The person said No: a cancel that comes later takes nothing back. False when a cancel had
    // taken the start back first.
    bool refused();

    // What a cancel found: nothing left to take back (refused, ended), a start that ends unstarted
    // for sure, or one on its way whose end tells whether it stopped in time.
    enum class Reach { Nothing, TakenBack, OnItsWay };
    Reach withdraw();
    // Taken back: every step from here ends the start unstarted, and a transfer under way stops.
    bool cancelled() const;
    // The start's end: whether it ended unstarted because of the cancel.
    void settle(bool takenBack);
    bool endedTakenBack();

private:
    std::string device_;
    ConfirmWithdrawal withdrawal_;
    std::mutex mu_;
    std::condition_variable cv_;
    bool moved_ = false;
    bool turn_ = false;
    bool refused_ = false;
    bool finished_ = false;
    bool endedTakenBack_ = false;
    std::atomic<bool> cancelled_{false};
    std::function<void()> enter_;
};

// The device a command is for, as the starts are kept: "m:" and its machineId, else "p:" and
// its printerId.
std::string commandDevice(const std::string& printerId, const std::string& machineId);
// The starts handed over and not yet ended, by command id, for the whole process. Open registers
// one (replacing none: an id already open gives nullptr); the others find and close.
std::shared_ptr<PendingStart> openPendingStart(const std::string& id, const std::string& device);
std::shared_ptr<PendingStart> pendingStartOf(const std::string& id);
void closePendingStart(const std::string& id);
// A cancel of the device, handed over: takes back each start of the device that has not reached
// it, and gives what it found of each.
std::vector<std::pair<std::shared_ptr<PendingStart>, PendingStart::Reach>> withdrawPendingStarts(
    const std::string& device);

// Asks the person at the PC before a job starts, unless the service marked the command "auto";
// then, for a start handed over by the command check, waits for its turn in its device's lane.
// The person's No is the refusal "yerel onay verilmedi"; a start that a cancel took back (its box
// closed, or on its way) ends with kStartTakenBack.
Status confirmStart(const commandPayload& payload, const std::string& deviceName, PendingStart* start = nullptr);

}  // namespace kelvora
