#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "tests/peers/local_http.h"
#include "tests/peers/socket_peer.h"

namespace kelvora::peers {

// The JSON API of a current Flashforge printer (Adventurer 5M and later): POST /detail with the
// serial number and check code; a wrong pair is refused with a non-zero code.
class FlashforgeHttpPeer {
public:
    FlashforgeHttpPeer(std::string serial, std::string checkCode);
    std::string base() const { return http_.base(); }
    int port() const { return http_.port(); }
    void setDetail(nlohmann::json detail);
    // Replaces every answer with this status and body (a broken or foreign server).
    void setRawReply(int status, std::string body);
    struct Seen {
        std::string body;
        std::string contentType;
    };
    std::vector<Seen> requests() const;

private:
    std::string serial_, check_;
    mutable std::mutex mu_;
    nlohmann::json detail_ = nlohmann::json::object();
    int rawStatus_ = 0;
    std::string rawBody_;
    std::vector<Seen> seen_;
    LocalHttp http_;
};

// The G-code line protocol of older Flashforge printers on 127.0.0.N:8899: every command is
// "~" + G-code + CR LF and is answered with "CMD <code> Received." lines ending in "ok".
class FlashforgeLinePeer {
public:
    FlashforgeLinePeer();
    const std::string& host() const { return peer_->host(); }
    // The reply lines of one command word ("M119"); replaces the idle printer's default.
    void setReply(const std::string& code, const std::string& lines);
    // A command that gets no answer at all.
    void setSilent(const std::string& code);
    // A command on which the printer drops the connection.
    void setHangUp(const std::string& code);
    // The commands as received, without "~" and the line end.
    std::vector<std::string> commands() const;
    int connections() const { return peer_->connections(); }

    // Replies of a printer in a given state, as the firmware prints them.
    static std::string m119(const std::string& machineStatus, const std::string& moveMode, const std::string& file);
    static std::string m27(long done, long total);
    static std::string m105(const std::string& temps);

private:
    mutable std::mutex mu_;
    std::map<std::string, std::string> replies_;
    std::set<std::string> silent_;
    std::set<std::string> hangUp_;
    std::vector<std::string> commands_;
    std::unique_ptr<TcpPeer> peer_;
};

}  // namespace kelvora::peers
