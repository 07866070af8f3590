#pragma once

#include <string>

namespace kelvora {

// Work that the agent must not cut short by ending itself for an update: a G-code stream that a
// machine is printing from, a command check that is answering the service. A mark lives as long
// as the work; the update asks what is running and waits for its next check while anything is.
class BusyMark {
public:
    // what: the message key that names the work ("u.busyStream", "u.busyCommands").
    explicit BusyMark(std::string what);
    ~BusyMark();
    BusyMark(const BusyMark&) = delete;
    BusyMark& operator=(const BusyMark&) = delete;
    // False when the agent is ending for an update: the work must not start, since the exit would
    // cut it short.
    explicit operator bool() const { return held_; }

private:
    std::string what_;
    bool held_ = false;
};

// The failure of a stream refused while the agent ends for an update, and while it quits.
inline constexpr const char* kEndingForUpdate = "ajan güncelleme için kapanıyor, akış başlatılmadı";
inline constexpr const char* kEndingToQuit = "ajan kapanıyor, akış başlatılmadı";
// The one of the two that holds now.
const char* endingRefusal();

// The message key of the oldest work still running; empty when nothing is.
std::string busyWork();
// The update's last look before it ends the agent: the oldest work still running, or, when
// nothing runs, empty, and from then on no new mark is granted, so no work starts that the exit
// would cut short.
std::string holdBackNewWork();
// The agent quits: from now on no new mark is granted, whatever still runs (the quit ends that
// itself), so no job starts in the moments the quit takes to end the running ones.
void refuseNewWorkToQuit();
// New work may start again (the agent did not end after all).
void letNewWorkStart();

}  // namespace kelvora
