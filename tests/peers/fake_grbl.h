#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "tests/peers/socket_peer.h"

namespace kelvora::peers {

// A GRBL 1.1h controller behind a TCP serial bridge on 127.0.0.1, built after the firmware's source
// (gnea/grbl: grbl/protocol.c, serial.c, motion_control.c, limits.c, report.c, main.c) and its
// interface documentation (doc/markdown/interface.md). One controller serves every connection of
// the bridge, as one board sits behind one serial port; what it prints goes to every client. Each
// behaviour's comment in fake_grbl.cpp quotes the part of the firmware it follows:
// - every line, also an empty one, ends at "\n" or "\r" and is answered with "ok" or "error:N";
//   so the wake-up "\r\n\r\n" earns four "ok"; a line that is only "%" is "error:1";
// - the real-time bytes "?", "!", "~" and 0x18 are picked out of the input wherever they come;
// - motion lines go into a planner of 15 moves; when it is full, the next line's "ok" waits until
//   a move ends; "G4 P..." answers once the planner is empty and the dwell is over;
// - a feed hold in a cycle decelerates first ("Hold:1", the moves and the main loop go on), then
//   completes ("Hold:0", the moves and the main loop stop); a cycle start is taken only from a
//   completed hold (or Idle), one during the deceleration is dropped; from Idle a hold is complete
//   at once;
// - "$C" turns the check mode on ("Check": lines are parsed and answered, nothing moves, a feed
//   hold is ignored) and, given again, off with a soft reset;
// - a soft reset (0x18, or the reset button) reports "ALARM:3" when it cut a motion, answers "ok" for
//   the line it cut short, drops the input and the planner, and prints the banner again;
// - a hard or soft limit alarm ("ALARM:1", "ALARM:2") is a critical event: nothing, not even "?",
//   is answered until a reset; other alarms lock out g-code ("error:9") but "?" reports "Alarm";
// - the bridge may reset the board when its first client connects (the banner then comes first),
//   bridges that serve a web page of their own poll "?" and pass the reports on, and a bridge may
//   take one client only (ser2net's default), accepting a second one and closing it at once.
class FakeGrbl {
public:
    struct Script {
        bool bannerOnConnect = true;              // the bridge resets the board when its first client connects
        std::chrono::milliseconds replyDelay{0};  // from a line's end to its answer
        std::map<int, std::string> replies;     // non-empty line number (1-based) to "error:20", "ALARM:1" or "" (none)
        bool reportBeforeOk = false;            // a status report in front of every "ok" of a non-empty line
        bool closeAfterLine = false;            // the bridge drops its clients once the first line is answered
        std::chrono::milliseconds moveTime{0};  // how long each motion line moves; 0: at once
        bool oneClient = false;                 // a second client is turned away while one is connected
        std::chrono::milliseconds holdDecel{0};  // how long a feed hold in a cycle decelerates ("Hold:1")
        // The reports' work offset and override fields (WCO, Ov) as GRBL ships, on report.c's
        // refresh counters; off, the reports are those of a build with REPORT_FIELD_WORK_COORD_OFFSET
        // and REPORT_FIELD_OVERRIDES turned off in config.h (tests that match reports whole).
        bool reportFields = false;
    };
    explicit FakeGrbl(Script script);
    ~FakeGrbl();

    std::string address() const { return peer_->address(); }
    int port() const { return peer_->port(); }
    int connections() const { return peer_->connections(); }
    int refused() const;                                       // clients turned away by a one-client bridge
    bool waitNoClients(std::chrono::milliseconds wait) const;  // until the bridge has seen every client leave

    std::vector<std::string> lines() const;  // the non-empty lines, in order, over every connection
    std::string realtime() const;            // the real-time bytes the clients sent, in order
    int queries() const;                     // status queries ("?") the clients sent
    int realtimeInsideLine() const;          // real-time bytes that arrived in the middle of a line
    int linesAfterReset() const;             // lines that arrived after a client's soft reset (0x18)
    int emptyLines() const;
    int maxInFlight() const;  // most lines at once that waited for their answer
    int movesDone();          // motions the planner has finished
    bool moving();            // moves are still in the planner
    bool waitLines(size_t n, std::chrono::milliseconds wait) const;
    bool waitRealtime(size_t n, std::chrono::milliseconds wait) const;
    // Until n real-time bytes other than the status query "?" have come (a query may come before or
    // after them, and in any number).
    bool waitCommands(size_t n, std::chrono::milliseconds wait) const;
    bool waitAnswered(int n, std::chrono::milliseconds wait) const;  // until n non-empty lines have their answer

