#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace kelvora::peers {

// A pseudo-terminal pair made by the test: the code under test opens slavePath() as its serial
// port; the test side reads and writes the master. The slave stays open on the test side too, so
// the master never sees a hang-up between two opens of the port.
class PtyPair {
public:
    PtyPair();
    ~PtyPair();
    PtyPair(const PtyPair&) = delete;
    PtyPair& operator=(const PtyPair&) = delete;
    int master() const { return master_; }
    int slave() const { return slave_; }
    const std::string& slavePath() const { return path_; }
    // Closes the master, as a printer that was switched off.
    void closeMaster();

private:
    int master_ = -1;
    int slave_ = -1;
    std::string path_;
};

// A Marlin 2 printer on a USB serial port, as its G-code reference (marlinfw.org/docs/gcode)
// and its serial protocol describe it:
// - every command line is answered with "ok" after its output: M105 "ok T:210.0 /210.0 B:60.0 /60.0 @:0 B@:0"
//   (the temperatures on the ok line, or before it as older builds send them); M27 "SD printing byte
//   n/m" or "Not SD printing"; M23 "File opened: x Size: n" and "File selected", or "open failed,
//   File: x." for a file the card lacks; M24 starts or resumes, M25 pauses, M26 sets the position,
//   M524 aborts the card print;
// - a command the firmware lacks gets "echo:Unknown command: "M524"" and still "ok";
// - long commands (G28, M109, M190) send "echo:busy: processing", and commands that wait for the
//   user (M0, M1, M600) "echo:busy: paused for user", every keep-alive interval before their ok
//   (HOST_KEEPALIVE_FEATURE, GcodeSuite::host_keepalive; DEFAULT_KEEPALIVE_INTERVAL 2 s, here
//   busyInterval);
// - a halted printer answers "Error:Printer halted. kill() called!".
// Every line it took is recorded; lines that are not queries or card commands are the streamed ones.
class FakeMarlin {
public:
    struct Script {
        std::string m105 = "ok T:210.0 /210.0 B:60.1 /60.0 @:0 B@:0";  // lines answered to M105, "\n" between
        bool m524 = true;                              // the firmware knows M524
        std::string m524Error;                         // answers M524 with this error line instead
        std::set<std::string> unknown;                 // command words the firmware lacks, e.g. "M73"
        std::set<std::string> card = {"part.gco"};     // files on the SD card
        long sdDone = 0, sdSize = 0;                   // a card print runs when sdSize > 0 (or after M24)
        bool silent = false;                           // answers nothing (a board that hangs)
        std::string halted;                            // answers every line with this Error: line
        std::chrono::milliseconds replyDelay{0};       // per line, before its answer
        std::chrono::milliseconds busyInterval{100};   // host keep-alive of long commands
        int busyCount = 2;
    };
    explicit FakeMarlin(Script script);
    ~FakeMarlin();
    FakeMarlin(const FakeMarlin&) = delete;
    FakeMarlin& operator=(const FakeMarlin&) = delete;

    // The address of the port in the agent's grammar, e.g. "serial:/dev/pts/3@250000".
    std::string address(int baud = 115200) const;
    const std::string& path() const { return pty_.slavePath(); }
    PtyPair& pty() { return pty_; }

    std::vector<std::string> lines() const;     // every line received, in order
    std::vector<std::string> streamed() const;  // lines other than M105, M27 and card commands
    // Waits until `n` lines were received; false after `wait`.
    bool waitLines(size_t n, std::chrono::milliseconds wait) const;
    void setScript(const Script& s);
    // Sends bytes of its own (a banner or a stray line) to the host.
    void send(const std::string& bytes);

private:
    void run();
    void answer(const std::string& line);
    void write(const std::string& bytes);

    PtyPair pty_;
    Script script_;
    mutable std::mutex mu_;
    mutable std::condition_variable cv_;
    std::vector<std::string> lines_;
    bool sdPrinting_ = false;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

}  // namespace kelvora::peers
