#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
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

// Runs `fn` in a child process as the unprivileged user "nobody" (uid and gid 65534, no
// supplementary groups) and returns its text: root opens any device, an open that this user may
// not make is tried there. "setuid failed" when the process may not change its user.
std::string runAsNobody(const std::function<std::string()>& fn);

// A Marlin 2 printer on a USB serial port, as its G-code reference (marlinfw.org/docs/gcode)
// and its sources describe it:
// - every command line is answered with "ok" after its output: M105 "ok T:210.0 /210.0 B:60.0 /60.0 @:0 B@:0"
//   (the temperatures on the ok line, or before it as older builds send them); M27 "SD printing byte
//   n/m" or "Not SD printing"; M23 "File opened: x Size: n" and "File selected", or "open failed,
//   File: x." for a file the card lacks; M24 starts or resumes the file M23 opened (nothing
//   without one), M25 pauses, M26 sets the position, M524 aborts the card print;
// - numbered lines as Marlin/src/gcode/queue.cpp (get_serial_commands) takes them: a line that
//   starts with "N" must carry the last number + 1 (M110 sets it, "N0 M110 N0*125" as well) and a
//   "*" checksum (XOR of every byte before it); else it is dropped with
//   "Error:Line Number is not Last Line Number+1, Last Line: n", "Error:checksum mismatch, Last Line: n"
//   or "Error:No Checksum with line number, Last Line: n", each followed by "Resend: n+1" and "ok"
//   (gcode_line_error, flush_and_request_resend); plain lines are taken without a check;
// - with NO_TIMEOUTS (off as Marlin ships, Configuration_adv.h; here noTimeouts) it sends "wait"
//   that often while its queue is empty and no byte comes in;
// - M104/M140 set the hotend and bed targets, M109/M190 set them and wait; the temperatures move
//   towards the targets (heatRate °C/s) and M105 reports them (Temperature::print_heater_states);
//   M155 S<n> reports them every n seconds without being asked (AUTO_REPORT_TEMPERATURES);
// - M115 "FIRMWARE_NAME:Marlin 2.1.2.4 (…) … PROTOCOL_VERSION:1.0 …" and its "Cap:" lines; M114
//   "X:0.00 Y:0.00 Z:0.00 E:0.00 Count X:0 Y:0 Z:0"; M31 "echo:Print time: 0s"; M999 "Resend: n+1"
//   and the "ok" of flush_and_request_resend before its own (M999.cpp, queue.cpp);
// - M112 is taken as its line is read, in front of the queue: "echo:M112 Shutdown",
//   "Error:Printer halted. kill() called!", then nothing more (kill(), as after a thermal runaway);
// - a command the firmware lacks gets "echo:Unknown command: "M524"" and still "ok";
// - long commands (G28) send "echo:busy: processing", and commands that wait for the user (M0, M1,
//   M600) "echo:busy: paused for user", every keep-alive interval before their ok
//   (HOST_KEEPALIVE_FEATURE, GcodeSuite::host_keepalive; DEFAULT_KEEPALIVE_INTERVAL 2 s, here
//   busyInterval); a wait for the user lasts until the knob is pressed (release()) or M108 comes;
// - M109 and M190 wait until the heater is at its target, with no keep-alive (wait_for_hotend and
//   wait_for_bed set KEEPALIVE_STATE(NOT_BUSY)) but a heating report every second (here
//   heatReport): "T:71.43 /200.00 B:21.30 /0.00 @:0 B@:0 W:?" (print_heater_states and the
//   residency time), in builds before 2.0 "T:71.43 E:0 W:?" and "T:21.30 E:0 B:45.20"
//   (oldReports); M108 ends the wait;
// - M108 takes effect while a wait runs only with EMERGENCY_PARSER (off as Marlin ships,
//   Configuration_adv.h; here emergencyParser), whose serial interrupt reads it out of the bytes
//   as they arrive (emergency_parser.h, "M108" even inside a numbered line); without it, or when
//   nothing waits, M108 is a queued line like any other, answered "ok";
// - a board whose USB serial chip resets it when the port opens (the DTR line of an Arduino-style
//   board; here resetOnOpen, on the first open after plug-in only, as the serial layer keeps DTR
//   up afterwards) is in its boot loader for a moment, losing what comes in, and then prints its
//   banner: "start", the version, the stored settings, "echo:SD card ok" (MarlinCore.cpp setup());
// - an "Error:" line that does not halt (errors, e.g. "G2/G3 bad parameters") is followed by the
//   command's "ok" as usual;
// - a thermal runaway prints "Error:Thermal Runaway, system stopped! Heater_ID: bed"
//   (Temperature::_temp_error, STR_T_THERMAL_RUNAWAY, STR_STOPPED_HEATER), then kill() prints
//   "Error:Printer halted. kill() called!" and minkill() spins until the board is reset: nothing
//   is answered any more (MarlinCore.cpp); a reset prints "start" and the version first (setup()).
// Every command it took is recorded (without its number and checksum); lines that are not queries,
// card commands or the numbering's M110 are the streamed ones. Wire faults (a damaged byte, a lost
// line, a lost ok) hit the first arrival of the named command only.
class FakeMarlin {
public:
    struct Script {
        std::string m105 = "ok T:210.0 /210.0 B:60.1 /60.0 @:0 B@:0";  // lines answered to M105, "\n" between;
                                                                       // empty: the heaters' own state
        bool m524 = true;                                              // the firmware knows M524
        std::string m524Error;                                         // answers M524 with this error line instead
        std::set<std::string> unknown;                                 // command words the firmware lacks, e.g. "M73"
        std::set<std::string> card = {"part.gco"};                     // files on the SD card
        long sdDone = 0, sdSize = 0;                  // a card print runs when sdSize > 0 (or after M24)
        bool silent = false;                          // answers nothing (a board that hangs)
        std::string halted;                           // answers every line with this line and nothing else
        std::chrono::milliseconds replyDelay{0};      // per line, before its answer
        std::set<std::string> slow;                   // only these wait replyDelay (all when empty)
        std::chrono::milliseconds busyInterval{100};  // host keep-alive of long commands
        int busyCount = 2;
        std::set<std::string> noisy;                // arrive with a damaged byte
        std::set<std::string> broken;               // arrive with a damaged byte every time
        std::set<std::string> loseLine;             // never arrive
        std::set<std::string> loseOk;               // run, but their "ok" never arrives
        std::chrono::milliseconds noTimeouts{0};    // NO_TIMEOUTS; 0: no "wait"
        std::string runawayOn;                      // a thermal runaway when this command arrives
        std::string holdOn;                         // a long move: its answer waits for release()
        double heatRate = 200;                      // °C per second towards a target
        std::chrono::milliseconds heatReport{100};  // M109/M190 heating reports (Marlin: 1 s)
        bool oldReports = false;                    // heating reports of builds before 2.0
        bool emergencyParser = false;               // EMERGENCY_PARSER: M108 ends a wait at once
        bool resetOnOpen = false;                   // the first open resets the board
        std::chrono::milliseconds bootDelay{50};    // the boot loader's time after a reset
        std::map<std::string, std::string> errors;  // commands answered "Error:<text>" before their ok
    };
    explicit FakeMarlin(Script script);
    ~FakeMarlin();
    FakeMarlin(const FakeMarlin&) = delete;
    FakeMarlin& operator=(const FakeMarlin&) = delete;

