#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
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

private:
    std::unique_ptr<SerialPort> port_;
    std::string buf_;
};

Result<MarlinLink> marlinOpen(const std::string& port, int baud);

// Sends one line and reads until "ok" (its lines, the "ok" line last) or an error line.
Result<std::vector<std::string>> marlinExchange(MarlinLink& link, std::string_view line,
                                                std::chrono::milliseconds timeout);

struct MarlinStreamOutcome {
    int sent = 0;
    std::optional<Error> error;
};
// Streams the file's cleaned lines with one line in flight. `stop` is asked before each line;
// `progress` hears the lines acknowledged so far and the total.
MarlinStreamOutcome marlinStreamLines(MarlinLink& link, std::string_view text, const std::function<bool()>& stop,
                                      const std::function<void(int, int)>& progress);

// The shared record of one port: it keeps status reads, commands and a stream off each other.
struct marlinPort {
    std::mutex mu;  // held for a whole exchange on the port
    bool streaming = false;
    bool paused = false;
    bool cancel = false;
    int done = 0;
    int total = 1;
    std::string name;
};
// The record of a port, made on first use and kept. Two names of one device share a record.
marlinPort& marlinState(const std::string& port);

Result<PrinterState> readMarlinSerial(const PrinterSetting& setting);
Result<std::string> marlinControl(const std::string& verb, const std::string& fileName, const PrinterSetting& setting);
Result<std::string> marlinStartStream(const std::string& name, std::string_view content, const PrinterSetting& setting);

// The computer's serial ports; empty when they cannot be listed.
std::vector<std::string> listSerialPorts();

// The durations of the Marlin roads; tests shorten them before they touch a port.
struct MarlinTimings {
    std::chrono::milliseconds settle{200};          // after opening, before the first line
    std::chrono::milliseconds streamStart{2000};    // before a stream's first line
    std::chrono::milliseconds pausePoll{500};       // a paused stream looks at its flags again
    std::chrono::milliseconds readWait{2000};       // one read of the port
    std::chrono::milliseconds query{4000};          // M105, M27
    std::chrono::milliseconds control{10000};       // each line of a control
    std::chrono::milliseconds line{600000};         // each streamed line
    std::chrono::milliseconds coolDown{5000};       // each heater and fan line after a cancel
    std::chrono::milliseconds write{10000};         // one line onto the port
};
MarlinTimings& marlinTimings();

}  // namespace kelvora
