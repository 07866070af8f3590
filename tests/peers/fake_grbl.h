#pragma once

#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "tests/peers/socket_peer.h"

namespace kelvora::peers {

// A GRBL 1.1 controller behind a TCP serial bridge on 127.0.0.1, as the Grbl v1.1 interface
// documentation (github.com/gnea/grbl/wiki/Grbl-v1.1-Interface) describes it:
// - every line, also an empty one, ends at "\n" or "\r" and is answered with "ok" or "error:N";
//   so the wake-up "\r\n\r\n" earns four "ok";
// - the real-time bytes "?" (status report), "!" (feed hold), "~" (cycle start) and 0x18 (soft
//   reset) are picked out of the input wherever they come and are never part of a line;
// - under a feed hold the planner stops, and once it is full the controller withholds "ok" until
//   the cycle starts again (this fake withholds at once, as a controller with a full planner);
// - a soft reset drops what is queued, reports "ALARM:3" when it cut a motion (a line waiting for
//   its answer outside a hold) and prints the banner again; the waiting line gets no "ok";
// - the bridge may reset the board when a client connects (the banner then arrives first), and
//   bridges that serve a web page of their own poll "?" and pass the status reports on.
class FakeGrbl {
public:
    struct Script {
        bool bannerOnConnect = true;
        std::chrono::milliseconds replyDelay{0};  // from a line's end to its answer
        std::map<int, std::string> replies;       // non-empty line number (1-based) to "error:20", "ALARM:1" or "" (none)
        bool reportBeforeOk = false;              // a status report in front of every "ok" of a non-empty line
        bool closeAfterLine = false;              // the bridge drops the connection after the first line
    };
    explicit FakeGrbl(Script script);
    ~FakeGrbl();

    std::string address() const { return peer_->address(); }
    int port() const { return peer_->port(); }
    int connections() const { return peer_->connections(); }

    std::vector<std::string> lines() const;  // the non-empty lines, in order, over every connection
    std::string realtime() const;           // the real-time bytes, in order
    int realtimeInsideLine() const;         // real-time bytes that arrived in the middle of a line
    int emptyLines() const;
    int maxInFlight() const;                // most lines at once that waited for their answer
    bool waitLines(size_t n, std::chrono::milliseconds wait) const;
    bool waitRealtime(size_t n, std::chrono::milliseconds wait) const;

    static std::string banner() { return "\r\nGrbl 1.1h ['$' for help]\r\n"; }

private:
    void serve(PeerConn& c);

    Script script_;
    mutable std::mutex mu_;
    mutable std::condition_variable cv_;
    std::vector<std::string> lines_;
    std::string realtime_;
    int inside_ = 0;
    int empty_ = 0;
    int maxInFlight_ = 0;
    std::unique_ptr<TcpPeer> peer_;
};

}  // namespace kelvora::peers
