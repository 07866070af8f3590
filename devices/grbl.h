#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "base/net.h"
#include "base/records.h"
#include "devices/state.h"

namespace kelvora {

// A G-code line as GRBL reads it, without its comments: parentheses (nested) first, then ";" to the
// end of the line outside them; blanks trimmed. A line of only "%" (a program delimiter, which
// GRBL refuses) is dropped too. Empty when nothing is left to send.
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

// One GRBL status report ("<Idle|MPos:...|FS:0,0>", or the older "<Idle,MPos:...>").
struct GrblStatus {
    bool found = false;
    std::string raw;    // the state field, e.g. "Hold:0"
    std::string state;  // its state word
    std::optional<double> spindle;
};
GrblStatus parseGrblStatus(std::string_view text);

// What a stream asks of its owner while it runs; every member may be empty.
struct GrblStreamHooks {
    // Asked before each line and while a line waits for its answer: true stops the stream.
    std::function<bool()> cancelled;
    // True while the controller stands in a feed hold: that time does not count against a line.
    std::function<bool()> held;
    // Writes one whole line, or the single "?" of a status query (the owner's write lock keeps
    // real-time bytes out of a line, and the owner refuses every line once a cancel's reset is
    // out); without it the text goes straight onto the connection.
    std::function<Status(std::string_view)> write;
    // Told of every status report the controller sends while the stream reads its replies.
    std::function<void(const GrblStatus&)> status;
    // Told of the welcome banner, the controller's sign that a reset has taken effect.
    std::function<void()> banner;
};

struct GrblStreamOutcome {
    int sent = 0;     // lines acknowledged with "ok" (on a failure, those before the failing line)
    int written = 0;  // lines of the file put on the wire: the line the job had reached when it ended
    std::optional<Error> error;
    std::string alarm;  // the first "ALARM:N" the controller reported, if any
};

// Sends the text line by line with one line in flight: write a cleaned line, wait for its "ok".
// While a line waits, "?" every few seconds tells a full planner from a dead controller; after the
// last line a "G4 P0.01" dwell is answered only once every move has ended, so the stream ends with
// the job's motion. The welcome banner of a reset that the owner did not ask for ends it at once.
GrblStreamOutcome grblStreamLines(TcpConn& conn, std::string_view text, std::chrono::milliseconds perLine,
                                  const GrblStreamHooks& hooks = {});

// A TCP connection to the machine's controller (port 23 when the address names none); stop, when
// given, can end the dial early.
Result<TcpConn> grblDial(const MachineSetting& machine, const std::function<bool()>& stop = {});

// Starts streaming the file to the machine as a task of its own; one stream per machine. Until the
// first line goes out (the dial, the wake-up) a cancel of the machine, or stopped saying so, ends
// the start unstarted with kStartTakenBack.
Result<std::string> grblStartStream(const std::string& name, std::string_view content, const MachineSetting& machine,
                                    std::function<bool()> stopped = {});

// "pause", "resume" or "cancel" as a real-time byte, into the running stream or over a short
// connection of its own.
Result<std::string> grblRealtime(const std::string& verb, const MachineSetting& machine);

// Whether a stream runs for the machine id, or a start is on its way to one.
bool grblStreamRunning(const std::string& machineId);

// Ends every running stream, as the agent quits: a feed hold brings each machine to rest, then the
// cancel's reset ends its job; each machine on a task of its own. Returns once every stream has
// ended (or its waits have run out), with each machine id and what GRBL showed.
std::vector<std::pair<std::string, Result<std::string>>> grblEndStreams();

// The durations of the GRBL roads; tests shorten them before they start a stream.
struct GrblTimings {
    std::chrono::milliseconds dial{8000};
    // The window in which the wake-up's replies are drained; a start fails when GRBL says nothing in it.
    std::chrono::milliseconds wake{1500};
    // How long a real-time byte may take to show its effect (a banner, a report of the new state).
    std::chrono::milliseconds applied{2000};
    // The answer of one line; a status report starts the wait again, feed holds do not count.
    std::chrono::milliseconds perLine{300000};
    std::chrono::milliseconds write{10000};     // one line or one real-time byte onto the connection
    std::chrono::milliseconds keepAlive{5000};  // "?" this often while a line waits for its answer
    // An "ok" that came this late, or during a hold, is confirmed by a status report (within
    // `confirm`) before the next line goes out: a reset's banner would come first.
    std::chrono::milliseconds resetCheck{250};
    std::chrono::milliseconds confirm{2000};
    Clock* clock = nullptr;  // the waits' time source; none: the system clock
};
GrblTimings& grblTimings();

// A GRBL controller behind a TCP serial bridge (default port 23). While a stream runs for the
// machine, the report comes over the stream's own connection (many bridges take one client);
// after an alarm that the stream saw, the alarm is the reading until the controller answers again;
// after a stream that ended before its last line, the message says so until the next job starts.
Result<MachineState> readGrblTCP(const MachineSetting& s);

}  // namespace kelvora
