#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/records.h"
#include "devices/state.h"
#include "platform/serial.h"

namespace kelvora {

// "serial:" + port name + optional "@" baud rate (115200 when absent).
struct SerialAddress {
    std::string port;
    int baud = 115200;
};
Result<SerialAddress> parseSerialAddr(std::string_view address);

// The temperatures of one M105 reply line (each absent when the line does not carry it).
struct MarlinTemps {
    std::optional<double> nozzle, nozzleTarget, bed, bedTarget;
};
MarlinTemps parseM105(std::string_view line);

// The SD progress of one M27 reply line; percent is absent when the file size is 0.
struct MarlinSdProgress {
    bool found = false;
    std::optional<double> percent;
};
MarlinSdProgress parseM27(std::string_view line);

// The G-code lines of a control verb.
Result<std::vector<std::string>> marlinCommandFor(std::string_view verb, std::string_view fileName);

// An open port with its line reader (4096 bytes at most per line).
class MarlinLink {
public:
    explicit MarlinLink(std::unique_ptr<SerialPort> port) : port_(std::move(port)) {}
    Status writeLine(std::string_view line);
    // One line without its line feed, or nullopt when no whole line came within the wait.
    Result<std::optional<std::string>> readLine(std::chrono::milliseconds wait);
    void close() { port_.reset(); }
    // The device the port was opened on; empty once closed.
    std::string path() const { return port_ ? port_->path() : std::string(); }
    // The printer printed its start banner ("start") since the port was opened: it was reset.
    bool heardStart() const { return heardStart_; }

private:
    std::unique_ptr<SerialPort> port_;
    std::string buf_;
    bool heardStart_ = false;
};

Result<MarlinLink> marlinOpen(const std::string& port, int baud);

// Marlin's host keep-alive ("echo:busy: processing", "busy: paused for user"): the printer is still
// at the line.
bool marlinKeepAlive(std::string_view reply);

// Sends one line and reads until "ok" (its lines, the "ok" line last) or an error line.
Result<std::vector<std::string>> marlinExchange(MarlinLink& link, std::string_view line,
                                                std::chrono::milliseconds timeout);

// How a stream ended.
enum class MarlinStreamEnd {
    Complete,
    Cancelled,
    FirmwareError,  // an "Error:" line of the firmware (a halt, a thermal runaway)
    Gone,           // the port hung up: unplugged, switched off
    Silent,         // no answer within the line's time-out
    Resend,         // a resend that could not be met
    Restarted,      // the printer printed its start banner: it was reset
    Failed,         // any other failure of the port
};

struct MarlinStreamOutcome {
    int sent = 0;                // file lines acknowledged
    std::optional<Error> error;  // for the run log: "satır N: …" or "akış iptal edildi"
    MarlinStreamEnd end = MarlinStreamEnd::Complete;
    int line = 0;       // the file line the stream reached (1-based) when it ended early
    std::string cause;  // why it ended early, without the line
};

// What the stream asks of its owner while it runs.
struct MarlinStreamHooks {
    enum class Flow { Go, Hold, Cancel };
    std::function<Flow()> flow;                     // asked before each line and while a line waits
    std::function<void(int, int)> progress;         // file lines acknowledged so far, and the total
    std::function<void(const MarlinTemps&)> temps;  // each temperature report the printer sends
    // Asked between two lines: true once for each reading that wants the printer's temperatures
    // asked (an M105 goes); false while the printer reports them by itself.
    std::function<bool()> takeTempsRequest;
    // The stream has stopped early, before its heaters-off lines go.
    std::function<void(const MarlinStreamOutcome&)> stopped;
};

// Streams the file's cleaned lines as the printer's host: the board's banner drained, the lines
// numbered from "M110 N0" (answered by its own ok) on, each with its checksum, one in flight, so
// that the printer refuses a damaged or missing line and asks for it again; a line that the
// printer leaves unanswered is asked after with a numbered M105. A stream that stops early
// switches the heaters and the part fan off before it returns (M108 first).
MarlinStreamOutcome marlinStreamLines(MarlinLink& link, std::string_view text, const MarlinStreamHooks& hooks);

// The shared record of one port: it keeps status reads, commands and a stream off each other.
struct marlinPort {
    std::mutex mu;  // held for a whole exchange on the port
    bool streaming = false;
    bool paused = false;
    bool cancel = false;
    int done = 0;
    int total = 1;
    std::string name;
    MarlinTemps temps;         // the printer's last temperature report during the stream
    bool tempsWanted = false;  // a reading during the stream wants the temperatures asked
    std::string cut;           // how the last job was cut short, until the next job starts
    bool fault = false;        // a firmware error ended it: the printer reads "error" until it restarts
};
// The record of a port, made on first use and kept. Two names of one device share a record.
marlinPort& marlinState(const std::string& port);

// A stream that runs: the device path of its port and its job's name.
struct MarlinJob {
    std::string port;
    std::string name;
};
std::vector<MarlinJob> marlinRunningJobs();
// Ends every running stream as its cancel does (the stream stops, then switches the heaters and
// the part fan off) and waits until each has let its port go, within the bound that the stream's
// own time-outs give; each job it ended, with whether it ended within that bound.
std::vector<std::pair<MarlinJob, bool>> marlinEndStreams();

Result<PrinterState> readMarlinSerial(const PrinterSetting& setting);
Result<std::string> marlinControl(const std::string& verb, const std::string& fileName, const PrinterSetting& setting);
Result<std::string> marlinStartStream(const std::string& name, std::string_view content, const PrinterSetting& setting);

// The computer's serial ports; empty when they cannot be listed.
std::vector<std::string> listSerialPorts();

class Clock;

// The durations of the Marlin roads; tests shorten them before they touch a port.
struct MarlinTimings {
    std::chrono::milliseconds settle{200};        // after opening, before the first line
    std::chrono::milliseconds streamStart{2000};  // the quiet that ends a board's banner before a stream
    std::chrono::milliseconds handshake{5000};    // the stream's "M110 N0" waits this long for its ok
    std::chrono::milliseconds pausePoll{500};     // a paused stream looks at its flags again
    std::chrono::milliseconds readWait{2000};     // one read of the port
    std::chrono::milliseconds query{4000};        // M105, M27
    std::chrono::milliseconds control{10000};     // each line of a control
    std::chrono::milliseconds probe{30000};       // a line of the job unanswered this long: M105 asks after it
    std::chrono::milliseconds coolDown{5000};     // a heaters-off line unanswered this long: M105 asks after it
    std::chrono::milliseconds write{10000};       // one line onto the port
    std::chrono::milliseconds slice{100};         // a waiting stream looks at a cancel this often
    std::chrono::milliseconds resendOk{1000};     // the "ok" that follows a resend request
    std::chrono::milliseconds errorTail{500};     // the further "Error:" lines of one firmware fault
    Clock* probeClock = nullptr;                  // the time of the probe and coolDown silences (null: the system's)
};
MarlinTimings& marlinTimings();

}  // namespace kelvora