    // The address of the port in the agent's grammar, e.g. "serial:/dev/pts/3@250000".
    std::string address(int baud = 115200) const;
    const std::string& path() const { return pty_.slavePath(); }
    PtyPair& pty() { return pty_; }
    // A second name of the port (a link, as udev's /dev/serial/by-id names), and its address; made
    // again when it was removed.
    std::string linkAddress();
    const std::string& linkPath() const { return link_; }

    std::vector<std::string> lines() const;     // every command taken, in order
    std::vector<std::string> wire() const;      // every line that arrived, as it arrived
    std::vector<std::string> streamed() const;  // commands other than M105, M27, M110 and card commands
    // Waits until `n` commands were taken; false after `wait`.
    bool waitLines(size_t n, std::chrono::milliseconds wait) const;
    // Waits until `n` lines arrived; false after `wait`.
    bool waitWire(size_t n, std::chrono::milliseconds wait) const;
    // Waits until a command equal to `line` was taken; false after `wait`.
    bool waitFor(const std::string& line, std::chrono::milliseconds wait) const;
    void setScript(const Script& s);
    // Sends bytes of its own (a banner or a stray line) to the host.
    void send(const std::string& bytes);
    // The held command's move ends, or the knob is pressed for a wait for the user: its answer
    // goes out. Each press ends one hold.
    void release();
    // Waits until a wait for the user or a heating wait has begun `n` times; false after `wait`.
    bool waitWaits(int n, std::chrono::milliseconds wait) const;
    // How often the port was opened (the board saw its serial line come up).
    int opens() const;
    // Waits until a wire fault of the script hit, e.g. "line:G1 X3" (lost), "ok:G1 X3" (its ok
    // lost); false after `wait`.
    bool waitFault(const std::string& kindAndCommand, std::chrono::milliseconds wait) const;
    // Waits until `n` keep-alive notices went out; false after `wait`.
    bool waitNotices(int n, std::chrono::milliseconds wait) const;
    int notices() const;
    // The most whole lines that waited at once to be taken: more than one means that the host
    // sent a line before the one before it was answered.
    int mostWaiting() const;
    // Waits until `text` has come in on the port, taken as a command or not yet (a line that
    // waits behind a running command); false after `wait`.
    bool waitArrived(const std::string& text, std::chrono::milliseconds wait) const;
    // The temperature watch trips now: the runaway's lines, then the board halts.
    void thermalRunaway();
    // The reset button: the board starts again and prints its banner.
    void reset();
    // Unplugged: the device hangs up (the master side closes) and its link goes.
    void unplug();
    // Only the device's link goes (the terminal itself stays up).
    void removeLink();

private:
    void run();
    // One read of the master: the bytes, after noting an open of the port (packet mode reports
    // the input flush that every open does).
    void readMaster();
    // Reads what arrived while a command runs; true when M108 came since `from` and the
    // emergency parser is built in.
    bool m108Since(size_t from, const Script& s);
    void boot();
    // Holds the command until a press or, with the emergency parser, M108; sends `notice` every
    // `every` meanwhile (nothing when empty).
    void holdForUser(const Script& s, const std::string& notice, std::chrono::milliseconds every);
    void heatWait(const std::string& word, const Script& s);
    void notice(const std::string& text);
    // One line as it arrived; false when the firmware throws away what else waits in its buffer.
    bool receive(const std::string& raw);
    void answer(const std::string& line, const Script& s);
    void write(const std::string& bytes);
    void halt(const std::string& first);
    std::string heaterStates();
    void autoReport();
    bool firstFault(const std::set<std::string>& set, const std::string& cmd, const char* kind);

    PtyPair pty_;
    Script script_;
    mutable std::mutex mu_;
    mutable std::condition_variable cv_;
    std::mutex writeMu_;
    std::vector<std::string> lines_, wire_;
    std::set<std::string> faultsUsed_;
    int presses_ = 0;
    int waits_ = 0;
    int opens_ = 0;
    int notices_ = 0;
    int mostWaiting_ = 0;
    bool booted_ = false;  // the first open's reset is done
    std::string inbuf_;    // bytes from the host not yet taken as lines
    std::string arrived_;  // every byte from the host (under mu_)
    bool sdPrinting_ = false;
    bool fileOpen_ = false;  // M23 opened a file of the card
    bool killed_ = false;
    long lastN_ = 0;
    double nozzle_ = 21.3, bed_ = 21.3, nozzleTarget_ = 0, bedTarget_ = 0;
    std::chrono::steady_clock::time_point thermalAt_ = std::chrono::steady_clock::now();
    std::chrono::steady_clock::time_point lastCommand_ = std::chrono::steady_clock::now();
    std::chrono::milliseconds autoReport_{0};
    std::chrono::steady_clock::time_point reportAt_ = std::chrono::steady_clock::now();
    std::string linkDir_, link_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

}  // namespace kelvora::peers