    // The controller's own reset, feed hold and cycle start buttons (their pins act as the bytes
    // 0x18, "!" and "~" do, from no client).
    void press(char realtime);
    // The board restarts (power dip, watchdog): the banner, and the line it was running unanswered.
    void reboot();
    // The board loses power behind a bridge that stays up: nothing is answered from now on.
    void powerOff();

    static std::string banner() { return "\r\nGrbl 1.1h ['$' for help]\r\n"; }

private:
    enum class State { Idle, Cycle, Hold, Alarm, Check };
    enum class Kind { Reply, Motion, Dwell, Never, Alarm };
    struct Exec {
        Kind kind = Kind::Reply;
        std::string reply;                          // Reply: the answer; Alarm: the alarm line
        bool resetAfter = false;                    // Reply: a soft reset follows the answer ("$C" off)
        bool counted = false;                       // a non-empty line (counts for maxInFlight and reportBeforeOk)
        std::chrono::steady_clock::time_point due;  // the end of its parse
        std::chrono::milliseconds dwell{0};
        std::optional<std::chrono::steady_clock::time_point> dwellEnd;
    };
    struct Client {
        std::string out;
    };

    void serve(PeerConn& c);
    void advanceLocked(std::chrono::steady_clock::time_point now);
    void feedLocked(const std::string& in);  // bytes from a client
    void realtimeLocked(char ch);
    void resetLocked();
    void rebootLocked();
    void startLineLocked(const std::string& raw, std::chrono::steady_clock::time_point arrived);
    bool finishExecLocked(std::chrono::steady_clock::time_point now);
    void printLocked(const std::string& text);
    bool busyLocked() const;

    Script script_;
    mutable std::mutex mu_;
    mutable std::condition_variable cv_;
    // What the tests look at.
    std::vector<std::string> lines_;
    std::string realtime_;
    int inside_ = 0;
    bool clientReset_ = false;
    int afterReset_ = 0;
    int answered_ = 0;
    int empty_ = 0;
    int maxInFlight_ = 0;
    int movesDone_ = 0;
    int refused_ = 0;
    // The controller.
    State state_ = State::Idle;
    bool holdComplete_ = false;                         // in Hold: the deceleration has ended
    std::chrono::steady_clock::time_point holdDoneAt_;  // in Hold, not complete: when it will be
    int wcoCounter_ = 0, ovrCounter_ = 0;               // report.c's refresh counters of the report's WCO and Ov fields
    bool critical_ = false;
    bool powered_ = true;
    bool dropClients_ = false;
    std::string partial_;                                                                // the line being received
    std::deque<std::pair<std::string, std::chrono::steady_clock::time_point>> rxLines_;  // received, not yet parsed
    std::optional<Exec> exec_;                                                           // the line the main loop runs
    std::deque<std::chrono::nanoseconds> planner_;                                       // time left of each move
    std::chrono::steady_clock::time_point ticked_;
    int lineNo_ = 0;
    std::map<int, std::shared_ptr<Client>> clients_;
    int nextClient_ = 0;
    std::unique_ptr<TcpPeer> peer_;
};

// The address of a machine whose dial hangs, as one behind a link that swallows connection
// attempts: a loopback listener whose accept queue is full (a backlog of 0 and one connection that
// is never accepted), so the kernel drops every further SYN and a dial waits out its time-out.
// Once closed, the dial's next SYN retry is refused.
class HangingDial {
public:
    HangingDial();
    ~HangingDial();
    HangingDial(const HangingDial&) = delete;
    HangingDial& operator=(const HangingDial&) = delete;
    std::string address() const { return "127.0.0.1:" + std::to_string(port_); }
    void close();

private:
    int listenFd_ = -1;
    int filler_ = -1;
    int port_ = 0;
};

}  // namespace kelvora::peers
