#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/format.h"

namespace kelvora {

// The failure an error wraps when the device waits for its user (an approval on its own screen):
// the read did not fail, the device is simply not talking yet.
inline constexpr const char* kAwaitingUser = "awaiting-user";
// The failure an error wraps when the device answers but its first full report is still on its way
// (a Bambu P1 or A1 that reports only what changed): no state to give yet, and no failure either.
inline constexpr const char* kAwaitingReport = "awaiting-report";

// A start that a cancel took back before it reached its device: it ended unstarted.
inline constexpr const char* kStartTakenBack = "iptal edildi; baskı başlatılmadı";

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
    // OK false because the device answers but has nothing to read yet (it waits for its user, or
    // for its first full report), not because the read failed.
    bool Awaiting = false;
    // A report of only what changed (a Bambu P1 or A1 delta, an Elegoo CC2 push): a value it leaves
    // out is unchanged, not gone, so the last known one stands.
    bool Partial = false;
};

// The reading message of a stream that ended before its last line: the line it reached and why it
// ended, kept until the next job starts, so that a cut job is never taken for a finished one.
inline std::string cutJobMessage(long line, std::string_view cause) {
    return strf("iş yarıda kaldı (satır %d): %v", line, cause);
}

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
