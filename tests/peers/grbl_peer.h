#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string>

#include "tests/peers/socket_peer.h"

namespace kelvora::peers {

// A GRBL controller behind a TCP serial bridge on 127.0.0.1: on connect it may print its
// banner, then it answers each "?" with a status report, sent whole or in two pieces. It can
// stay silent, or answer only from the n-th "?" on (a controller still busy with its reset).
class GrblPeer {
public:
    struct Script {
        std::string banner;        // sent on connect, e.g. "\r\nGrbl 1.1h ['$' for help]\r\n"
        std::string report;        // sent for a "?", e.g. "<Idle|MPos:0.000,0.000,0.000|FS:0,0>\r\n"
        int answerFrom = 1;        // the first "?" that is answered; 0: never answer
        bool splitReport = false;  // send the report in two writes
    };
    explicit GrblPeer(Script script);
    std::string address() const { return peer_->address(); }
    int queries() const { return queries_.load(); }
    // Bytes other than "?" that the client sent (a status read sends none).
    std::string otherBytes() const;

    static std::string banner11() { return "\r\nGrbl 1.1h ['$' for help]\r\n"; }
    static std::string banner09() { return "\r\nGrbl 0.9j ['$' for help]\r\n"; }

private:
    Script script_;
    std::atomic<int> queries_{0};
    mutable std::mutex mu_;
    std::string other_;
    std::unique_ptr<TcpPeer> peer_;
};

}  // namespace kelvora::peers
