#pragma once

#include <optional>
#include <string>

namespace kelvora {

// One printer reading. An absent optional is not zero: a present 0 is pushed, an absent value
// is left out of the push.
struct PrinterState {
    bool OK = false;
    std::string State;  // "printing", "paused", "idle", "error", "offline", or "" before the merge
    bool StateKnown = false;
    std::optional<double> Progress;
    std::optional<double> NozzleTemp;
    std::optional<double> BedTemp;
    std::string Message;
    std::string Reason;  // at most 160 bytes; empty on success
    std::optional<double> ElapsedSec;
    std::optional<double> RemainingSec;
    std::optional<double> TotalSec;
    std::optional<double> LayerCurrent;
    std::optional<double> NozzleTarget;
    std::optional<double> BedTarget;
    std::optional<bool> FilamentDetected;
};

// One machine reading.
struct MachineState {
    bool OK = false;
    std::string State;
    std::optional<double> Progress;
    std::string Message;
    std::optional<double> ElapsedSec;
    std::optional<double> RemainingSec;
    std::optional<double> TotalSec;
    std::string Reason;
};

}  // namespace kelvora
