#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/net.h"
#include "base/records.h"
#include "devices/state.h"

namespace kelvora {

// A G-code line without its comments (after ";", and in parentheses, nested), blanks trimmed.
// Empty when nothing is left to send.
std::string grblCleanLine(std::string_view line);

// Calls f(raw line) for each piece of the text between line feeds, in order, the piece after the
// last line feed included; f returns false to stop.
template <class F>
void forEachRawLine(std::string_view text, F&& f) {
    size_t pos = 0;
    while (pos <= text.size()) {
        const size_t nl = text.find('\n', pos);
        const std::string_view raw = text.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
        pos = nl == std::string_view::npos ? text.size() + 1 : nl + 1;
        if (!f(raw)) return;
    }
}

// What a stream asks of its owner while it runs; every member may be empty.
struct GrblStreamHooks {
    // Asked before each line and while a line waits for its answer: true stops the stream.
    std::function<bool()> cancelled;
    // True while the controller stands in a feed hold: that time does not count against a line.
    std::function<bool()> held;
    // Writes one whole line (the owner's write lock keeps real-time bytes out of it); without
    // it the line goes straight onto the connection.
    std::function<Status(std::string_view)> write;
};

struct GrblStreamOutcome {
    int sent = 0;  // lines acknowledged with "ok" (on a failure, those before the failing line)
    std::optional<Error> error;
};

// Sends the text line by line with one line in flight: write a cleaned line, wait for its "ok".
GrblStreamOutcome grblStreamLines(TcpConn& conn, std::string_view text, std::chrono::milliseconds perLine,
                                  const GrblStreamHooks& hooks = {});

// A TCP connection to the machine's controller (port 23 when the address names none).
Result<TcpConn> grblDial(const MachineSetting& machine);

// Starts streaming the file to the machine as a task of its own; one stream per machine.
Result<std::string> grblStartStream(const std::string& name, std::string_view content, const MachineSetting& machine);

// "pause", "resume" or "cancel" as a real-time byte, into the running stream or over a short
// connection of its own.
Result<std::string> grblRealtime(const std::string& verb, const MachineSetting& machine);

// Whether a stream runs for the machine id.
bool grblStreamRunning(const std::string& machineId);

// The durations of the GRBL roads; tests shorten them before they start a stream.
struct GrblTimings {
    std::chrono::milliseconds dial{8000};
    std::chrono::milliseconds wake{1500};       // the window in which the wake-up's replies are drained
    std::chrono::milliseconds perLine{300000};  // the answer of one line, feed holds not counted
    std::chrono::milliseconds write{10000};     // one line or one real-time byte onto the connection
};
GrblTimings& grblTimings();

// One GRBL status report ("<Idle|MPos:...|FS:0,0>", or the older "<Idle,MPos:...>").
struct GrblStatus {
    bool found = false;
    std::string raw;    // the state field, e.g. "Hold:0"
    std::string state;  // its state word
    std::optional<double> spindle;
};
GrblStatus parseGrblStatus(std::string_view text);

// A GRBL controller behind a TCP serial bridge (default port 23).
Result<MachineState> readGrblTCP(const MachineSetting& s);

}  // namespace kelvora
